// zorvek_mods: installs, lists, exports and removes the packages of the game's
// mods root from a shell. Each command is a thin call of the mod runtime's own
// operations (the same checks, messages and crash-safe moves as the game and a
// session host use); this file only picks the root, parses the command line
// and prints.
//
//   zorvek_mods [--root DIR] install FILE
//   zorvek_mods [--root DIR] list
//   zorvek_mods [--root DIR] export ID VERSION FILE
//   zorvek_mods [--root DIR] remove ID VERSION
//
// Exit status: 0 done, 1 refused (one "zorvek_mods: ..." line says why),
// 2 bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "game/binding/game_host.h"
#include "modkit/archives/archive.h"
#include "modkit/runtime/mod_runtime.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "modkit/sets/mod_session_c.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using namespace Ostrelvane;

namespace {

const char kUsage[] =
    "usage: zorvek_mods [--root DIR] install FILE\n"
    "       zorvek_mods [--root DIR] list\n"
    "       zorvek_mods [--root DIR] export ID VERSION FILE\n"
    "       zorvek_mods [--root DIR] remove ID VERSION\n"
    "The mods root is DIR, else mods/preloaded beside the zorvek program (in this\n"
    "program's folder or the one above it).\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int refused(const std::string& text) {
  std::fprintf(stderr, "zorvek_mods: %s\n", text.c_str());
  return 1;
}

// mods/preloaded beside the game program: build/tools/zorvek_mods serves
// build/zorvek, and a copy next to the game serves that game.
fs::path default_root() {
  const fs::path here = platform_executable_dir();
  for (const fs::path& dir : {here, here.parent_path()})
    if (fs::is_regular_file(dir / "zorvek")) return dir / "mods" / "preloaded";
  return here / "mods" / "preloaded";
}

// Sets the runtime up for the game's own id. The tool checks no ROM: when this
// build knows no digest of the supported image, a stand-in satisfies the
// runtime's identity rule (it only decides which packages' targets match,
// which no command here reports on).
bool open_catalog(const fs::path& root) {
  const char* sha = kGameHost.rom_sha256;
  const std::string digest = sha && valid_sha256(sha) ? sha : std::string(64, '0');
  std::string error;
  return mod_runtime_initialize(root.string(), kGameHost.game_id, digest, &error);
}

int install(const fs::path& root, const std::string& file) {
  Runtime& rt = state();
  rt = Runtime{};
  rt.root = root;
  std::string id, version, why;
  if (!install_archive(rt, file, &id, &version, &why)) return refused("cannot install " + file + ": " + why);
  if (!scan(&why))
    return refused("installed " + id + " " + version + ", but the mod catalog could not be re-read: " + why);
  // The installed version becomes the one in use, also over a version the
  // selection file names; the player's other choices stay as they are.
  if (!read_state_file(rt)) return refused("installed " + id + " " + version + ", but state.toml cannot be read");
  rt.selections[id].version = version;
  if (!save_state()) return refused("installed " + id + " " + version + ", but " + rt.last_error);
  std::printf("installed %s %s\n", id.c_str(), version.c_str());
  return 0;
}

int list(const fs::path& root) {
  if (!open_catalog(root)) return refused(state().last_error);
  Runtime& rt = state();
  for (const auto& [id, versions] : rt.packages) {
    const Package* used = selected_package(id);
    for (const auto& [version, p] : versions) {
      if (p.engine_owned) continue;
      std::printf("%s %s%s: %s\n", id.c_str(), version.c_str(), &p == used ? " (in use)" : "", p.name.c_str());
      // The switches belong to the package's selection, which only the version
      // in use reads.
      if (&p == used)
        for (const Feature& f : p.features) {
          const bool on = effective_state(rt, p, f);
          const std::string& why = feature_selection(rt, p, f.id).switched_off;
          if (!on && !why.empty())
            std::printf("  %s off (switched off at start: %s)\n", f.id.c_str(), why.c_str());
          else
            std::printf("  %s %s\n", f.id.c_str(), on ? "on" : "off");
        }
      bool for_this_game = false;
      for (const Target& t : p.targets) for_this_game = for_this_game || t.game_id == rt.game_id;
      if (!for_this_game)
        std::printf("  no [[target]] names game_id \"%s\": the game refuses its features\n", rt.game_id.c_str());
    }
  }
  return 0;
}

int export_package(const fs::path& root, const std::string& id, const std::string& version, const std::string& file) {
  // What the installer will not take is not written.
  if (fs::path(file).extension() != ".snesmod") return refused("SNES mod archives must use the .snesmod extension");
  if (!open_catalog(root)) return refused(state().last_error);
  uint8_t* data = nullptr;
  uint32_t size = 0;
  char digest[65], error[512];
  if (!snes_mod_runtime_export_package_c(id.c_str(), version.c_str(), &data, &size, digest, sizeof digest, error,
                                         sizeof error))
    return refused(error[0] ? error : snes_mod_runtime_last_error_c());
  PlatformReplaceFailure why;
  const bool written = platform_replace_file(file.c_str(), data, size, &why);
  snes_mod_runtime_free_blob_c(data);
  if (!written) return refused("cannot write " + file + ": " + std::strerror(why.error));
  std::printf("exported %s %s to %s (sha256 %s)\n", id.c_str(), version.c_str(), file.c_str(), digest);
  return 0;
}

int remove_package(const fs::path& root, const std::string& id, const std::string& version) {
  std::string why;
  if (!remove_installed_package(root, id, version, &why)) return refused(why);
  std::printf("removed %s %s\n", id.c_str(), version.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path root;
  if (args.size() >= 2 && args[0] == "--root") {
    root = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  if (root.empty()) root = default_root();
  const std::string& command = args[0];
  if (command == "install" && args.size() == 2) return install(root, args[1]);
  if (command == "list" && args.size() == 1) return list(root);
  if (command == "export" && args.size() == 4) return export_package(root, args[1], args[2], args[3]);
  if (command == "remove" && args.size() == 3) return remove_package(root, args[1], args[2]);
  return usage();
}
