// The ROM contract: every value the game binding and its natives expect of the
// supported image, kept in one data table (rom_contract_table.cpp) that
// tools/zorvek_rom_contract writes from an image. The code names each value by
// an id, with where it lies (a LoROM guest address and a length) and how it is
// compared (the raw bytes, or a 64-bit FNV-1a digest started from a seed);
// the table holds only the expected values. The tree ships the table empty: every
// check then declines and the game runs on the guest code alone.
#pragma once
#include <string>
#include <vector>

#include "base/types.h"

enum RomContractKind : u8 { kRomContractBytes = 0, kRomContractDigest = 1 };

// Where a value lies and how it is compared (code, not data).
struct RomContractField {
  const char* id;
  u32 pc;      // LoROM guest address of the first byte
  u32 length;  // bytes
  u8 kind;
  u64 seed;  // digest start value (kind digest)
};

// One expected value: the bytes as lower-case hex, or the digest as 16 hex digits.
struct RomContractValue {
  const char* id;
  const char* hex;
};

struct RomContractTable {
  const char* sha256;  // 64 lower-case hex digits, "" when unknown
  const char* crc32;   // 8 lower-case hex digits, "" when unknown
  const RomContractValue* values;
  u32 value_count;
};

// The shipped table (rom_contract_table.cpp).
extern const char kZorvekRomSha256[];
extern const char kZorvekRomCrc32[];
extern const RomContractTable kZorvekRomContractShipped;

// Ids of the binding's own values.
inline constexpr char kContractIdlePollAWait[] = "idle_poll_a.wait";
inline constexpr char kContractIdlePollAClear[] = "idle_poll_a.clear";
inline constexpr char kContractIdlePollACount[] = "idle_poll_a.count";
inline constexpr char kContractIdlePollBArm[] = "idle_poll_b.arm";
inline constexpr char kContractIdlePollBWait[] = "idle_poll_b.wait";
inline constexpr char kContractIdlePollBCount[] = "idle_poll_b.count";

// The seed of the natives' span digests (FNV-1a 64 from this value instead of the
// standard offset basis).
inline constexpr u64 kZorvekSpanSeed = 0x5A56'4E41'5449'5645ull;

// The music natives' spans: the port callers, the toggle callers, the caller block
// the uploads rely on, the three port routines, the toggle, the wait routine the
// uploads call, the upload and transfer code with its pack tables, and the packs.
inline constexpr char kContractMusicPortCallers[] = "music.port_callers";
inline constexpr char kContractMusicToggleCallers[] = "music.toggle_callers";
inline constexpr char kContractMusicUploadCallers[] = "music.upload_callers";
inline constexpr char kContractMusicPort0[] = "music.port0";
inline constexpr char kContractMusicPort1[] = "music.port1";
inline constexpr char kContractMusicPort2[] = "music.port2";
inline constexpr char kContractMusicToggle[] = "music.toggle";
inline constexpr char kContractMusicWait[] = "music.wait";
inline constexpr char kContractMusicUpload[] = "music.upload";
// The actor natives' spans (FNV-1a 64 from the standard offset basis): the room
// loader, the off-screen routine's head and the whole routine with its three
// leaves, each leaf, the sample routine with its callers, the sprite-cell routine
// with its callers, and the two near calls of the frame's actor loop (raw bytes).
// The room records are "actor.room0" .. "actor.room62" (rom_contract_actor_room_id).
inline constexpr char kContractActorScene[] = "actor.scene";
inline constexpr char kContractActorOffscreenHead[] = "actor.offscreen_head";
inline constexpr char kContractActorOffscreen[] = "actor.offscreen";
inline constexpr char kContractActorIntegrate[] = "actor.integrate";
inline constexpr char kContractActorClamp[] = "actor.clamp";
inline constexpr char kContractActorProject[] = "actor.project";
inline constexpr char kContractActorSample[] = "actor.sample";
inline constexpr char kContractActorCollision[] = "actor.collision";
inline constexpr char kContractActorCell[] = "actor.cell";
inline constexpr char kContractActorCellCallers[] = "actor.cell_callers";
inline constexpr char kContractActorCellLongCaller[] = "actor.cell_long_caller";
inline constexpr char kContractActorOffscreenCall[] = "actor.offscreen_call";
inline constexpr char kContractActorSampleCall[] = "actor.sample_call";
inline constexpr u32 kActorRooms = 63;
const char* rom_contract_actor_room_id(u32 room);  // null past room 62
// The inline-table runner's spans (FNV-1a 64 from kZorvekSpanSeed): the routine,
// each table site's call and table, each site's calling instruction; and the
// expected targets of the script site's table (raw bytes).
inline constexpr char kContractInlineRoutine[] = "inline.routine";
inline constexpr const char* kContractInlineSite[6] = {"inline.site0", "inline.site1", "inline.site2",
                                                       "inline.site3", "inline.site4", "inline.site5"};
inline constexpr const char* kContractInlineCaller[6] = {"inline.caller0", "inline.caller1", "inline.caller2",
                                                         "inline.caller3", "inline.caller4", "inline.caller5"};
inline constexpr char kContractInlineScriptTargets[] = "inline.script_targets";
// The actor command selector's spans (FNV-1a 64 from the standard offset basis):
// the selector, its callers, the handler table, the command-17 handler with the
// direction table, the velocity table and the actor update that calls them.
inline constexpr char kContractActorCommandsSelector[] = "actor_commands.selector";
inline constexpr char kContractActorCommandsCallers[] = "actor_commands.callers";
inline constexpr char kContractActorCommandsTable[] = "actor_commands.table";
inline constexpr char kContractActorCommandsDirection[] = "actor_commands.direction";
inline constexpr char kContractActorCommandsVelocity[] = "actor_commands.velocity";
inline constexpr char kContractActorCommandsLoop[] = "actor_commands.loop";

// The looping natives' spans (FNV-1a 64 from the standard offset basis): the
// reset handler with its power-on clear, the soft-reset clear and the JML into it
// (raw bytes), the slot walker, and the script runner with what it relies on
// (the inline-argument dispatcher, the three family calls, the family callers and
// the three script pointer tables).
inline constexpr char kContractBoot62Clear[] = "boot62.clear";
inline constexpr char kContractReset63Jump[] = "reset63.jump";
inline constexpr char kContractReset63Clear[] = "reset63.clear";
inline constexpr char kContractIterator52Walker[] = "iterator52.walker";
// The dictionary decompressor, $00:9143-$9303.
inline constexpr char kContractDecode63Routine[] = "decode63.routine";
// The save services with the signature and slot tables ($00:936A-$94A0), the
// tile-fill entries and loop ($00:834B-$83C3) and the scene clear ($02:C5C6-$C5D4).
// The boot-ROM transfer ($0C:FF69-$FFCB), the callers and pack tables at the
// bank's end ($0C:FE9B-$FFFF) and the start-up pack at $0D:8000; the packs it
// sends are checked by their "music.pack" rows.
inline constexpr char kContractSpc63Routine[] = "spc63.routine";
inline constexpr char kContractSpc63Callers[] = "spc63.callers";
inline constexpr char kContractSpc63StartPack[] = "spc63.start_pack";
inline constexpr char kContractServices65Persistence[] = "services65.persistence";
inline constexpr char kContractServices65Fill[] = "services65.fill";
inline constexpr char kContractServices65Scene[] = "services65.scene";
inline constexpr u32 kContractScripts53Spans = 11;
inline constexpr const char* kContractScripts53Span[kContractScripts53Spans] = {
    "scripts53.runner",  "scripts53.dispatcher", "scripts53.call0",  "scripts53.call1",
    "scripts53.call2",   "scripts53.caller0",    "scripts53.caller2", "scripts53.caller_c8eb",
    "scripts53.table0",  "scripts53.table1",     "scripts53.table2"};
// The one-instruction natives' spans (FNV-1a 64 from the standard offset basis):
// the main loop with the scheduler (stock, and the camera-centred form), the
// state init and its JSR at $02:D991 (raw bytes); the menu selection routine,
// the far-call dispatcher and the bank-2 word table's menu entry (raw bytes);
// the sprite routines.
inline constexpr char kContractScheduler67Loop[] = "scheduler67.loop";
inline constexpr char kContractScheduler67LoopCentred[] = "centred.scheduler67.loop";
inline constexpr char kContractScheduler67Init[] = "scheduler67.init";
inline constexpr char kContractScheduler67InitCall[] = "scheduler67.init_call";
inline constexpr char kContractMenuInput67Routine[] = "menu_input67.routine";
inline constexpr char kContractMenuInput67Dispatcher[] = "menu_input67.dispatcher";
inline constexpr char kContractMenuInput67TableEntry[] = "menu_input67.table_entry";
inline constexpr char kContractSprites67Routines[] = "sprites67.routines";
// The camera routine with its steps ($01:83D8-$84A6), stock and camera-centred.
inline constexpr char kContractCamera68Routine[] = "camera68.routine";
inline constexpr char kContractCamera68RoutineCentred[] = "centred.camera68.routine";
// The staging routine with its four copy loops ($01:C4AF-$C59E).
inline constexpr char kContractStaging68Routine[] = "staging68.routine";
// The tile rows and queue routines ($01:89F5-$8A91), the status area
// ($01:8ACD-$8B33), the two per-cell callees ($00:8AA4-$8AD4, $01:8311-$8384),
// and the three calls at $01:873E, $01:8741 and $01:87A8 (raw bytes).
inline constexpr char kContractTiles68Routines[] = "tiles68.routines";
inline constexpr char kContractTiles68Status[] = "tiles68.status";
inline constexpr char kContractTiles68CellCallee[] = "tiles68.cell_callee";
inline constexpr char kContractTiles68RowCallee[] = "tiles68.row_callee";
inline constexpr char kContractTiles68Calls[] = "tiles68.calls";
inline constexpr char kContractTiles68OtherCall[] = "tiles68.other_call";
// The far-call dispatcher's routines (FNV-1a 64 from the standard offset
// basis; they share the dispatcher's row above, and the player-intent routines
// share the actor command selector's direction and velocity rows): the death
// menu with its cursor table and the map builder, and the bank-2 word table's
// entries of routines 13, 14, 17 and 19 (raw bytes).
inline constexpr char kContractDeathMenu68Routine[] = "death_menu68.routine";
inline constexpr char kContractDeathMenu68TableEntry[] = "death_menu68.table_entry";
inline constexpr char kContractMap68Routine[] = "map68.routine";
inline constexpr char kContractMap68TableEntry[] = "map68.table_entry";
inline constexpr char kContractPlayerIntent68TableEntry17[] = "player_intent68.table_entry17";
inline constexpr char kContractPlayerIntent68TableEntry19[] = "player_intent68.table_entry19";
// The NMI handler ($00:87B4-$8929) and the display initialisation up to its
// vertical-blank wait ($00:8120-$8151).
inline constexpr char kContractInterrupt66Handler[] = "interrupt66.handler";
inline constexpr char kContractInterrupt66DisplayInit[] = "interrupt66.display_init";

// The scene renderer's game-over mode routine (FNV-1a 64 from the standard
// offset basis).
inline constexpr char kContractSceneGameOver[] = "scene.game_over";
// The code and data the cloud formation of room 40 is decoded with (FNV-1a 64
// from the standard offset basis).
inline constexpr const char* kContractSceneCloud[3] = {"scene.cloud0", "scene.cloud1", "scene.cloud2"};
// The guidance modules: the whole 1 MiB image (journal and item guide) and the
// quest script and texts the hints rely on, checked in this order (FNV-1a 64
// from the standard offset basis).
inline constexpr char kContractGuideImage[] = "guide.image";
inline constexpr u32 kContractQuestSpans = 7;
inline constexpr const char* kContractQuestSpan[kContractQuestSpans] = {
    "quest.span0", "quest.span1", "quest.span2", "quest.span3", "quest.span4", "quest.span5", "quest.span6"};
// The quality-of-life options' spans: the cloud exit's door code and room data
// (FNV-1a 64 from the standard offset basis) and the first-aid quest's stock
// question, thanks and decline texts (raw bytes).
inline constexpr u32 kContractQolCloudSpans = 7;
inline constexpr const char* kContractQolCloud[kContractQolCloudSpans] = {
    "qol.cloud0", "qol.cloud1", "qol.cloud2", "qol.cloud3", "qol.cloud4", "qol.cloud5", "qol.cloud6"};
inline constexpr const char* kContractQolFirstAidText[3] = {"qol.first_aid_question", "qol.first_aid_thanks",
                                                            "qol.first_aid_decline"};
// The ending witness's spans (FNV-1a 64 from the standard offset basis): the
// first three always, the other four for the path through the bank dispatcher.
inline constexpr u32 kContractEndingSpans = 7;
inline constexpr const char* kContractEndingSpan[kContractEndingSpans] = {
    "ending.routine",    "ending.after",          "ending.caller",      "ending.path2_call",
    "ending.dispatcher", "ending.dispatch_entry", "ending.path2_caller"};
// The follower's spans (rom_contract_gameplay.inc): the tile lookup code, the
// qualification spans in the order they are tested, the ally body view's
// spans, the draw call in both forms with the centred dispatcher (raw bytes),
// and the ledge jump's room descriptor.
inline constexpr u32 kContractFollowerNavSpans = 2;
inline constexpr const char* kContractFollowerNav[kContractFollowerNavSpans] = {"follower.nav0", "follower.nav1"};
inline constexpr u32 kContractFollowerSpans = 16;
inline constexpr const char* kContractFollowerSpan[kContractFollowerSpans] = {
    "follower.span0",  "follower.span1",  "follower.span2",  "follower.span3",  "follower.span4",  "follower.span5",
    "follower.span6",  "follower.span7",  "follower.span8",  "follower.span9",  "follower.span10", "follower.span11",
    "follower.span12", "follower.span13", "follower.span14", "follower.span15"};
inline constexpr u32 kContractFollowerBodySpans = 5;
inline constexpr const char* kContractFollowerBody[kContractFollowerBodySpans] = {
    "follower.body0", "follower.body1", "follower.body2", "follower.body3", "follower.body4"};
inline constexpr char kContractFollowerDrawCall[] = "follower.draw_call";
inline constexpr char kContractFollowerDrawCallCentred[] = "centred.follower.draw_call";
inline constexpr char kContractFollowerCenterDispatch[] = "centred.follower.center_dispatch";
inline constexpr char kContractFollowerLedgeScene[] = "follower.ledge_scene";
// The cameo collision's spans: the movement call, the movement routine's head
// and integration, and the helpers before it.
inline constexpr u32 kContractCameoCollisionSpans = 5;
inline constexpr const char* kContractCameoCollision[kContractCameoCollisionSpans] = {
    "cameo_collision.span0", "cameo_collision.span1", "cameo_collision.span2", "cameo_collision.span3",
    "cameo_collision.span4"};
// The dungeon return: the whole 1 MiB image (FNV-1a 64 from the standard
// offset basis), and the upper-case room names of the castles of classes 2, 4
// and 6 as the image spells them (no ROM span: the name's bytes in hex, added
// to the table by hand).
inline constexpr char kContractReturnImage[] = "return.image";
inline constexpr const char* kContractReturnCastle[3] = {"return.castle2", "return.castle4", "return.castle6"};
// The campaign warp harness's fixture checks (FNV-1a 64 from kCampaignSeed):
// the script payload source ($05:C553-$05:C569) and the door loader around the
// room store ($01:C87B-$01:C8EA).
inline constexpr u64 kCampaignSeed = 0x4341'4D50'5741'5250ull;
inline constexpr char kContractCampaignScriptSource[] = "campaign.script_source";
inline constexpr char kContractCampaignFixtureCode[] = "campaign.fixture_code";
// Values that are no ROM span: the menu screens' video memory, captured from
// the supported game while each screen shows (FNV-1a 32 of the menu tiles and
// of the BG1 tile-map frame of screens 1-3, 8 hex digits). The table tool
// cannot read them from an image; they are added to the table by hand.
inline constexpr char kContractMenuTiles[] = "menu.tiles";
inline constexpr const char* kContractMenuFrame[3] = {"menu.frame1", "menu.frame2", "menu.frame3"};

// "music.pack0" .. "music.pack10", in the order of rom_contract_music_packs().
struct RomContractMusicPack {
  const char* id;
  u32 pc;
  u32 length;
};
const RomContractMusicPack* rom_contract_music_packs(u32* count);

// Every field the program checks, in table order.
const RomContractField* rom_contract_fields(u32* count);
const RomContractField* rom_contract_field(const char* id);

// The table in force: the shipped one unless a test injected another (null puts
// the shipped one back). The injected table must outlive its use.
const RomContractTable* rom_contract();
void rom_contract_inject(const RomContractTable* table);
// Changes with every rom_contract_inject: a check that remembers what held under
// the table in force compares this first (every hook step does: read in place).
inline u32 g_rom_contract_serial = 0;
inline u32 rom_contract_serial() { return g_rom_contract_serial; }
// Puts a table filled from the loaded image in force for the rest of the session
// (kept here, so the caller's copy may go); rom_contract_inject(nullptr) puts the
// shipped table back.
struct RomContractOwned;
void rom_contract_adopt(RomContractOwned&& table);
// Adds a value to the adopted table in force (a value the running game gave);
// false when the table in force is not an adopted one, already has a value for
// `id` or has no room left.
bool rom_contract_add_value(const char* id, const char* hex);
// True when the shipped table names an image (a table compiled in from the tool).
bool rom_contract_shipped_names_image();

// LoROM file offset of a guest address.
inline u32 rom_contract_lorom_offset(u32 pc) { return ((pc >> 16) & 0x7F) << 15 | (pc & 0x7FFF); }
// The expected value's text for an id, or null when the table has none.
const char* rom_contract_value(const char* id);
// True when the table holds a value for the field and the image holds it: the
// bytes at the field's offset, or their digest from the field's seed.
bool rom_contract_field_holds(const RomContractField& field, const u8* rom, u32 size);
bool rom_contract_holds(const char* id, const u8* rom, u32 size);
// True when the table's value for `id` is this 64-bit digest (16 hex digits):
// the values taken from the running game rather than from a ROM span.
bool rom_contract_digest_matches(const char* id, u64 digest);
// True when the table names an SHA-256 and the image's equals it.
bool rom_contract_image_matches(const u8* rom, u32 size);

// ---- filling a table from an image (the tool and the tests) ----
struct RomContractOwned {
  std::string sha256, crc32;
  std::vector<std::string> ids, hex;
  std::vector<RomContractValue> rows;
  RomContractTable table;  // points into the members above
};
// Points rows and table at the members again (after ids or hex changed, or a move).
void rom_contract_owned_relink(RomContractOwned* owned);
// The value of one field in an image; false when the field lies outside it.
bool rom_contract_read_field(const RomContractField& field, const u8* rom, u32 size, std::string* hex);
// Fills every field from a headerless image. False (with *error) when a field
// lies outside the image. Fields whose id begins with kContractCentredPrefix
// describe the camera-centred code and are read from the image with the
// camera-centring patches applied.
inline constexpr char kContractCentredPrefix[] = "centred.";
// The camera-centred routine that the centring writes at $01:83D8.
constexpr u32 kCentredCameraRoutineSize = 35;
extern const u8 kCentredCameraRoutine[kCentredCameraRoutineSize];
// Writes the eight camera-centring patches into a 1 MiB LoROM image.
bool rom_contract_apply_camera_centring(u8* rom, u32 size);
//
// The image must be the supported one: it must hold every expected byte of the
// modules in `scope` (all of them when null; test images that carry some of the
// game's routines name theirs), else the fill fails and *error names the first
// difference and how many bytes differ.
struct RomImageScope {
  const char* const* modules;
  u32 count;
};
inline constexpr RomImageScope kRomScopeNoModules = {nullptr, 0};
bool rom_contract_fill(const u8* rom, u32 size, RomContractOwned* out, std::string* error,
                       const RomImageScope* scope = nullptr);

// ---- the supported image's expected bytes
// One instruction (or byte sequence) a module was written for, at its address.
struct RomExpectedBytes {
  const char* module;
  u32 pc;
  u8 length;
  u8 bytes[4];
};
const RomExpectedBytes* rom_expected_bytes(u32* count);
// True when the image holds every expected byte of the scope (all modules when
// null); otherwise false with *error such as "$01:C8B0 holds 00, the supported
// image holds C2 (3 of 400 expected bytes differ)".
bool rom_expected_bytes_hold(const u8* rom, u32 size, const RomImageScope* scope, std::string* error);
// The table source file for a filled table.
std::string rom_contract_source(const RomContractOwned& table);
