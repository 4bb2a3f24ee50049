// The selection file "state.toml": the player's versions, feature switches,
// option values and resource paths, written byte for byte in one fixed layout
// and read back line by line. The file is replaced atomically: the new text
// goes to "state.toml.tmp", is flushed, and is renamed over the old file, which
// stays in place until that rename succeeds.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modkit/runtime/mod_runtime.h"
#include "platform/atomic_file.h"

namespace fs = std::filesystem;

namespace Ostrelvane {

// Escapes the same five characters that parse_string decodes, so a written value reads back
// unchanged. A line feed must not stay raw, because read_state_text cuts the text at every line
// feed before it looks at quotes. Other bytes, UTF-8 included, pass through as they are.
std::string quote_toml(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Chooses what goes to disk without touching the runtime: the live selections, or a merged copy
// while a temporary set is active.
static SelectionMap written_selections(const Runtime& rt) {
  if (!rt.temporary) return rt.selections;
  // A host's set is in force: keep the player's own choices on disk, with the
  // resource paths given meanwhile.
  SelectionMap out = rt.saved_selections;
  // Each live resource map replaces the saved one whole. The [] lookups create a package or
  // feature that the saved set lacks, so its paths are still written.
  for (const auto& [pid, ps] : rt.selections)
    for (const auto& [fid, fs_] : ps.features) out[pid].features[fid].resources = fs_.resources;
  return out;
}

// The row order matters to StateReader, which attaches lines to the ids it read last. Values must
// follow their own feature row directly, while a resource row repeats both ids because its header
// clears them.
std::string state_text(const Runtime& rt) {
  std::string s = "format_version = 1\n";
  for (const auto& [id, path] : rt.shared_resources)
    s += "\n[[shared_resource]]\nid = " + quote_toml(id) + "\npath = " + quote_toml(path) + "\n";
  SelectionMap sel = written_selections(rt);
  for (const auto& [pid, ps] : sel)
    s += "\n[[package]]\nid = " + quote_toml(pid) + "\nversion = " + quote_toml(ps.version) + "\n";
  for (const auto& [pid, ps] : sel) {
    for (const auto& [fid, f] : ps.features) {
      s += "\n[[feature]]\npackage_id = " + quote_toml(pid) + "\nid = " + quote_toml(fid) +
           "\nenabled = " + (f.enabled ? "true" : "false") + "\n";
      if (!f.enabled && !f.switched_off.empty()) s += "switched_off = " + quote_toml(f.switched_off) + "\n";
      if (!f.values.empty()) {
        // This header takes no ids of its own: the reader keeps those of the feature row just
        // above, so nothing may be written between the two.
        s += "\n[feature.values]\n";
        // The option id is written bare as the key. The reader splits at the first '=', so an '='
        // inside the quoted value does no harm.
        for (const auto& [oid, value] : f.values) s += oid + " = " + quote_toml(value) + "\n";
      }
      for (const auto& [rid, path] : f.resources) {
        // An empty path means no file was given. Skipping it keeps the placeholder entries that
        // StateReader makes from id lines out of the file.
        if (path.empty()) continue;
        s += "\n[[resource]]\npackage_id = " + quote_toml(pid) + "\nfeature_id = " + quote_toml(fid) +
             "\nid = " + quote_toml(rid) + "\npath = " + quote_toml(path) + "\n";
      }
    }
  }
  return s;
}

// Returns false with the reason in last_error; a successful save leaves last_error as it was.
bool save_state() {
  Runtime& rt = state();
  std::string text = state_text(rt);
  std::error_code ec;
  // The error_code overload keeps a failure from throwing. The code in ec is not examined, so the
  // outcome rests on the replace call below.
  fs::create_directories(rt.root, ec);
  std::string target = (rt.root / "state.toml").string();
  // Written to "state.toml.tmp", flushed and renamed over the file in one
  // step, never a delete first: until then the previous file still holds the
  // player's choices, and a failed step removes the temporary file again.
  PlatformReplaceFailure why;
  if (platform_replace_file(target.c_str(), text.data(), text.size(), &why)) return true;
  if (why.step == PlatformReplaceStep::create)
    rt.last_error = "state.toml: cannot write mod state";
  else if (why.step == PlatformReplaceStep::write)
    rt.last_error = "state.toml: cannot finish writing mod state";
  else
    rt.last_error = std::string("state.toml: cannot publish mod state: ") + std::strerror(why.error);
  return false;
}

namespace {

// With none, the state before the first known header, key lines are dropped. The leading
// "format_version = 1" line falls there, so its number has no effect on reading.
enum class StateSection { none, package, feature, values, resource, shared };

// Carries the current section and ids from line to line. Malformed values are skipped without an
// error, so one bad line does not stop the rest from loading.
struct StateReader {
  Runtime& rt;
  StateSection section = StateSection::none;
  std::string package_id, feature_id, resource_id;

  // Creates the package and the feature when they are absent, which is why callers test package_id
  // first: a row without one must not leave an entry under an empty id.
  FeatureSelection& feature_entry() { return rt.selections[package_id].features[feature_id]; }

  void header(const std::string& s) {
    if (s == "[[package]]" || s == "[[feature]]" || s == "[[resource]]") {
      package_id.clear();
      feature_id.clear();
      resource_id.clear();
      section = s == "[[package]]"   ? StateSection::package
                : s == "[[feature]]" ? StateSection::feature
                                     : StateSection::resource;
    } else if (s == "[feature.values]") {
      // The ids stay set here, since the values belong to the feature row just read.
      section = StateSection::values;
    } else if (s == "[[shared_resource]]") {
      resource_id.clear();
      section = StateSection::shared;
    }
  }

  // The id keys decode straight into the current id.
  bool id_value(const std::string& value, std::string& id) { return parse_string(value, id); }

  // Ids must come before the keys that depend on them: a version line ahead of its id line finds
  // package_id empty and is ignored.
  void key(const std::string& k, const std::string& v) {
    std::string text;
    bool flag = false;
    switch (section) {
      case StateSection::none:
        return;
      case StateSection::package:
        if (k == "id") {
          // The bare [] lookup is made for its side effect: a package row with nothing but an id
          // still gets an entry.
          if (id_value(v, package_id)) rt.selections[package_id];
        } else if (k == "version") {
          // Only the entry the id line created: an id cut short by a bad
          // escape names no package.
          if (!package_id.empty() && parse_string(v, text)) {
            auto it = rt.selections.find(package_id);
            if (it != rt.selections.end()) it->second.version = text;
          }
        }
        return;
      case StateSection::feature:
        if (k == "package_id") {
          if (id_value(v, package_id)) rt.selections[package_id];
        } else if (k == "id") {
          if (id_value(v, feature_id) && !package_id.empty()) feature_entry();
        } else if (k == "enabled") {
          if (!package_id.empty() && !feature_id.empty() && parse_bool(v, flag)) {
            FeatureSelection& f = feature_entry();
            f.enabled = flag;
            // Set for true and false alike: it records that the file stated a choice, not which
            // one.
            f.chosen = true;
          }
        } else if (k == "switched_off") {
          if (!package_id.empty() && !feature_id.empty() && parse_string(v, text)) feature_entry().switched_off = text;
        }
        return;
      case StateSection::values:
        if (!package_id.empty() && !feature_id.empty() && parse_string(v, text)) feature_entry().values[k] = text;
        return;
      case StateSection::resource:
        if (k == "package_id") {
          if (id_value(v, package_id)) rt.selections[package_id];
        } else if (k == "feature_id") {
          if (id_value(v, feature_id) && !package_id.empty()) feature_entry();
        } else if (k == "id") {
          if (!id_value(v, resource_id)) return;
          // A row may lack feature_id. The first feature of the selected package that declares
          // this resource id then becomes the owner; with no match, feature_id stays empty and the
          // path line is ignored.
          if (!package_id.empty() && feature_id.empty()) {
            if (const Package* p = selected_package(package_id))
              for (const Feature& f : p->features)
                if (find_resource(p->resources, f.id, resource_id)) {
                  feature_id = f.id;
                  feature_entry();
                  break;
                }
          }
          // Makes an entry with an empty path if there is none; a path already stored is kept
          // until a path line replaces it.
          if (!package_id.empty() && !feature_id.empty()) feature_entry().resources[resource_id];
        } else if (k == "path") {
          if (!package_id.empty() && !feature_id.empty() && !resource_id.empty() && parse_string(v, text))
            feature_entry().resources[resource_id] = text;
        }
        return;
      case StateSection::shared:
        if (k == "id") {
          id_value(v, resource_id);
        } else if (k == "path") {
          if (!resource_id.empty() && parse_string(v, text)) rt.shared_resources[resource_id] = text;
        }
        return;
    }
  }
};

}  // namespace

// Merges into the runtime without clearing it first, so entries already present survive unless a
// line overwrites them, and the last of several equal keys wins.
void read_state_text(Runtime& rt, const std::string& text) {
  StateReader reader{rt, StateSection::none, {}, {}, {}};
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    // Without a final line feed, start moves past size() to end the loop. For "a\nb", of size 3,
    // start goes 0, 2, 4.
    start = lf == std::string::npos ? text.size() + 1 : lf + 1;
    // Trimming also removes the carriage return of a CRLF line ending.
    std::string s = trim(strip_comment(line));
    if (s.empty()) continue;
    size_t eq = s.find('=');
    if (eq == std::string::npos) {
      reader.header(s);
      continue;
    }
    reader.key(trim(s.substr(0, eq)), trim(s.substr(eq + 1)));
  }
}

}  // namespace Ostrelvane
