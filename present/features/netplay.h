// The netplay layer as this program has it: a settings record with its defaults
// and the SNES_NET* environment variables that fill it, a return-to-lobby flag,
// and the session queries with the fixed answers that mean "no session runs".
// Opens no sockets. Callers: the save-state browser and game code ask
// snes_netplay_active and take their single-player paths.
#pragma once
#include "base/types.h"

struct SnesNetplayConfig {
  i32 enabled;
  i32 local_slot;
  i32 slot_count;
  i32 reserved0;  // two fields only the defaults touch
  i32 reserved1;
  i32 input_player;
  i32 input_delay;
  i32 rollback_prediction;
  i32 rollback_mode;  // 1 rollback, 0 lockstep
  u32 session_id;
  char bind_address[64];
  char peer_address[64];
  i32 transport;  // 0 none, 1 ICE, 2 LAN
};

constexpr i32 kNetplayTransportNone = 0;
constexpr i32 kNetplayTransportIce = 1;
constexpr i32 kNetplayTransportLan = 2;

// ---- settings ----
void snes_netplay_config_defaults(SnesNetplayConfig* config);
// Each variable that is set and not empty overrides its field, in field order.
void snes_netplay_apply_env(SnesNetplayConfig* config);
void snes_netplay_set_profile_caps(int a, int b, int c, int d, int e, const void* user);

// ---- session queries: no session ever runs ----
bool snes_netplay_active();
bool snes_netplay_is_running();
bool snes_netplay_is_host();
bool snes_netplay_rollback_active();
bool snes_netplay_quiesced();
bool snes_netplay_draining();
bool snes_netplay_ice_failed();
bool snes_netplay_is_spectator();
bool snes_netplay_connect_timed_out();
bool snes_netplay_needs_local_sample();
bool snes_netplay_input_desync();
bool snes_netplay_peer_disconnected();
bool snes_netplay_menu_open();
bool snes_netplay_menu_paused();
bool snes_netplay_menu_ready();
bool snes_netplay_menu_idle();
bool snes_netplay_menu_save();
bool snes_netplay_menu_load(int slot);

int snes_netplay_input_player();
u32 snes_netplay_sim_tick();
u32 snes_netplay_frames_finished();
int snes_netplay_remote_lead();
u32 snes_netplay_published_inputs();
u32 snes_netplay_active_mask();
int snes_netplay_refusal();
int snes_netplay_menu_close();
int snes_netplay_request_save();
int snes_netplay_request_load();
int snes_netplay_state_barrier();

const char* snes_netplay_transport_name();  // "none"
int snes_netplay_local_slot();              // -1
int snes_netplay_slot_count();              // 2
int snes_netplay_input_delay();             // 2
int snes_netplay_start();                   // -1: could not start
int snes_netplay_poll_admit();              // 1: input admitted

typedef u8 (*SnesNetplaySyncByteGet)();
typedef void (*SnesNetplaySyncByteSet)(u8 value);
void snes_netplay_set_sync_byte_hooks(SnesNetplaySyncByteGet get, SnesNetplaySyncByteSet set);
void snes_netplay_shutdown();
void snes_netplay_connect_wait_reset();
void snes_netplay_stage_local();
void snes_netplay_pump();
void snes_netplay_apply_host_sync();
void snes_netplay_finish_frame();
void snes_netplay_menu_cursor(int slot);
void snes_netplay_diag_tick();
void snes_netplay_log_peer_disconnect();
void snes_netplay_note_slow_operation();

// ---- return to lobby ----
void snes_netplay_request_return_to_lobby();
bool snes_netplay_return_to_lobby_requested();
void snes_netplay_clear_return_to_lobby();
