// Read-only ranges from the loaded objects' program headers.
#include "platform/read_only_memory.h"

#include <link.h>
#include <unistd.h>

#include <cstdint>

namespace {

struct Query {
  std::uintptr_t lo, hi;  // [lo, hi)
  std::uintptr_t page;
  bool read_only;
};

// Both masks need a power-of-two page size: with 0x1000, 0x1234 goes down to 0x1000 and up to
// 0x2000.
std::uintptr_t page_down(std::uintptr_t a, std::uintptr_t page) { return a & ~(page - 1); }
std::uintptr_t page_up(std::uintptr_t a, std::uintptr_t page) { return (a + page - 1) & ~(page - 1); }

int look_at_object(dl_phdr_info* info, std::size_t, void* data) {
  Query& q = *static_cast<Query*>(data);
  bool inside_read_only = false;
  bool touches_writable = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const std::uintptr_t end = start + ph.p_memsz;
    if (ph.p_type == PT_GNU_RELRO) {
      // The loader protects whole pages only: from the page holding the start up to
      // the last page boundary inside the segment.
      const std::uintptr_t lo = page_down(start, q.page), hi = page_down(end, q.page);
      // Decided at once, because this part normally lies inside a writable PT_LOAD segment that
      // would otherwise count against it.
      if (q.lo >= lo && q.hi <= hi) {
        q.read_only = true;
        return 1;
      }
    } else if (ph.p_type == PT_LOAD) {
      if (ph.p_flags & PF_W) {
        // Compared by whole pages: with 0x1000 pages, a writable segment from 0x3e10 to 0x4100
        // covers 0x3000 to 0x5000, so a range at 0x3200 touches it.
        if (q.lo < page_up(end, q.page) && page_down(start, q.page) < q.hi) touches_writable = true;
      } else if (q.lo >= start && q.hi <= end) {
        inside_read_only = true;
      }
    }
  }
  // Waits until all headers are seen, since a writable segment may follow the read-only one.
  // Returning 1 ends the walk over the objects.
  if (inside_read_only) {
    q.read_only = !touches_writable;
    return 1;
  }
  return 0;
}

}  // namespace

bool platform_range_read_only(const void* at, std::size_t size) {
  const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(at);
  // The last test rejects a range whose end wraps past the top of the address space.
  if (!at || size == 0 || lo + size < lo) return false;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || (page & (page - 1)) != 0) return false;
  Query q{lo, lo + size, (std::uintptr_t)page, false};
  dl_iterate_phdr(look_at_object, &q);
  return q.read_only;
}
