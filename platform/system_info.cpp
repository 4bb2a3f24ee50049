// Machine and process facts for crash reports, read with system calls that are
// safe inside a fault handler where that is possible: uname, sysinfo, CPUID,
// /proc read through open/read/getdents, and the loader's module walk.
#include "platform/system_info.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Gathers facts about the machine and the process from uname, CPUID, sysinfo, /proc and the
// loader's module list. The kernel and processor facts are read once into s_os, with s_os_state
// deciding who reads and when the copy may be used; memory, modules and threads are read afresh on
// each call. Small /proc files go through read_small_file into buffers on the stack or in the
// caller's array. A source that fails leaves a zero, an empty string or -1 instead of stopping the
// report.
void read_cpu_brand(char* out) {
  out[0] = '\0';
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  // The first call returns the highest extended leaf in a. The text needs leaves up to 0x80000004,
  // so a lower maximum leaves it empty.
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return;
  unsigned words[12];
  // Each leaf fills four 4-byte words, so three leaves give the 48 characters copied below.
  for (unsigned leaf = 0; leaf < 3; leaf++) __get_cpuid(0x80000002u + leaf, &words[leaf * 4], &words[leaf * 4 + 1], &words[leaf * 4 + 2], &words[leaf * 4 + 3]);
  memcpy(out, words, 48);
  out[48] = '\0';
  // The brand text is padded with blanks on some processors.
  char* start = out;
  while (*start == ' ') start++;
  memmove(out, start, strlen(start) + 1);
  for (size_t n = strlen(out); n > 0 && out[n - 1] == ' '; n--) out[n - 1] = '\0';
#endif
}

u32 arch_code(const char* machine) {
  if (strcmp(machine, "x86_64") == 0) return 9;
  if (strcmp(machine, "aarch64") == 0 || strcmp(machine, "arm64") == 0) return 12;
  // The second character is skipped, so i386 and i686 both match.
  if (machine[0] == 'i' && strcmp(machine + 2, "86") == 0) return 0;
  return 0xFFFF;
}

// Reads a small file whole into `buf` (NUL-terminated); the byte count or -1.
long read_small_file(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  // One byte stays free for the terminator. A read may return less than asked, so the loop runs
  // until end of file, an error or a full buffer, and a longer file is cut.
  while (got + 1 < size) {
    ssize_t n = read(fd, buf + got, size - 1 - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  buf[got] = '\0';
  return (long)got;
}

PlatformOsInfo s_os;
std::atomic<int> s_os_state{0};  // 0 unread, 1 reading, 2 ready

}  // namespace

void platform_os_info(PlatformOsInfo* out) {
  int expected = 0;
  // Only the caller that moves the state from 0 to 1 does the reading. Others do not wait, because
  // a fault handler that interrupted the reader would wait forever.
  if (s_os_state.compare_exchange_strong(expected, 1)) {
    PlatformOsInfo info = {};
    struct utsname u;
    if (uname(&u) == 0) {
      unsigned v[3] = {0, 0, 0};
      // A release such as 6.8.0-45-generic gives 6, 8 and 0; parts that do not parse stay 0.
      sscanf(u.release, "%u.%u.%u", &v[0], &v[1], &v[2]);
      for (int i = 0; i < 3; i++) info.version[i] = v[i];
      info.arch = arch_code(u.machine);
    } else {
      info.arch = 0xFFFF;
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    info.cpus = cpus > 0 ? (u32)cpus : 0;
    read_cpu_brand(info.cpu_brand);
    s_os = info;
    // Stored after s_os is complete, so a thread that sees 2 copies a full answer.
    s_os_state.store(2);
  }
  if (s_os_state.load() == 2) {
    *out = s_os;
  } else {
    // Another thread is reading it right now (a crash during start-up).
    *out = PlatformOsInfo{};
  }
}

void platform_memory_info(u64* total, u64* available) {
  u64 t = 0, a = 0;
  struct sysinfo si;
  if (sysinfo(&si) == 0) {
    t = (u64)si.totalram * si.mem_unit;
    a = (u64)(si.freeram + si.bufferram) * si.mem_unit;
  }
  char buf[4096];
  if (read_small_file("/proc/meminfo", buf, sizeof buf) > 0) {
    const char* p = strstr(buf, "MemAvailable:");
    unsigned long long kb = 0;
    // 13 is the length of the label. The kernel counts in kB, so 2048 becomes 2097152 bytes;
    // without this line the sysinfo estimate stands.
    if (p && sscanf(p + 13, "%llu", &kb) == 1) a = (u64)kb * 1024;
  }
  if (total) *total = t;
  if (available) *available = a;
}

u64 platform_executable_mtime() {
  struct stat st;
  if (stat("/proc/self/exe", &st) != 0) return 0;
  return (u64)st.st_mtime;
}

namespace {

struct ModuleWalk {
  PlatformModuleFn fn;
  void* context;
  int max;
  int count;
  char exe[1024];
};

int module_cb(struct dl_phdr_info* info, size_t, void* data) {
  ModuleWalk* w = (ModuleWalk*)data;
  // A nonzero return ends the loader's walk.
  if (w->count >= w->max) return 1;
  u64 lo = ~0ull, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_vaddr < lo) lo = ph.p_vaddr;
    // The extent runs from the lowest segment start to the highest end: 0x1000 bytes at 0 and
    // 0x800 at 0x2000 give a size of 0x2800, gap included.
    if (ph.p_vaddr + ph.p_memsz > hi) hi = ph.p_vaddr + ph.p_memsz;
  }
  if (hi <= lo) return 0;  // nothing mapped (the vdso without segments)
  PlatformModule m;
  m.base = (u64)info->dlpi_addr + lo;
  m.size = hi - lo;
  // The loader reports the main program with an empty name, so the first module takes the path
  // read from /proc/self/exe.
  m.path = (info->dlpi_name && info->dlpi_name[0]) ? info->dlpi_name : (w->count == 0 ? w->exe : "");
  w->fn(&m, w->context);
  w->count++;
  return 0;
}

}  // namespace

int platform_for_each_module(PlatformModuleFn fn, void* context, int max) {
  if (!fn || max <= 0) return 0;
  ModuleWalk w = {fn, context, max, 0, {}};
  ssize_t n = readlink("/proc/self/exe", w.exe, sizeof w.exe - 1);
  // readlink adds no terminator; a failure leaves an empty path.
  w.exe[n > 0 ? n : 0] = '\0';
  dl_iterate_phdr(module_cb, &w);
  return w.count;
}

int platform_list_threads(PlatformThread* out, int max) {
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int count = 0;
  alignas(8) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64 {
        u64 d_ino;
        i64 d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[];
      };
      const linux_dirent64* d = (const linux_dirent64*)(buf + off);
      // Advances before the skips below, which would otherwise loop on the same record.
      off += d->d_reclen;
      // Thread directories are named by number; this drops "." and "..".
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      if (count >= max) continue;
      PlatformThread& t = out[count++];
      t.tid = strtoull(d->d_name, nullptr, 10);
      char path[64];
      snprintf(path, sizeof path, "/proc/self/task/%s/comm", d->d_name);
      if (read_small_file(path, t.name, sizeof t.name) < 0) t.name[0] = '\0';
      size_t len = strlen(t.name);
      if (len && t.name[len - 1] == '\n') t.name[len - 1] = '\0';
    }
  }
  close(fd);
  return count;
}

u64 platform_current_thread_id() { return (u64)syscall(SYS_gettid); }
