// Declarations of the game's menus, map and achievements services (the options
// overlay is game/menus/settings.h, the achievements page and toast
// achievement_ui.cpp, the exploration map exploration_map.h, the scenery
// archive scene_archive.h).
#pragma once
#include "game/menus/achievements.h"
#include "game/menus/exploration_map.h"
#include "game/menus/scene_archive.h"
#include "game/menus/scene_renderer.h"
#include "game/menus/settings.h"
#include "base/types.h"

struct CpuState;

bool ZorvekMenuDecode_TryNative(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
bool ZorvekMenuDma_TryNative(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);


void ZorvekMenuClose_BeforeFrame();
void ZorvekMenuDma_BeforeFrame();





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
// True when the contract vouches for the ending routine and its caller (the spans
// every path through it needs): only then is its entry hooked.
bool ZorvekAchievementEnding_CodeHolds();

// ---- tests ----
// Closes every overlay (the options and the achievements page too) and forgets
// pending requests.
void zorvek_menus_reset_for_tests();
