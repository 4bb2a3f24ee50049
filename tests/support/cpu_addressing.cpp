// The addressing-form cases (see cpu_addressing.h). Every expected address and cycle
// count below is worked out by hand from the 65816's documented rules, not taken from
// a run of any of our CPU cores:
//   - direct page: D + operand (+ index) in bank 0, wrapping at $FFFF; one cycle more
//     when the low byte of D is not zero; in emulation mode with that byte zero the
//     6502 forms (dp,X, dp,Y, (dp), (dp,X), (dp),Y) stay in D's page, the 65816's own
//     ([dp], [dp],Y) do not;
//   - data-bank and long forms carry into the next bank (and wrap at $FFFFFF);
//     16-bit data continues at the next address the same way; stack relative stays in
//     bank 0;
//   - abs,X, abs,Y and (dp),Y reads take one cycle more when the index crosses a page
//     with 8-bit indexes, and always with 16-bit ones; stores and read-modify-writes
//     have that cycle in their base count; long,X, [dp],Y and (sr,S),Y never take it;
//   - a 16-bit accumulator or index adds a cycle to a read or write, two to a
//     read-modify-write;
//   - JMP (abs) and JML [abs] read their pointer in bank 0, JMP (abs,X) and
//     JSR (abs,X) in the program bank (wrapping within it); JSR (abs,X) pushes first;
//   - BRA, BRL and PER count from the address after the instruction, wrapping within
//     the program bank (PER's sum at 16 bits); PEI's word is read in bank 0;
//   - a block move copies one byte per pass (7 cycles), counts the whole 16-bit A
//     down, steps X and Y at the index width, sets DB to the destination bank and
//     repeats until A wraps to $FFFF.
#include "tests/support/cpu_addressing.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/types.h"

namespace zvtest {
namespace {

// Code runs in bank 2, data-bank operands go through bank $12, and direct page and stack live in
// bank 0. With three different banks, an access that uses the wrong one lands away from the byte
// the case expects.
constexpr u8 kPb = 0x02;
constexpr u16 kPc = 0x8000;
// Bit 7 is set in the low byte and clear in the high one, so the N flag also depends on the width:
// an 8-bit load of $C3 sets it, a 16-bit load of $7EC3 clears it.
constexpr u8 kLo = 0xC3, kHi = 0x7E;  // the data every read finds and every write leaves

// Up to three pointer bytes and the value they hold (low byte first).
struct Ptr {
  // 0 in the rows that give {}, for which Case::pointer stores nothing.
  int n;
  // Each byte's address is spelled out because the bytes need not be adjacent: in emulation mode,
  // (dp) with operand $FF and D = $0400 reads $0004FF and then $000400.
  u32 at[3];
  u32 value;
};

// A load, store or read-modify-write through one addressing form, with the data bank
// at $12. The flags e, m and x are 1 for emulation mode and 8-bit registers; s = 0
// takes a stack far from the data. lo and hi are the data bytes' addresses (hi only
// for 16-bit data).
struct Access {
  const char* name;
  u8 op;
  u32 operand;
  // These are the requested widths. Case::mode forces m and x to 1 when e is 1, so the widths used
  // later must be taken from the Case and not from the row.
  u8 e, m, x;
  u16 d;
  // The stack-relative rows set s themselves, since their expected addresses are worked out from
  // it: $1FF0 + $05 = $1FF5.
  u16 x_reg, y_reg, s;
  Ptr ptr;
  // Full 24-bit results of the addressing. hi is not derived from lo because the carry depends on
  // the form: after $00FFFF a direct-page access goes on at $000000, while after $12FFFF a
  // data-bank access goes on at $130000. Rows with 8-bit data leave hi at 0, and access_case then
  // does not use it.
  u32 lo, hi;
  // The whole count with every extra cycle already added. A 16-bit LDA dp with D = $1234 takes 3,
  // plus 1 for the wide accumulator, plus 1 for the nonzero low byte of D, which makes 5.
  u8 cycles;
};

// In emulation mode m and x are 1 whatever the row says.
const Access kAccesses[] = {
    // name                                                          op    operand   e,m,x  D       X       Y       S       pointer                                        lo        hi        cycles
    {"LDA dp: D + operand in bank 0",                                0xA5, 0x45,     0,1,1, 0x0000, 0,      0,      0,      {},                                            0x000045, 0,        3},
    {"LDA dp 16-bit, low byte of D not zero",                        0xA5, 0xF0,     0,0,1, 0x1234, 0,      0,      0,      {},                                            0x001324, 0x001325, 5},
    {"LDA dp, low byte of D $80: a cycle more",                      0xA5, 0x10,     0,1,1, 0x0080, 0,      0,      0,      {},                                            0x000090, 0,        4},
    {"LDA dp 16-bit at $FFFF wraps in bank 0",                       0xA5, 0xFF,     0,0,1, 0xFF00, 0,      0,      0,      {},                                            0x00FFFF, 0x000000, 4},
    {"LDA dp,X native: no page wrap",                                0xB5, 0xF0,     0,1,1, 0x0300, 0x20,   0,      0,      {},                                            0x000410, 0,        4},
    {"LDA dp,X emulation, DL = 0: wraps in D's page",                0xB5, 0xF0,     1,1,1, 0x0300, 0x20,   0,      0,      {},                                            0x000310, 0,        4},
    {"LDA dp,X emulation, DL != 0: crosses the page",                0xB5, 0xF0,     1,1,1, 0x0301, 0x20,   0,      0,      {},                                            0x000411, 0,        5},
    {"LDA dp,X 16-bit index wraps in bank 0",                        0xB5, 0x10,     0,0,0, 0xFF00, 0x0100, 0,      0,      {},                                            0x000010, 0x000011, 5},
    {"INC dp,X emulation, DL = 0: wraps in D's page",                0xF6, 0xF0,     1,1,1, 0x0300, 0x20,   0,      0,      {},                                            0x000310, 0,        6},
    {"STZ dp,X 16-bit at $FFFF wraps in bank 0",                     0x74, 0xFF,     0,0,1, 0xFF00, 0,      0,      0,      {},                                            0x00FFFF, 0x000000, 5},
    {"LDX dp,Y emulation, DL = 0: wraps in D's page",                0xB6, 0xFF,     1,1,1, 0x0200, 0,      0x02,   0,      {},                                            0x000201, 0,        4},
    {"LDX dp,Y 16-bit index",                                        0xB6, 0xFF,     0,1,0, 0x0200, 0,      0x0102, 0,      {},                                            0x000401, 0x000402, 5},
    {"STX dp,Y emulation, DL != 0: crosses the page",                0x96, 0xFF,     1,1,1, 0x0281, 0,      0x02,   0,      {},                                            0x000382, 0,        5},
    {"LDA (dp): pointer in bank 0, data in DB",                      0xB2, 0x30,     0,1,1, 0x0000, 0,      0,      0,      {2, {0x000030, 0x000031}, 0x9ABC},             0x129ABC, 0,        5},
    {"LDA (dp) emulation, DL = 0: pointer wraps in the page",        0xB2, 0xFF,     1,1,1, 0x0400, 0,      0,      0,      {2, {0x0004FF, 0x000400}, 0x5678},             0x125678, 0,        5},
    {"LDA (dp) emulation, DL != 0: pointer crosses the page",        0xB2, 0xFE,     1,1,1, 0x0401, 0,      0,      0,      {2, {0x0004FF, 0x000500}, 0x5678},             0x125678, 0,        6},
    {"LDA (dp) 16-bit: data continues in the next bank",             0xB2, 0xFF,     0,0,1, 0xFF00, 0,      0,      0,      {2, {0x00FFFF, 0x000000}, 0xFFFF},             0x12FFFF, 0x130000, 6},
    {"LDA (dp,X)",                                                   0xA1, 0x10,     0,1,1, 0x0100, 0x05,   0,      0,      {2, {0x000115, 0x000116}, 0x3456},             0x123456, 0,        6},
    {"LDA (dp,X) emulation, DL = 0: index wraps in the page",        0xA1, 0xF8,     1,1,1, 0x0100, 0x10,   0,      0,      {2, {0x000108, 0x000109}, 0x3456},             0x123456, 0,        6},
    {"LDA (dp,X) emulation, DL = 0: pointer wraps in the page",      0xA1, 0xF0,     1,1,1, 0x0100, 0x0F,   0,      0,      {2, {0x0001FF, 0x000100}, 0x2345},             0x122345, 0,        6},
    {"LDA (dp,X) 16-bit, low byte of D not zero",                    0xA1, 0x01,     0,0,1, 0x10FF, 0,      0,      0,      {2, {0x001100, 0x001101}, 0x4567},             0x124567, 0x124568, 8},
    {"LDA (dp),Y within the page",                                   0xB1, 0x20,     0,1,1, 0x0000, 0,      0x05,   0,      {2, {0x000020, 0x000021}, 0x3410},             0x123415, 0,        5},
    {"LDA (dp),Y crossing a page: a cycle more",                     0xB1, 0x20,     0,1,1, 0x0000, 0,      0x20,   0,      {2, {0x000020, 0x000021}, 0x34F0},             0x123510, 0,        6},
    {"LDA (dp),Y carries into the next bank",                        0xB1, 0x20,     0,1,1, 0x0000, 0,      0x20,   0,      {2, {0x000020, 0x000021}, 0xFFF0},             0x130010, 0,        6},
    {"LDA (dp),Y 16-bit index: the cycle always",                    0xB1, 0x20,     0,1,0, 0x0000, 0,      0x0001, 0,      {2, {0x000020, 0x000021}, 0x3410},             0x123411, 0,        6},
    {"LDA (dp),Y 16-bit index and data into the next bank",          0xB1, 0x20,     0,0,0, 0x0000, 0,      0x9000, 0,      {2, {0x000020, 0x000021}, 0x8000},             0x131000, 0x131001, 7},
    {"LDA (dp),Y emulation, DL = 0: pointer wraps in the page",      0xB1, 0xFF,     1,1,1, 0x0000, 0,      0x10,   0,      {2, {0x0000FF, 0x000000}, 0x2080},             0x122090, 0,        5},
    {"STA (dp),Y crossing a page: no cycle more",                    0x91, 0x20,     0,1,1, 0x0000, 0,      0x20,   0,      {2, {0x000020, 0x000021}, 0x34F0},             0x123510, 0,        6},
    {"STA (dp),Y 16-bit index: no cycle more",                       0x91, 0x20,     0,1,0, 0x0000, 0,      0x0001, 0,      {2, {0x000020, 0x000021}, 0x3410},             0x123411, 0,        6},
    {"LDA [dp]",                                                     0xA7, 0x40,     0,1,1, 0x0000, 0,      0,      0,      {3, {0x000040, 0x000041, 0x000042}, 0x7F1234}, 0x7F1234, 0,        6},
    {"LDA [dp] emulation, DL = 0: pointer leaves the page",          0xA7, 0xFF,     1,1,1, 0x0300, 0,      0,      0,      {3, {0x0003FF, 0x000400, 0x000401}, 0x7F1234}, 0x7F1234, 0,        6},
    {"LDA [dp] 16-bit: pointer wraps in bank 0, data crosses banks", 0xA7, 0xFE,     0,0,1, 0xFF00, 0,      0,      0,      {3, {0x00FFFE, 0x00FFFF, 0x000000}, 0x45FFFF}, 0x45FFFF, 0x460000, 7},
    {"LDA [dp],Y carries into the next bank, no page cycle",         0xB7, 0x10,     0,1,1, 0x0000, 0,      0x20,   0,      {3, {0x000010, 0x000011, 0x000012}, 0x12FFF0}, 0x130010, 0,        6},
    {"LDA [dp],Y 16-bit wraps at the end of memory",                 0xB7, 0x10,     0,0,0, 0x0000, 0,      0xFFFF, 0,      {3, {0x000010, 0x000011, 0x000012}, 0xFF8000}, 0x007FFF, 0x008000, 7},
    {"LDA [dp],Y, low byte of D not zero",                           0xB7, 0x10,     0,1,1, 0x2001, 0,      0x01,   0,      {3, {0x002011, 0x002012, 0x002013}, 0x7E0100}, 0x7E0101, 0,        7},
    {"LDA abs in the data bank",                                     0xAD, 0x3456,   0,1,1, 0x0000, 0,      0,      0,      {},                                            0x123456, 0,        4},
    {"LDA abs 16-bit at $FFFF continues in the next bank",           0xAD, 0xFFFF,   0,0,1, 0x0000, 0,      0,      0,      {},                                            0x12FFFF, 0x130000, 5},
    {"STA abs 16-bit at $FFFF continues in the next bank",           0x8D, 0xFFFF,   0,0,1, 0x0000, 0,      0,      0,      {},                                            0x12FFFF, 0x130000, 5},
    {"LDA abs,X within the page",                                    0xBD, 0x3410,   0,1,1, 0x0000, 0x05,   0,      0,      {},                                            0x123415, 0,        4},
    {"LDA abs,X crossing a page: a cycle more",                      0xBD, 0x34F0,   0,1,1, 0x0000, 0x20,   0,      0,      {},                                            0x123510, 0,        5},
    {"LDA abs,X carries into the next bank",                         0xBD, 0xFFF0,   0,1,1, 0x0000, 0x20,   0,      0,      {},                                            0x130010, 0,        5},
    {"LDA abs,X 16-bit index: the cycle always",                     0xBD, 0x3410,   0,1,0, 0x0000, 0x0001, 0,      0,      {},                                            0x123411, 0,        5},
    {"LDA abs,X 16-bit index and data into the next bank",           0xBD, 0xC000,   0,0,0, 0x0000, 0x8000, 0,      0,      {},                                            0x134000, 0x134001, 6},
    {"LDA abs,X emulation crossing a page: a cycle more",            0xBD, 0x34F0,   1,1,1, 0x0000, 0x20,   0,      0,      {},                                            0x123510, 0,        5},
    {"STA abs,X crossing a page: no cycle more",                     0x9D, 0x34F0,   0,1,1, 0x0000, 0x20,   0,      0,      {},                                            0x123510, 0,        5},
    {"STA abs,X 16-bit into the next bank",                          0x9D, 0xFFFF,   0,0,0, 0x0000, 0x0001, 0,      0,      {},                                            0x130000, 0x130001, 6},
    {"STZ abs,X crossing a page: no cycle more",                     0x9E, 0x34F0,   0,1,1, 0x0000, 0x20,   0,      0,      {},                                            0x123510, 0,        5},
    {"INC abs,X crossing a page: no cycle more",                     0xFE, 0x34F0,   0,1,1, 0x0000, 0x20,   0,      0,      {},                                            0x123510, 0,        7},
    {"INC abs,X 16-bit",                                             0xFE, 0x3410,   0,0,0, 0x0000, 0x0001, 0,      0,      {},                                            0x123411, 0x123412, 9},
    {"LDY abs,X 16-bit index",                                       0xBC, 0x34F0,   0,1,0, 0x0000, 0x0020, 0,      0,      {},                                            0x123510, 0x123511, 6},
    {"LDA abs,Y crossing a page: a cycle more",                      0xB9, 0x34F0,   0,1,1, 0x0000, 0,      0x20,   0,      {},                                            0x123510, 0,        5},
    {"LDA abs,Y 16-bit index into the next bank",                    0xB9, 0xF000,   0,1,0, 0x0000, 0,      0x2000, 0,      {},                                            0x131000, 0,        5},
    {"LDX abs,Y crossing a page: a cycle more",                      0xBE, 0x34F0,   0,1,1, 0x0000, 0,      0x20,   0,      {},                                            0x123510, 0,        5},
    {"STA abs,Y crossing a page: no cycle more",                     0x99, 0x34F0,   0,1,1, 0x0000, 0,      0x20,   0,      {},                                            0x123510, 0,        5},
    {"LDA long",                                                     0xAF, 0x7E1234, 0,1,1, 0x0000, 0,      0,      0,      {},                                            0x7E1234, 0,        5},
    {"LDA long 16-bit continues in the next bank",                   0xAF, 0x7EFFFF, 0,0,1, 0x0000, 0,      0,      0,      {},                                            0x7EFFFF, 0x7F0000, 6},
    {"LDA long 16-bit wraps at the end of memory",                   0xAF, 0xFFFFFF, 0,0,1, 0x0000, 0,      0,      0,      {},                                            0xFFFFFF, 0x000000, 6},
    {"LDA long,X carries into the next bank, no page cycle",         0xBF, 0x12FFF0, 0,1,1, 0x0000, 0x20,   0,      0,      {},                                            0x130010, 0,        5},
    {"LDA long,X 16-bit index wraps at the end of memory",           0xBF, 0xFFFFF0, 0,1,0, 0x0000, 0x0020, 0,      0,      {},                                            0x000010, 0,        5},
    {"STA long,X 16-bit continues in the next bank",                 0x9F, 0x7EFFFF, 0,0,1, 0x0000, 0,      0,      0,      {},                                            0x7EFFFF, 0x7F0000, 6},
    {"LDA sr,S",                                                     0xA3, 0x05,     0,1,1, 0x0000, 0,      0,      0x1FF0, {},                                            0x001FF5, 0,        4},
    {"LDA sr,S 16-bit wraps in bank 0",                              0xA3, 0x20,     0,0,1, 0x0000, 0,      0,      0xFFF0, {},                                            0x000010, 0x000011, 5},
    {"LDA sr,S emulation: not held in page 1",                       0xA3, 0x20,     1,1,1, 0x0000, 0,      0,      0x01F0, {},                                            0x000210, 0,        4},
    {"LDA (sr,S),Y carries into the next bank, no page cycle",       0xB3, 0x02,     0,1,1, 0x0000, 0,      0x20,   0x1FF0, {2, {0x001FF2, 0x001FF3}, 0xFFF0},             0x130010, 0,        7},
    {"LDA (sr,S),Y 16-bit",                                          0xB3, 0x02,     0,0,0, 0x0000, 0,      0x8000, 0x1FF0, {2, {0x001FF2, 0x001FF3}, 0x8000},             0x130000, 0x130001, 8},
    {"LDA (sr,S),Y pointer wraps in bank 0",                         0xB3, 0x0F,     0,1,1, 0x0000, 0,      0,      0xFFF0, {2, {0x00FFFF, 0x000000}, 0x1234},             0x121234, 0,        7},
};

// An indirect jump or call: the pointer bytes, where the program goes on (the program
// bank, or the pointer's third byte for JML) and, for JSR (abs,X), the return address
// it pushes.
struct Jump {
  const char* name;
  u8 op;
  u16 operand;
  // There is no m here: jump_case always asks for an 8-bit accumulator, as the width of A plays no
  // part in a jump.
  u8 e, x;
  u16 x_reg;
  // The value doubles as the expected destination. Its low 16 bits become the program counter, and
  // for JML the third byte becomes the program bank.
  Ptr ptr;
  u8 cycles;
};

// Indexed pointers are worked out within bank 2: $3000 + $10 gives $023010, and $FFF0 + $0020
// wraps to $020010 instead of carrying into bank 3. The unindexed forms read bank 0, so a pointer
// fetched from the program bank would miss these bytes.
const Jump kJumps[] = {
    {"JMP (abs): pointer in bank 0",                          0x6C, 0x3000, 0, 1, 0,      {2, {0x003000, 0x003001}, 0x9A7C},             5},
    {"JMP (abs) at $FFFF: pointer wraps in bank 0",           0x6C, 0xFFFF, 0, 1, 0,      {2, {0x00FFFF, 0x000000}, 0x9A7C},             5},
    {"JMP (abs,X): pointer in the program bank",              0x7C, 0x3000, 0, 1, 0x10,   {2, {0x023010, 0x023011}, 0x9A7C},             6},
    {"JMP (abs,X) 16-bit index wraps in the program bank",    0x7C, 0xFFF0, 0, 0, 0x0020, {2, {0x020010, 0x020011}, 0x9A7C},             6},
    {"JML [abs]: three pointer bytes in bank 0",              0xDC, 0x3000, 0, 1, 0,      {3, {0x003000, 0x003001, 0x003002}, 0x5D9A7C}, 6},
    {"JML [abs] at $FFFE: the bank byte wraps in bank 0",      0xDC, 0xFFFE, 0, 1, 0,      {3, {0x00FFFE, 0x00FFFF, 0x000000}, 0x5D9A7C}, 6},
    {"JSR (abs,X): pushes, then reads the program bank",      0xFC, 0x3000, 0, 1, 0x04,   {2, {0x023004, 0x023005}, 0x9A7C},             8},
    {"JSR (abs,X) emulation: pointer in the program bank",    0xFC, 0x30FF, 1, 1, 0x01,   {2, {0x023100, 0x023101}, 0x9A7C},             8},
};

// A branch, or a push of a computed word (PER, PEI), in native mode: where the program
// goes on and the word pushed.
struct Transfer {
  const char* name;
  u8 op;
  u16 operand;
  u16 d;
  Ptr ptr;
  // Only 16 bits, because none of these instructions leaves the program bank; transfer_case keeps
  // the bank the code started in.
  u16 pc_after;
  // Left at 0 for the branches, where transfer_case ignores it: only opcodes $62 (PER) and $D4
  // (PEI) push.
  u16 pushed;
  u8 cycles;
};

// The code starts at $8000, so offsets count from $8002 for the two-byte BRA and from $8003 for
// BRL and PER. BRA with $F0 is -16: $8002 - $10 = $7FF2. BRL with $8000 gives $10003, which wraps
// to $0003.
const Transfer kTransfers[] = {
    {"BRA backward from the next instruction, across a page",      0x80, 0x00F0, 0x0000, {},                                 0x7FF2, 0,      3},
    {"BRL forward from the next instruction",                      0x82, 0x1234, 0x0000, {},                                 0x9237, 0,      4},
    {"BRL wraps in the program bank",                              0x82, 0x8000, 0x0000, {},                                 0x0003, 0,      4},
    {"PER pushes the next instruction's address plus the offset",  0x62, 0x1000, 0x0000, {},                                 0x8003, 0x9003, 6},
    {"PER wraps its sum at 16 bits",                               0x62, 0x8000, 0x0000, {},                                 0x8003, 0x0003, 6},
    {"PEI pushes the direct-page word",                            0xD4, 0x40,   0x0100, {2, {0x000140, 0x000141}, 0x9A7C},  0x8002, 0x9A7C, 6},
    {"PEI at $FFFF: the word's high byte wraps in bank 0",         0xD4, 0xFF,   0xFF00, {2, {0x00FFFF, 0x000000}, 0x9A7C},  0x8002, 0x9A7C, 6},
};

// One pass of a block move.
struct Move {
  const char* name;
  u8 op;
  // The banks are listed in the order their bytes follow the opcode, destination first, which is
  // the reverse of the usual assembler notation.
  u8 dst, src;
  u8 m, x;
  // A holds the number of bytes still to move minus one, so a row with A = 0 still moves one byte
  // and leaves $FFFF.
  u16 a, x_reg, y_reg;
  u32 from, to;  // the byte read and the byte written
  // Registers after this single pass, not after the whole move. X and Y go up by one for MVN and
  // down by one for MVP.
  u16 a_after, x_after, y_after;
  u8 cycles;
};

// The row with A = $0100 and m = 1 must end at $00FF: a core that counted only the low byte would
// leave $01FF. In the row with 8-bit indexes X goes from $FF to $00, while with 16-bit ones $FFFF
// goes to $0000 and the bank stays put.
const Move kMoves[] = {
    {"MVN moves a byte and repeats",                       0x54, 0x7E, 0x12, 1, 0, 0x0003, 0x1000, 0x2000, 0x121000, 0x7E2000, 0x0002, 0x1001, 0x2001, 7},
    {"MVN counts all of A down with an 8-bit accumulator",  0x54, 0x7E, 0x12, 1, 0, 0x0100, 0x1000, 0x2000, 0x121000, 0x7E2000, 0x00FF, 0x1001, 0x2001, 7},
    {"MVN with 8-bit indexes wraps them in the page",       0x54, 0x7E, 0x12, 1, 1, 0x0005, 0x00FF, 0x0010, 0x1200FF, 0x7E0010, 0x0004, 0x0000, 0x0011, 7},
    {"MVN with 16-bit indexes does not move the bank",      0x54, 0x7E, 0x12, 0, 0, 0x0001, 0xFFFF, 0xFFFF, 0x12FFFF, 0x7EFFFF, 0x0000, 0x0000, 0x0000, 7},
    {"MVP's last byte ends the move",                       0x44, 0x7E, 0x12, 0, 0, 0x0000, 0x0000, 0x0100, 0x120000, 0x7E0100, 0xFFFF, 0xFFFF, 0x00FF, 7},
};

// The kind decides which flag sets the data width in access_case (x for the four index-register
// kinds, m for the rest) and which registers, bytes and flags the case expects to change.
enum Kind { kLoadA, kLoadX, kLoadY, kStoreA, kStoreX, kStoreY, kStoreZero, kIncrement };

// Maps an opcode of kAccesses to what it does with its data. The listed opcodes have to be matched
// before the default, because STX, STY and some STZ opcodes share their top three bits with STA.
Kind kind_of(u8 op) {
  switch (op) {
    case 0xA6: case 0xAE: case 0xB6: case 0xBE: return kLoadX;
    case 0xA4: case 0xAC: case 0xB4: case 0xBC: return kLoadY;
    case 0x86: case 0x8E: case 0x96: return kStoreX;
    case 0x84: case 0x8C: case 0x94: return kStoreY;
    case 0x64: case 0x74: case 0x9C: case 0x9E: return kStoreZero;
    case 0xE6: case 0xEE: case 0xF6: case 0xFE: return kIncrement;
    // Among the accumulator forms, STA opcodes have the top three bits 100 and LDA opcodes 101:
    // $91 & $E0 is $80, a store, and $B1 & $E0 is $A0, a load. Whatever else reaches this line
    // counts as a load of A, so a row for another kind of instruction needs its own case above.
    default: return (op & 0xE0) == 0x80 ? kStoreA : kLoadA;
  }
}

// The instruction's length (none of the table's forms has an immediate operand).
u32 length_of(u8 op) {
  // The long forms ($AF, $BF, $9F) carry a three-byte operand. This test must come first, since a
  // low digit of $F would also pass the next one.
  if ((op & 0x0F) == 0x0F) return 4;
  // Two operand bytes: the absolute forms and indirect jumps have a low digit of $C to $E, abs,Y
  // matches $19 in its low five bits, and the block moves, PER and BRL are named singly. These
  // tests fit the opcodes in the tables above; check them before adding a row with a new opcode,
  // as both the code bytes and pc_after depend on the result.
  if ((op & 0x0F) >= 0x0C || (op & 0x1F) == 0x19 || op == 0x44 || op == 0x54 || op == 0x62 || op == 0x82) return 3;
  return 2;
}

// One case's memory and registers as it is built.
struct Case {
  // Names the case in the output and in put's error message. It goes into the JSON unescaped, so
  // it must not contain a quote or a backslash.
  std::string name;
  u8 e = 0, m = 1, x = 1;
  // A starts with a known high byte so that an 8-bit load can be seen to leave it alone: $1111
  // becomes $11C3.
  u16 a = 0x1111, x_reg = 0, y_reg = 0, s = 0, d = 0;
  u8 db = 0x12, pb = kPb;
  // Keyed by 24-bit address. put fills both maps, so bytes that do not change are expected
  // unchanged at the end, and the builders then overwrite entries of after. An address that is
  // only written, such as a store's target or a pushed byte, appears in after alone.
  std::map<u32, u8> before, after;  // memory
  // The builders must fill in every register expected at the end: zero here is only a starting
  // value and does not mean unchanged.
  u16 pc_after = 0, a_after = 0, x_after = 0, y_after = 0, s_after = 0;
  u8 db_after = 0, pb_after = kPb, p_after = 0;
  u8 cycles = 0;

  // Places a byte that exists before the instruction runs and is expected to survive it. Call it
  // before changing after for the same address, or the expected result is overwritten.
  void put(u32 a24, u8 v) {
    // Addresses wrap at 24 bits, so that $1000000 and $000000 are one key.
    a24 &= 0xFFFFFF;
    auto it = before.find(a24);
    // A row whose code, pointer and data overlap with different values contradicts itself, and the
    // later byte would silently replace the earlier one. Equal values at one address do no harm
    // and pass.
    if (it != before.end() && it->second != v) {
      std::fprintf(stderr, "[cpu_addressing] \"%s\": two bytes at %06X\n", name.c_str(), a24);
      std::abort();
    }
    before[a24] = v;
    after[a24] = v;
  }
  // Stores the opcode at $028000 and the operand after it, low byte first: LDA long $7E1234
  // becomes AF 34 12 7E.
  void code(u8 op, u32 operand) {
    const u32 n = length_of(op);
    put((u32)pb << 16 | kPc, op);
    // The cast wraps the offset within the program bank, as instruction fetches do.
    for (u32 i = 1; i < n; i++) put((u32)pb << 16 | (u16)(kPc + i), (u8)(operand >> (8 * (i - 1))));
  }
  // Splits the pointer's value over its listed addresses, low byte first: $9ABC at $30 and $31
  // becomes BC, 9A.
  void pointer(const Ptr& p) {
    for (int i = 0; i < p.n; i++) put(p.at[i], (u8)(p.value >> (8 * i)));
  }
  // The status byte built from the widths: interrupt disable ($04) is always set, m adds $20 and x
  // adds $10, and the other flags start clear. Native mode with 16-bit A and 8-bit indexes gives
  // $14. In emulation mode the result is $34, because mode has set both widths to 1.
  u8 p_base() const { return (u8)(0x04 | (m ? 0x20 : 0) | (x ? 0x10 : 0)); }
  // Call this first in a builder: p_base and the width checks read the flags it stores, and it
  // replaces any stack pointer set before.
  void mode(u8 e_, u8 m_, u8 x_) {
    e = e_;
    m = e ? 1 : m_;
    x = e ? 1 : x_;
    // The emulation stack has to lie in page 1. Either address leaves room below it for the two
    // bytes a case can push.
    s = e ? 0x01F0 : 0x1FF0;
  }
};

// Writes one case as a single-line JSON object with the state before, the state after and the
// cycle list. Both states hold every register and a list of [address, value] pairs, in decimal.
std::string case_line(const Case& c) {
  // The map is ordered by address, so equal cases give the same text on every run.
  auto ram = [](const std::map<u32, u8>& bytes) {
    std::string s;
    char buf[40];
    for (const auto& [a, v] : bytes) {
      std::snprintf(buf, sizeof buf, "%s[%u, %u]", s.empty() ? "" : ", ", a, v);
      s += buf;
    }
    return s;
  };
  // Status before the instruction; p_after comes ready from the builder, which adds the flags the
  // instruction sets.
  const u8 p = c.p_base();
  char head[512];
  // head is cut off at its size without an error, so a case name has to stay well below 512
  // characters with the fixed text around it.
  std::snprintf(head, sizeof head,
                "{\"name\": \"%s\", \"initial\": {\"pc\": %u, \"s\": %u, \"p\": %u, \"a\": %u, \"x\": %u, \"y\": %u, "
                "\"dbr\": %u, \"d\": %u, \"pbr\": %u, \"e\": %u, \"ram\": [",
                c.name.c_str(), kPc, c.s, p, c.a, c.x_reg, c.y_reg, c.db, c.d, c.pb, c.e);
  std::string line = head;
  line += ram(c.before);
  // d and e are printed from the starting values because no instruction in the tables changes
  // them.
  std::snprintf(head, sizeof head,
                "]}, \"final\": {\"pc\": %u, \"s\": %u, \"p\": %u, \"a\": %u, \"x\": %u, \"y\": %u, \"dbr\": %u, "
                "\"d\": %u, \"pbr\": %u, \"e\": %u, \"ram\": [",
                c.pc_after, c.s_after, c.p_after, c.a_after, c.x_after, c.y_after, c.db_after, c.d, c.pb_after, c.e);
  line += head;
  line += ram(c.after);
  line += "]}, \"cycles\": [";
  // Only the number of bus cycles is compared.
  for (u32 i = 0; i < c.cycles; i++) line += i ? ", [0, 0, \"-\"]" : "[0, 0, \"-\"]";
  line += "]}";
  return line;
}

// Builds a load, store or increment case. Code and pointer come straight from the row; the data
// bytes, the expected registers and the flags follow from the kind and the width. The addresses
// and the cycle count are never computed here, so a mistake in this function cannot make a wrong
// address look right.
Case access_case(const Access& r) {
  Case c;
  c.name = r.name;
  c.mode(r.e, r.m, r.x);
  // Must follow mode, which sets the default stack.
  if (r.s) c.s = r.s;
  c.d = r.d, c.x_reg = r.x_reg, c.y_reg = r.y_reg;
  c.code(r.op, r.operand);
  c.pointer(r.ptr);
  const Kind k = kind_of(r.op);
  // LDX, LDY, STX and STY move data at the index width, everything else at the accumulator width.
  // LDY abs,X with m = 1 and x = 0 therefore reads two bytes.
  const bool wide = (k == kLoadX || k == kLoadY || k == kStoreX || k == kStoreY) ? !c.x : !c.m;
  const u16 value = wide ? (u16)(kHi << 8 | kLo) : kLo;
  // Start from nothing changed; the loads below replace the one register they write.
  c.a_after = c.a, c.x_after = c.x_reg, c.y_after = c.y_reg;
  u8 nz = 0;
  switch (k) {
    case kLoadA:
    case kLoadX:
    case kLoadY:
      c.put(r.lo, kLo);
      if (wide) c.put(r.hi, kHi);
      // An 8-bit load leaves the high byte of A in place. An index register has no such hidden
      // byte, as its high byte is zero at 8 bits, so the next two lines store the value whole.
      if (k == kLoadA) c.a_after = wide ? value : (u16)((c.a & 0xFF00) | value);
      if (k == kLoadX) c.x_after = value;
      if (k == kLoadY) c.y_after = value;
      // $C3 has its top bit set, so N ($80) is expected; $7EC3 is positive and not zero, so
      // neither flag is.
      nz = wide ? 0 : 0x80;
      break;
    case kStoreA:
    case kStoreX:
    case kStoreY: {
      // A reference, because the case has to change the starting register: the value stored must
      // be there before the instruction runs.
      u16& reg = k == kStoreA ? c.a : k == kStoreX ? c.x_reg : c.y_reg;
      // A gets both bytes even for an 8-bit store, so its high byte holds $7E while only $C3 may
      // reach memory. An index register gets the value cut to its width.
      reg = k == kStoreA ? (u16)(kHi << 8 | kLo) : value;
      // Copied again because the starting register has just changed, and a store leaves the
      // registers as they were.
      c.a_after = c.a, c.x_after = c.x_reg, c.y_after = c.y_reg;
      // Goes into after only: the case states what the store leaves and nothing about what was
      // there before.
      c.after[r.lo & 0xFFFFFF] = kLo;
      if (wide) c.after[r.hi & 0xFFFFFF] = kHi;
      break;
    }
    case kStoreZero:
      // The target starts out nonzero, so a missing write cannot pass for a stored zero.
      c.put(r.lo, kLo);
      c.after[r.lo & 0xFFFFFF] = 0;
      if (wide) {
        c.put(r.hi, kHi);
        c.after[r.hi & 0xFFFFFF] = 0;
      }
      break;
    case kIncrement:
      // $FF (or $7EFF) + 1: the carry out of the low byte shows the high byte was read.
      c.put(r.lo, 0xFF);
      c.after[r.lo & 0xFFFFFF] = 0x00;
      if (wide) {
        // With 16 bits $7EFF becomes $7F00, which is neither zero nor negative, so nz stays 0.
        c.put(r.hi, kHi);
        c.after[r.hi & 0xFFFFFF] = kHi + 1;
      } else {
        // With 8 bits $FF becomes $00, so Z ($02) is expected.
        nz = 0x02;
      }
      break;
  }
  c.pc_after = (u16)(kPc + length_of(r.op));
  c.s_after = c.s;
  c.db_after = c.db;
  // Stores leave nz at 0 and so expect the starting flags back. Each starting status has N and Z
  // clear, which makes it enough to add the bits a load or increment sets.
  c.p_after = (u8)(c.p_base() | nz);
  c.cycles = r.cycles;
  return c;
}

// Builds an indirect jump or call. Only the program counter changes, along with the bank for JML
// and the stack for JSR (abs,X).
Case jump_case(const Jump& r) {
  Case c;
  c.name = r.name;
  c.mode(r.e, 1, r.x);
  c.x_reg = r.x_reg;
  c.code(r.op, r.operand);
  c.pointer(r.ptr);
  c.a_after = c.a, c.x_after = c.x_reg, c.y_after = c.y_reg, c.db_after = c.db;
  c.s_after = c.s;
  // $FC is JSR (abs,X), the one opcode in kJumps that pushes.
  if (r.op == 0xFC) {
    // The return address is the instruction's last byte, high byte pushed first.
    const u16 ret = (u16)(kPc + 2);
    // In native mode S starts at $1FF0: $80 goes to $1FF0, $02 to $1FEF, and S ends at $1FEE.
    c.after[c.s] = (u8)(ret >> 8);
    c.after[(u16)(c.s - 1)] = (u8)ret;
    c.s_after = (u16)(c.s - 2);
  }
  c.pc_after = (u16)r.ptr.value;
  // $DC is JML, whose third pointer byte names the new bank: $5D9A7C goes on at $9A7C in bank $5D.
  // The other forms stay in bank 2.
  c.pb_after = r.op == 0xDC ? (u8)(r.ptr.value >> 16) : c.pb;
  c.p_after = c.p_base();
  c.cycles = r.cycles;
  return c;
}

// Builds a branch or push case, always in native mode with 8-bit registers. The destination and
// the pushed word are taken from the row, not worked out from the operand, so the row's figures
// stay an independent check.
Case transfer_case(const Transfer& r) {
  Case c;
  c.name = r.name;
  c.mode(0, 1, 1);
  c.d = r.d;
  c.code(r.op, r.operand);
  c.pointer(r.ptr);
  c.a_after = c.a, c.x_after = c.x_reg, c.y_after = c.y_reg, c.db_after = c.db;
  c.s_after = c.s;
  if (r.op == 0x62 || r.op == 0xD4) {
    // High byte pushed first.
    c.after[c.s] = (u8)(r.pushed >> 8);
    c.after[(u16)(c.s - 1)] = (u8)r.pushed;
    c.s_after = (u16)(c.s - 2);
  }
  c.pc_after = r.pc_after;
  c.p_after = c.p_base();
  c.cycles = r.cycles;
  return c;
}

// Builds one pass of a block move. The widths come from the row in native mode, and the flags are
// expected back unchanged.
Case move_case(const Move& r) {
  Case c;
  c.name = r.name;
  c.mode(0, r.m, r.x);
  c.a = r.a, c.x_reg = r.x_reg, c.y_reg = r.y_reg;
  // The destination bank goes in the low byte and so comes first after the opcode: MVN from bank
  // $12 to bank $7E is 54 7E 12.
  c.code(r.op, (u32)r.dst | (u32)r.src << 8);
  c.put(r.from, kLo);
  // The source byte stays in both states through put; the destination is expected only afterwards.
  c.after[r.to] = kLo;
  c.a_after = r.a_after, c.x_after = r.x_after, c.y_after = r.y_after;
  c.s_after = c.s;
  // A block move leaves the destination bank in DB, so $12 becomes $7E even when more passes
  // follow.
  c.db_after = r.dst;
  // The move stays on its own address until A wraps.
  c.pc_after = r.a_after == 0xFFFF ? (u16)(kPc + 3) : kPc;
  c.p_after = c.p_base();
  c.cycles = r.cycles;
  return c;
}

std::string stem(u8 op, u8 e) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x.%c", op, e ? 'e' : 'n');
  return b;
}

}  // namespace

// Turns every table row into a JSON line and groups the lines by stem. The groups come out sorted
// by name, and the lines within one keep their table order, so the result is the same on each
// call.
std::vector<VectorCaseFile> cpu_addressing_files() {
  std::map<std::string, std::vector<std::string>> files;
  for (const Access& r : kAccesses) files[stem(r.op, r.e)].push_back(case_line(access_case(r)));
  for (const Jump& r : kJumps) files[stem(r.op, r.e)].push_back(case_line(jump_case(r)));
  // Transfers and moves have no e field, as their builders always use native mode.
  for (const Transfer& r : kTransfers) files[stem(r.op, 0)].push_back(case_line(transfer_case(r)));
  for (const Move& r : kMoves) files[stem(r.op, 0)].push_back(case_line(move_case(r)));
  std::vector<VectorCaseFile> out;
  // The lines are moved out of the map, which is not used again.
  for (auto& [name, lines] : files) out.push_back({name, std::move(lines)});
  return out;
}

// Parses the same lines that cpu_addressing_write puts in its files, so tests that take the cases
// from memory and tests that read the files work on identical data. The grouping is dropped, but
// its order stays.
std::vector<Json> cpu_addressing_cases() {
  std::vector<Json> out;
  for (const VectorCaseFile& f : cpu_addressing_files())
    for (const std::string& line : f.lines) {
      Json c;
      std::string err;
      // A line that does not parse means the text built by case_line is broken, for instance by a
      // quote in a name. Stopping here keeps a case from dropping out of the tests unnoticed.
      if (!json_parse(line, &c, &err)) {
        std::fprintf(stderr, "[cpu_addressing] %s: %s\n", f.stem.c_str(), err.c_str());
        std::abort();
      }
      out.push_back(std::move(c));
    }
  return out;
}

// Writes each group as a gzip file holding one JSON array, with a case per line. The directory
// must already exist. It returns false at the first file that fails, leaving the files finished
// before it in place.
bool cpu_addressing_write(const std::string& dir) {
  for (const VectorCaseFile& f : cpu_addressing_files()) {
    const std::string path = dir + "/" + f.stem + ".json.gz";
    gzFile gz = gzopen(path.c_str(), "wb");
    if (!gz) {
      std::fprintf(stderr, "[cpu_addressing] cannot write %s\n", path.c_str());
      return false;
    }
    bool ok = gzputs(gz, "[") >= 0;
    // Lines are joined by commas with none after the last, as JSON requires; the loop stops at the
    // first failed write.
    for (size_t i = 0; i < f.lines.size() && ok; i++)
      ok = gzputs(gz, (f.lines[i] + (i + 1 < f.lines.size() ? ",\n" : "\n")).c_str()) >= 0;
    // The write is on the left of && so that it is always tried, while an earlier failure still
    // keeps ok false.
    ok = gzputs(gz, "]\n") >= 0 && ok;
    // gzclose comes first in the condition so that the handle is released even when a write has
    // failed. Its result matters as well: buffered data is only flushed on closing, so a full disk
    // may not show up until then.
    if (gzclose(gz) != Z_OK || !ok) {
      std::fprintf(stderr, "[cpu_addressing] cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace zvtest
