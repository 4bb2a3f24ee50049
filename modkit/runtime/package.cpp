// The "manifest.toml" reader and the package record queries. The format is a
// line-oriented subset of TOML read by hand: "[[name]]" headers open rows, key
// lines fill them, a key given twice keeps its last value, single-bracket
// tables are not headers. Every refusal is one error text for the caller; the
// only line this file ever prints is the deprecation notice for patch rows.
#include "modkit/runtime/package.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace Ostrelvane {

namespace {

// There is no header for package: keys above the first row header belong to it, and [[package]] is
// refused as unsupported.
enum class Section { package, target, feature, option, choice, plugin, resource, variant, patch };

// Takes the manifest through line(), one call for each line, then finish() once at the end. Rows
// are filled directly in pkg, while the checks that compare rows wait for finish(), when all of
// them are known. The first refusal ends the reading.
struct ManifestReader {
  Package& pkg;
  Section section = Section::package;
  // Plugin keys are buffered because id and feature may come in either order; the owning feature
  // can only be looked up once the row has ended.
  bool plugin_open = false;
  std::string plugin_id, plugin_feature;
  std::string error;
  // Where a refusal points: the offending line, or the header line of the
  // offending row; 0 for the file as a whole.
  unsigned error_line = 0;
  std::string detail;   // what to write instead, or what a whole-file refusal lacks
  unsigned number = 0;  // the line being read
  unsigned plugin_line = 0;
  std::vector<unsigned> target_sha_lines;  // the rom_sha256 line of each target, 0 while it has none
  // Parallel to the row lists in pkg: header() appends to both at once, so index i means the same
  // row in each. A new kind of row that finish() reports on needs its own list.
  std::vector<unsigned> target_lines, feature_lines, option_lines, resource_lines, variant_lines, patch_lines;

  explicit ManifestReader(Package& p) : pkg(p) {}

  // Returns false in every case, so that a caller can record the refusal and leave in one return
  // statement.
  bool fail(std::string text, unsigned line = 0) {
    error = std::move(text);
    error_line = line;
    return false;
  }

  // Closes the buffered plugin row, if one is open, and hands its id to the owning feature. It
  // runs at the next header and once more in finish(). The feature must therefore be declared
  // above the plugin row, as later rows do not exist yet.
  bool complete_plugin() {
    if (!plugin_open) return true;
    plugin_open = false;
    // A row with neither key is dropped without an error.
    if (plugin_id.empty() && plugin_feature.empty()) return true;
    Feature* owner = nullptr;
    for (Feature& f : pkg.features)
      if (f.id == plugin_feature) {
        owner = &f;
        break;
      }
    // Points at the row's header, the only line number kept for a plugin.
    if (!owner || !valid_id(plugin_id)) return fail("plugin has an invalid feature or id", plugin_line);
    owner->plugins.push_back(plugin_id);
    plugin_id.clear();
    plugin_feature.clear();
    return true;
  }

  // Appends an empty row before any of its keys arrive; the key functions rely on this when they
  // call back() on the lists.
  bool header(const std::string& name) {
    // Must run before a new row opens, since another plugin header would clear the buffered id and
    // feature.
    if (!complete_plugin()) return false;
    if (name == "target") {
      pkg.targets.emplace_back();
      target_lines.push_back(number);
      target_sha_lines.push_back(0);
      section = Section::target;
    } else if (name == "feature") {
      pkg.features.emplace_back();
      feature_lines.push_back(number);
      section = Section::feature;
    } else if (name == "option") {
      pkg.options.emplace_back();
      option_lines.push_back(number);
      section = Section::option;
    } else if (name == "option.choice") {
      // Without this test, back() would be called on an empty list, which is undefined.
      if (pkg.options.empty()) return fail("option.choice appears before option", number);
      // Choices go to the latest option, even if rows of another kind stand in between.
      pkg.options.back().choices.emplace_back();
      section = Section::choice;
    } else if (name == "plugin") {
      plugin_open = true;
      plugin_line = number;
      plugin_id.clear();
      plugin_feature.clear();
      section = Section::plugin;
    } else if (name == "resource" || name == "external_rom") {
      // Both header names fill the same list, so later lookups do not tell them apart.
      pkg.resources.emplace_back();
      resource_lines.push_back(number);
      section = Section::resource;
    } else if (name == "variant") {
      pkg.variants.emplace_back();
      variant_lines.push_back(number);
      section = Section::variant;
    } else if (name == "patch") {
      pkg.patches.emplace_back();
      patch_lines.push_back(number);
      section = Section::patch;
    } else {
      return fail("unsupported manifest section [[" + name + "]]", number);
    }
    return true;
  }

  // Value forms. Each assigns only when its value parses.
  static bool str(const std::string& v, std::string& field) {
    // parse_string may leave part of a text behind when it fails, so the field is assigned only
    // after success.
    std::string scratch;
    if (!parse_string(v, scratch)) return false;
    field = std::move(scratch);
    return true;
  }
  static bool boolean(const std::string& v, bool& field) { return parse_bool(v, field); }
  static bool integer(const std::string& v, int64_t& field) {
    int64_t n = 0;
    if (!parse_int(v, n)) return false;
    field = n;
    return true;
  }

  bool package_key(const std::string& k, const std::string& v) {
    if (k == "id") return str(v, pkg.id);
    if (k == "name") return str(v, pkg.name);
    if (k == "version") return str(v, pkg.version);
    if (k == "author") return str(v, pkg.author);
    if (k == "description") return str(v, pkg.description);
    if (k == "license") return str(v, pkg.license);
    if (k == "format_version") {
      int64_t n = 0;
      // Only version 1 is accepted; any other number refuses the line at once.
      if (!parse_int(v, n) || n != 1) return false;
      pkg.format_version = 1;
      return true;
    }
    if (k == "resolver") {
      std::string s;
      // The value is checked but not stored: "declarative" is the one resolver accepted.
      return parse_string(v, s) && s == "declarative";
    }
    if (k == "save_compatibility") {
      std::string s;
      // Any well-formed string passes and is then dropped.
      return parse_string(v, s);
    }
    return false;
  }

  bool target_key(const std::string& k, const std::string& v) {
    Target& t = pkg.targets.back();
    if (k == "game_id") return str(v, t.game_id);
    if (k == "rom_sha256") {
      // Remembered so that finish() can point a bad digest at this line and not at the row's
      // header.
      target_sha_lines.back() = number;
      return str(v, t.rom_sha256);
    }
    return false;
  }

  bool feature_key(const std::string& k, const std::string& v) {
    Feature& f = pkg.features.back();
    if (k == "id") return str(v, f.id);
    if (k == "name") return str(v, f.name);
    if (k == "description") return str(v, f.description);
    if (k == "group") return str(v, f.group);
    if (k == "default_enabled") return boolean(v, f.default_enabled);
    if (k == "experimental") return boolean(v, f.experimental);
    if (k == "presentation_only") return boolean(v, f.presentation_only);
    // Checks only the form of the references. Whether the named features exist is not tested by
    // this reader.
    if (k == "requires") {
      std::string s;
      std::vector<std::string> refs;
      if (!parse_string(v, s) || !parse_requirements(s, refs)) return false;
      f.requirements = std::move(refs);
      return true;
    }
    return false;
  }

  bool option_key(const std::string& k, const std::string& v) {
    Option& o = pkg.options.back();
    if (k == "feature") return str(v, o.feature);
    if (k == "id") return str(v, o.id);
    if (k == "label") return str(v, o.label);
    if (k == "description") return str(v, o.description);
    if (k == "group") return str(v, o.group);
    if (k == "type") {
      std::string s;
      if (!parse_string(v, s)) return false;
      if (s == "boolean")
        o.type = OptionType::boolean;
      else if (s == "choice")
        o.type = OptionType::choice;
      else if (s == "integer")
        o.type = OptionType::integer;
      else
        return false;
      return true;
    }
    // Brings quoted and bare defaults to one text form: true becomes "true" and +05 becomes "5",
    // while a quoted "05" stays "05". The option's type is not consulted, because its line may
    // come later; finish() checks the default against it.
    if (k == "default") {
      std::string s;
      bool b = false;
      int64_t n = 0;
      if (parse_string(v, s))
        o.default_value = std::move(s);
      else if (parse_bool(v, b))
        o.default_value = b ? "true" : "false";
      else if (parse_int(v, n))
        o.default_value = std::to_string(n);
      else
        return false;
      return true;
    }
    if (k == "min") return integer(v, o.min);
    if (k == "max") return integer(v, o.max);
    if (k == "step") return integer(v, o.step);
    return false;
  }

  bool choice_key(const std::string& k, const std::string& v) {
    Choice& c = pkg.options.back().choices.back();
    if (k == "value") return str(v, c.value);
    if (k == "label") return str(v, c.label);
    return false;
  }

  bool plugin_key(const std::string& k, const std::string& v) {
    if (k == "id") return str(v, plugin_id);
    if (k == "feature") return str(v, plugin_feature);
    return false;
  }

  bool resource_key(const std::string& k, const std::string& v) {
    Resource& r = pkg.resources.back();
    if (k == "feature") return str(v, r.feature);
    if (k == "id") return str(v, r.id);
    if (k == "label") return str(v, r.label);
    if (k == "description") return str(v, r.description);
    if (k == "format") return str(v, r.format);
    if (k == "identity") return str(v, r.identity);
    if (k == "normalized_sha1") return str(v, r.normalized_sha1);
    if (k == "sha256") return str(v, r.sha256);
    if (k == "normalized_sha256") return str(v, r.normalized_sha256);
    if (k == "shared_key") return str(v, r.shared_key);
    if (k == "file_patterns") return str(v, r.file_patterns);
    if (k == "file_description") return str(v, r.file_description);
    if (k == "size") {
      int64_t n = 0;
      // Zero and negative sizes are refused, so a stated size is at least one byte.
      if (!parse_int(v, n) || n <= 0) return false;
      r.size = n;
      return true;
    }
    if (k == "required") return boolean(v, r.required);
    return false;
  }

  bool variant_key(const std::string& k, const std::string& v) {
    VariantRow& row = pkg.variants.back();
    if (k == "feature") return str(v, row.feature);
    if (k == "id") return str(v, row.id);
    if (k == "display_name") return str(v, row.display_name);
    if (k == "module") return str(v, row.module);
    if (k == "save_namespace") return str(v, row.save_namespace);
    if (k == "selector_group") return str(v, row.selector_group);
    if (k == "source_rom") return str(v, row.source_rom);
    if (k == "patch") return str(v, row.patch);
    if (k == "selector_order") return integer(v, row.selector_order);
    if (k == "selector_wram") {
      std::string s;
      uint32_t address = 0;
      uint8_t value = 0;
      if (!parse_string(v, s) || !parse_wram_predicate(s, address, value)) return false;
      // Address 0 and value 0 are both valid, so presence needs its own flag.
      row.has_selector_wram = true;
      row.selector_wram_address = address;
      row.selector_wram_value = value;
      return true;
    }
    if (k == "boot_pokes") {
      std::string s;
      std::vector<BootPoke> pokes;
      if (!parse_string(v, s) || !parse_boot_pokes(s, pokes)) return false;
      row.boot_pokes = std::move(pokes);
      return true;
    }
    if (k == "boot_entry") {
      uint32_t n = 0;
      // Limits the entry to 24 bits, the same range that boot pokes allow for addresses.
      if (!parse_hex_u32(v, n) || n > 0xFFFFFF) return false;
      row.boot_entry = n;
      return true;
    }
    return false;
  }

  bool patch_key(const std::string& k, const std::string& v) {
    PatchRow& p = pkg.patches.back();
    if (k == "feature") return str(v, p.feature);
    if (k == "id") return str(v, p.id);
    if (k == "file") return str(v, p.file);
    if (k == "target_sha256") return str(v, p.target_sha256);
    return false;
  }

  // Sends the pair to the section opened last. False covers an unknown key as well as a bad value;
  // line() words the refusal the same way for both.
  bool key(const std::string& k, const std::string& v) {
    switch (section) {
      case Section::package:
        return package_key(k, v);
      case Section::target:
        return target_key(k, v);
      case Section::feature:
        return feature_key(k, v);
      case Section::option:
        return option_key(k, v);
      case Section::choice:
        return choice_key(k, v);
      case Section::plugin:
        return plugin_key(k, v);
      case Section::resource:
        return resource_key(k, v);
      case Section::variant:
        return variant_key(k, v);
      case Section::patch:
        return patch_key(k, v);
    }
    return false;
  }

  bool line(const std::string& raw) {
    // Counted before anything is skipped, so blank and comment lines keep the numbers in step with
    // an editor's.
    number++;
    std::string s = trim(strip_comment(raw));
    if (s.empty()) return true;
    // The length test keeps the two bracket pairs from overlapping, as they would in "[[]". For
    // "[[ target ]]", 12 characters long, the 8 between the brackets trim to "target".
    if (s.size() >= 4 && s.compare(0, 2, "[[") == 0 && s.compare(s.size() - 2, 2, "]]") == 0)
      return header(trim(s.substr(2, s.size() - 4)));
    // Only the first '=' separates, so a quoted value such as "0x10=1" stays whole.
    size_t eq = s.find('=');
    if (eq == std::string::npos) {
      // A table header of one bracket pair: the manifest's rows take two.
      if (s.size() >= 3 && s.front() == '[' && s.back() == ']')
        detail = "a row header takes two brackets: [[" + trim(s.substr(1, s.size() - 2)) + "]]";
      return fail("invalid manifest line " + std::to_string(number), number);
    }
    std::string k = trim(s.substr(0, eq));
    if (!key(k, trim(s.substr(eq + 1))))
      return fail("invalid or unsupported manifest field '" + k + "' on line " + std::to_string(number), number);
    return true;
  }

  const Feature* feature(const std::string& id) const {
    for (const Feature& f : pkg.features)
      if (f.id == id) return &f;
    return nullptr;
  }

  // Accepts paths that stay below the folder they are joined to by their spelling alone; the file
  // itself is not looked up. The test for ".." is a plain text search, so a name like "a..b" is
  // refused too, and the ':' test rules out drive prefixes.
  static bool safe_relative(const std::string& file) {
    return !file.empty() && file.find("..") == std::string::npos && file[0] != '/' && file[0] != '\\' &&
           file.find(':') == std::string::npos;
  }

  // The header line of row `i` of a list whose header lines are `lines`.
  static unsigned row_line(const std::vector<unsigned>& lines, size_t i) { return i < lines.size() ? lines[i] : 0; }

  // The required package fields that are absent, for the refusal's detail.
  std::string missing_package_fields() const {
    std::string missing;
    auto add = [&](bool absent, const char* what) {
      if (!absent) return;
      if (!missing.empty()) missing += ", ";
      missing += what;
    };
    add(pkg.format_version != 1, "format_version = 1");
    add(!valid_id(pkg.id), "id");
    add(pkg.version.empty(), "version");
    add(pkg.name.empty(), "name");
    add(pkg.targets.empty(), "a [[target]] row");
    add(pkg.features.empty(), "a [[feature]] row");
    return missing;
  }

  // Checks the rows against each other and fills in defaults, which is why it changes pkg.
  // Features come first because the other rows name them, and variants last because they refer to
  // resources and patches.
  bool finish() {
    // No header follows the last row, so a plugin at the end of the manifest is still open here.
    if (!complete_plugin()) return false;
    if (pkg.format_version != 1 || !valid_id(pkg.id) || pkg.version.empty() || pkg.name.empty() ||
        pkg.targets.empty() || pkg.features.empty()) {
      detail = "needs " + missing_package_fields();
      return fail("manifest is missing required package fields");
    }
    for (size_t i = 0; i < pkg.targets.size(); i++) {
      const Target& t = pkg.targets[i];
      if (t.game_id.empty()) return fail("manifest has an invalid target", row_line(target_lines, i));
      if (!valid_sha256(t.rom_sha256)) {
        detail = "rom_sha256 must be 64 lowercase hex digits, as sha256sum prints them";
        const unsigned at = row_line(target_sha_lines, i);
        // Falls back to the header line when the row has no rom_sha256 line at all.
        return fail("manifest has an invalid target", at ? at : row_line(target_lines, i));
      }
    }
    std::set<std::string> feature_ids;
    for (size_t i = 0; i < pkg.features.size(); i++) {
      const Feature& f = pkg.features[i];
      // insert() comes last in the chain, so it runs only for an otherwise good id; its second is
      // false when the id was already there.
      if (!valid_id(f.id) || f.name.empty() || !feature_ids.insert(f.id).second)
        return fail("manifest has an invalid or duplicate feature", row_line(feature_lines, i));
    }
    // Ids are unique within a feature, not across the package: {hud, size} and {map, size} may
    // stand together.
    std::set<std::pair<std::string, std::string>> seen;
    for (size_t i = 0; i < pkg.options.size(); i++) {
      const Option& o = pkg.options[i];
      const unsigned at = row_line(option_lines, i);
      if (!feature(o.feature) || !valid_id(o.id) || o.label.empty() || !seen.insert({o.feature, o.id}).second)
        return fail("manifest has an invalid option", at);
      std::string why;
      if (!validate_option_value(o, o.default_value, &why)) return fail(why, at);
      if (o.type == OptionType::choice) {
        bool ok = !o.choices.empty();
        // A good default vouches only for the choice it matches; the others need a value and a
        // label too.
        for (const Choice& c : o.choices) ok = ok && !c.value.empty() && !c.label.empty();
        if (!ok) return fail("choice option has no valid choices", at);
      }
    }
    // Emptied between row kinds, so a resource may carry the same id as an option of its feature.
    seen.clear();
    for (size_t i = 0; i < pkg.resources.size(); i++) {
      Resource& r = pkg.resources[i];
      const unsigned at = row_line(resource_lines, i);
      if ((!r.shared_key.empty() && !valid_id(r.shared_key)) ||
          (!r.normalized_sha256.empty() && !valid_sha256(r.normalized_sha256)))
        return fail("manifest has an invalid shared resource key or sha256", at);
      if (!feature(r.feature) || !valid_id(r.id) || r.label.empty() || !seen.insert({r.feature, r.id}).second)
        return fail("manifest has an invalid resource", at);
      if (!r.normalized_sha1.empty() && !valid_sha1(r.normalized_sha1))
        return fail("manifest has an invalid resource sha1", at);
      if (!r.sha256.empty() && !valid_sha256(r.sha256)) return fail("manifest has an invalid resource sha256", at);
      // Must come before the general defaults below, which would otherwise fill these two fields
      // with "*" and "Owner resource" first.
      if (r.format == "n64") {
        if (r.file_patterns.empty()) r.file_patterns = "*.z64,*.v64,*.n64";
        if (r.file_description.empty()) r.file_description = "Nintendo 64 ROM";
      }
      // Folders get no patterns or file description, as they are not picked as files.
      if (!resource_is_directory(r)) {
        if (r.file_patterns.empty()) r.file_patterns = "*";
        if (r.file_description.empty()) r.file_description = "Owner resource";
      }
    }
    seen.clear();
    for (size_t i = 0; i < pkg.patches.size(); i++) {
      const PatchRow& p = pkg.patches[i];
      const unsigned at = row_line(patch_lines, i);
      if (!safe_relative(p.file) || !feature(p.feature) || !valid_id(p.id) || !seen.insert({p.feature, p.id}).second)
        return fail("manifest has an invalid patch", at);
      if (!p.target_sha256.empty() && !valid_sha256(p.target_sha256))
        return fail("manifest has an invalid patch target_sha256", at);
    }
    // Unlike options and resources, variants need an id that is unique in the whole package.
    std::set<std::string> variant_ids;
    for (size_t i = 0; i < pkg.variants.size(); i++) {
      VariantRow& v = pkg.variants[i];
      const unsigned at = row_line(variant_lines, i);
      if (!feature(v.feature) || !valid_id(v.id) || v.module.empty() || !variant_ids.insert(v.id).second)
        return fail("manifest has an invalid or duplicate variant", at);
      if (v.display_name.empty()) v.display_name = v.id;
      // The default is an id that has just passed valid_id, so the check below can refuse only a
      // namespace the manifest wrote itself.
      if (v.save_namespace.empty()) v.save_namespace = v.id;
      // The namespace becomes a folder under the save root.
      if (!valid_id(v.save_namespace)) return fail("variant '" + v.id + "' has an invalid save_namespace", at);
      // Looked up by feature and id together, so a resource of another feature does not count.
      if (!v.source_rom.empty() && !find_resource(pkg.resources, v.feature, v.source_rom))
        return fail("variant '" + v.id + "' names a source_rom that is not an external_rom of its feature", at);
      if (!v.patch.empty()) {
        bool declared = false;
        for (const PatchRow& p : pkg.patches) declared = declared || (p.feature == v.feature && p.id == v.patch);
        if (!declared) return fail("variant '" + v.id + "' names a patch that is not declared by its feature", at);
      }
    }
    // Reached only when every check has passed, so a refused manifest prints nothing. One notice
    // covers all patch rows of the package.
    if (!pkg.patches.empty())
      std::fprintf(stderr,
                   "ostrelvane: package '%s': [[patch]] patched-ROM recompilation is deprecated; reimplement "
                   "ROM-hack behavior as stock-ROM mods. Legacy manifest accepted for compatibility.\n",
                   pkg.id.c_str());
    return true;
  }
};

// Shared by both readers below. The package is reset first and then filled in place, so after a
// refusal it holds whatever was read up to that point; callers must go by the result. Both error
// and where may be null, and neither is written on success.
bool read_lines(std::istream& in, Package& package, std::string* error, ManifestRefusal* where) {
  package = Package{};
  ManifestReader reader(package);
  std::string raw;
  bool ok = true;
  while (ok && std::getline(in, raw)) ok = reader.line(raw);
  if (ok) ok = reader.finish();
  if (!ok && error) *error = reader.error;
  if (!ok && where) *where = ManifestRefusal{reader.error_line, reader.detail};
  return ok;
}

}  // namespace

// A file that cannot be opened leaves package untouched, whereas a refused manifest has already
// overwritten it.
bool read_manifest(const std::filesystem::path& path, Package& package, std::string* error, ManifestRefusal* where) {
  std::ifstream in(path);
  if (!in.is_open()) {
    if (error) *error = "cannot open manifest: " + path.string();
    if (where) *where = ManifestRefusal{};
    return false;
  }
  return read_lines(in, package, error, where);
}

bool read_manifest_text(const std::string& text, Package& package, std::string* error, ManifestRefusal* where) {
  std::istringstream in(text);
  return read_lines(in, package, error, where);
}

bool read_manifest_at(const std::filesystem::path& path, const std::string& shown, Package& package,
                      std::string* error) {
  std::string why;
  ManifestRefusal where;
  if (read_manifest(path, package, &why, &where)) return true;
  if (error) *error = located_text(shown, where.line, why + (where.detail.empty() ? "" : " (" + where.detail + ")"));
  return false;
}

// Values are compared as text in their stored form, so a boolean must be exactly "true" or
// "false". The error text is written only on failure and only if a pointer was given.
bool validate_option_value(const Option& option, const std::string& value, std::string* error) {
  switch (option.type) {
    case OptionType::boolean:
      if (value == "true" || value == "false") return true;
      if (error) *error = option.label + " must be true or false";
      return false;
    case OptionType::choice:
      for (const Choice& c : option.choices)
        if (c.value == value) return true;
      if (error) *error = option.label + " has an unknown choice";
      return false;
    case OptionType::integer: {
      // Steps count from min, not from zero: with min 1 and step 3, 7 passes because 6 divides by
      // 3, while 6 leaves 2. The test n >= min keeps the difference from wrapping, and step > 0
      // must precede the modulo to prevent a division by zero.
      int64_t n = 0;
      // The subtraction is done in unsigned arithmetic: min and max may span
      // the whole signed range.
      if (parse_int(value, n) && n >= option.min && n <= option.max && option.step > 0 &&
          ((static_cast<uint64_t>(n) - static_cast<uint64_t>(option.min)) % static_cast<uint64_t>(option.step)) == 0)
        return true;
      if (error) *error = option.label + " is outside its allowed range";
      return false;
    }
  }
  return false;
}

// The result points into the given vector, so it is valid only while that vector lives and is not
// resized. Null means no resource has both ids.
const Resource* find_resource(const std::vector<Resource>& resources, const std::string& feature_id,
                              const std::string& resource_id) {
  for (const Resource& r : resources)
    if (r.feature == feature_id && r.id == resource_id) return &r;
  return nullptr;
}

bool resource_is_directory(const Resource& resource) {
  return resource.format == "folder" || resource.format == "directory";
}

// Reads a whole file of at most kPackageFileLimit bytes. Until the size is accepted, out keeps its
// old content; after a failed read it may be partly filled.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail("cannot open " + path.string());
  // Closes the file on every return below, so the failure paths need no fclose of their own.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  if (fseeko(f, 0, SEEK_END) != 0) return fail("archive is too large");
  off_t size = ftello(f);
  // ftello gives -1 on failure, and the limit is applied before memory is reserved for the
  // content.
  if (size < 0 || static_cast<uint64_t>(size) > kPackageFileLimit) return fail("archive is too large");
  if (fseeko(f, 0, SEEK_SET) != 0) return fail("cannot read " + path.string());
  out.assign(static_cast<size_t>(size), 0);
  // An empty file succeeds without a read. A file that shrank after it was measured gives a short
  // count and fails.
  if (size > 0 && std::fread(out.data(), 1, out.size(), f) != out.size()) return fail("cannot read " + path.string());
  return true;
}

}  // namespace Ostrelvane
