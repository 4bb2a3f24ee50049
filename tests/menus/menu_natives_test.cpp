// The native menu upload and background rebuild over crafted work RAM and
// stacks, with the ROM spans proven on a synthetic 1 MiB image whose contract
// table is filled from it: the known uploads and their bus writes, every refusal
// leaving the machine as it was, the routine's completion, one transfer through
// the live console, and the blank-tile fill taken from its pre-opcode hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "game/menus/menu_natives.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

constexpr u32 kMiB = 1u << 20;
// Stack pointer the crafted states start from. It stays below $01EA, a value the blank-tile hook
// is expected to refuse, and leaves room above it for the longest crafted call chain.
constexpr u16 kS = 0x01D0;

// One bus write as the service issued it. Equality covers both fields, so comparing two vectors
// checks the registers, the values and their order together.
struct Write {
  u32 address;
  u8 value;
  bool operator==(const Write& o) const { return address == o.address && value == o.value; }
};
// Matches the service's write callback: the opaque user pointer must be the std::vector<Write>
// that was passed next to it.
void record(void* user, u32 address, u8 value) { static_cast<std::vector<Write>*>(user)->push_back({address, value}); }

// What the service writes for one upload, in order.
std::vector<Write> expected_writes(u32 source, u16 dest, u16 bytes) {
  // The VRAM address comes first, then channel 1's mode, target register, source and byte count,
  // and the start bit in $420B last, because that write launches the transfer with whatever the
  // channel holds. For source $7FB080, dest $1800 and 1984 bytes, the address bytes are 00 18, the
  // source bytes 80 B0 7F and the count bytes C0 07.
  return {{0x2116, (u8)dest},          {0x2117, (u8)(dest >> 8)},       {0x4310, 0x01},
          {0x4311, 0x18},              {0x4312, (u8)source},            {0x4313, (u8)(source >> 8)},
          {0x4314, (u8)(source >> 16)}, {0x4315, (u8)bytes},            {0x4316, (u8)(bytes >> 8)},
          {0x420B, 0x02}};
}

// The door transition's calls at their ROM offsets.
void put_door_code(std::vector<u8>* rom) {
  // These offsets must agree with the return addresses door_chain stacks. A near call at 0xC8E2 is
  // three bytes long and pushes the address of its last byte, $C8E4; the one at 0x80A0 pushes
  // $80A2 in the same way.
  const u8 store[] = {0xA9, 0xFF, 0x8D, 0x0E, 0x10, 0x22, 0x03, 0x87, 0x01, 0x60};
  const u8 jsr_a[] = {0x20, 0x72, 0x87}, jsr_b[] = {0x20, 0xF6, 0xC7};
  const u8 load_1b[] = {0xA9, 0x1B, 0x22, 0xB9, 0x80, 0x00}, load_1c[] = {0xA9, 0x1C, 0x22, 0xB9, 0x80, 0x00};
  std::memcpy(&(*rom)[0x878A], store, sizeof store);
  std::memcpy(&(*rom)[0xC8E2], jsr_a, sizeof jsr_a);
  std::memcpy(&(*rom)[0x80A0], jsr_b, sizeof jsr_b);
  std::memcpy(&(*rom)[0x8703], load_1b, sizeof load_1b);
  std::memcpy(&(*rom)[0x8760], load_1c, sizeof load_1c);
}

// The crafted machine one upload is offered from.
struct Machine {
  // cpu.wram points into this object's own vector, so a copied Machine would have a CPU still
  // looking at the original's memory. The tests build each one in place.
  std::vector<u8> wram = std::vector<u8>(kWramSize, 0);
  CpuState cpu = {};
  // Values under which uploads are accepted. The refusal cases spoil one field at a time: blank
  // false, hdma nonzero or idle false.
  MenuDmaGate gate = {true, 0, true};

  Machine() {
    cpu.wram = wram.data();
    cpu_state_unpack_p(&cpu, 0x20);  // 8-bit A, 16-bit index registers
    cpu.e = 0;
    cpu.DB = 1;
    cpu.S = kS;
    cpu.entry_kind = 3;
    // The nonzero high byte is there to be checked: completing the routine must clear only the low
    // half, giving $1200.
    cpu.A = 0x1234;
    // Distinct starting clocks let the completion test measure exact advances, and let a refusal
    // show that none of them moved.
    cpu.master_clock = 1000;
    cpu.instruction_start = 990;
    cpu.cpu_cycles = 50;
    wram[0x023D] = 0x80;
    wram[0x0275] = 0x81;
  }
  // Stores the low byte first, as the 65816 does.
  void put(u32 at, u16 value) {
    wram[at] = (u8)value;
    wram[at + 1] = (u8)(value >> 8);
  }
  void put_long(u32 at, u32 value) {
    put(at, (u16)value);
    wram[at + 2] = (u8)(value >> 16);
  }
  // Stack bytes relative to S.
  void stack(u32 k, u32 value, bool long_address) {
    // S names the next free byte, so k = 1 is the byte pushed last. With S = $01D0, stack(1,
    // 0x018AF5, true) puts F5 8A 01 at $01D1-$01D3, which is what a long call leaves there; a near
    // address takes two bytes.
    if (long_address) put_long(kS + k, value);
    else put(kS + k, (u16)value);
  }
  // The request as the routine finds it in work RAM: a 24-bit source at $08, the VRAM word address
  // at $028A, the byte count at $028C and the queue index at $0238.
  void upload(u32 source, u16 dest, u16 bytes, u16 queue) {
    put_long(0x08, source);
    put(0x028A, dest);
    put(0x028C, bytes);
    put(0x0238, queue);
  }
  // The menu's own chain at S+k (game mode $100E = 0).
  void menu_chain(u32 k) {
    // Takes seven bytes from S+k: a long return address, a single byte 2 and a second long
    // address. Two refusal cases break it, one by altering the byte and one by altering the last
    // address.
    wram[0x100E] = 0;
    stack(k, 0x0080E3, true);
    wram[kS + k + 3] = 2;
    stack(k + 4, 0x02BC9B, true);
  }
  // The door transition's chain at S+k ($100E = $FF, an ordinary room).
  void door_chain(u32 k) {
    // $100E tells the two chains apart, so it is set along with the stack. The chain is one long
    // and two near return addresses, at k, k+3 and k+5; the value 74 at $048E matters, as 75 is
    // refused.
    wram[0x100E] = 0xFF;
    put(0x048E, 74);
    wram[0x0500] = 0xC0;
    wram[0x0520] = 1;
    stack(k, 0x018792, true);
    stack(k + 3, 0xC8E4, false);
    stack(k + 5, 0x80A2, false);
  }
  void blank_tiles() {
    // This upload is met in the wait loop, where the request bit $20 is already set.
    wram[0x023A] = 0x20;
    stack(1, 0x018AF5, true);
    stack(4, 0x8743, false);
    menu_chain(6);
    upload(0x7E3000, 0x3C00, 0x0800, 0x0400);
    // The source buffer must hold the expected tiles in full: 1024 words make the $0800 bytes
    // requested, from $3000 to the last word at $37FE.
    for (u32 i = 0; i < 1024; i++) put(0x3000 + 2 * i, 0x01FF);
  }
  void frame_tiles(u32 entry) {
    // The request bit has to fit the entry point: set when the routine is caught waiting, clear
    // when it is caught at its top. Either mismatch is a refusal case.
    wram[0x023A] = entry == kMenuDmaPoll ? 0x20 : 0;
    // The bytes between the stacked addresses (S+4, 5, 8, 9 and 12-15) stay zero.
    stack(1, 0x0289B9, true);
    stack(6, 0x8993, false);
    stack(10, 0x8972, false);
    stack(16, 0x018AD0, true);
    stack(19, 0x8743, false);
    menu_chain(21);
    upload(0x7E4800, 0x3C00, 0x0600, 0x0400);
    for (u32 i = 0; i < 768; i++) put(0x4800 + 2 * i, 0x3D8C);
  }
  // Chunk n of decoded-graphics chain c (0-3), entered at $00:89A7.
  void chunk(u32 c, u32 n, bool door = false) {
    // For each chain, the index of its last chunk and its total size in bytes. Chunks carry 4096
    // bytes except the last: chain 2 has 14272 = 3 * 4096 + 1984, so its last index is 3.
    static const u32 kLast[4] = {1, 0, 3, 2}, kTotal[4] = {7936, 512, 14272, 10752};
    static const u16 kVram[4] = {0x6000, 0x4300, 0x0000, 0x4400};
    const bool last = n == kLast[c];
    // Bytes still to go, this chunk included. Chunk 1 of chain 2 gives 14272 - 4096 = 10176.
    const u32 remaining = kTotal[c] - 4096 * n;
    // The last chunk is uploaded from a different call site than the ones before it, so the return
    // address has to agree with n.
    stack(1, last ? 0x0090D8 : 0x0090A1, true);
    // Each chain nests its callers differently, so the offset where the menu or door chain begins
    // is recorded here: 17, 18 or 15.
    u32 chain_at = 0;
    if (c == 0) {
      stack(6, 0x0094E3, true);
      stack(11, 0x0097EB, true);
      stack(14, 0x018727, true);
      chain_at = 17;
    } else if (c == 1) {
      stack(6, 0x0094E3, true);
      stack(11, 0x018898, true);
      stack(14, 0x87D5, false);
      stack(16, 0x8732, false);
      chain_at = 18;
    } else {
      stack(6, 0x0188DF, true);
      stack(9, c == 2 ? 0x887D : 0x8892, false);
      stack(11, 0x87D5, false);
      stack(13, 0x8732, false);
      chain_at = 15;
    }
    if (door) door_chain(chain_at);
    else menu_chain(chain_at);
    // The source advances $1000 bytes per chunk but the destination only $800, because VRAM
    // addresses count words. Chunk 1 of chain 2 reads $7F9080 and goes to VRAM $0800.
    upload(0x7F8080 + n * 0x1000, (u16)(kVram[c] + n * 0x800), (u16)(last ? remaining : 4096), 0);
    put(0x1000, (u16)remaining);
  }
};

// Holds the synthetic image and the table filled from it. Both live as long as the test, since the
// injected table is this member and not a temporary.
class MenuDma : public ::testing::Test {
 protected:
  std::vector<u8> rom;
  RomContractOwned filled;

  void SetUp() override {
    rom.assign(kMiB, 0);
    // Makes bytes depend on their position, so the spans are not uniform filler. The door code
    // goes over this pattern and must be in place before the table is filled, or the table would
    // describe other bytes than the image holds.
    for (u32 i = 0; i < kMiB; i++) rom[i] = (u8)(i * 29 + (i >> 9));
    put_door_code(&rom);
    std::string error;
    ASSERT_TRUE(rom_contract_fill(rom.data(), kMiB, &filled, &error, &kRomScopeNoModules)) << error;
    rom_contract_inject(&filled.table);
  }
  // Takes the table out of force before the fixture that owns it is destroyed.
  void TearDown() override { rom_contract_inject(nullptr); }

  bool service(Machine* m, u32 entry, std::vector<Write>* writes) {
    return ZorvekMenuDma_Service(rom.data(), (u32)rom.size(), m->wram.data(), &m->cpu, entry, m->gate, record, writes);
  }
  // The service refuses and leaves registers, clocks, WRAM and the bus alone.
  void expect_refused(Machine* m, u32 entry, const std::string& what) {
    // Snapshots are taken before the call so that everything can be compared afterwards. The
    // memcmp spans the whole CpuState, which brings in the clocks and the entry kind as well as
    // the registers.
    const std::vector<u8> wram = m->wram;
    const CpuState cpu = m->cpu;
    std::vector<Write> writes;
    EXPECT_FALSE(service(m, entry, &writes)) << what;
    EXPECT_TRUE(writes.empty()) << what;
    EXPECT_TRUE(wram == m->wram) << what;
    EXPECT_EQ(0, std::memcmp(&cpu, &m->cpu, sizeof cpu)) << what;
  }
};

struct Accepted {
  const char* what;
  u32 entry;
  std::function<void(Machine*)> setup;
};

// Chunks from all four graphics chains, plus both tile fills, are offered at the entry where each
// is accepted.
TEST_F(MenuDma, KnownUploadsWriteTheChannelRegistersInOrder) {
  const Accepted cases[] = {
      {"blank tiles from the wait loop", kMenuDmaPoll, [](Machine* m) { m->blank_tiles(); }},
      {"frame tiles at the top", kMenuDmaEntry, [](Machine* m) { m->frame_tiles(kMenuDmaEntry); }},
      {"frame tiles from the wait loop", kMenuDmaPoll, [](Machine* m) { m->frame_tiles(kMenuDmaPoll); }},
      {"door graphics, first chunk", kMenuDmaEntry, [](Machine* m) { m->chunk(0, 0, true); }},
      {"door graphics, last chunk", kMenuDmaEntry, [](Machine* m) { m->chunk(0, 1, true); }},
      {"single-chunk set", kMenuDmaEntry, [](Machine* m) { m->chunk(1, 0, true); }},
      {"room graphics, chunk 2", kMenuDmaEntry, [](Machine* m) { m->chunk(2, 2); }},
      {"room graphics, last of four", kMenuDmaEntry, [](Machine* m) { m->chunk(2, 3); }},
      {"three-chunk set, last", kMenuDmaEntry, [](Machine* m) { m->chunk(3, 2, true); }},
  };
  for (const Accepted& c : cases) {
    Machine m;
    c.setup(&m);
    // Read before the call, so the expected writes come from the request in work RAM and not from
    // constants repeated in the test.
    const u32 source = m.wram[0x08] | m.wram[0x09] << 8 | m.wram[0x0A] << 16;
    const u16 dest = (u16)(m.wram[0x028A] | m.wram[0x028B] << 8), bytes = (u16)(m.wram[0x028C] | m.wram[0x028D] << 8);
    std::vector<u8> after = m.wram;
    // This is the only byte allowed to differ. For wait-loop entries it goes from $20 to 0; for
    // entries at the top it was already 0.
    after[0x023A] = 0;  // the request bit ends clear
    const CpuState cpu = m.cpu;
    std::vector<Write> writes;
    ASSERT_TRUE(service(&m, c.entry, &writes)) << c.what;
    EXPECT_TRUE(writes == expected_writes(source, dest, bytes)) << c.what;
    EXPECT_TRUE(after == m.wram) << c.what;
    EXPECT_EQ(0, std::memcmp(&cpu, &m.cpu, sizeof cpu)) << c.what << ": the service leaves the registers";
  }
}

// Cases start from a state that is otherwise accepted and spoil it, so a refusal points to the
// condition named in the label.
TEST_F(MenuDma, RefusalsChangeNothing) {
  struct Refused {
    const char* what;
    u32 entry;
    std::function<void(Machine*)> setup;
  };
  const auto frame = [](Machine* m) { m->frame_tiles(kMenuDmaEntry); };
  const Refused cases[] = {
      {"blank tiles at the routine's top", kMenuDmaEntry,
       [](Machine* m) {
         m->blank_tiles();
         // Cleared because a pending request at the top is refused for its own sake; this way the
         // case tests the entry point.
         m->wram[0x023A] = 0;
       }},
      {"blank tiles with one word not $01FF", kMenuDmaPoll,
       [](Machine* m) {
         m->blank_tiles();
         // $3000 + 2 * 1023 = $37FE, the last word of the buffer, so a check that stopped early
         // would be caught.
         m->wram[0x37FE] = 0;
       }},
      {"$1000 counter off by one chunk", kMenuDmaEntry,
       [](Machine* m) {
         m->chunk(2, 1);
         // Chunk 1 should have 10176 bytes left; this stores 6080, the figure that belongs to
         // chunk 2.
         m->put(0x1000, 14272 - 4096 * 2);
       }},
      {"a chunk past the last", kMenuDmaEntry,
       [](Machine* m) {
         m->chunk(1, 0, true);
         // Chain 1 is a single chunk of 512 bytes. Source and destination are moved on by one full
         // step ($1000 bytes, $800 words: $4300 becomes $4B00) as if a second chunk existed.
         m->put_long(0x08, 0x7F9080);
         m->put(0x028A, 0x4B00);
       }},
      {"a chunk before the last stacked as the last", kMenuDmaEntry,
       [](Machine* m) {
         m->chunk(2, 1);
         // Chunk 1 of four gets the return address that only chunk 3 should have.
         m->stack(1, 0x0090D8, true);
       }},
      {"HDMA active", kMenuDmaEntry,
       [&](Machine* m) {
         frame(m);
         m->gate.hdma = 0x04;
       }},
      {"VMAIN not $80 or a channel busy", kMenuDmaEntry,
       [&](Machine* m) {
         frame(m);
         m->gate.idle = false;
       }},
      {"screen not blanked", kMenuDmaEntry,
       [&](Machine* m) {
         frame(m);
         m->gate.blank = false;
       }},
      {"a request already pending", kMenuDmaEntry,
       [&](Machine* m) {
         frame(m);
         m->wram[0x023A] = 0x20;
       }},
      {"the wait loop without the request bit", kMenuDmaPoll,
       [](Machine* m) { m->frame_tiles(kMenuDmaEntry); }},
      {"a pending transfer byte", kMenuDmaEntry,
       [&](Machine* m) {
         frame(m);
         m->wram[0x0264] = 1;
       }},
      {"DB not 1", kMenuDmaEntry,
       [&](Machine* m) {
         frame(m);
         m->cpu.DB = 0;
       }},
      {"16-bit A", kMenuDmaEntry,
       [&](Machine* m) {
         frame(m);
         // Clears the M flag. The index registers stay 16-bit, so only the accumulator width is
         // wrong.
         cpu_state_unpack_p(&m->cpu, 0x00);
       }},
      {"game mode byte $0275", kMenuDmaEntry,
       [&](Machine* m) {
         frame(m);
         m->wram[0x0275] = 0x80;
       }},
      {"frame tiles with the queue index changed", kMenuDmaEntry,
       [&](Machine* m) {
         frame(m);
         m->put(0x0238, 0x0404);
       }},
      {"menu chain with another caller", kMenuDmaEntry,
       [&](Machine* m) {
         frame(m);
         // frame_tiles starts the menu chain at S+21, and its caller address sits four bytes in;
         // it is one more than the accepted $02BC9B.
         m->stack(21 + 4, 0x02BC9C, true);
       }},
      {"door chain outside an ordinary room", kMenuDmaEntry,
       [](Machine* m) {
         m->chunk(0, 0, true);
         m->put(0x048E, 75);
       }},
      {"door chain with a wrong return word", kMenuDmaEntry,
       [](Machine* m) {
         m->chunk(1, 0, true);
         // Chain 1 starts the door chain at S+18, and its second near return word is five bytes
         // in.
         m->stack(18 + 5, 0x80A3, false);
       }},
      {"another entry PC", 0x0089AB, [&](Machine* m) { frame(m); }},
  };
  for (const Refused& c : cases) {
    Machine m;
    c.setup(&m);
    expect_refused(&m, c.entry, c.what);
  }
}

// A changed byte in any span the upload relies on turns that upload off.
TEST_F(MenuDma, PatchedRomBytesRefuse) {
  // Offsets are positions in the ROM image. In this mapping $00:89A7 lies at 0x09A7, while bank 1
  // offsets read the same as the address.
  struct Patch {
    const char* what;
    u32 offset;
    std::function<void(Machine*)> setup;
    u32 entry;
  };
  const Patch cases[] = {
      {"the routine itself", 0x09A7 + 12, [](Machine* m) { m->frame_tiles(kMenuDmaEntry); }, kMenuDmaEntry},
      {"a common span", 0x8869 + 60, [](Machine* m) { m->chunk(2, 0); }, kMenuDmaEntry},
      {"the blank-tile fill", 0x099B, [](Machine* m) { m->blank_tiles(); }, kMenuDmaPoll},
      {"the frame-tile fill", 0x1096B + 80, [](Machine* m) { m->frame_tiles(kMenuDmaEntry); }, kMenuDmaEntry},
      {"graphics set 9", 0x1525 + 3, [](Machine* m) { m->chunk(0, 1, true); }, kMenuDmaEntry},
      {"graphics set 0", 0x14E6, [](Machine* m) { m->chunk(1, 0, true); }, kMenuDmaEntry},
      {"the door's store of $FF", 0x878A + 1, [](Machine* m) { m->chunk(3, 0, true); }, kMenuDmaEntry},
      {"the door's second loader", 0x8760 + 1, [](Machine* m) { m->chunk(3, 1, true); }, kMenuDmaEntry},
  };
  for (const Patch& c : cases) {
    Machine m;
    c.setup(&m);
    std::vector<Write> writes;
    // Acceptance is proven first, so the refusal that follows can only come from the patched byte.
    // The image stays in the same buffer, so an answer remembered from this call must not outlive
    // the change.
    ASSERT_TRUE(service(&m, c.entry, &writes)) << c.what << ": accepted before the patch";
    // An accepted upload clears $023A, which would leave a wait-loop case refused for the wrong
    // reason.
    c.setup(&m);  // the request bit as before
    rom[c.offset] ^= 0x10;
    expect_refused(&m, c.entry, c.what);
    // The same XOR again restores the byte, so the next case starts from a matching image.
    rom[c.offset] ^= 0x10;
  }
  // Only the graphics-set span of the other chain: the room chains stay on.
  rom[0x1525] ^= 1;
  // Byte 0x1525 belongs to the span that chain 0 needs, as the "graphics set 9" case shows. Chain
  // 2 does not depend on it and must still be accepted, so a mismatch turns off only the uploads
  // that rely on it.
  Machine m;
  m.chunk(2, 0);
  std::vector<Write> writes;
  EXPECT_TRUE(service(&m, kMenuDmaEntry, &writes));
}

TEST_F(MenuDma, ShippedTableRefusesEveryUpload) {
  // With no injected table the shipped one applies. Both states are accepted under the filled
  // table, so the missing contract alone causes the refusals.
  rom_contract_inject(nullptr);
  Machine a, b;
  a.frame_tiles(kMenuDmaEntry);
  expect_refused(&a, kMenuDmaEntry, "frame tiles");
  b.blank_tiles();
  expect_refused(&b, kMenuDmaPoll, "blank tiles");
}

TEST_F(MenuDma, RunCompletesTheRoutine) {
  Machine m;
  // The last chunk of chain 2, whose stacked address is $0090D8. The return address passed below
  // is $0090D9, because RTL resumes one byte past what the long call pushed.
  m.chunk(2, 3);
  std::vector<Write> writes;
  u32 result = 7;
  ASSERT_TRUE(ZorvekMenuDma_Run(rom.data(), kMiB, m.wram.data(), &m.cpu, kS, 3, 0x0090D9, &result, m.gate, record,
                                &writes));
  EXPECT_EQ(result, 0u);
  // Only the low byte becomes zero; with 8-bit A the high byte $12 is kept.
  EXPECT_EQ(m.cpu.A, 0x1200);
  EXPECT_TRUE(m.cpu.z);
  EXPECT_FALSE(m.cpu.n);
  // The packed P must agree with the separate flags: Z set, N clear.
  EXPECT_EQ(m.cpu.P & 0x82, 0x02);
  // RTL pops three bytes.
  EXPECT_EQ(m.cpu.S, kS + 3);
  EXPECT_EQ(m.cpu.cpu_cycles, 50u + 22);
  // 22 cycles at 8 master clocks each make 176. The last instruction, a six-cycle RTL, takes 48 of
  // them, so it began at 176 - 128 = 48 before the end, which the next check pins.
  EXPECT_EQ(m.cpu.master_clock, 1000u + 176);
  EXPECT_EQ(m.cpu.instruction_start, 1000u + 128);
  EXPECT_EQ(writes.size(), 10u);
  EXPECT_EQ(m.wram[0x023A], 0);

  // The long call must be the one the stack shows.
  struct Entry {
    const char* what;
    u16 sp;
    u8 kind, cpu_kind;
    u32 ret;
  };
  // Rows differ in one field from the accepted call (kS, 3, 3, $0090D9), so each argument is shown
  // to be checked by itself.
  const Entry wrong[] = {
      {"return address", kS, 3, 3, 0x0090D8},
      {"near call", kS, 2, 3, 0x0090D9},
      {"CPU entry kind", kS, 3, 2, 0x0090D9},
      {"entry stack pointer", kS - 1, 3, 3, 0x0090D9},
  };
  for (const Entry& e : wrong) {
    Machine n;
    n.chunk(2, 3);
    n.cpu.entry_kind = e.cpu_kind;
    const std::vector<u8> wram = n.wram;
    const CpuState cpu = n.cpu;
    std::vector<Write> none;
    u32 r = 7;
    EXPECT_FALSE(ZorvekMenuDma_Run(rom.data(), kMiB, n.wram.data(), &n.cpu, e.sp, e.kind, e.ret, &r, n.gate, record,
                                   &none))
        << e.what;
    // The result variable must also keep its starting 7; a caller cannot take a refusal for a
    // finished run.
    EXPECT_TRUE(none.empty() && wram == n.wram && r == 7) << e.what;
    EXPECT_EQ(0, std::memcmp(&cpu, &n.cpu, sizeof cpu)) << e.what;
  }
}

// Through the console: the entry's writes start channel 1 and the DMA unit
// moves the bytes into VRAM; the log switch is exactly "1".
TEST_F(MenuDma, LiveUploadFillsVram) {
  ASSERT_NE(SnesInit(rom.data(), kMiB), nullptr);
  zorvek_menu_dma_reset_for_tests();
  Machine m;
  m.chunk(2, 1);
  std::memcpy(g_ram, m.wram.data(), kWramSize);
  // Bank $7F begins at offset 0x10000 of work RAM, so $7F:9080 is 0x19080, the source of chunk 1.
  for (u32 i = 0; i < 4096; i++) g_ram[0x19080 + i] = (u8)(i * 7 + 3);  // $7F:9080
  // Taken from the crafted stack so that the return address computed below always fits it.
  const u8 stack_bytes[3] = {g_ram[kS + 1], g_ram[kS + 2], g_ram[kS + 3]};
  CpuState saved = g_cpu;
  cpu_state_unpack_p(&g_cpu, 0x20);
  g_cpu.e = 0;
  g_cpu.D = 0;
  g_cpu.PB = 0;
  g_cpu.DB = 1;
  g_cpu.S = kS;
  g_cpu.entry_kind = 3;
  // Here the gate is not handed in, so the console itself is put in the accepted state: forced
  // blank, VMAIN $80 (advance after the high byte) and HDMA off.
  cpu_write8(&g_cpu, 0, 0x2100, 0x80);
  cpu_write8(&g_cpu, 0, 0x2115, 0x80);
  cpu_write8(&g_cpu, 0, 0x420C, 0x00);
  const u32 ret = ((u32)stack_bytes[2] << 16 | (u32)(stack_bytes[0] | stack_bytes[1] << 8)) + 1;

  // The trailing space is deliberate: a value that merely starts with 1 must leave the log silent.
  setenv("OSTRELVANE_DMA_LOG", "1 ", 1);
  testing::internal::CaptureStderr();
  u32 result = 9;
  ASSERT_TRUE(ZorvekMenuDma_TryNative(&g_cpu, kS, 3, ret, &result));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "\"1 \" is not the switch";
  EXPECT_EQ(result, 0u);
  for (u32 i = 0; i < 2048; i++) {
    // Even source bytes become the low half of a VRAM word and odd ones the high half. Word 0 is
    // built from 3 and 10, giving $0A03.
    const u16 want = (u16)((u8)(2 * i * 7 + 3) | (u8)((2 * i + 1) * 7 + 3) << 8);
    if (g_ppu->vram[0x0800 + i] != want) {
      ADD_FAILURE() << "VRAM word $" << std::hex << (0x0800 + i);
      // One report is enough; a shifted transfer would otherwise fail for up to 2048 words.
      break;
    }
  }
  EXPECT_EQ(g_ram[0x023A], 0);

  // A second call is a new request for the same chunk from a state that no
  // longer holds (S moved by the RTL): refused, and with the switch on the
  // pending line names it.
  zorvek_menu_dma_reset_for_tests();
  setenv("OSTRELVANE_DMA_LOG", "1", 1);
  testing::internal::CaptureStderr();
  // The first call moved S from $01D0 to $01D3, so the stack no longer shows the expected callers.
  EXPECT_FALSE(ZorvekMenuDma_TryNative(&g_cpu, g_cpu.S, 3, ret, &result));
  const std::string line = testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix. The stack bytes that follow are checked only by
  // length, in the next assertion.
  EXPECT_EQ(line.rfind("[menu-dma-pending] src=7F9080 dest=0800 bytes=4096 db=01 s=01D3 req=00 queue=0000 pending=00 "
                       "stack=",
                       0),
            0u)
      << line;
  EXPECT_EQ(line.size(), std::string("[menu-dma-pending] src=7F9080 dest=0800 bytes=4096 db=01 s=01D3 req=00 "
                                     "queue=0000 pending=00 stack=")
                                 .size() +
                             60 + 1);
  unsetenv("OSTRELVANE_DMA_LOG");
  zorvek_menu_dma_reset_for_tests();
  // The switch, the module state and the global CPU are put back so that later tests do not
  // inherit them.
  g_cpu = saved;
}

// The blank-tile fill from its hook: the buffer, the upload's address and count
// and the registers the section leaves, then the guest sent to $01:8AF2; any
// failed check leaves the machine alone and the guest runs the section.
class MenuClose : public MenuDma {
 protected:
  // The hook works on the global CPU, so its value after SnesInit is kept here and restored in
  // TearDown.
  CpuState saved = {};
  void SetUp() override {
    MenuDma::SetUp();
    ASSERT_NE(SnesInit(rom.data(), kMiB), nullptr);
    saved = g_cpu;
    // A redirect left over from earlier would be mistaken for one requested by the hook under
    // test.
    interp_bridge_clear_pre_opcode_redirect();
  }
  void TearDown() override {
    interp_bridge_clear_pre_opcode_redirect();
    g_cpu = saved;
    MenuDma::TearDown();
  }
  // The state the section is known in: PB = DB = 1, called from $01:8741.
  static void fill_state() {
    Machine m;
    m.stack(1, 0x8743, false);
    m.menu_chain(3);
    // A counting pattern that differs from the $01FF fill, so words the hook failed to write would
    // show.
    for (u32 i = 0; i < 0x800; i++) m.wram[0x3000 + i] = (u8)i;
    std::memcpy(g_ram, m.wram.data(), kWramSize);
    g_cpu = m.cpu;
    // The copied CpuState still points at the local Machine's memory, which ends with this
    // function; it has to be aimed at the console's work RAM.
    g_cpu.wram = g_ram;
    g_cpu.PB = 1;
    g_cpu.A = 0x5A5A;
    g_cpu.X = 0x0022;
    // The starting flags are the opposite of the expected result where it matters: N set, Z and C
    // clear. V and M are set to show that they are preserved.
    cpu_state_unpack_p(&g_cpu, 0xE0);  // N and V set, 8-bit A
  }
};

TEST_F(MenuClose, FillHudFromItsHook) {
  fill_state();
  ZorvekMenuClose_Hook(&g_cpu, 0x018AD1);
  u32 resume = 0;
  // Taking the redirect also hands over the address where the guest goes on, past the section the
  // hook has replaced.
  ASSERT_TRUE(interp_bridge_take_pre_opcode_redirect(&resume));
  EXPECT_EQ(resume, 0x018AF2u);
  for (u32 i = 0; i < 0x800; i += 2)
    ASSERT_TRUE(g_ram[0x3000 + i] == 0xFF && g_ram[0x3001 + i] == 0x01) << "word at $" << std::hex << 0x3000 + i;
  EXPECT_EQ(g_ram[0x028A] | g_ram[0x028B] << 8, 0x3C00);
  EXPECT_EQ(g_ram[0x028C] | g_ram[0x028D] << 8, 0x0800);
  // The index ends at the buffer's size in bytes, $0800, as it would after stepping through all
  // 1024 words.
  EXPECT_EQ(g_cpu.X, 0x0800);
  EXPECT_EQ(g_cpu.A, 0);
  EXPECT_EQ(g_cpu.P, 0x60 | 0x02 | 0x01) << "Z and C set, N clear, V and 8-bit A kept";
  EXPECT_EQ(g_cpu.S, kS);

  struct Refused {
    const char* what;
    void (*change)(std::vector<u8>* rom);
  };
  const Refused cases[] = {
      {"PB not 1", [](std::vector<u8>*) { g_cpu.PB = 0; }},
      {"DB not 1", [](std::vector<u8>*) { g_cpu.DB = 2; }},
      {"another caller", [](std::vector<u8>*) { g_ram[kS + 1] = 0x44; }},
      {"menu chain broken", [](std::vector<u8>*) { g_ram[kS + 3 + 3] = 1; }},
      {"16-bit index registers off", [](std::vector<u8>*) { cpu_state_unpack_p(&g_cpu, 0x30); }},
      {"S above $01E9", [](std::vector<u8>*) { g_cpu.S = 0x01EA; }},
      {"menu not open", [](std::vector<u8>*) { g_ram[0x023D] = 0; }},
      {"a patched byte of the section", [](std::vector<u8>*) {
         // Patches the loaded cartridge and not the test's vector, then announces the change so
         // that the ROM is checked afresh.
         g_rom[0x8ACD + 40] ^= 1;
         cart_rom_changed();
       }},
  };
  for (const Refused& c : cases) {
    // Rebuilds the global CPU and work RAM for each case, which undoes the previous change to
    // either of them.
    fill_state();
    c.change(&rom);
    const CpuState cpu = g_cpu;
    const std::vector<u8> wram(g_ram, g_ram + kWramSize);
    ZorvekMenuClose_Hook(&g_cpu, 0x018AD1);
    EXPECT_FALSE(interp_bridge_take_pre_opcode_redirect(&resume)) << c.what;
    EXPECT_EQ(0, std::memcmp(&cpu, &g_cpu, sizeof cpu)) << c.what;
    EXPECT_TRUE(wram == std::vector<u8>(g_ram, g_ram + kWramSize)) << c.what;
    // Entry 7 is the ROM patch, the one change fill_state does not undo; applying its XOR a second
    // time restores the byte.
    if (c.change == cases[7].change) (*c.change)(&rom);
  }
}

// Once a ROM is loaded each frame hook registers its hook once, however many
// frames follow.
TEST_F(MenuClose, FrameHooksRegisterOnce) {
  // Returns both modules to their unregistered state, so the first frame below has something to
  // register.
  zorvek_menu_close_reset_for_tests();
  zorvek_menu_dma_reset_for_tests();
  const auto count = [](u32 pc, PreOpcodeHookFn fn) {
    PreOpcodeHookFn found[16];
    const u32 n = interp_bridge_pre_opcode_hooks_at(pc, found, 16);
    u32 mine = 0;
    // n may be larger than the array, so the loop is bounded by both. Matching on the function
    // leaves out hooks that others placed at the same address.
    for (u32 i = 0; i < n && i < 16; i++) mine += found[i] == fn;
    return mine;
  };
  // Comparing against a count taken beforehand makes the test independent of hooks that are
  // already present; three frames must add exactly one of each.
  const u32 close_before = count(0x018AD1, ZorvekMenuClose_Hook), poll_before = count(0x0089AC, ZorvekMenuDma_Poll);
  for (int frame = 0; frame < 3; frame++) {
    ZorvekMenuClose_BeforeFrame();
    ZorvekMenuDma_BeforeFrame();
  }
  EXPECT_EQ(count(0x018AD1, ZorvekMenuClose_Hook), close_before + 1);
  EXPECT_EQ(count(0x0089AC, ZorvekMenuDma_Poll), poll_before + 1);
}

}  // namespace
