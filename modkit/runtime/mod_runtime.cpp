// The mod runtime record and its life: initialise (scan the packages folder,
// read the selection file, validate), commit (ROM check, validation, save,
// the MSU-1 pack switch, variant publication), the effective on/off rule and
// switching a feature on with its requirements. Owns the one `Runtime` record;
// never prints except through the boundary report.
#include "modkit/runtime/mod_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/tier2_capture.h"

namespace fs = std::filesystem;

namespace Ostrelvane {

// Keeps one process-wide record of installed packages and player selections and turns it into a
// plan the game can start with. Initialise resets the record, fills the catalogue with scan(),
// loads the selections and validates them; commit validates again, saves, and keeps the result as
// the committed plan. On/off questions here go through effective_state(), which creates selection
// entries as a side effect, so even validate() writes to the record. Until initialise has
// succeeded and set `ready`, commit returns success without doing anything. fail() leaves its
// error text in `last_error` for the caller to fetch.
const RomRevision* g_rom_catalog = nullptr;
int g_rom_catalog_count = 0;
uint32_t g_rom_catalog_generation = 0;

// Initialise overwrites this object in place, so a held Runtime reference stays valid, but
// pointers and references into its maps do not survive that, nor do Package pointers survive a
// scan().
Runtime& state() {
  static Runtime runtime;
  return runtime;
}

// Called from inside the catch blocks of mod_boundary(), so nothing may be thrown from here. The
// line is printed before the text is stored because building the string can itself run out of
// memory.
void mod_boundary_exception(const char* entry, const char* message) {
  const char* text = message ? message : "unknown exception";
  std::fprintf(stderr, "mods: %s failed: %s\n", entry, text);
  try {
    state().last_error = std::string("Mods are unavailable: ") + text;
  } catch (...) {
    // Out of memory while storing the message: the line above stands.
  }
}

// A result of `capacity` or more tells the caller that the text was cut. For example, 10 bytes
// into a buffer of 4 copies 3 bytes and a terminator and returns 10.
uint32_t copy_text_cut(const std::string& text, char* buffer, uint32_t capacity) {
  if (buffer && capacity) {
    size_t n = std::min<size_t>(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
  }
  return static_cast<uint32_t>(text.size());
}

const Package* selected_package(const std::string& package_id) {
  Runtime& rt = state();
  auto it = rt.packages.find(package_id);
  if (it == rt.packages.end() || it->second.empty()) return nullptr;
  auto sel = rt.selections.find(package_id);
  // A selected version that is no longer installed falls through to the last map entry instead of
  // failing, and the selection itself is left as it was.
  if (sel != rt.selections.end() && !sel->second.version.empty()) {
    auto v = it->second.find(sel->second.version);
    if (v != it->second.end()) return &v->second;
  }
  // The map orders versions as text, not as numbers: with "1.9.0" and "1.10.0" installed, "1.9.0"
  // is the last entry.
  return &it->second.rbegin()->second;
}

const Feature* find_feature(const Package& package, const std::string& feature_id) {
  for (const Feature& f : package.features)
    if (f.id == feature_id) return &f;
  return nullptr;
}

const Option* find_option(const Package& package, const std::string& feature_id, const std::string& option_id) {
  for (const Option& o : package.options)
    if (o.feature == feature_id && o.id == option_id) return &o;
  return nullptr;
}

// Splits at the first slash, so "a.b/c" means feature "c" of package "a.b". The package is looked
// up through state(), in the version currently in use. Both pointers are set or both are null, so
// callers need to test only one.
std::pair<const Package*, const Feature*> find_requirement(const Runtime&, const std::string& reference) {
  size_t slash = reference.find('/');
  if (slash == std::string::npos) return {nullptr, nullptr};
  const Package* p = selected_package(reference.substr(0, slash));
  const Feature* f = p ? find_feature(*p, reference.substr(slash + 1)) : nullptr;
  if (!f) return {nullptr, nullptr};
  return {p, f};
}

FeatureSelection& feature_selection(Runtime& runtime, const Package& package, const std::string& feature_id) {
  PackageSelection& ps = runtime.selections[package.id];
  // Touching a feature pins the version: from then on a newly installed higher version is not
  // picked up while the pinned one remains installed. The returned reference stays valid when
  // other entries are added, because std::map does not move its nodes.
  if (ps.version.empty()) ps.version = package.version;
  return ps.features[feature_id];
}

bool package_waits_for_contract_image(const Runtime& runtime, const Package& package) {
  if (runtime.contract_image || package.engine_owned || package.targets.empty()) return false;
  // One target that names another game or a concrete digest is enough to end the wait; the package
  // is then judged by the ordinary target check in validate().
  for (const Target& t : package.targets)
    if (t.game_id != runtime.game_id || t.rom_sha256 != kContractImageTarget) return false;
  return true;
}

bool chosen_state(Runtime& runtime, const Package& package, const Feature& feature) {
  FeatureSelection& fs_ = feature_selection(runtime, package, feature.id);
  bool on;
  if (fs_.chosen) {
    on = fs_.enabled;
  } else {
    on = feature.default_enabled;
    // Only caches the default for readers of the entry. `chosen` stays false, so a changed default
    // in the manifest still takes effect next time.
    fs_.enabled = on;
  }
  if (package.engine_owned) {
    // The capture is told the selection first and then asked for its real state, which may differ.
    // The stored selection keeps what was asked for, not the capture's answer.
    tier2_capture_set_selection(on);
    on = tier2_capture_enabled();
  }
  return on;
}

bool effective_state(Runtime& runtime, const Package& package, const Feature& feature) {
  // chosen_state() stands first on purpose of its side effects: it creates the selection entry,
  // and does so even for a package that is waiting.
  return chosen_state(runtime, package, feature) && !package_waits_for_contract_image(runtime, package);
}

namespace {

bool fail(std::string message, std::string* error) {
  Runtime& rt = state();
  rt.last_error = std::move(message);
  if (error) *error = rt.last_error;
  return false;
}

Package coverage_package(const Runtime& rt) {
  Package p;
  p.engine_owned = true;
  p.format_version = 1;
  p.id = kCoveragePackageId;
  p.version = kCoverageVersion;
  p.name = "Developer diagnostics";
  p.author = "ostrelvane";
  p.description = "Local diagnostics shared by every SNES game.";
  // The target is copied from the running game, so this package passes the target check in
  // validate() for whatever ROM is loaded. The game id and digest must therefore be in the record
  // before scan() runs.
  p.targets.push_back(Target{rt.game_id, rt.rom_sha256});
  Feature f;
  f.id = kCoverageFeatureId;
  f.name = "Coverage Capture";
  f.group = "Developer";
  f.description =
      "Record interpreted code and AOT candidates to local files. Checkpoints are saved automatically during play "
      "and on exit.";
  p.features.push_back(std::move(f));
  return p;
}

// Directory entries of one level, sorted so the first error reported does not
// depend on the file system's order.
bool list_dirs(const fs::path& dir, std::vector<fs::path>& out, std::string& why) {
  out.clear();
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    why = ec.message();
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_directory()) out.push_back(it->path());  // follows links; a status failure throws
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish normally
  // with `ec` set. Without this second test a partial listing would pass as complete.
  if (ec) {
    why = ec.message();
    return false;
  }
  std::sort(out.begin(), out.end());
  return true;
}


// A package "Maps" with the single feature "Zoom" shows as "Maps"; with two features it shows as
// "Maps (Zoom)", since the package name alone would not tell them apart.
std::string display_name(const Package& p, const Feature& f) {
  if (p.name.empty()) return f.name;
  if (p.features.size() == 1) return p.name;
  return p.name + " (" + f.name + ")";
}

}  // namespace

bool read_state_file(Runtime& rt) {
  fs::path path = rt.root / "state.toml";
  // No file is the normal first-run case and counts as success, leaving the selections as they
  // are.
  if (!fs::exists(fs::status(path))) return true;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  struct stat st;
  std::string text;
  // fopen can succeed on a directory, so the type is checked on the open descriptor, which is also
  // the very file being read.
  bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  char buf[16384];
  size_t n;
  while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  ok = ok && !std::ferror(f);
  std::fclose(f);
  if (!ok) return false;
  // Parsing starts only after the whole file has been read without error, so a read failure cannot
  // leave half of the selections applied.
  read_state_text(rt, text);
  return true;
}

bool scan(std::string* error) {
  Runtime& rt = state();
  // Every Package pointer obtained earlier dangles from here on. A failure further down leaves the
  // catalogue partly filled and without the engine-owned package.
  rt.packages.clear();
  fs::path packages = rt.root / "packages";
  std::error_code ec;
  fs::create_directories(packages, ec);
  if (ec) return fail("cannot create mods directory: " + ec.message(), error);
  std::vector<fs::path> ids, versions;
  std::string why;
  if (!list_dirs(packages, ids, why)) return fail("cannot scan mods directory: " + why, error);
  for (const fs::path& id_dir : ids) {
    if (!list_dirs(id_dir, versions, why)) return fail("cannot scan mods directory: " + why, error);
    for (const fs::path& version_dir : versions) {
      fs::path manifest = version_dir / "manifest.toml";
      // A version folder without a manifest is skipped silently, whereas a manifest that cannot be
      // read stops the whole scan.
      if (!fs::is_regular_file(fs::status(manifest))) continue;
      // The name the player knows the file by: relative to the mods root.
      const std::string shown =
          "packages/" + id_dir.filename().string() + "/" + version_dir.filename().string() + "/manifest.toml";
      Package pkg;
      std::string message;
      if (!read_manifest_at(manifest, shown, pkg, &message)) return fail(message, error);
      // The catalogue is keyed by the declared id and version, while files are found through the
      // folder. Requiring both to agree also rules out two folders claiming the same entry.
      if (id_dir.filename().string() != pkg.id || version_dir.filename().string() != pkg.version)
        return fail("package directory does not match manifest: " + shown + " (it declares " + pkg.id + " " +
                        pkg.version + ", which belongs in packages/" + pkg.id + "/" + pkg.version + ")",
                    error);
      if (pkg.id == kCoveragePackageId)
        return fail("Coverage Capture is an engine-owned mod; it cannot be replaced by a package.", error);
      pkg.root = version_dir;
      std::string id = pkg.id, version = pkg.version;
      rt.packages[id][version] = std::move(pkg);
    }
  }
  Package coverage = coverage_package(rt);
  rt.packages[kCoveragePackageId][kCoverageVersion] = std::move(coverage);
  return true;
}

// Looks at the version in use of each package and only at features that are effectively on. Each
// problem is collected rather than stopping at the first, so the player sees them together. The
// plugin list is filled even when `ok` is false, so callers must test `ok` before using it.
Validation validate() {
  Runtime& rt = state();
  Validation v;
  std::map<std::string, ResolvedPlugin> claims;
  auto raise = [&](const std::string& pkg, const std::string& feat, const std::string& rpkg, const std::string& rfeat,
                   std::string code, std::string message) {
    v.diagnostics.push_back(Diagnostic{pkg, feat, rpkg, rfeat, std::move(code), std::move(message)});
    v.ok = false;
  };
  std::vector<std::string> ids;
  for (const auto& entry : rt.packages) ids.push_back(entry.first);
  for (const std::string& id : ids) {
    const Package* p = selected_package(id);
    if (!p) continue;
    for (const Feature& f : p->features) {
      if (!effective_state(rt, *p, f)) continue;
      bool target_ok = false;
      // A target matches by its concrete digest, or by the contract marker when the host has said
      // that the loaded image is the contract's.
      for (const Target& t : p->targets)
        target_ok = target_ok || (t.game_id == rt.game_id && (t.rom_sha256 == rt.rom_sha256 ||
                                                              (t.rom_sha256 == kContractImageTarget && rt.contract_image)));
      if (!target_ok) {
        raise(p->id, f.id, "", "", "target:" + rt.game_id, "This feature does not support the selected stock ROM.");
        // With the wrong ROM the remaining checks are skipped, so the feature gets this one
        // diagnostic and claims no plugins.
        continue;
      }
      for (const std::string& req : f.requirements) {
        auto [rp, rf] = find_requirement(rt, req);
        if (!rf) {
          // The related ids stay empty here because there is no installed feature to point at; the
          // other branch can name one.
          raise(p->id, f.id, "", "", "requires:" + req, "Requires " + req + ", which is not installed.");
        } else if (!effective_state(rt, *rp, *rf)) {
          raise(p->id, f.id, rp->id, rf->id, "requires:" + req,
                "Requires " + display_name(*rp, *rf) + ", which is turned off.");
        }
      }
      for (const Resource& r : p->resources) {
        if (r.feature != f.id || !r.required) continue;
        std::string status;
        if (!validate_resource_file(r, resource_path(rt, *p, f, r), &status))
          raise(p->id, f.id, "", "", "resource:" + r.id, status);
      }
      for (const std::string& plugin : f.plugins) {
        bool found = false;
        PluginActivate activate = registered_plugin(plugin, &found);
        if (!found || !activate) {
          raise(p->id, f.id, "", "", "plugin:" + plugin, "The executable does not provide this trusted plugin.");
          continue;
        }
        auto it = claims.find(plugin);
        if (it != claims.end()) {
          const std::string text = "Two enabled features claim the same trusted plugin.";
          // The first claimant keeps the plugin and both sides get a diagnostic naming the other.
          // If A, B and C claim one plugin, A is paired with B and then with C, giving four
          // diagnostics.
          ResolvedPlugin earlier = it->second;
          raise(p->id, f.id, earlier.package_id, earlier.feature_id, "plugin:" + plugin, text);
          raise(earlier.package_id, earlier.feature_id, p->id, f.id, "plugin:" + plugin, text);
          continue;
        }
        claims[plugin] = ResolvedPlugin{plugin, p->id, f.id, activate};
      }
    }
  }
  // The map is sorted by plugin id, which gives the plan its fixed order regardless of which
  // package claimed first.
  for (auto& c : claims) v.plugins.push_back(std::move(c.second));
  return v;
}

void refresh_validation() {
  Runtime& rt = state();
  rt.validation = validate();
}

bool mod_runtime_initialize(const std::string& root, const std::string& game_id, const std::string& rom_sha256,
                            std::string* error) {
  Runtime& rt = state();
  // Clears everything, including `ready`, the committed plan and `contract_image`, so the host
  // must report the contract image after this call. The arguments must not refer to fields of the
  // record itself, as they are copied only afterwards.
  rt = Runtime{};
  rt.root = fs::path(root);
  rt.game_id = game_id;
  rt.rom_sha256 = rom_sha256;
  if (game_id.empty() || !valid_sha256(rom_sha256)) return fail("invalid SNES mod target identity", error);
  if (!scan(error)) return false;
  rt.selections.clear();
  rt.shared_resources.clear();
  if (!read_state_file(rt)) return fail(located_text("state.toml", 0, "cannot read mod state"), error);
  rt.validation = validate();
  publish_variants();
  // Set last, so that after a failure on the way the queries that test `ready` keep answering as
  // if no mods were installed.
  rt.ready = true;
  rt.last_error.clear();
  return true;
}

bool mod_runtime_commit(const std::string& rom_path, std::string* error) {
  Runtime& rt = state();
  if (!rt.ready) return true;
  if (!rom_path.empty()) {
    std::string hex, why;
    if (!sha256_file(rom_path, hex, &why)) return fail(why, error);
    if (hex != rt.rom_sha256) return fail("The selected ROM does not match this mod catalog target.", error);
  }
  // Repeated because the selections and `contract_image` may have changed since initialise
  // validated them.
  rt.validation = validate();
  if (!rt.validation.ok) return fail("Resolve the highlighted mod conflicts before Play.", error);
  if (!save_state()) {
    if (error) *error = rt.last_error;
    return false;
  }
  // A separate copy: a later refresh_validation() replaces `validation` but leaves this plan
  // alone.
  rt.committed = rt.validation;
  std::string pack;
  std::vector<std::string> ids;
  for (const auto& entry : rt.packages) ids.push_back(entry.first);
  for (const std::string& id : ids) {
    const Package* p = selected_package(id);
    if (!p) continue;
    for (const Feature& f : p->features) {
      if (!effective_state(rt, *p, f)) continue;
      for (const Resource& r : p->resources) {
        // Unlike validate(), this does not look at `required`: an optional pack of a feature that
        // is on must also pass the file check.
        if (r.feature != f.id || r.identity != "snes.msu1.pack") continue;
        std::string path = resource_path(rt, *p, f, r), status;
        if (!validate_resource_file(r, path, &status)) return fail(status, error);
        // The first pack in package-id order wins; later ones are still checked, and a bad one
        // still fails the commit.
        if (pack.empty()) pack = path;
      }
    }
  }
  // Runs even when no pack was found, so that a value inherited from the environment or set by an
  // earlier commit is replaced. setenv copies the text, so the local string may go away.
  if (setenv("OSTRELVANE_MSU1", pack.c_str(), 1) != 0)
    return fail(pack.empty() ? "cannot clear MSU-1 resource environment" : "cannot set MSU-1 resource environment",
                error);
  publish_variants();
  rt.last_error.clear();
  return true;
}

// Turns the feature on, turns off the features that share a plugin with it, then follows its
// requirements recursively. Features are marked before the recursion, so with A and B requiring
// each other, B finds A already on and stops.
void enable_with_requirements(Runtime& runtime, const Package& package, const Feature& feature, unsigned depth) {
  FeatureSelection& own = feature_selection(runtime, package, feature.id);
  own.enabled = true;
  own.chosen = true;
  if (package.engine_owned) tier2_capture_set_selection(true);
  std::vector<std::string> ids;
  for (const auto& entry : runtime.packages) ids.push_back(entry.first);
  for (const std::string& id : ids) {
    const Package* p2 = selected_package(id);
    if (!p2) continue;
    for (const Feature& f2 : p2->features) {
      if (p2->id == package.id && f2.id == feature.id) continue;
      bool competes = false;
      for (const std::string& a : f2.plugins)
        competes = competes || std::find(feature.plugins.begin(), feature.plugins.end(), a) != feature.plugins.end();
      if (!competes || !effective_state(runtime, *p2, f2)) continue;
      FeatureSelection& other = feature_selection(runtime, *p2, f2.id);
      other.enabled = false;
      // Marked as an explicit choice; otherwise a rival that is on by default would come back at
      // the next chosen_state() call.
      other.chosen = true;
      if (p2->engine_owned) tier2_capture_set_selection(false);
    }
  }
  // Bounds cycles that the on/off test cannot end, such as features of a package waiting for the
  // contract image, which stay effectively off after being enabled. At the cut-off the feature
  // itself is already enabled; only its requirements are not followed.
  if (depth > 16) return;
  for (const std::string& req : feature.requirements) {
    auto [rp, rf] = find_requirement(runtime, req);
    if (!rf) continue;
    if (!effective_state(runtime, *rp, *rf)) enable_with_requirements(runtime, *rp, *rf, depth + 1);
  }
}

}  // namespace Ostrelvane
