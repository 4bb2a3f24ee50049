// Stand-in for the game's menus, exploration map and achievements: the native
// menu entries decline, the features stay off, and the map stays closed: with
// nothing to draw, an overlay that opened would only freeze the game (the
// options overlay is game/menus/settings.h, the achievements page and toast
// achievement_ui.cpp). Tests let the map open (g_zorvek_menus_standin_overlays)
// to have something to route input to.
#pragma once
#include "game/menus/achievements.h"
#include "game/menus/scene_renderer.h"
#include "game/menus/settings.h"
#include "runtime/types.h"

struct CpuState;

bool ZorvekMenuDecode_TryNative(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
bool ZorvekMenuDma_TryNative(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);

void ZorvekMap_Init(const u8* rom, u32 size);
void ZorvekMap_Observe(const u8* wram, u64 generation);
void ZorvekMap_AfterFrame(u32 frame);
void ZorvekMap_Save();
bool ZorvekMap_IsOpen();
bool ZorvekMap_PollOpen(u32 buttons);
void ZorvekMap_Tick(u32 buttons, u32 ticks);
bool ZorvekMap_Image(u32** pixels, int* width, int* height);
// 1 toggle, 2 close with save, 3/4 previous/next room, 5 centre, 6-9 pan, 10/11
// zoom, 12 fit, 13 next page of exits.
void ZorvekMap_Command(int code);

void ZorvekMenuClose_BeforeFrame();
void ZorvekMenuDma_BeforeFrame();

void ZorvekSceneRenderer_ArchiveCommit(u32 room, u64 generation);



void ZorvekAchievementUI_Reset();
void ZorvekAchievementUI_Open();
void ZorvekAchievementUI_Close();
bool ZorvekAchievementUI_IsOpen();
bool ZorvekAchievementUI_PollOpen(u32 buttons);
// 1 up, 2 down, 3 previous page, 4 next page, 5 close, 6 Home, 7 End.
void ZorvekAchievementUI_Command(int code);
void ZorvekAchievementUI_Tick(u32 buttons, u32 ticks);
bool ZorvekAchievementUI_Image(u32** pixels, int* width, int* height);
// Shows catalogue row `row` (when unlocked) as the unlock toast from `ticks`
// on; false when there is no such row.
bool ZorvekAchievementUI_StartToast(u32 row, u32 ticks);
void ZorvekAchievementUI_PauseToast(bool paused, u32 ticks);
bool ZorvekAchievementUI_ToastActive();
bool ZorvekAchievementUI_ToastImage(u32** pixels, int* width, int* height);

// True when the sound device is open and the sounds enabled.
bool ZorvekAchievementSound_Configure(bool enabled);
// False (no laugh) when the file is missing or breaks the WAV rules.
bool ZorvekAchievementSound_LoadLaugh(const char* path);
u32 ZorvekAchievementSound_LaughDurationMs();
void ZorvekAchievementSound_SetVolume(int volume);
void ZorvekAchievementSound_Play(int volume);
void ZorvekAchievementSound_PlayLaugh(int volume);
void ZorvekAchievementSound_Shutdown();

void ZorvekAchievementEnding_Init(const u8* rom, u32 size);
void ZorvekAchievementEnding_Reset(u64 generation);
bool ZorvekAchievementEnding_Observe(CpuState* cpu, u32 pc, u64 generation);

// ---- stand-in only ----
// Whether the overlays open when asked (tests); off in the program.
extern bool g_zorvek_menus_standin_overlays;
// Closes every overlay (the options and the achievements page too) and forgets
// pending requests.
void zorvek_menus_standin_reset();
