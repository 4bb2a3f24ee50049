// The package model: one installed package version as its "manifest.toml"
// describes it, the manifest reader, the option-value check, the resource
// lookups and the package file reader that loads a whole file into memory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "modkit/runtime/mod_text.h"

namespace Ostrelvane {

// A game identity the package is made for.
struct Target {
  std::string game_id;
  std::string rom_sha256;
};

struct Feature {
  std::string id;
  std::string name;
  std::string description;
  std::string group = "General";
  bool default_enabled = false;
  bool experimental = false;
  bool presentation_only = false;
  std::vector<std::string> plugins;       // trusted plugin ids the feature claims
  std::vector<std::string> requirements;  // the manifest key "requires": "package/feature" references
};

struct Choice {
  std::string value;
  std::string label;
};

enum class OptionType { boolean = 0, choice = 1, integer = 2 };

struct Option {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string group;
  OptionType type = OptionType::boolean;
  std::string default_value = "false";
  int64_t min = 0;
  int64_t max = 1;
  int64_t step = 1;
  std::vector<Choice> choices;
};

// A file or folder a feature needs ([[resource]] and [[external_rom]] rows).
struct Resource {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string format;
  std::string identity;
  std::string normalized_sha1;
  std::string normalized_sha256;
  std::string shared_key;
  std::string file_patterns;
  std::string file_description;
  int64_t size = 0;
  bool required = true;
  std::string sha256;
};

struct VariantRow {
  std::string feature;
  std::string id;
  std::string display_name;
  std::string module;
  std::string save_namespace;
  std::string selector_group;
  int64_t selector_order = 0;
  bool has_selector_wram = false;
  uint32_t selector_wram_address = 0;
  uint8_t selector_wram_value = 0;
  std::string source_rom;
  std::string patch;
  std::vector<BootPoke> boot_pokes;
  uint32_t boot_entry = 0;
};

// A patched-ROM row, accepted for older packages and announced as deprecated.
struct PatchRow {
  std::string feature;
  std::string id;
  std::string file;
  std::string target_sha256;
};

struct Package {
  bool engine_owned = false;
  int32_t format_version = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string author;
  std::string description;
  std::string license;
  std::filesystem::path root;  // the package version folder, set by the scan
  std::vector<Target> targets;
  std::vector<Feature> features;
  std::vector<Option> options;
  std::vector<Resource> resources;
  std::vector<VariantRow> variants;
  std::vector<PatchRow> patches;
};

// Files above this size are refused by read_file.
constexpr uint64_t kPackageFileLimit = 268435456;

// Where a manifest refusal points: the offending line, or the header line of
// the offending row (0: the file as a whole), and what to write instead or what
// a whole-file refusal lacks.
struct ManifestRefusal {
  unsigned line = 0;
  std::string detail;
};

// Reads the manifest at `path` into a freshly reset `package`. False with one
// error text (line numbers count every physical line) when it is refused.
bool read_manifest(const std::filesystem::path& path, Package& package, std::string* error,
                   ManifestRefusal* where = nullptr);
// The same for a manifest already in memory.
bool read_manifest_text(const std::string& text, Package& package, std::string* error,
                        ManifestRefusal* where = nullptr);
// read_manifest with the refusal located: "<shown>:<line>: <text>", `shown`
// being the name the player knows the file by (relative to the mods root).
bool read_manifest_at(const std::filesystem::path& path, const std::string& shown, Package& package,
                      std::string* error);
bool validate_option_value(const Option& option, const std::string& value, std::string* error);
const Resource* find_resource(const std::vector<Resource>& resources, const std::string& feature_id,
                              const std::string& resource_id);
bool resource_is_directory(const Resource& resource);

// Reads a whole file, unchanged bytes, at most kPackageFileLimit of them.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error);

}  // namespace Ostrelvane
