// The netplay settings layer: defaults, the environment table and the fixed
// answers that mean no session runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "present/features/netplay.h"

namespace {

// Checks how the netplay settings are built, defaults first and the environment over them, and
// what the session functions answer when nothing runs. The environment belongs to the whole
// process, so the fixture clears the variables before and after each test, and the table test
// clears them again between rows. Each row sets a single variable on top of fresh defaults and
// hands the resulting record to its own check, a lambda without captures stored as a plain
// function pointer.
struct EnvCase {
  const char* name;
  const char* value;  // null: unset
  // The record after defaults and the environment, checked by a lambda.
  bool (*check)(const SnesNetplayConfig&);
};

// A variable the settings layer reads must be listed here, or a value from the shell or an earlier
// row would leak into the tests.
const char* kVars[] = {"SNES_NETPLAY",    "SNES_NET_SLOT",       "SNES_NET_SLOTS", "SNES_NET_INPUT_PLAYER",
                       "SNES_NET_DELAY",  "SNES_RB_PREDICTION",  "SNES_NET_MODE",  "SNES_NET_SESSION_ID",
                       "SNES_NET_BIND",   "SNES_NET_PEER",       "SNES_NET_TRANSPORT"};

class Netplay : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  // Clearing again keeps the last values a test set from reaching later tests in the same process.
  void TearDown() override { SetUp(); }
};

TEST_F(Netplay, Defaults) {
  SnesNetplayConfig c;
  // Filled with a non-zero pattern so that a field the defaults forget shows up as 0x5A bytes and
  // does not pass as a lucky 0. This matters most for the fields expected to be 0, the reserved
  // ones included.
  std::memset(&c, 0x5A, sizeof c);
  snes_netplay_config_defaults(&c);
  EXPECT_EQ(c.enabled, 0);
  EXPECT_EQ(c.local_slot, 0);
  EXPECT_EQ(c.slot_count, 2);
  EXPECT_EQ(c.reserved0, 0);
  EXPECT_EQ(c.reserved1, 0);
  EXPECT_EQ(c.input_player, -1);
  EXPECT_EQ(c.input_delay, 2);
  EXPECT_EQ(c.rollback_prediction, 0);
  EXPECT_EQ(c.rollback_mode, 1);
  EXPECT_EQ(c.session_id, 1u);
  EXPECT_STREQ(c.bind_address, "0.0.0.0:7777");
  EXPECT_STREQ(c.peer_address, "127.0.0.1:7778");
  EXPECT_EQ(c.transport, kNetplayTransportNone);
  // Both calls must accept null and simply return; a crash is the only way these two lines can
  // fail.
  snes_netplay_config_defaults(nullptr);
  snes_netplay_apply_env(nullptr);
  snes_netplay_apply_env(&c);  // nothing set: nothing changes
  EXPECT_EQ(c.rollback_mode, 1);
}

TEST_F(Netplay, EnvironmentTable) {
  // Must outlive the table, which keeps only the pointer from c_str(). Of its 100 characters the
  // bind address is expected to keep the first 63.
  const std::string hundred(100, 'h');
  // Numbers are read from their leading digits: "7frames" gives 7 and "x" gives 0. The session id
  // 4000000000 is above the signed 32-bit maximum of 2147483647, so it has to be parsed as
  // unsigned. Names match by exact spelling: "LAN" is accepted, while "Lan" leaves the transport
  // at none.
  const EnvCase cases[] = {
      {"SNES_NETPLAY", "1", [](const SnesNetplayConfig& c) { return c.enabled == 1; }},
      {"SNES_NETPLAY", "yes", [](const SnesNetplayConfig& c) { return c.enabled == 1; }},
      {"SNES_NETPLAY", "0", [](const SnesNetplayConfig& c) { return c.enabled == 0; }},
      {"SNES_NETPLAY", "", [](const SnesNetplayConfig& c) { return c.enabled == 0; }},
      {"SNES_NET_SLOT", "3", [](const SnesNetplayConfig& c) { return c.local_slot == 3; }},
      {"SNES_NET_SLOTS", "x", [](const SnesNetplayConfig& c) { return c.slot_count == 0; }},  // no validation
      {"SNES_NET_INPUT_PLAYER", "-2", [](const SnesNetplayConfig& c) { return c.input_player == -2; }},
      {"SNES_NET_DELAY", "7frames", [](const SnesNetplayConfig& c) { return c.input_delay == 7; }},
      {"SNES_RB_PREDICTION", "4", [](const SnesNetplayConfig& c) { return c.rollback_prediction == 4; }},
      {"SNES_NET_MODE", "lockstep", [](const SnesNetplayConfig& c) { return c.rollback_mode == 0; }},
      {"SNES_NET_MODE", "rb", [](const SnesNetplayConfig& c) { return c.rollback_mode == 1; }},
      {"SNES_NET_MODE", "rollback", [](const SnesNetplayConfig& c) { return c.rollback_mode == 1; }},
      {"SNES_NET_MODE", "", [](const SnesNetplayConfig& c) { return c.rollback_mode == 1; }},
      {"SNES_NET_SESSION_ID", "4000000000", [](const SnesNetplayConfig& c) { return c.session_id == 4000000000u; }},
      {"SNES_NET_PEER", "10.0.0.2:9000",
       [](const SnesNetplayConfig& c) { return std::string(c.peer_address) == "10.0.0.2:9000"; }},
      {"SNES_NET_TRANSPORT", "ice", [](const SnesNetplayConfig& c) { return c.transport == kNetplayTransportIce; }},
      {"SNES_NET_TRANSPORT", "ICE", [](const SnesNetplayConfig& c) { return c.transport == kNetplayTransportIce; }},
      {"SNES_NET_TRANSPORT", "LAN", [](const SnesNetplayConfig& c) { return c.transport == kNetplayTransportLan; }},
      {"SNES_NET_TRANSPORT", "Lan", [](const SnesNetplayConfig& c) { return c.transport == kNetplayTransportNone; }},
      {"SNES_NET_BIND", hundred.c_str(),
       [](const SnesNetplayConfig& c) { return std::string(c.bind_address) == std::string(63, 'h'); }},
  };
  for (const EnvCase& k : cases) {
    // Removes the variable of the previous row, so that a result can come only from the row under
    // test.
    SetUp();
    setenv(k.name, k.value, 1);
    SnesNetplayConfig c;
    // Has to come first: the record starts uninitialised, and a variable that is not set leaves
    // its field alone.
    snes_netplay_config_defaults(&c);
    snes_netplay_apply_env(&c);
    EXPECT_TRUE(k.check(c)) << k.name << "=" << k.value;
  }
  // Set earlier, enabled stays on when the variable is 0.
  setenv("SNES_NETPLAY", "0", 1);
  // The last row's SNES_NET_BIND is still set here; it does not matter, as only enabled is
  // checked.
  SnesNetplayConfig c;
  snes_netplay_config_defaults(&c);
  // Set after the defaults, which would write 0 over it.
  c.enabled = 1;
  snes_netplay_apply_env(&c);
  EXPECT_EQ(c.enabled, 1);
}

TEST_F(Netplay, NoSessionEverRuns) {
  // Grouped by signature, so a new yes/no query that must answer false needs only an entry here.
  bool (*const no[])() = {snes_netplay_active,          snes_netplay_is_running,       snes_netplay_is_host,
                          snes_netplay_rollback_active, snes_netplay_quiesced,         snes_netplay_draining,
                          snes_netplay_ice_failed,      snes_netplay_is_spectator,     snes_netplay_connect_timed_out,
                          snes_netplay_needs_local_sample, snes_netplay_input_desync, snes_netplay_peer_disconnected,
                          snes_netplay_menu_open,       snes_netplay_menu_paused,      snes_netplay_menu_ready,
                          snes_netplay_menu_idle,       snes_netplay_menu_save};
  // These calls return nothing to check. They run before the queries so that any session state
  // they started would show in the answers below.
  snes_netplay_set_profile_caps(1, 2, 3, 4, 5, nullptr);
  snes_netplay_pump();
  snes_netplay_menu_cursor(3);
  for (auto f : no) EXPECT_FALSE(f());
  EXPECT_FALSE(snes_netplay_menu_load(0));
  int (*const zero[])() = {snes_netplay_input_player, snes_netplay_remote_lead,  snes_netplay_refusal,
                           snes_netplay_menu_close,   snes_netplay_request_save, snes_netplay_request_load,
                           snes_netplay_state_barrier};
  for (auto f : zero) EXPECT_EQ(f(), 0);
  // The OR is 0 only if all four values are 0, though a failure does not tell which one differed.
  EXPECT_EQ(snes_netplay_sim_tick() | snes_netplay_frames_finished() | snes_netplay_published_inputs() |
                snes_netplay_active_mask(),
            0u);
  EXPECT_STREQ(snes_netplay_transport_name(), "none");
  // Without a session there is no local slot, hence -1, while the slot count and input delay still
  // report 2, the same as the defaults.
  EXPECT_EQ(snes_netplay_local_slot(), -1);
  EXPECT_EQ(snes_netplay_slot_count(), 2);
  EXPECT_EQ(snes_netplay_input_delay(), 2);
  EXPECT_EQ(snes_netplay_start(), -1);
  EXPECT_EQ(snes_netplay_poll_admit(), 1);
  EXPECT_FALSE(snes_netplay_return_to_lobby_requested());
  // The lobby request is a flag that really changes, even with no session. It must be cleared at
  // the end, because it outlives the test and a repeated run in the same process expects it to
  // start false.
  snes_netplay_request_return_to_lobby();
  EXPECT_TRUE(snes_netplay_return_to_lobby_requested());
  snes_netplay_clear_return_to_lobby();
  EXPECT_FALSE(snes_netplay_return_to_lobby_requested());
}

}  // namespace
