// The mod runtime: the one record that knows the installed packages, the
// player's selections and the plugins they switch on, and the operations on it.
// The rest of the program reaches it only through the C functions of
// mod_runtime_c.h; this header is for the runtime's own files and for the
// neighbours built on it (mod sets, archives, variants).
#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostbase/game_host.h"
#include "modkit/runtime/package.h"

namespace Ostrelvane {

constexpr const char* kCoveragePackageId = "ostrelvane.diagnostics.coverage";
constexpr const char* kCoverageVersion = "1.0.0";
constexpr const char* kCoverageFeatureId = "capture";

struct FeatureSelection {
  bool enabled = false;
  bool chosen = false;  // `enabled` was set explicitly; otherwise it caches the default
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> resources;
  // Why a start switched the feature off because it could not run (empty: it
  // did not); kept in state.toml beside `enabled = false` for the mods tool.
  std::string switched_off;
};

struct PackageSelection {
  std::string version;  // empty: not yet chosen
  std::map<std::string, FeatureSelection> features;
};

struct Diagnostic {
  std::string package_id;
  std::string feature_id;
  std::string related_package_id;
  std::string related_feature_id;
  std::string code;
  std::string message;
};

typedef void (*PluginActivate)();

struct ResolvedPlugin {
  std::string plugin_id;
  std::string package_id;
  std::string feature_id;
  PluginActivate activate = nullptr;
};

struct Validation {
  bool ok = true;
  std::vector<Diagnostic> diagnostics;
  std::vector<ResolvedPlugin> plugins;  // in plugin-id order
};

typedef std::map<std::string, std::map<std::string, Package>> PackageCatalog;
typedef std::map<std::string, PackageSelection> SelectionMap;

struct Runtime {
  std::filesystem::path root;
  std::string game_id;
  std::string rom_sha256;
  PackageCatalog packages;
  SelectionMap selections;
  SelectionMap saved_selections;
  bool temporary = false;
  std::map<std::string, std::string> shared_resources;
  Validation validation;
  Validation committed;
  std::string last_error;
  bool ready = false;
  std::string cosmetic_allow;
  std::map<std::string, std::string> package_digests;
  std::map<std::string, bool> claim_cache;
  // The lines of the latest switch_off_refused_features.
  std::vector<std::string> switched_off_lines;
  // The loaded image is the one the program's ROM contract names (the host says
  // so after identifying it): packages that target that image serve it.
  bool contract_image = false;
};

// The rom_sha256 of a target that names the image the program's ROM contract
// names, whatever its digest: the program's own packages carry it.
inline constexpr char kContractImageTarget[] = "0000000000000000000000000000000000000000000000000000000000000000";
// True when every target of the package names the contract's image and the
// loaded image is not it: the package's features are off for this session
// (what the player chose stays saved).
bool package_waits_for_contract_image(const Runtime& runtime, const Package& package);

// The single record, built on first use.
Runtime& state();

// The host's ROM catalogue (not owned) and its hand-over count.
extern const RomRevision* g_rom_catalog;
extern int g_rom_catalog_count;
extern uint32_t g_rom_catalog_generation;

// One "mods: <entry> failed: <message>" line; last_error becomes
// "Mods are unavailable: <message>".
void mod_boundary_exception(const char* entry, const char* message);

// Runs the body of the C entry `entry` with every exception caught, reported
// and turned into `failure`.
template <class R, class F>
R mod_boundary(const char* entry, R failure, F&& body) {
  try {
    state();
    return body();
  } catch (const std::exception& e) {
    mod_boundary_exception(entry, e.what());
  } catch (...) {
    mod_boundary_exception(entry, "unknown exception");
  }
  return failure;
}

// Copies at most capacity - 1 bytes of `text` into the caller's buffer, always
// terminated (nothing without a buffer or capacity); returns the full length.
uint32_t copy_text_cut(const std::string& text, char* buffer, uint32_t capacity);

// The installed version in use: the selected one when installed, else the
// greatest version text. Never creates entries.
const Package* selected_package(const std::string& package_id);
const Feature* find_feature(const Package& package, const std::string& feature_id);
const Option* find_option(const Package& package, const std::string& feature_id, const std::string& option_id);
std::pair<const Package*, const Feature*> find_requirement(const Runtime& runtime, const std::string& reference);

// The selection entries of a feature, created when absent (an empty selected
// version takes the package's).
FeatureSelection& feature_selection(Runtime& runtime, const Package& package, const std::string& feature_id);
// On or off, by the explicit choice or the default; for the engine-owned
// package the coverage capture decides. Creates selection entries.
bool effective_state(Runtime& runtime, const Package& package, const Feature& feature);
// What the selections and defaults say, before the contract image rule.
bool chosen_state(Runtime& runtime, const Package& package, const Feature& feature);

bool mod_runtime_initialize(const std::string& root, const std::string& game_id, const std::string& rom_sha256,
                            std::string* error);
bool mod_runtime_commit(const std::string& rom_path, std::string* error);
void mod_runtime_activate_plugins();
// Rebuilds `packages` from the packages folder of the root, the engine-owned
// package included; false with last_error set (the installer re-reads the
// catalogue with it after installing a package).
bool scan(std::string* error);
// Checks the selections against the installed packages (creates entries).
Validation validate();
// Runs validate() into the runtime's latest validation; the committed plan stays.
void refresh_validation();
void enable_with_requirements(Runtime& runtime, const Package& package, const Feature& feature, unsigned depth);

// The selection file.
bool save_state();
std::string quote_toml(const std::string& text);
// The text save_state writes.
std::string state_text(const Runtime& runtime);
// Reads "state.toml" text into the selections and shared resources.
void read_state_text(Runtime& runtime, const std::string& text);
// Reads "state.toml" of the runtime's root when it exists; false when it
// exists but cannot be read.
bool read_state_file(Runtime& runtime);

// Resources.
bool sha256_file(const std::string& path, std::string& hex, std::string* error);
bool validate_resource_file(const Resource& resource, const std::string& path, std::string* status);
std::string wrong_rom_status_uncached(const Resource& resource, const std::string& path);
std::string resource_path(Runtime& runtime, const Package& package, const Feature& feature, const Resource& resource);

// What the player is told at start-up: one line per diagnostic of the latest
// validation (package, version, feature, the diagnostic's message and what to
// do about it), and one line per installed package with features on.
std::vector<std::string> plan_problem_lines(const Runtime& runtime);
std::vector<std::string> enabled_package_lines(Runtime& runtime);
// A diagnostic's explanation without the "package version, feature f: " lead.
std::string plan_problem_reason(const Runtime& runtime, const Diagnostic& diagnostic);

// Switches off, one at a time, each feature the latest validation refuses
// (and whatever that leaves refused in turn), marking each with its reason,
// until the plan can run; one start-up line per feature switched off.
std::vector<std::string> switch_off_refused_features(Runtime& runtime);

// Hands every variant row of the catalogue to the variant registry again.
void publish_variants();

// Plugin registry lookups for validation.
PluginActivate registered_plugin(const std::string& id, bool* found);
// A registered plugin with an activation callback that was registered as
// presentation-only.
bool registered_presentation_plugin(const std::string& id);

}  // namespace Ostrelvane
