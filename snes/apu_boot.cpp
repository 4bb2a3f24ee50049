// The audio unit's boot program at $FFC0-$FFFF, our own, assembled by hand.
//
// Protocol as the main CPU drives it: the program announces itself with $AA/$BB on
// ports 0/1 and waits for $CC on port 0. Each block starts with the destination in
// ports 2-3, a command in port 1 and a kick value in port 0, which the program
// echoes. A non-zero command is followed by data bytes: byte in port 1, running
// index (from 0) in port 0, answered by echoing the index. A port-0 value ahead of
// the expected index ends the block; one behind it means the main CPU has not caught
// up yet. A zero command jumps to the destination with S = $EF.
//
// Registers: X stays 0 after the clearing loop (used by the final indirect jump),
// Y is the index within the current page, $00/$01 the destination pointer.
//
// Timing, which the main CPU sees as the length of every upload: the clearing loop
// takes 10 cycles a byte, the wait for $CC polls every 9 cycles, the wait for the
// next index every 11 (compare 3, taken branch 4, branch back 4), and the echo
// lands 12 cycles after the compare that saw its index began, before the byte is
// stored: 25 cycles a byte while the main CPU is ahead.
//
//   FFC0  CD EF      reset:  mov  x,#$EF
//   FFC2  BD                 mov  sp,x
//   FFC3  E8 00              mov  a,#$00
//   FFC5  C6         clear:  mov  (x),a         ; $EF down to $01
//   FFC6  1D                 dec  x
//   FFC7  D0 FC              bne  clear
//   FFC9  E8 AA              mov  a,#$AA
//   FFCB  8D BB              mov  y,#$BB
//   FFCD  DA F4              movw $F4,ya        ; ready: $AA, $BB on ports 0, 1
//   FFCF  78 CC F4   waitcc: cmp  $F4,#$CC
//   FFD2  D0 FB              bne  waitcc
//   FFD4  BA F6      block:  movw ya,$F6        ; destination from ports 2-3
//   FFD6  DA 00              movw $00,ya
//   FFD8  E4 F4              mov  a,$F4
//   FFDA  C4 F4              mov  $F4,a         ; echo the kick value
//   FFDC  E4 F5              mov  a,$F5         ; command
//   FFDE  F0 19              beq  run
//   FFE0  EB F4      first:  mov  y,$F4         ; wait for index 0 (Y = 0 on exit)
//   FFE2  D0 FC              bne  first
//   FFE4  7E F4      byte:   cmp  y,$F4
//   FFE6  D0 0D              bne  other
//   FFE8  E4 F5              mov  a,$F5
//   FFEA  CB F4              mov  $F4,y         ; acknowledge the index at once
//   FFEC  D7 00              mov  [$00]+y,a     ; then store the byte
//   FFEE  FC                 inc  y
//   FFEF  D0 F3              bne  byte
//   FFF1  AB 01              inc  $01           ; next page of the destination
//   FFF3  2F EF              bra  byte
//   FFF5  10 ED      other:  bpl  byte          ; port 0 behind the index: keep waiting
//   FFF7  2F DB              bra  block         ; ahead: the block is over
//   FFF9  1F 00 00   run:    jmp  [$0000+x]     ; X = 0: jump through $00/$01
//   FFFC  00 00              (spare)
//   FFFE  C0 FF              reset vector
#include "snes/apu.h"

const u8 bootRom[64] = {
    0xCD, 0xEF, 0xBD, 0xE8, 0x00, 0xC6, 0x1D, 0xD0, 0xFC, 0xE8, 0xAA, 0x8D, 0xBB, 0xDA, 0xF4, 0x78,
    0xCC, 0xF4, 0xD0, 0xFB, 0xBA, 0xF6, 0xDA, 0x00, 0xE4, 0xF4, 0xC4, 0xF4, 0xE4, 0xF5, 0xF0, 0x19,
    0xEB, 0xF4, 0xD0, 0xFC, 0x7E, 0xF4, 0xD0, 0x0D, 0xE4, 0xF5, 0xCB, 0xF4, 0xD7, 0x00, 0xFC, 0xD0,
    0xF3, 0xAB, 0x01, 0x2F, 0xEF, 0x10, 0xED, 0x2F, 0xDB, 0x1F, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xFF,
};
