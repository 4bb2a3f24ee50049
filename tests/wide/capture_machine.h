// The sprite-table capture image (tests/fixtures/zorvek_capture.lorom.s) on
// the console, run by the beam frame driver with the wide entity layer's
// observers and draw hooks in, widescreen on, the contract filled from the
// image and the values that come from the running game injected by the test.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_residency.h"
#include "game/wide/wide_retained_actors.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/support.h"
#include "tests/support/wide_room.h"

namespace zvtest {

inline const GameInfo kCaptureTitle = snes_beam_frame_driver_title("capture-test");

inline u32 lorom_offset(u32 a) { return ((a >> 16) & 0x7F) << 15 | (a & 0x7FFF); }

// The room the image's main loop draws in: room 8 (192 x 128 tiles) with its
// resources, as the scene renderer's exact-room test knows it.
inline void capture_room(u8* wram, u32 room = 8) {
  auto w16 = [wram](u32 a, u32 v) { wram[a] = (u8)v, wram[a + 1] = (u8)(v >> 8); };
  auto w24 = [&](u32 a, u32 v) { w16(a, v), wram[a + 2] = (u8)(v >> 16); };
  std::memset(wram + 0x0050, 0, 56);
  w16(0x048E, room);
  w16(0x0053, 192);
  w16(0x0055, 128);
  w24(0x0057, 0x12B297);
  w24(0x005D, 0x1891E4);
  w24(0x0069, 0x06999C);
  w24(0x0075, 0x06999C);
  w24(0x0088, 0x7F0000);
  w24(0x008B, 0x7F4000);
  wram[0x100E] = 0;
}

// The sprite table ($7E:3000) and sorted queue ($7E:3300) the draw routine copies.
inline void capture_draw_inputs(u8* wram, u32 seed, u32 count) {
  for (u32 i = 0; i < 544; i++) wram[0x3000 + i] = (u8)(i * 7 + seed);
  std::memset(wram + 0x3300, 0, 384);
  for (u32 i = 0; i < count; i++) {
    u8* e = wram + 0x3300 + 6 * i;
    e[0] = (u8)(0x40 * (i % 4)), e[1] = 0;
    const u32 key = 0x200 - 3 * i;  // descending
    e[2] = (u8)key, e[3] = (u8)(key >> 8);
    e[4] = 1, e[5] = (u8)i;
  }
  wram[0x048C] = (u8)count;
  // The queue as the actors were queued: the same entries in reverse order.
  for (u32 i = 0; i < count && i < 64; i++) std::memcpy(wram + 0x0EC0 + 6 * i, wram + 0x3300 + 6 * (count - 1 - i), 6);
}

class CaptureMachine : public ::testing::Test {
 protected:
  std::vector<u8> image;  // what the console runs
  RomContractOwned filled;
  std::deque<std::string> extra_ids, extra_hex;
  std::vector<RomContractValue> rows;
  RomContractTable table = {};
  WideGlobals globals;

  // The fixture with the room descriptor rows of `rooms` set to what
  // capture_room writes, so the seeders find WRAM $0050..$0087 in the ROM.
  static std::vector<u8> fixture_image(std::initializer_list<u32> rooms = {8}) {
    std::vector<u8> rom = read_file(fixture_dir() + "/zorvek_capture.sfc");
    if (rom.size() != (1u << 20)) return {};
    std::vector<u8> view(0x1100);
    for (u32 room : rooms) {
      capture_room(view.data(), room);
      std::memcpy(rom.data() + lorom_offset(0x05B2DF + 56 * room), view.data() + 0x50, 56);
    }
    // Content for the spans, so a changed byte changes their digests.
    auto scatter = [&](u32 bank, u32 first, u32 end) {
      for (u32 a = first; a < end; a++) rom[lorom_offset(bank << 16 | a)] = (u8)((a * 31 + bank * 7) >> 2);
    };
    scatter(0x00, 0x8400, 0xA000);
    scatter(0x01, 0x8800, 0x8F00);
    scatter(0x01, 0x9100, 0xD000);
    for (u32 bank : {0x11u, 0x12u, 0x13u, 0x18u, 0x19u, 0x1Au, 0x1Bu, 0x1Cu, 0x1Du}) scatter(bank, 0x8000, 0x10000);
    return rom;
  }

  // Boots `rom` (the fixture by default) with the contract filled from
  // `contract_rom` (the same image by default).
  void boot(std::vector<u8> rom = {}, const std::vector<u8>* contract_rom = nullptr) {
    if (rom.empty()) rom = fixture_image();
    ASSERT_EQ(rom.size(), 1u << 20) << "fixture zorvek_capture.sfc missing";
    image = rom;
    const std::vector<u8>& source = contract_rom ? *contract_rom : image;
    std::string error;
    ASSERT_TRUE(rom_contract_fill(source.data(), (u32)source.size(), &filled, &error, &kRomScopeNoModules)) << error;
    inject();
    RtlRegisterGame(&kCaptureTitle);
    ASSERT_TRUE(SnesInit(image.data(), (u32)image.size()));
    // SnesInit freed the console `globals` kept and owns the new one until
    // the next SnesInit: putting the old pointer back would leave it dangling.
    globals.snes = g_snes;
    globals.ppu = g_ppu;
    snes_beam_frame_driver_reset();
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x0180F1, ZorvekWideEntities_ObserveDraw));
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x0180F4, ZorvekWideEntities_ObserveDraw));
    ZorvekWideEntities_Init();
    ZorvekWideEntities_Reset();
    capture_room(g_ram);
  }
  void TearDown() override {
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    dma_set_start_observer(nullptr);
    ppu_set_vram_write_log_hook(nullptr);
    rom_contract_inject(nullptr);
  }

  void inject() {
    rows.assign(filled.rows.begin(), filled.rows.end());
    for (size_t i = 0; i < extra_ids.size(); i++) rows.push_back({extra_ids[i].c_str(), extra_hex[i].c_str()});
    table = {filled.table.sha256, filled.table.crc32, rows.data(), (u32)rows.size()};
    rom_contract_inject(&table);
  }
  // A value that comes from the running game.
  void value(const char* id, u64 digest) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)digest);
    for (size_t i = 0; i < extra_ids.size(); i++)
      if (extra_ids[i] == id) {
        extra_hex[i] = hex;
        inject();
        return;
      }
    extra_ids.push_back(id);
    extra_hex.push_back(hex);
    inject();
  }

  // A new timeline, as a load makes (the rebinding needs a nonzero generation).
  static void next_generation() { g_rtl_state_generation++; }
  static void reg(u16 address, u8 v) { snes_write(g_snes, address, v); }
  // A DMA from the A bus to B-bus register $21xx by `channel` (mode, source, size).
  static void dma(u32 channel, u8 mode, u8 bbus, u32 source, u32 size, u8 also = 0) {
    const u16 base = (u16)(0x4300 + 16 * channel);
    reg(base, mode);
    reg(base + 1, bbus);
    reg(base + 2, (u8)source), reg(base + 3, (u8)(source >> 8)), reg(base + 4, (u8)(source >> 16));
    reg(base + 5, (u8)size), reg(base + 6, (u8)(size >> 8));
    reg(0x420B, (u8)(1u << channel | also));
  }
  // A VRAM upload as the game makes it: VMAIN $80, VMADD, channel 1 in mode 1 to $2118.
  static void upload(u32 source, u32 word, u32 size, u32 channel = 1, u8 also = 0) {
    reg(0x2115, 0x80);
    reg(0x2116, (u8)word), reg(0x2117, (u8)(word >> 8));
    dma(channel, 0x01, 0x18, source, size, also);
  }
  // One byte through the VRAM data port.
  static void poke_vram(u32 byte_address, u8 v) {
    reg(0x2115, 0x80);
    reg(0x2116, (u8)(byte_address >> 1)), reg(0x2117, (u8)(byte_address >> 9));
    reg((byte_address & 1) ? 0x2119 : 0x2118, v);
  }
  static u8 vram_byte(u32 a) {
    const u16 w = g_ppu->vram[(a >> 1) & 0x7FFF];
    return (a & 1) ? (u8)(w >> 8) : (u8)w;
  }
  static u64 vram_digest(u32 first, u32 length) { return zorvek_wide_vram_digest(g_ppu->vram, first, length); }
};

}  // namespace zvtest
