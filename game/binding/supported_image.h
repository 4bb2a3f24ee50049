// The loaded image's identity for the game: whether it is the supported image,
// and the ROM contract the session runs under (taken from that image at load
// unless the build carries a table of its own).
#pragma once
#include <string>

#include "base/types.h"

enum ZorvekRomIdentity : u8 {
  kZorvekRomForeign = 0,    // any other image: every game feature declines
  kZorvekRomSupported = 1,  // the supported image: its contract is in force
};

// Identifies the image as read from its file (a copier header is dropped) and
// puts the contract in force: the build's own table when it names an image, else,
// for the supported image, the values read from it. *line gets the one line the
// player is told ("[Launcher] ROM: ..."), without its newline.
ZorvekRomIdentity ZorvekSupportedImage_Load(const u8* file, u32 size, std::string* line);

// The descriptor's hook: the same, printing the line on standard error; 1 for
// the supported image.
int ZorvekHost_IdentifyRom(const u8* file, u32 size);
