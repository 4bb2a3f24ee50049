// Battery saves per ROM image. The save root keeps one "save.srm", which
// belongs to the image that wrote it: the image's SHA-256 is recorded beside
// it in "save.srm.sha256". Before another image's battery RAM is read (and so
// before it is ever written), the previous image's file and its backup are
// moved aside as "save-DIGEST.srm" (and ".bak"); when that image is loaded
// again they are brought back. Nothing here deletes or overwrites a save.
#pragma once
#include <string>

// The names of one image's files in the save root.
std::string host_battery_save_aside_path(const char* root, const char* image_sha256);
std::string host_battery_save_record_path(const char* root);

// Makes the save root's "save.srm" this image's (`image_sha256`: 64 lower-case
// hex digits). True when the battery RAM may then be read and written; false,
// with a "[saves] ..." line on stderr, when another image's file could not be
// set aside: this run must then neither read nor write battery RAM.
bool host_battery_save_claim(const char* root, const char* image_sha256);
