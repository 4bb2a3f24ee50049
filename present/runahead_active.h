// Whether run-ahead is speculating frames. Until run-ahead itself exists this
// always answers no; the APU pacing asks it before keeping the APU alive on
// wall-clock time.
#pragma once

// True while run-ahead is configured with at least one frame and a console exists.
bool snes_runahead_active();
