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
//   FFC0  CD EF      reset:  mov  x,#$EF
//   FFC2  BD                 mov  sp,x
//   FFC3  E8 00              mov  a,#$00
//   FFC5  D4 00      clear:  mov  $00+x,a       ; $EF down to $01
//   FFC7  1D                 dec  x
//   FFC8  D0 FB              bne  clear
//   FFCA  E8 AA              mov  a,#$AA
//   FFCC  8D BB              mov  y,#$BB
//   FFCE  DA F4              movw $F4,ya        ; ready: $AA, $BB on ports 0, 1
//   FFD0  78 CC F4   waitcc: cmp  $F4,#$CC
//   FFD3  D0 FB              bne  waitcc
//   FFD5  BA F6      block:  movw ya,$F6        ; destination from ports 2-3
//   FFD7  DA 00              movw $00,ya
//   FFD9  E4 F4              mov  a,$F4
//   FFDB  C4 F4              mov  $F4,a         ; echo the kick value
//   FFDD  E4 F5              mov  a,$F5         ; command
//   FFDF  F0 19              beq  run
//   FFE1  EB F4      first:  mov  y,$F4         ; wait for index 0 (Y = 0 on exit)
//   FFE3  D0 FC              bne  first
//   FFE5  7E F4      byte:   cmp  y,$F4
//   FFE7  D0 0D              bne  other
//   FFE9  E4 F5              mov  a,$F5
//   FFEB  D7 00              mov  [$00]+y,a
//   FFED  CB F4              mov  $F4,y         ; acknowledge the index
//   FFEF  FC                 inc  y
//   FFF0  D0 F3              bne  byte
//   FFF2  AB 01              inc  $01           ; next page of the destination
//   FFF4  2F EF              bra  byte
//   FFF6  10 ED      other:  bpl  byte          ; port 0 behind the index: keep waiting
//   FFF8  2F DB              bra  block         ; ahead: the block is over
//   FFFA  1F 00 00   run:    jmp  [$0000+x]     ; X = 0: jump through $00/$01
//   FFFD  00                 (spare)
//   FFFE  C0 FF              reset vector
#include "snes/apu.h"

const u8 bootRom[64] = {
    0xCD, 0xEF, 0xBD, 0xE8, 0x00, 0xD4, 0x00, 0x1D, 0xD0, 0xFB, 0xE8, 0xAA, 0x8D, 0xBB, 0xDA, 0xF4,
    0x78, 0xCC, 0xF4, 0xD0, 0xFB, 0xBA, 0xF6, 0xDA, 0x00, 0xE4, 0xF4, 0xC4, 0xF4, 0xE4, 0xF5, 0xF0,
    0x19, 0xEB, 0xF4, 0xD0, 0xFC, 0x7E, 0xF4, 0xD0, 0x0D, 0xE4, 0xF5, 0xD7, 0x00, 0xCB, 0xF4, 0xFC,
    0xD0, 0xF3, 0xAB, 0x01, 0x2F, 0xEF, 0x10, 0xED, 0x2F, 0xDB, 0x1F, 0x00, 0x00, 0x00, 0xC0, 0xFF,
};
