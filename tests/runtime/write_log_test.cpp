// Write loggers through the real bus hooks: the scoped logger's call/exit framing and
// scope limit, the address logger's window, line cap, console WRAM writes and state
// columns, and the halt that ends the process with status 42.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/write_log.h"
#include "snes/snes.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;

namespace {

const char* const kEnv[] = {"OSTRELVANE_WLOG",          "OSTRELVANE_WLOG_MAXCALLS", "OSTRELVANE_WLOG_FUNC_PREFIX",
                            "OSTRELVANE_WLOG_ADDR",     "OSTRELVANE_WLOG_ADDR_CAP", "OSTRELVANE_WLOG_STATE",
                            "OSTRELVANE_WLOG_ADDR_HALT"};

class WriteLog : public ::testing::Test {
 protected:
  std::string path_;

  void SetUp() override {
    for (const char* n : kEnv) unsetenv(n);
    wlog_forget_for_tests();
    static int serial = 0;
    path_ = (fs::temp_directory_path() / ("zv_wlog_" + std::to_string(getpid()) + "_" + std::to_string(serial++)))
                .string();
    std::memset(g_ram, 0, kWramSize);
    cpu_state_init(&g_cpu, g_ram);
    RecompStackReset();
    // Console set-up in an earlier test may have left an instruction address source.
    cpu_set_interp_pc_source(nullptr);
    snes_frame_counter = 5;
  }

  void TearDown() override {
    cpu_set_write_logger(nullptr);
    snes_set_wram_write_log_hook(nullptr);
    wlog_forget_for_tests();
    RecompStackReset();
    for (const char* n : kEnv) unsetenv(n);
    fs::remove(path_);
    snes_frame_counter = 0;
  }

  // Pushes a compiled frame and tells the scoped logger, as the call stack does.
  static void Push(const char* name) {
    RecompStackPush(name);
    wlog_frame_pushed(name, g_recomp_stack_top - 1);
  }
  static void Pop() {
    wlog_frame_popped(g_recomp_stack_top - 1);
    RecompStackPop();
  }
};

TEST_F(WriteLog, NothingInstalledWithoutVariables) {
  EXPECT_FALSE(wlog_install());
  EXPECT_FALSE(wlog_scope_available());
}

// One scope with MAXCALLS=1: a matching routine that writes nothing is not counted,
// other routines open nothing, and a nested frame does not close the scope.
TEST_F(WriteLog, ScopedLoggerFramesOneScope) {
  setenv("OSTRELVANE_WLOG", path_.c_str(), 1);
  setenv("OSTRELVANE_WLOG_MAXCALLS", "1", 1);
  setenv("OSTRELVANE_WLOG_FUNC_PREFIX", "handler_", 1);
  ASSERT_TRUE(wlog_install());

  Push("handler_quiet");
  Pop();
  Push("other_routine");
  cpu_write8(&g_cpu, 0x7E, 0x0010, 0x99);
  Pop();
  EXPECT_TRUE(wlog_scope_available());

  g_cpu.A = 0x1234;
  g_cpu.X = 0x0005;
  g_cpu.Y = 0x00FF;
  g_cpu.m = 1;
  g_cpu.x = 0;
  g_cpu.DB = 0x7E;
  g_cpu.PB = 0x01;
  Push("handler_M1X0_upload");
  cpu_write8(&g_cpu, 0x00, 0x1000, 0x0A);
  Push("inner");
  cpu_write16(&g_cpu, 0x7E, 0x0200, 0xBEEF);
  Pop();
  g_cpu.A = 0x0042;
  Pop();
  EXPECT_FALSE(wlog_scope_available());

  Push("handler_again");
  cpu_write8(&g_cpu, 0x7E, 0x0300, 0x01);
  Pop();

  EXPECT_EQ(zvtest::read_text(path_),
            "# CALL 0 handler_M1X0_upload A=1234 X=0005 Y=00FF M=1 Xf=0 DB=7E PB=01\n"
            "00:1000=0A w1\n"
            "7E:0200=BEEF w2\n"
            "# EXIT 0 A=0042 X=0005 Y=00FF M=1 Xf=0 DB=7E\n");
}

// An interpreted dispatch's scope inside a frame's scope only nests: the frame's
// scope keeps its name, logs the writes after the dispatch and ends at its pop, also
// when the dispatch's exit never came. A dispatch scope opened first is not taken
// over by a matching frame pushed inside it.
TEST_F(WriteLog, NestedScopesKeepTheOuterScope) {
  setenv("OSTRELVANE_WLOG", path_.c_str(), 1);
  setenv("OSTRELVANE_WLOG_FUNC_PREFIX", "handler_", 1);
  ASSERT_TRUE(wlog_install());

  Push("handler_outer");
  cpu_write8(&g_cpu, 0x7E, 0x0001, 0x01);
  wlog_scope_enter("interp:scoped_target");
  cpu_write8(&g_cpu, 0x7E, 0x0002, 0x02);
  wlog_scope_exit();
  cpu_write8(&g_cpu, 0x7E, 0x0003, 0x03);
  Pop();

  Push("handler_unwound");
  wlog_scope_enter("interp:scoped_target");
  cpu_write8(&g_cpu, 0x7E, 0x0004, 0x04);
  Pop();  // a yield unwinds the frame before the dispatch's exit
  wlog_scope_exit();
  cpu_write8(&g_cpu, 0x7E, 0x0005, 0x05);  // no scope open

  wlog_scope_enter("interp:scoped_target");
  Push("handler_inside");
  cpu_write8(&g_cpu, 0x7E, 0x0006, 0x06);
  Pop();
  cpu_write8(&g_cpu, 0x7E, 0x0007, 0x07);
  wlog_scope_exit();

  EXPECT_EQ(zvtest::read_text(path_),
            "# CALL 0 handler_outer A=0000 X=0000 Y=0000 M=1 Xf=1 DB=00 PB=00\n"
            "7E:0001=01 w1\n"
            "7E:0002=02 w1\n"
            "7E:0003=03 w1\n"
            "# EXIT 0 A=0000 X=0000 Y=0000 M=1 Xf=1 DB=00\n"
            "# CALL 1 handler_unwound A=0000 X=0000 Y=0000 M=1 Xf=1 DB=00 PB=00\n"
            "7E:0004=04 w1\n"
            "# EXIT 1 A=0000 X=0000 Y=0000 M=1 Xf=1 DB=00\n"
            "# CALL 2 interp:scoped_target A=0000 X=0000 Y=0000 M=1 Xf=1 DB=00 PB=00\n"
            "7E:0006=06 w1\n"
            "7E:0007=07 w1\n"
            "# EXIT 2 A=0000 X=0000 Y=0000 M=1 Xf=1 DB=00\n");
}

// A guest-scope unwind empties the call stack without pops: the next frame pushed
// in the opener's place ends the stale scope before its own writes.
TEST_F(WriteLog, ScopeEndsWhenItsFrameWasUnwound) {
  setenv("OSTRELVANE_WLOG", path_.c_str(), 1);
  setenv("OSTRELVANE_WLOG_FUNC_PREFIX", "handler_", 1);
  ASSERT_TRUE(wlog_install());
  Push("outer");
  Push("handler_cut");
  cpu_write8(&g_cpu, 0x7E, 0x0001, 0x01);
  cpu_guest_scope_unwind();
  Push("other");
  cpu_write8(&g_cpu, 0x7E, 0x0002, 0x02);
  Pop();
  EXPECT_EQ(zvtest::read_text(path_),
            "# CALL 0 handler_cut A=0000 X=0000 Y=0000 M=1 Xf=1 DB=00 PB=00\n"
            "7E:0001=01 w1\n"
            "# EXIT 0 A=0000 X=0000 Y=0000 M=1 Xf=1 DB=00\n");
}

// The window, the line cap and console WRAM writes (bank by offset, with their tag).
TEST_F(WriteLog, AddressLoggerWindowCapAndDirectWrites) {
  std::string spec = "100:1ff:" + path_;
  setenv("OSTRELVANE_WLOG_ADDR", spec.c_str(), 1);
  setenv("OSTRELVANE_WLOG_ADDR_CAP", "0x4", 1);
  ASSERT_TRUE(wlog_install());
  RecompStackPush("func_008000_M1X1");
  cpu_write8(&g_cpu, 0x7E, 0x00FF, 0x11);   // below the window
  cpu_write16(&g_cpu, 0x7E, 0x0100, 0x1234);
  cpu_write8(&g_cpu, 0x00, 0x01FF, 0x22);
  cpu_write8(&g_cpu, 0x7E, 0x0200, 0x33);   // above the window
  RecompStackPop();
  snes_frame_counter = 123456;
  wlog_addr_note_direct(0x10150, 0x44, "dma");
  wlog_addr_note_direct(0x00180, 0x55, "wmdata");
  cpu_write8(&g_cpu, 0x7E, 0x0101, 0x66);   // past the cap of 4 lines
  EXPECT_EQ(zvtest::read_text(path_),
            "f5      7E:0100=1234 w2 func_008000_M1X1\n"
            "f5      00:01FF=22 w1 func_008000_M1X1\n"
            "f123456 7F:0150=44 w1 ? via=dma\n"
            "f123456 7E:0180=55 w1 ? via=wmdata\n");
}

// A path longer than the parse buffer is refused rather than cut to a file of
// another name.
TEST_F(WriteLog, AddressLoggerRefusesAPathItWouldCut) {
  std::string dir = fs::temp_directory_path().string() + "/";
  while (dir.size() < 500) dir += "./";
  std::string name = "zv_wlog_cut_" + std::to_string(getpid()) + "_name_past_the_limit";
  std::string cut = dir + name.substr(0, 511 - dir.size());
  std::string spec = "0:ffff:" + dir + name;
  setenv("OSTRELVANE_WLOG_ADDR", spec.c_str(), 1);
  wlog_install();
  cpu_write8(&g_cpu, 0x7E, 0x0010, 0x5A);
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(dir + name));
  fs::remove(cut);
}

TEST_F(WriteLog, StateColumnsReadDirectPageWithoutTouchingOpenBus) {
  std::string spec = "0:ffff:" + path_;
  setenv("OSTRELVANE_WLOG_ADDR", spec.c_str(), 1);
  setenv("OSTRELVANE_WLOG_STATE", "", 1);
  wlog_install();
  g_cpu.D = 0x0100;
  g_ram[0x0134] = 0x78;
  g_ram[0x0135] = 0x56;
  g_ram[0x0136] = 0x34;
  g_ram[0x0142] = 0xAB;
  g_ram[0x0157] = 0xCD;
  g_cpu.A = 0x0001;
  g_cpu.S = 0x01FF;
  cpu_write8(&g_cpu, 0x7E, 0x0010, 0x5A);
  EXPECT_EQ(g_cpu.open_bus, 0x5A);
  std::string text = zvtest::read_text(path_);
  EXPECT_EQ(text.rfind("f5      7E:0010=5A w1 ? A=0001 X=0000 Y=0000 S=01FF D=0100 ", 0), 0u) << text;
  EXPECT_NE(text.find(" p34=345678 "), std::string::npos) << text;
  EXPECT_NE(text.find(" p42=AB "), std::string::npos) << text;
  EXPECT_NE(text.find(" p57=CD\n"), std::string::npos) << text;
}

using WriteLogDeath = WriteLog;

// The high byte of a word write reaches the armed offset: the process ends with 42
// after the report; a smaller value, or a write outside the window, does not halt.
TEST_F(WriteLogDeath, HaltOnLargeEnoughByteExits42) {
  std::string spec = "0:1ff:" + path_;
  setenv("OSTRELVANE_WLOG_ADDR", spec.c_str(), 1);
  setenv("OSTRELVANE_WLOG_ADDR_HALT", "101:10", 1);
  wlog_install();
  cpu_write16(&g_cpu, 0x7E, 0x0100, 0x0F34);  // high byte 0F is below the minimum
  cpu_write8(&g_cpu, 0x7E, 0x0000 + 0x0101 + 0x1000, 0xFF);
  EXPECT_EXIT(cpu_write16(&g_cpu, 0x7E, 0x0100, 0x1234), ::testing::ExitedWithCode(42),
              "\\[wlog_addr\\] HALT: write of 12 to g_ram\\[0101\\] at frame=5 func=\\? IPC=000000 -- exiting for "
              "post-mortem");
  // The low-RAM mirror of a system bank counts as the same byte.
  EXPECT_EXIT(cpu_write8(&g_cpu, 0x80, 0x0101, 0x10), ::testing::ExitedWithCode(42), "write of 10 to g_ram\\[0101\\]");
}

}  // namespace
