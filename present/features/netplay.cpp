// The netplay settings layer: defaults, environment, profile capabilities, the
// return-to-lobby flag and the fixed session answers. Owns no connection and
// never will in this program; a session implementation would replace the
// answers, not the settings.
#include "present/features/netplay.h"

#include <cstdlib>
#include <cstring>

namespace {

// Fills a settings struct, lets environment variables override it, and answers questions about a
// session with constants. The defaults have to come first, because the environment step changes
// only fields whose variables are set. Settings and answers are not connected: SNES_NET_SLOTS=4
// changes slot_count in the struct, while snes_netplay_slot_count still returns 2. The
// return-to-lobby flag is the one answer that changes at run time.
struct ProfileCaps {
  int values[5];
  const void* user;
};
ProfileCaps s_caps;
i32 s_return_to_lobby = 0;

// An empty variable counts as unset, so it cannot blank a default. The pointer belongs to the
// environment and is not to be freed.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void env_long(const char* name, i32* field) {
  // Reads leading decimal digits: "3x" stores 3, and text without a number stores 0 over the
  // default.
  if (const char* v = env_value(name)) *field = (i32)std::strtol(v, nullptr, 10);
}

// Taking the array by reference keeps its size, so sizeof gives 64 and not the size of a pointer.
void env_text(const char* name, char (&field)[64]) {
  if (const char* v = env_value(name)) {
    std::strncpy(field, v, sizeof field - 1);
    // strncpy writes no terminator when the text fills the space, so a long address is cut to 63
    // characters and ended here.
    field[sizeof field - 1] = '\0';
  }
}

}  // namespace

void snes_netplay_config_defaults(SnesNetplayConfig* config) {
  if (!config) return;
  // Clears the fields not named below, such as enabled, local_slot and rollback_prediction.
  std::memset(config, 0, sizeof *config);
  config->slot_count = 2;
  config->input_player = -1;
  config->input_delay = 2;
  config->rollback_mode = 1;
  config->session_id = 1;
  std::strcpy(config->bind_address, "0.0.0.0:7777");
  std::strcpy(config->peer_address, "127.0.0.1:7778");
  config->transport = kNetplayTransportNone;
}

void snes_netplay_apply_env(SnesNetplayConfig* config) {
  if (!config) return;
  // Can only switch netplay on: "1" and "yes" do, while a value starting with 0 leaves the field
  // as it was.
  if (const char* v = env_value("SNES_NETPLAY"); v && v[0] != '0') config->enabled = 1;
  env_long("SNES_NET_SLOT", &config->local_slot);
  env_long("SNES_NET_SLOTS", &config->slot_count);
  env_long("SNES_NET_INPUT_PLAYER", &config->input_player);
  env_long("SNES_NET_DELAY", &config->input_delay);
  env_long("SNES_RB_PREDICTION", &config->rollback_prediction);
  if (const char* v = env_value("SNES_NET_MODE"))
    config->rollback_mode = std::strcmp(v, "rollback") == 0 || std::strcmp(v, "rb") == 0 ? 1 : 0;
  if (const char* v = env_value("SNES_NET_SESSION_ID")) config->session_id = (u32)std::strtoul(v, nullptr, 10);
  env_text("SNES_NET_BIND", config->bind_address);
  env_text("SNES_NET_PEER", config->peer_address);
  if (const char* v = env_value("SNES_NET_TRANSPORT")) {
    // Only all-lower or all-upper spelling matches; "Ice" leaves the transport unchanged.
    if (std::strcmp(v, "ice") == 0 || std::strcmp(v, "ICE") == 0) config->transport = kNetplayTransportIce;
    else if (std::strcmp(v, "lan") == 0 || std::strcmp(v, "LAN") == 0) config->transport = kNetplayTransportLan;
  }
}

void snes_netplay_set_profile_caps(int a, int b, int c, int d, int e, const void* user) {
  // Replaces the five values and the pointer together; what the pointer refers to is not copied.
  s_caps = ProfileCaps{{a, b, c, d, e}, user};
}

bool snes_netplay_active() { return false; }
bool snes_netplay_is_running() { return false; }
bool snes_netplay_is_host() { return false; }
bool snes_netplay_rollback_active() { return false; }
bool snes_netplay_quiesced() { return false; }
bool snes_netplay_draining() { return false; }
bool snes_netplay_ice_failed() { return false; }
bool snes_netplay_is_spectator() { return false; }
bool snes_netplay_connect_timed_out() { return false; }
bool snes_netplay_needs_local_sample() { return false; }
bool snes_netplay_input_desync() { return false; }
bool snes_netplay_peer_disconnected() { return false; }
bool snes_netplay_menu_open() { return false; }
bool snes_netplay_menu_paused() { return false; }
bool snes_netplay_menu_ready() { return false; }
bool snes_netplay_menu_idle() { return false; }
bool snes_netplay_menu_save() { return false; }
bool snes_netplay_menu_load(int) { return false; }

int snes_netplay_input_player() { return 0; }
u32 snes_netplay_sim_tick() { return 0; }
u32 snes_netplay_frames_finished() { return 0; }
int snes_netplay_remote_lead() { return 0; }
u32 snes_netplay_published_inputs() { return 0; }
u32 snes_netplay_active_mask() { return 0; }
int snes_netplay_refusal() { return 0; }
int snes_netplay_menu_close() { return 0; }
int snes_netplay_request_save() { return 0; }
int snes_netplay_request_load() { return 0; }
int snes_netplay_state_barrier() { return 0; }

const char* snes_netplay_transport_name() { return "none"; }
int snes_netplay_local_slot() { return -1; }
int snes_netplay_slot_count() { return 2; }
int snes_netplay_input_delay() { return 2; }
// Starting reports -1 and changes nothing, so the answers above stay the same afterwards.
int snes_netplay_start() { return -1; }
int snes_netplay_poll_admit() { return 1; }

// The hooks are accepted but neither stored nor called.
void snes_netplay_set_sync_byte_hooks(SnesNetplaySyncByteGet, SnesNetplaySyncByteSet) {}
void snes_netplay_shutdown() {}
void snes_netplay_connect_wait_reset() {}
void snes_netplay_stage_local() {}
void snes_netplay_pump() {}
void snes_netplay_apply_host_sync() {}
void snes_netplay_finish_frame() {}
void snes_netplay_menu_cursor(int) {}
void snes_netplay_diag_tick() {}
void snes_netplay_log_peer_disconnect() {}
void snes_netplay_note_slow_operation() {}

// Stays set until it is cleared explicitly: asking does not reset it, and repeated requests count
// as one.
void snes_netplay_request_return_to_lobby() { s_return_to_lobby = 1; }
bool snes_netplay_return_to_lobby_requested() { return s_return_to_lobby != 0; }
void snes_netplay_clear_return_to_lobby() { s_return_to_lobby = 0; }
