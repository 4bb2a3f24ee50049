// The play session the host callbacks and the overlays share: the achievement
// session and the state generation it follows, the gameplay-ready check, the
// test observation file and the switches and counters of the menu self-test.
#pragma once
#include "base/types.h"

// The picture unit exists, room $048E at most 74 with $048F zero, not loading
// ($100E zero), the hero active ($0500 >= $C0), hit points $0520 non-zero with
// $0521 zero, and full brightness with the display on (last $2100 write 15).
bool zorvek_gameplay_ready();
// Resets the achievement observers, the cameo observer and the ending witness
// when the state generation has changed.
void ZorvekHost_Generation();
// Opens the achievement session once (the save root, the diagnostic switches,
// the sounds); EndSession lets the next start open a new one.
void ZorvekHost_StartSession();
void ZorvekHost_EndSession();
// The ending's display was witnessed in this state generation.
bool zorvek_ending_display();
void zorvek_set_ending_display();
void ZorvekHost_TestObserve(int frame);
// True when the switch is set, non-empty and not exactly "0".
bool zorvek_env_on(const char* name);
// The self-test page's overlay pumps (0 when idle), and the cameo page waiting
// for the next composed picture.
extern u32 g_zorvek_menu_test_pumps;
extern bool g_zorvek_menu_test_cameo_pending;
extern u32 g_zorvek_cameo_laugh_until;
// Forgets the session, the observation file's pacing and the self-test state (tests).
void zorvek_session_reset_for_tests();
