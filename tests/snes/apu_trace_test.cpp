// Diagnostic traces of the audio unit: the SPC700 halt report and the port-queue
// CSV. Both switches are read once per process, so each case runs in a fresh child.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "snes/apu.h"
#include "snes/spc.h"

namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

std::string temp_path(const char* tag) {
  return std::string(::testing::TempDir()) + "/zv_" + tag + "_" + std::to_string(getpid()) + ".txt";
}

// Child side: exit status 0 when every check held, else the number of the check.
[[noreturn]] void finish(int failedCheck) {
  std::fflush(nullptr);
  std::_Exit(failedCheck);
}

void halt_report_child(const std::string& path) {
  setenv("OSTRELVANE_SPC_TRACE", "", 1);  // present, whatever its value
  if (!std::freopen(path.c_str(), "w", stderr)) finish(1);
  Apu* apu = apu_init();
  apu_reset(apu);
  // 256 x 256 inner loop iterations (131,000+ instructions), then STOP.
  const u8 prog[] = {0x8D, 0x00,  // 0200 mov y,#0
                     0xCD, 0x00,  // 0202 mov x,#0
                     0x1D,        // 0204 dec x
                     0xD0, 0xFD,  // 0205 bne $0204
                     0xDC,        // 0207 dec y
                     0xD0, 0xF8,  // 0208 bne $0202
                     0xFF};       // 020a stop
  std::memcpy(apu->audioRam + 0x200, prog, sizeof prog);
  apu->iplEnabled = 0;
  apu->spc->pc = 0x0200;
  apu->spcCyclesLeft = 0;
  apu_runCycles(apu, 2000000);
  if (!apu->spc->stopped) finish(2);
  std::fflush(stderr);
  std::vector<std::string> lines = read_lines(path);
  if (lines.size() != 1 + 65536) finish(3);
  if (lines[0] != "[spc] HALT at pc=020a opcode=ff (STOP) after 65536 traced insns") finish(4);
  if (lines.back() != "[spc] 020a: ff") finish(5);
  if (lines[65535] != "[spc] 0208: d0") finish(6);
  finish(0);
}

void queue_trace_child(const std::string& path) {
  setenv("OSTRELVANE_APU_QUEUE_TRACE", path.c_str(), 1);
  Apu* apu = apu_init();
  apu_reset(apu);
  apu_schedulePortWrite(apu, 1, 0x42, 500);
  apu_schedulePortWrite(apu, 6, 0x43, 520);  // port & 3
  apu_runCycles(apu, 30);
  apu_queue_trace_finish();
  std::vector<std::string> lines = read_lines(path);
  std::vector<std::string> want = {
      "event,port,value,guest_cycle,target_cycle,port_clock",
      "Q,1,66,500,0,0",
      "Q,2,67,520,20,0",
      "A,1,66,0,0,0",
      "A,2,67,0,20,20",
      "END,4,0",
  };
  finish(lines == want ? 0 : 1);
}

}  // namespace

TEST(ApuTraceDeathTest, HaltReportListsTheLast65536Instructions) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::string path = temp_path("spc_trace");
  EXPECT_EXIT(halt_report_child(path), ::testing::ExitedWithCode(0), "");
  std::remove(path.c_str());
}

TEST(ApuTraceDeathTest, QueueTraceWritesOneRowPerEvent) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::string path = temp_path("queue_trace");
  EXPECT_EXIT(queue_trace_child(path), ::testing::ExitedWithCode(0), "");
  std::remove(path.c_str());
}
