// The room graphics rows of the actor atlas, one per room: the ROM span the
// room's actor graphics are unpacked from and how many bytes of the atlas the
// room's upload leaves resident. Kept as one list so the contract's fields and
// the rebinding code read the same rows:
//   X(room, span start, span length, resident bytes)
#pragma once

#define ZV_WIDE_ATLAS_ROOMS(X)                                                                                      \
  X(0, 0x198000, 8044, 10048) X(1, 0x1A8000, 4207, 5920) X(2, 0x1A8000, 4207, 5920) X(3, 0x1D8000, 7031, 8704)    \
  X(4, 0x1D8000, 7031, 8704) X(5, 0x1D8000, 7031, 8704) X(6, 0x1D8000, 7031, 8704) X(7, 0x1A906F, 1167, 2048)     \
  X(8, 0x1891E4, 3790, 4672) X(9, 0x199F6C, 4068, 6016) X(10, 0x1D9B77, 6919, 8608) X(11, 0x1D9B77, 6919, 8608) \
  X(12, 0x1C8000, 4853, 5920) X(13, 0x18A0B2, 3838, 4960) X(14, 0x199F6C, 4068, 6016)                            \
  X(15, 0x199F6C, 4068, 6016) X(16, 0x18AFB0, 5766, 7456) X(17, 0x188000, 4580, 5920)                            \
  X(18, 0x188000, 4580, 5920) X(19, 0x188000, 4580, 5920) X(20, 0x1C92F5, 6836, 8320)                            \
  X(21, 0x1C92F5, 6836, 8320) X(22, 0x1C92F5, 6836, 8320) X(23, 0x1CADA9, 2142, 2944)                            \
  X(24, 0x1A94FE, 6619, 8992) X(25, 0x1DB67E, 4571, 8192) X(26, 0x1DB67E, 4571, 8192)                            \
  X(27, 0x1B8000, 1240, 1952) X(28, 0x1DB67E, 4571, 8192) X(29, 0x1A94FE, 6619, 8992)                            \
  X(30, 0x1AAED9, 4180, 4800) X(31, 0x1AAED9, 4180, 4800) X(32, 0x19AF50, 5863, 7424)                            \
  X(33, 0x1AED4A, 4602, 6848) X(34, 0x1ABF2D, 7306, 9408) X(35, 0x1AAED9, 4180, 4800)                            \
  X(36, 0x1DC859, 3438, 7168) X(37, 0x18AFB0, 5766, 7456) X(38, 0x1ADBB7, 4499, 5792)                            \
  X(39, 0x1CB607, 497, 2688) X(40, 0x1CB7F8, 2959, 6720) X(41, 0x1DD5C7, 3751, 5184)                             \
  X(42, 0x1CB7F8, 2959, 6720) X(43, 0x1CB7F8, 2959, 6720) X(44, 0x1B84D8, 7333, 10240)                           \
  X(45, 0x1B84D8, 7333, 10240) X(46, 0x1B84D8, 7333, 10240) X(47, 0x1BA17D, 6149, 8544)                          \
  X(48, 0x1BA17D, 6149, 8544) X(49, 0x1BA17D, 6149, 8544) X(50, 0x1BA17D, 6149, 8544)                            \
  X(51, 0x1BA17D, 6149, 8544) X(52, 0x1BA17D, 6149, 8544) X(53, 0x1CC387, 4246, 6112)                            \
  X(54, 0x1CC387, 4246, 6112) X(55, 0x1CC387, 4246, 6112) X(56, 0x1BB982, 7355, 9504)                            \
  X(57, 0x1BB982, 7355, 9504) X(58, 0x1AED4A, 4602, 6848) X(59, 0x1BB982, 7355, 9504)                            \
  X(60, 0x199F6C, 4068, 6016) X(61, 0x199F6C, 4068, 6016) X(62, 0x1CD41D, 5796, 7008)                            \
  X(63, 0x198000, 8044, 10048) X(64, 0x19C637, 6822, 8096) X(65, 0x18C636, 6769, 7904)                           \
  X(66, 0x19E0DD, 7232, 10240) X(67, 0x1BD63D, 3630, 5056) X(68, 0x1CEAC1, 3920, 6912)                           \
  X(69, 0x1AED4A, 4602, 6848) X(70, 0x1BE46B, 7020, 10080) X(71, 0x18E0A7, 8000, 10240)                          \
  X(72, 0x19FD1D, 530, 960) X(73, 0x1CFA11, 527, 2688) X(74, 0x1CADA9, 2142, 2944)

// The room's descriptor row in the game's room table.
#define ZV_WIDE_ROOM_ROW(room) (0x05B2DF + 56 * (room))
