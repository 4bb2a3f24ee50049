// Mod sets for shared games: the cosmetic allowlist and package digests, the
// three listings built by one walk over the selections (effective set,
// exempted packages, unapproved cosmetics), the 384-byte rows, the comparison
// with a host's set, adopting it, and temporary sets that keep the player's own
// selection in "state.toml". Everything here reads and changes the one runtime
// record; nothing carries a set between machines.
#include "modkit/sets/mod_sets.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/tier2_capture.h"
#include "modkit/archives/archive.h"
#include "modkit/sets/mod_session_c.h"

namespace fs = std::filesystem;

namespace Ostrelvane {

namespace {

// The "id@version" form is the key of the digest and claim caches and also the name that allowlist
// entries are compared with, so all three must keep the same spelling.
std::string key_of(const std::string& id, const std::string& version) { return id + "@" + version; }

// Returns a copy of the ids because the loops that use it call effective_state, which may add
// entries to rt.selections while they run.
std::vector<std::string> selection_ids(const Runtime& rt) {
  std::vector<std::string> ids;
  for (const auto& entry : rt.selections) ids.push_back(entry.first);
  return ids;
}

std::vector<std::string> package_ids(const Runtime& rt) {
  std::vector<std::string> ids;
  for (const auto& entry : rt.packages) ids.push_back(entry.first);
  return ids;
}

// Lets an allowlist digest be written in upper or lower case. The casts matter because tolower is
// undefined for negative char values.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// True when the folder holds no regular file other than "manifest.toml".
bool only_manifests(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code sec;
    fs::file_status st = it->status(sec);
    if (sec || st.type() == fs::file_type::none || st.type() == fs::file_type::not_found) continue;
    if (st.type() == fs::file_type::regular && it->path().filename() != "manifest.toml") return false;
  }
  // When increment fails it turns the iterator into the end iterator, so the loop stops before its
  // own test of ec. This line is what makes a walk that broke off count as a refusal.
  return !ec;
}

// Gives " id=value" for each option of the feature, with the default where the player set nothing.
// For color=red and speed=2 the result is " color=red speed=2"; the leading space separates it
// from the feature id in the effective set.
std::string options_text(const Runtime& rt, const std::string& id, const Package& p, const Feature& f) {
  std::vector<const Option*> options;
  for (const Option& o : p.options)
    if (o.feature == f.id) options.push_back(&o);
  // Sets are compared as plain text, so the options need one fixed order that does not depend on
  // their order in the manifest.
  std::sort(options.begin(), options.end(), [](const Option* a, const Option* b) { return a->id < b->id; });
  const FeatureSelection* sel = nullptr;
  auto ps = rt.selections.find(id);
  if (ps != rt.selections.end()) {
    auto fsel = ps->second.features.find(f.id);
    if (fsel != ps->second.features.end()) sel = &fsel->second;
  }
  std::string s;
  for (const Option* o : options) {
    std::string value = o->default_value;
    if (sel) {
      auto v = sel->values.find(o->id);
      if (v != sel->values.end()) value = v->second;
    }
    s += " " + o->id + "=" + value;
  }
  return s;
}

}  // namespace

// The digest is the SHA-256 of the package folder packed as an archive, cached per "id@version".
// `out` is empty whenever the result is false.
bool package_digest(const std::string& package_id, const std::string& version, std::string& out) {
  Runtime& rt = state();
  std::string key = key_of(package_id, version);
  auto cached = rt.package_digests.find(key);
  if (cached != rt.package_digests.end()) {
    out = cached->second;
    return !out.empty();
  }
  // An empty text is stored before the work starts and stands for failure. Any early return below
  // leaves it in place, so later calls answer false from the cache and do not pack the folder
  // again.
  rt.package_digests[key] = "";
  out.clear();
  auto id = rt.packages.find(package_id);
  if (id == rt.packages.end()) return false;
  auto ver = id->second.find(version);
  if (ver == id->second.end()) return false;
  std::vector<uint8_t> archive;
  if (!zip_store_tree(ver->second.root, archive, nullptr)) return false;
  out = sha256_hex(archive.data(), archive.size());
  rt.package_digests[key] = out;
  return true;
}

// Decides whether a feature's presentation_only claim holds. Each plugin it names must be
// registered as presentation, and the package must ship only manifests. A feature without plugins
// passes the first test and depends on the second alone.
bool claim_admissible(const Package& package, const Feature& feature) {
  if (!feature.presentation_only) return false;
  for (const std::string& plugin : feature.plugins) {
    if (!registered_presentation_plugin(plugin)) {
      std::fprintf(stderr,
                   "mods: %s/%s claims presentation_only, but this build does not classify plugin '%s' as "
                   "presentation -- the claim is refused and the feature is treated as simulation-affecting\n",
                   package.id.c_str(), feature.id.c_str(), plugin.c_str());
      return false;
    }
  }
  Runtime& rt = state();
  std::string key = key_of(package.id, package.version);
  // Only the folder walk is cached, since it concerns the whole package. The plugin test above
  // differs between features of one package, so it runs on every call and must stay outside this
  // cache.
  auto cached = rt.claim_cache.find(key);
  bool verdict;
  if (cached != rt.claim_cache.end()) {
    verdict = cached->second;
  } else {
    verdict = only_manifests(package.root);
    rt.claim_cache[key] = verdict;
  }
  if (!verdict)
    std::fprintf(stderr, "mods: %s claims presentation_only but ships files beyond its manifest -- the claim is refused\n",
                 package.id.c_str());
  return verdict;
}

bool cosmetic_allowed(const Package& package) {
  Runtime& rt = state();
  if (rt.cosmetic_allow.empty() || package.id.empty() || package.version.empty()) return false;
  const std::string name = key_of(package.id, package.version);
  const std::string& text = rt.cosmetic_allow;
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    std::string entry = trim(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (!entry.empty()) {
      size_t hash = entry.find('#');
      // Without a '#', hash is npos and substr(0, npos) takes the whole entry.
      std::string entry_name = trim(entry.substr(0, hash));
      std::string digest = hash == std::string::npos ? "" : trim(entry.substr(hash + 1));
      if (entry_name == name) {
        if (digest.empty()) return true;
        std::string actual;
        // A package whose digest cannot be made is refused at once. A digest that merely differs
        // lets the scan go on, so a later entry for the same package can still match.
        if (!package_digest(package.id, package.version, actual)) return false;
        if (equal_ignoring_case(actual, digest)) return true;
      }
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return false;
}

// Both sides must agree: the package's claim has to hold and the allowlist has to name the
// package. The claim is tested first, so a refused claim is reported on stderr even when the
// allowlist is empty.
bool feature_exempt(const Package& package, const Feature& feature) {
  return claim_admissible(package, feature) && cosmetic_allowed(package);
}

namespace {

// The walk behind every listing: the packages of the selections in id order,
// the version in use of each, its features in manifest order with their
// effective state (which fills in missing selection entries). `visit` returns
// true to leave the package's remaining features.
template <class F>
void walk_features(Runtime& rt, F&& visit) {
  for (const std::string& id : selection_ids(rt)) {
    const Package* p = selected_package(id);
    if (!p) continue;
    for (const Feature& f : p->features)
      if (visit(id, *p, f, effective_state(rt, *p, f))) break;
  }
}

// Listed in the effective set and the plan rows: must match between players.
bool must_match(const Package& p, const Feature& f, bool on) {
  // The order keeps the costly part last: features that are off or engine-owned are dropped before
  // feature_exempt can walk folders, compute digests or print refusals.
  return on && !p.engine_owned && !feature_exempt(p, f);
}

}  // namespace

std::string effective_set_text() {
  Runtime& rt = state();
  if (!rt.ready) return "(none)\n";
  std::string s;
  walk_features(rt, [&](const std::string& id, const Package& p, const Feature& f, bool on) {
    if (must_match(p, f, on))
      s += id + "@" + rt.selections[id].version + "/" + f.id + options_text(rt, id, p, f) + "\n";
    return false;
  });
  return s.empty() ? "(none)\n" : s;
}

namespace {

// Lists each package once, as "id@version#digest", if at least one active feature is exempt or the
// package is engine-owned. For an engine-owned package nothing follows the '#'.
std::string exempted_packages_text() {
  Runtime& rt = state();
  if (!rt.ready) return "";
  std::string s;
  walk_features(rt, [&](const std::string&, const Package& p, const Feature& f, bool on) {
    if (!on || (!p.engine_owned && !feature_exempt(p, f))) return false;
    std::string digest;
    if (!p.engine_owned) package_digest(p.id, p.version, digest);
    s += p.id + "@" + p.version + "#" + digest + "\n";
    // Returning true leaves the package's other features, which would only repeat the same line.
    return true;
  });
  return s;
}

// Lists active features whose cosmetic claim holds but whose package the allowlist does not cover.
// Unless the package is engine-owned, such a feature also stands in the effective set and must
// match.
std::string unapproved_cosmetics_text() {
  Runtime& rt = state();
  if (!rt.ready) return "";
  std::string s;
  walk_features(rt, [&](const std::string& id, const Package& p, const Feature& f, bool on) {
    if (on && claim_admissible(p, f) && !cosmetic_allowed(p))
      s += id + "@" + rt.selections[id].version + "/" + f.id + "\n";
    return false;
  });
  return s;
}

struct HostLine {
  std::string id, version, feature;
  std::vector<std::string> tokens;
};

// The host's effective-set text, line by line; lines that name no feature are
// passed over.
std::vector<HostLine> parse_host_set(const std::string& text) {
  std::vector<HostLine> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty() || line == "(none)") continue;
    size_t at = line.find('@');
    if (at == std::string::npos) continue;
    // The search starts behind the '@', so the version is whatever lies between the two marks, and
    // a '/' before the '@' is not taken for the separator.
    size_t slash = line.find('/', at + 1);
    if (slash == std::string::npos) continue;
    HostLine h;
    h.id = line.substr(0, at);
    h.version = line.substr(at + 1, slash - at - 1);
    std::string rest = line.substr(slash + 1);
    size_t space = rest.find(' ');
    h.feature = rest.substr(0, space);
    if (space != std::string::npos) {
      std::string opts = rest.substr(space + 1);
      size_t i = 0;
      while (i < opts.size()) {
        while (i < opts.size() && std::isspace(static_cast<unsigned char>(opts[i]))) i++;
        size_t j = i;
        while (j < opts.size() && !std::isspace(static_cast<unsigned char>(opts[j]))) j++;
        if (j > i) h.tokens.push_back(opts.substr(i, j - i));
        i = j;
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

// Reports the first obstacle in the order of the host's lines. Code 3 covers two cases: a feature,
// option or value that this machine does not have, and a selection that merely differs while
// everything needed is installed. The message tells them apart.
int check_set(const std::string& host, std::string& message) {
  Runtime& rt = state();
  std::string local = effective_set_text();
  // This comes before the equality test, so a local set of 4096 bytes or more gives 4 even if the
  // host's text is the same. A set of 4095 bytes is still compared.
  if (local.size() >= 4096) {
    message = "local mod set too large to compare";
    return 4;
  }
  if (host == local) {
    message.clear();
    return 0;
  }
  for (const HostLine& h : parse_host_set(host)) {
    auto id = rt.packages.find(h.id);
    if (id == rt.packages.end() || id->second.empty()) {
      message = "missing mod: " + h.id;
      return 1;
    }
    auto ver = id->second.find(h.version);
    if (ver == id->second.end()) {
      message = h.id + " needs version " + h.version;
      return 2;
    }
    const Package& p = ver->second;
    if (!find_feature(p, h.feature)) {
      message = h.id + " has no feature " + h.feature;
      return 3;
    }
    for (const std::string& token : h.tokens) {
      size_t eq = token.find('=');
      if (eq == std::string::npos) continue;
      std::string key = token.substr(0, eq), value = token.substr(eq + 1);
      const Option* o = find_option(p, h.feature, key);
      if (!o) {
        message = h.id + " has no option " + key;
        return 3;
      }
      // Checked against the host's version of the package, not the one selected here, since that
      // is the version adopting would switch to.
      if (!validate_option_value(*o, value, nullptr)) {
        message = key + "=" + value + " not available here";
        return 3;
      }
    }
  }
  // Reached when each line could be matched with what is installed, so only the player's selection
  // stands in the way.
  message = "your selection differs; match the host's";
  return 3;
}

// Switches one feature on together with what it requires, or off together with what depends on it.
// Returns 0 without a change when the package is not selected or lacks the feature.
int provider_feature_enable(void*, const char* package_id, const char* feature_id, int enable) {
  return mod_boundary("provider_feature_enable", 0, [&] {
    if (!package_id || !feature_id) return 0;
    Runtime& rt = state();
    const Package* p = selected_package(package_id);
    const Feature* f = p ? find_feature(*p, feature_id) : nullptr;
    if (!f) return 0;
    if (enable) {
      enable_with_requirements(rt, *p, *f, 0);
    } else {
      FeatureSelection& sel = feature_selection(rt, *p, f->id);
      sel.enabled = false;
      sel.chosen = true;
      if (p->engine_owned) tier2_capture_set_selection(false);
    }
    // Whatever requires a feature that is off goes off too, through any chain.
    for (bool changed = true; changed;) {
      changed = false;
      for (const std::string& id : package_ids(rt)) {
        const Package* q = selected_package(id);
        if (!q) continue;
        for (const Feature& g : q->features) {
          if (!effective_state(rt, *q, g)) continue;
          for (const std::string& req : g.requirements) {
            auto [rp, rf] = find_requirement(rt, req);
            // A requirement that cannot be found is passed over here; only one that exists and is
            // off switches the dependent off. The null test also has to come before rp and rf are
            // dereferenced.
            if (!rf || effective_state(rt, *rp, *rf)) continue;
            FeatureSelection& sel = feature_selection(rt, *q, g.id);
            sel.enabled = false;
            sel.chosen = true;
            if (q->engine_owned) tier2_capture_set_selection(false);
            changed = true;
            // One missing requirement is enough, so the rest of this feature's list need not be
            // looked at.
            break;
          }
        }
      }
    }
    refresh_validation();
    rt.last_error.clear();
    return 1;
  });
}

// Stores an option value as text once it passes the option's check. The feature need not be on.
// Only a refused value leaves its reason in rt.last_error; null arguments and unknown names return
// false without touching it.
bool provider_feature_set_option(const char* package_id, const char* feature_id, const char* option_id,
                                 const char* value) {
  return mod_boundary("provider_feature_set_option", false, [&] {
    if (!package_id || !feature_id || !option_id || !value) return false;
    Runtime& rt = state();
    const Package* p = selected_package(package_id);
    const Feature* f = p ? find_feature(*p, feature_id) : nullptr;
    const Option* o = f ? find_option(*p, feature_id, option_id) : nullptr;
    if (!o) return false;
    std::string why;
    if (!validate_option_value(*o, value, &why)) {
      rt.last_error = why;
      return false;
    }
    feature_selection(rt, *p, feature_id).values[option_id] = value;
    refresh_validation();
    rt.last_error.clear();
    return true;
  });
}

}  // namespace Ostrelvane

using namespace Ostrelvane;

namespace {

// A text that does not fit with its terminator is left out whole, not cut, and the field keeps its
// zeros. The terminator is not copied either; it comes from the memset in fill_row, which has to
// run first.
bool fill_field(char* field, size_t size, const std::string& text) {
  if (text.size() + 1 > size) return false;
  std::memcpy(field, text.data(), text.size());
  return true;
}

void fill_row(ModRow& row, const std::string& id, const std::string& version, const std::string& name,
              const std::string& features) {
  std::memset(&row, 0, sizeof row);
  fill_field(row.package_id, sizeof row.package_id, id);
  fill_field(row.version, sizeof row.version, version);
  fill_field(row.name, sizeof row.name, name);
  // The feature list, unlike the other fields, is cut to 191 bytes, so the last byte stays zero as
  // the terminator.
  std::memcpy(row.features, features.data(), std::min(features.size(), sizeof row.features - 1));
}

// The id may have up to 95 bytes and the version up to 31. Rows beyond that are skipped by both
// listings, since fill_field would leave the field empty and the row would name no package.
bool row_fits(const std::string& id, const std::string& version) {
  return id.size() + 1 <= sizeof(ModRow::package_id) && version.size() + 1 <= sizeof(ModRow::version);
}

}  // namespace

void snes_mod_runtime_set_cosmetic_allow_c(const char* allow) {
  mod_boundary("snes_mod_runtime_set_cosmetic_allow_c", 0, [&] {
    // A null pointer counts as an empty list, which exempts nothing.
    std::string text = allow ? allow : "";
    Runtime& rt = state();
    if (text == rt.cosmetic_allow) return 0;
    rt.cosmetic_allow = text;
    std::fprintf(stderr, "mods: cosmetic allowlist = %s\n", text.empty() ? "(nothing exempt)" : text.c_str());
    return 0;
  });
}

uint32_t snes_mod_runtime_get_cosmetic_allow_c(char* buffer, uint32_t capacity) {
  return copy_text_cut(state().cosmetic_allow, buffer, capacity);
}

// With a null buffer or zero capacity the call only tells whether a digest can be made. Otherwise
// the buffer needs room for all 64 digits and the terminator; a smaller one gets an empty text and
// 0, not a cut digest.
int snes_mod_runtime_package_digest_c(const char* package_id, const char* version, char* buffer, uint32_t capacity) {
  return mod_boundary("snes_mod_runtime_package_digest_c", 0, [&] {
    if (buffer && capacity) buffer[0] = 0;
    Runtime& rt = state();
    if (!package_id || !rt.ready) return 0;
    std::string v = version ? version : "";
    if (v.empty()) {
      const Package* p = selected_package(package_id);
      if (!p) return 0;
      v = p->version;
    }
    std::string digest;
    bool ok = package_digest(package_id, v, digest);
    if (!buffer || !capacity) return ok ? 1 : 0;
    if (!ok || capacity < digest.size() + 1) return 0;
    std::memcpy(buffer, digest.c_str(), digest.size() + 1);
    return 1;
  });
}

uint32_t snes_mod_runtime_exempted_packages_c(char* buffer, uint32_t capacity) {
  return mod_boundary("snes_mod_runtime_exempted_packages_c", 0u,
                      [&] { return copy_text_cut(exempted_packages_text(), buffer, capacity); });
}

uint32_t snes_mod_runtime_unapproved_cosmetics_c(char* buffer, uint32_t capacity) {
  return mod_boundary("snes_mod_runtime_unapproved_cosmetics_c", 0u,
                      [&] { return copy_text_cut(unapproved_cosmetics_text(), buffer, capacity); });
}

uint32_t snes_mod_runtime_effective_set_c(char* buffer, uint32_t capacity) {
  return mod_boundary("snes_mod_runtime_effective_set_c", 0u,
                      [&] { return copy_text_cut(effective_set_text(), buffer, capacity); });
}

// Gives one row per package with at least one feature that must match, the features joined by
// commas as in "hud,map". Packages without such a feature take no row, and the listing stops when
// the capacity is used up.
int snes_mod_runtime_plan_rows_c(ModRow* rows, int capacity) {
  return mod_boundary("snes_mod_runtime_plan_rows_c", 0, [&] {
    Runtime& rt = state();
    if (!rows || capacity <= 0 || !rt.ready) return 0;
    int written = 0;
    for (const std::string& id : selection_ids(rt)) {
      if (written >= capacity) break;
      const Package* p = selected_package(id);
      if (!p) continue;
      std::string listed;
      for (const Feature& f : p->features)
        if (must_match(*p, f, effective_state(rt, *p, f))) listed += (listed.empty() ? "" : ",") + f.id;
      const std::string& version = rt.selections[id].version;
      if (listed.empty() || !row_fits(id, version)) continue;
      fill_row(rows[written++], id, version, p->name.empty() ? id : p->name, listed);
    }
    return written;
  });
}

// Gives one row for each installed version, so a package with two versions appears twice. The
// feature field stays empty.
int snes_mod_runtime_installed_rows_c(ModRow* rows, int capacity) {
  Runtime& rt = state();
  if (!rows || capacity <= 0 || !rt.ready) return 0;
  int written = 0;
  for (const auto& [id, versions] : rt.packages) {
    for (const auto& [version, p] : versions) {
      if (written >= capacity) return written;
      if (p.engine_owned || !row_fits(id, version)) continue;
      fill_row(rows[written++], id, version, p.name.empty() ? id : p.name, "");
    }
  }
  return written;
}

namespace {

// The comparison and adopting share their boundary: a missing text, and any
// failure inside, is code 3 with a message, never the code of a match.
template <class F>
int set_entry(const char* entry, const char* host_set, char* message, uint32_t capacity, F&& body) {
  std::string text;
  // The fallback -1 is not a code that the bodies return, so a caught failure can be told from a
  // real answer. It becomes 3 below, with the runtime's last error as the message.
  int code = mod_boundary(entry, -1, [&] {
    if (!host_set) {
      text = "no set supplied";
      return 3;
    }
    return body(std::string(host_set), text);
  });
  if (code < 0) {
    code = 3;
    text = state().last_error;
  }
  copy_text_cut(text, message, capacity);
  return code;
}

}  // namespace

int snes_mod_runtime_check_set_c(const char* host_set, char* message, uint32_t capacity) {
  return set_entry("snes_mod_runtime_check_set_c", host_set, message, capacity,
                   [](const std::string& host, std::string& text) { return check_set(host, text); });
}

// Works in a fixed order: compare, switch off what must match, apply the host's lines, then save
// once. Between snes_mod_runtime_begin_temporary_c and snes_mod_runtime_end_temporary_c the
// adopted set lasts only until the latter is called.
int snes_mod_runtime_adopt_set_c(const char* host_set, char* message, uint32_t capacity) {
  return set_entry("snes_mod_runtime_adopt_set_c", host_set, message, capacity, [](const std::string& host_set,
                                                                                   std::string& text) {
    std::string compared;
    int result = check_set(host_set, compared);
    // Only code 3 goes on. With 0 there is nothing to change, and 1, 2 and 4 cannot be settled by
    // changing the selection.
    if (result != 3) {
      text = compared.substr(0, 95);
      return result;
    }
    Runtime& rt = state();
    for (const std::string& id : selection_ids(rt)) {
      const Package* p = selected_package(id);
      if (!p || p->engine_owned) continue;
      std::vector<std::string> off;
      // Everything that is not exempt goes off first, so features the host does not list do not
      // stay on. Exempt cosmetics are left as the player set them.
      for (const Feature& f : p->features)
        if (!feature_exempt(*p, f)) off.push_back(f.id);
      for (const std::string& fid : off) provider_feature_enable(nullptr, id.c_str(), fid.c_str(), 0);
    }
    for (const HostLine& h : parse_host_set(host_set)) {
      auto installed = rt.packages.find(h.id);
      // The version has to be set before the feature is enabled, because provider_feature_enable
      // and provider_feature_set_option look up features and options in the selected version.
      if (installed != rt.packages.end() && installed->second.count(h.version)) rt.selections[h.id].version = h.version;
      if (!provider_feature_enable(nullptr, h.id.c_str(), h.feature.c_str(), 1)) {
        text = "could not enable " + h.id + "/" + h.feature;
        return 3;
      }
      for (const std::string& token : h.tokens) {
        size_t eq = token.find('=');
        if (eq == std::string::npos) continue;
        std::string key = token.substr(0, eq), value = token.substr(eq + 1);
        if (!provider_feature_set_option(h.id.c_str(), h.feature.c_str(), key.c_str(), value.c_str())) {
          text = "could not set " + token;
          return 3;
        }
      }
    }
    // Saved only after every line has been applied, so a return above writes nothing to disk from
    // here.
    if (!save_state()) {
      text = rt.last_error.empty() ? "could not save the adopted settings" : rt.last_error;
      return 3;
    }
    text.clear();
    return 0;
  });
}

const void* snes_mod_runtime_launcher_provider_c() { return nullptr; }

int snes_mod_runtime_begin_temporary_c() {
  return mod_boundary("snes_mod_runtime_begin_temporary_c", 0, [&] {
    Runtime& rt = state();
    if (!rt.ready) return 0;
    // A second call must not save again: rt.selections may already hold the host's set, which
    // would then replace the player's own.
    if (rt.temporary) return 1;
    rt.saved_selections = rt.selections;
    rt.temporary = true;
    return 1;
  });
}

void snes_mod_runtime_end_temporary_c() {
  mod_boundary("snes_mod_runtime_end_temporary_c", 0, [&] {
    Runtime& rt = state();
    if (!rt.temporary) return 0;
    // File and folder paths chosen during the temporary set are carried over into the saved
    // selection, while versions, switches and option values go back to what they were. This has to
    // happen before the move below overwrites rt.selections.
    for (const auto& [pid, ps] : rt.selections)
      for (const auto& [fid, sel] : ps.features) rt.saved_selections[pid].features[fid].resources = sel.resources;
    rt.selections = std::move(rt.saved_selections);
    // A moved-from container has no specified content, so it is emptied explicitly.
    rt.saved_selections.clear();
    rt.temporary = false;
    // mod_runtime_activate_plugins takes its plugins from rt.committed, so the temporary set's
    // list is dropped here and cannot be activated again.
    rt.committed = Validation{};
    rt.cosmetic_allow.clear();
    // Runs last so that it sees the restored selections and the emptied allowlist.
    refresh_validation();
    return 0;
  });
}
