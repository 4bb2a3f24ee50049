// Helpers of the achievements page and the unlock toast (their entry points
// are declared with the game's other menu services in menus.h).
#pragma once
#include <cstddef>

// Breaks `text` into at most two lines of at most `limit` characters, at the
// last space that keeps a line within the limit (a longer word is cut); when
// text is left after the second line, that line ends in "...". Bytes outside
// 32-126 become '?' when `printable` is set. Each line holds limit + 1 bytes.
void zorvek_achievement_wrap(const char* text, size_t limit, bool printable, char* first, char* second);
