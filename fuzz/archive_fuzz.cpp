// Package archives: the central directory, every entry's bytes, then the
// installer itself into a scratch mods folder.
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "modkit/archives/archive.h"

using namespace Ostrelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  std::vector<ZipEntry> entries;
  std::string error;
  if (read_zip_directory(data, size, entries, &error))
    for (const ZipEntry& e : entries) {
      std::vector<uint8_t> out;
      if (!e.is_directory) (void)read_zip_entry(data, size, e, out, &error);
    }
  std::error_code ec;
  std::filesystem::remove_all("mods", ec);
  std::string id, version;
  (void)install_archive_bytes("mods", data, size, &id, &version, &error);
  return 0;
}
