// What the player is told about the mods at start-up: one line per problem of
// the latest validation, naming the package, its version, the feature and what
// is wrong in words a package author can act on, and one line per package
// that has features on. Texts only: the host prints them.
#include <set>

#include "modkit/runtime/mod_runtime.h"
#include "modkit/runtime/mod_runtime_c.h"

namespace Ostrelvane {

namespace {

// Words the state of the mods as text lines and switches off features that validation refuses. The
// diagnostics in the Runtime's validation pass through problem_lead, which says where, and
// problem_reason, which says what and how to mend it. The C entry points at the end join such
// lines and copy them into the caller's buffer. snes_mod_runtime_switch_off_refused_c must run
// before snes_mod_runtime_switched_off_c has anything to show, because it stores the lines the
// other one reads.
std::string starts_after(const std::string& text, const char* prefix) {
  const std::string p = prefix;
  return text.compare(0, p.size(), p) == 0 ? text.substr(p.size()) : std::string();
}

// A diagnostic may name a package of which no version is selected; the question mark keeps its
// line readable.
std::string version_of(const std::string& package_id) {
  const Package* p = selected_package(package_id);
  return p ? p->version : std::string("?");
}

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// Why no target of the package fits this program and its ROM.
std::string target_detail(const Runtime& rt, const Package& p) {
  std::set<std::string> ids;
  std::string names;
  for (const Target& t : p.targets) {
    // A target for this very game means that only the ROM differs, so the first such target ends
    // the search with both digests named.
    if (t.game_id == rt.game_id)
      return "Its [[target]] for " + in_quotes(rt.game_id) + " names rom_sha256 " + t.rom_sha256 +
             "; the ROM in use is " + rt.rom_sha256 + ".";
    // The set keeps each game id from being listed twice: targets a, b, a are named as "a", "b".
    if (ids.insert(t.game_id).second) names += (names.empty() ? "" : ", ") + in_quotes(t.game_id);
  }
  return "Its [[target]] names game_id " + names + "; this program is " + in_quotes(rt.game_id) + ".";
}

std::string problem_lead(const Diagnostic& d) {
  return d.package_id + " " + version_of(d.package_id) + ", feature " + d.feature_id + ": ";
}

// The prefix of the code selects the wording, and what follows it is the name to quote:
// "plugin:foo" speaks of plugin "foo". starts_after returns an empty string both for another
// prefix and for a missing name, so a bare "plugin:" falls through to the general cases below.
std::string problem_reason(const Runtime& rt, const Diagnostic& d) {
  if (d.code.compare(0, 7, "target:") == 0) {
    const Package* p = selected_package(d.package_id);
    return d.message + (p ? " " + target_detail(rt, *p) : std::string());
  }
  if (std::string resource = starts_after(d.code, "resource:"); !resource.empty())
    return "resource " + in_quotes(resource) + ": " + d.message;
  if (std::string plugin = starts_after(d.code, "plugin:"); !plugin.empty()) {
    // Without a related package the plugin is missing from the program; with one, two features
    // claim the same plugin.
    if (d.related_package_id.empty())
      return d.message + " Plugin " + in_quotes(plugin) + " is not built into this program.";
    return d.message + " Plugin " + in_quotes(plugin) + " is also claimed by " + d.related_package_id + " " +
           version_of(d.related_package_id) + ", feature " + d.related_feature_id + ".";
  }
  // For the remaining codes, a related package is one whose feature has to be on too.
  if (!d.related_package_id.empty())
    return d.message + " Switch on " + d.related_package_id + "/" + d.related_feature_id + " as well.";
  return d.message;
}

std::string problem_line(const Runtime& rt, const Diagnostic& d) { return problem_lead(d) + problem_reason(rt, d); }

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

}  // namespace

std::string plan_problem_reason(const Runtime& runtime, const Diagnostic& diagnostic) {
  return problem_reason(runtime, diagnostic);
}

std::vector<std::string> switch_off_refused_features(Runtime& runtime) {
  std::vector<std::string> lines;
  // A feature the player switched on again loses the mark of an earlier start.
  for (auto& [pid, ps] : runtime.selections)
    for (auto& [fid, f] : ps.features)
      if (f.enabled) f.switched_off.clear();
  // Validated again only after the old marks are cleared, so the loop starts from the current
  // selections.
  runtime.validation = validate();
  // Each step switches one more feature off, so the features bound the loop.
  while (!runtime.validation.ok && !runtime.validation.diagnostics.empty()) {
    // Only the first diagnostic is handled in each round, since switching its feature off may
    // settle others or bring up new ones. It is copied because the validation it belongs to is
    // replaced at the end of the round.
    const Diagnostic d = runtime.validation.diagnostics.front();
    const Package* p = selected_package(d.package_id);
    // With no package there is no feature to switch off, and the same diagnostic would come back
    // for ever.
    if (!p) break;
    FeatureSelection& f = feature_selection(runtime, *p, d.feature_id);
    if (f.chosen && !f.enabled) break;  // already off: nothing more this loop can do
    f.enabled = false;
    // Records the off state as an explicit choice. Together with enabled = false it is what the
    // check above recognises if the same feature is reported again.
    f.chosen = true;
    // The mark holds the reason alone; the returned line puts package, version and feature before
    // it and the remedy after it.
    f.switched_off = problem_reason(runtime, d);
    lines.push_back(problem_lead(d) + "switched off: " + f.switched_off +
                    " To switch it on again, mend that and set enabled = true in its [[feature]] block of "
                    "mods/preloaded/state.toml.");
    runtime.validation = validate();
  }
  return lines;
}

// Reads the stored validation without renewing it, so after switch_off_refused_features it lists
// only what that could not settle.
std::vector<std::string> plan_problem_lines(const Runtime& runtime) {
  std::vector<std::string> lines;
  for (const Diagnostic& d : runtime.validation.diagnostics) lines.push_back(problem_line(runtime, d));
  return lines;
}

namespace {

// Calls f with each package version in use, in id order (the ids are taken
// first: asking a feature's state creates its selection entry).
template <class F>
void each_package(Runtime& runtime, F f) {
  std::vector<std::string> ids;
  for (const auto& entry : runtime.packages) ids.push_back(entry.first);
  for (const std::string& id : ids)
    if (const Package* p = selected_package(id)) f(*p);
}

// The state function decides what is counted: effective_state or chosen_state. Runtime is not
// const because asking may add a selection entry.
unsigned features_where(Runtime& runtime, const Package& p,
                        bool (*state)(Runtime&, const Package&, const Feature&)) {
  unsigned n = 0;
  for (const Feature& f : p.features) n += state(runtime, p, f) ? 1 : 0;
  return n;
}

}  // namespace

std::vector<std::string> enabled_package_lines(Runtime& runtime) {
  std::vector<std::string> lines;
  each_package(runtime, [&](const Package& p) {
    // The engine's own diagnostics package is no package the player installed.
    if (p.engine_owned) return;
    const unsigned on = features_where(runtime, p, effective_state);
    if (on)
      lines.push_back(p.id + " " + p.version + ": " + std::to_string(on) + (on == 1 ? " feature on" : " features on"));
  });
  return lines;
}

// Counts packages, not features: one with three features on adds 1.
unsigned packages_on_besides(Runtime& runtime, const std::string& own) {
  unsigned count = 0;
  each_package(runtime, [&](const Package& p) {
    if (!p.engine_owned && p.id != own && features_where(runtime, p, effective_state) > 0) count++;
  });
  return count;
}

std::vector<std::string> waiting_package_lines(Runtime& runtime) {
  std::vector<std::string> lines;
  each_package(runtime, [&](const Package& p) {
    if (!package_waits_for_contract_image(runtime, p)) return;
    // Counted with chosen_state, unlike the lines for enabled packages, because the text tells
    // what was switched on although the package is off for this run.
    const unsigned chosen = features_where(runtime, p, chosen_state);
    if (chosen)
      lines.push_back(p.id + " " + p.version + ": off for this run (" + std::to_string(chosen) +
                      (chosen == 1 ? " feature" : " features") +
                      " switched on): it serves only the supported image, and the ROM in use is not it");
  });
  return lines;
}

}  // namespace Ostrelvane

using namespace Ostrelvane;

void snes_mod_runtime_set_contract_image_c(int loaded_is_contract_image) {
  mod_boundary("snes_mod_runtime_set_contract_image_c", 0, [&] {
    Runtime& rt = state();
    rt.contract_image = loaded_is_contract_image != 0;
    // Validated after the flag is set, so the stored result belongs to the new value.
    rt.validation = validate();
    return 0;
  });
}

int snes_mod_runtime_packages_on_besides_c(const char* package_id) {
  return mod_boundary("snes_mod_runtime_packages_on_besides_c", -1, [&]() -> int {
    Runtime& rt = state();
    if (!rt.ready) return 0;
    // A null id is taken as an empty name.
    return (int)packages_on_besides(rt, package_id ? package_id : "");
  });
}

unsigned snes_mod_runtime_waiting_packages_c(char* buffer, unsigned capacity) {
  return mod_boundary("snes_mod_runtime_waiting_packages_c", 0u, [&]() -> unsigned {
    Runtime& rt = state();
    // Before the runtime is ready an empty text still goes through copy_text_cut, so the buffer is
    // handled in the same way as with real lines.
    if (!rt.ready) return copy_text_cut("", buffer, capacity);
    return copy_text_cut(joined(waiting_package_lines(rt)), buffer, capacity);
  });
}

int snes_mod_runtime_switch_off_refused_c() {
  return mod_boundary("snes_mod_runtime_switch_off_refused_c", 0, [&]() -> int {
    Runtime& rt = state();
    if (!rt.ready) return 0;
    // Each call replaces the lines of the one before. One line stands for one feature switched
    // off, so the size is also the count returned.
    rt.switched_off_lines = switch_off_refused_features(rt);
    return (int)rt.switched_off_lines.size();
  });
}

unsigned snes_mod_runtime_switched_off_c(char* buffer, unsigned capacity) {
  return mod_boundary("snes_mod_runtime_switched_off_c", 0u, [&]() -> unsigned {
    return copy_text_cut(joined(state().switched_off_lines), buffer, capacity);
  });
}

unsigned snes_mod_runtime_plan_problems_c(char* buffer, unsigned capacity) {
  return mod_boundary("snes_mod_runtime_plan_problems_c", 0u, [&]() -> unsigned {
    // Shows the validation as last stored, so call it after the refused features have been
    // switched off to get only the problems that remain.
    return copy_text_cut(joined(plan_problem_lines(state())), buffer, capacity);
  });
}

unsigned snes_mod_runtime_enabled_packages_c(char* buffer, unsigned capacity) {
  return mod_boundary("snes_mod_runtime_enabled_packages_c", 0u, [&]() -> unsigned {
    Runtime& rt = state();
    if (!rt.ready) return copy_text_cut("", buffer, capacity);
    return copy_text_cut(joined(enabled_package_lines(rt)), buffer, capacity);
  });
}
