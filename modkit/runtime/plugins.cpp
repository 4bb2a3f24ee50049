// The executable's trusted plugins and the callbacks their activation installs:
// the registry (filled by static constructors before main), reset callbacks
// that survive activations, and the frame callbacks, APU-port write filters and
// synthetic battery RAM request that belong to one activation.
#include <algorithm>

#include "modkit/runtime/mod_runtime.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "snes/mod_hooks.h"

namespace Ostrelvane {

namespace {

// One record per plugin id. register_plugin refuses a null function, so a stored activate is never
// null, and presentation_only can only go from false to true.
struct RegisteredPlugin {
  PluginActivate activate = nullptr;
  bool presentation_only = false;
};

typedef void (*Callback)();
typedef int (*ApuWriteFilter)(int address, int value);

// Built on first use, which may be a static constructor before main.
std::map<std::string, RegisteredPlugin>& registered_plugins() {
  static std::map<std::string, RegisteredPlugin> plugins;
  return plugins;
}
std::vector<Callback>& reset_callbacks() {
  static std::vector<Callback> list;
  return list;
}
std::vector<Callback>& frame_callbacks() {
  static std::vector<Callback> list;
  return list;
}
std::vector<ApuWriteFilter>& apu_write_callbacks() {
  static std::vector<ApuWriteFilter> list;
  return list;
}
// Zero means that no request is in force. Activation sets it back to zero before it runs any
// callback.
uint32_t synthetic_sram_size = 0;

// Functions are compared by pointer, so registering the same one twice keeps a single entry and it
// runs once per round. Entries keep registration order, which is also the order in which they are
// called.
template <class T>
void add_once(std::vector<T>& list, T fn) {
  if (std::find(list.begin(), list.end(), fn) == list.end()) list.push_back(fn);
}

// Registering a known id again with the same function succeeds. With another function it is
// refused, and the first registration stays as it was.
int register_plugin(const char* id, PluginActivate activate, bool presentation) {
  if (!id || !activate || !valid_id(id)) return 0;
  auto& plugins = registered_plugins();
  auto it = plugins.find(id);
  if (it != plugins.end()) {
    if (it->second.activate != activate) return 0;
  } else {
    it = plugins.emplace(id, RegisteredPlugin{activate, false}).first;
  }
  // The mark is raised but not lowered, so an id registered through both entry points counts as
  // presentation, whichever call came first.
  if (presentation) it->second.presentation_only = true;
  return 1;
}

}  // namespace

// `found` may be null. A null result means an unknown id, because the registry holds no null
// functions.
PluginActivate registered_plugin(const std::string& id, bool* found) {
  auto& plugins = registered_plugins();
  auto it = plugins.find(id);
  if (found) *found = it != plugins.end();
  return it == plugins.end() ? nullptr : it->second.activate;
}

bool registered_presentation_plugin(const std::string& id) {
  auto& plugins = registered_plugins();
  auto it = plugins.find(id);
  return it != plugins.end() && it->second.activate && it->second.presentation_only;
}

void mod_runtime_activate_plugins() {
  Runtime& rt = state();
  if (!rt.ready) return;
  // What the last activation left is dropped before any callback runs. Cleared later, these lists
  // would lose what the reset callbacks and plugins register below.
  frame_callbacks().clear();
  apu_write_callbacks().clear();
  synthetic_sram_size = 0;
  // Index loops: a callback may register further callbacks.
  for (size_t i = 0; i < reset_callbacks().size(); i++) reset_callbacks()[i]();
  // A copy, so the loop stays valid even if a plugin's activation changes rt.committed.
  std::vector<ResolvedPlugin> plugins = rt.committed.plugins;
  for (const ResolvedPlugin& p : plugins)
    if (p.activate) p.activate();
}

}  // namespace Ostrelvane

using namespace Ostrelvane;

int snes_mod_register_activation_plugin(const char* id, void (*activate)()) {
  return mod_boundary("snes_mod_register_activation_plugin", 0, [&] { return register_plugin(id, activate, false); });
}

int snes_mod_register_presentation_plugin(const char* id, void (*activate)()) {
  return mod_boundary("snes_mod_register_presentation_plugin", 0, [&] { return register_plugin(id, activate, true); });
}

int snes_mod_register_reset_callback(void (*fn)()) {
  return mod_boundary("snes_mod_register_reset_callback", 0, [&] {
    if (!fn) return 0;
    add_once(reset_callbacks(), fn);
    return 1;
  });
}

int snes_mod_register_frame_callback(void (*fn)()) {
  return mod_boundary("snes_mod_register_frame_callback", 0, [&] {
    if (!fn) return 0;
    add_once(frame_callbacks(), fn);
    return 1;
  });
}

int snes_mod_register_apu_write_callback(int (*fn)(int address, int value)) {
  return mod_boundary("snes_mod_register_apu_write_callback", 0, [&] {
    if (!fn) return 0;
    add_once(apu_write_callbacks(), fn);
    return 1;
  });
}

void snes_mod_runtime_activate_plugins_c() {
  mod_boundary("snes_mod_runtime_activate_plugins_c", 0, [] {
    state();
    mod_runtime_activate_plugins();
    return 1;
  });
}

void snes_mod_runtime_frame_tick_c() {
  mod_boundary("snes_mod_runtime_frame_tick_c", 0, [] {
    auto& list = frame_callbacks();
    // The size is read again on each turn and entries are reached by index, because a callback may
    // append to the list and move its storage. A callback added during a tick still runs in that
    // tick.
    for (size_t i = 0; i < list.size(); i++) list[i]();
    return 1;
  });
}

int snes_mod_runtime_filter_apu_write_c(u16 addr, u8 value) {
  return mod_boundary("snes_mod_runtime_filter_apu_write_c", 0, [&] {
    auto& list = apu_write_callbacks();
    // The first filter that answers non-zero ends the walk, so filters registered after it do not
    // see that write.
    for (size_t i = 0; i < list.size(); i++)
      if (list[i](addr, value) != 0) return 1;
    return 0;
  });
}

int snes_mod_request_synthetic_sram_c(unsigned size) {
  // Only powers of two from 1024 to 131072 pass: 8192 & 8191 is 0, while 3000 & 2999 is 2992 and
  // is refused.
  if (size < 1024 || size > 131072 || (size & (size - 1)) != 0) return 0;
  // Several plugins may ask for the same size. After 8192, another 8192 succeeds but 32768 is
  // refused until the next activation.
  if (synthetic_sram_size != 0 && synthetic_sram_size != size) return 0;
  synthetic_sram_size = size;
  return 1;
}

u32 snes_mod_runtime_synthetic_sram_size_c() { return synthetic_sram_size; }

// The console and the runtime reach these through the runtime's hook record,
// filled in before main.
[[maybe_unused]] static const bool s_mod_hooks_installed = [] {
  g_rtl_mod_hooks.frame_tick = snes_mod_runtime_frame_tick_c;
  g_rtl_mod_hooks.filter_apu_write = snes_mod_runtime_filter_apu_write_c;
  g_rtl_mod_hooks.synthetic_sram_size = snes_mod_runtime_synthetic_sram_size_c;
  return true;
}();
