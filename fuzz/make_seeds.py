#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ (run once; the files are kept in
the repository). Each seed is a small valid file of its kind, in the shape the
program's writers and the test fixtures produce, so the fuzzers start from
inputs that reach deep into each parser."""
import io, os, re, struct, sys, zipfile, zlib

here = os.path.dirname(os.path.abspath(__file__))
src = os.path.dirname(here)


def put(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def c_string(path, symbol):
    text = open(os.path.join(src, path)).read()
    body = text[text.index(symbol):]
    body = body[body.index("=") + 1:body.index(";\n")]
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
    return "".join(parts).encode().decode("unicode_escape")


# config.ini: the built-in default text, and a file with an include and odd lines.
default_ini = c_string("hostbase/config.cpp", "kDefaultConfigIniContent[]")
put("config", "default.ini", default_ini)
put("config", "include.ini",
    "!include inc.ini\n[Graphics]\nMode7Scale = 4\nDisplayAspect = 16:9\n[KeyMap]\nPause = Shift+p\n"
    "[GamepadMap]\nControls = DpadUp, DpadDown\n[Controller.Pad]\nSeat = 2\n[Rewind]\nEnabled = 1\n")

# keybinds.ini in the writer's layout.
put("keybinds", "keybinds.ini",
    "[player1]\nUp      = Up\nDown    = Down\nLeft    = Left\nRight   = Right\nA       = X\nB       = Z\n"
    "X       = S\nY       = A\nL       = Q\nR       = W\nSelect  = Right Shift\nStart   = Return\n\n"
    "[player2]\nUp      = I\nDown    = K\nA       = None\n\n[player3]\nB = J\n")

# Input scripts, the forms the script tests use.
put("input_script", "press.txt", "press a 2\nwait 2\nwait 1 # three frames\npress p2:a+start\npress a,b|x 1\n")
put("input_script", "pokes.txt",
    "wait 3\npoke 7e0100 0a0b\nforce 7e0200 ff\nexpect 7e0100 == 0a\nexpect16 7e0100 == 0b0a\n"
    "dump shot\nload 1\nreset\nquit\n")

# Command lines: arguments separated by NUL bytes.
put("cmdline", "paths", "\0".join(["--rom", "game.sfc", "--config", "c.ini", "--script", "s.txt",
                                     "--framedump", "dumps", "--resume-state", "r.state", "--save-root", "saves"]))
put("cmdline", "flags", "\0".join(["--no-launcher", "--paused", "--expose-coverage-mod",
                                     "--coverage-capture=on", "game.sfc", "-x"]))

# Raw deflate with the size the entry claims in front.
plain = (default_ini * 2).encode()
co = zlib.compressobj(9, zlib.DEFLATED, -15)
put("inflate", "text", struct.pack("<I", len(plain)) + co.compress(plain) + co.flush())
co = zlib.compressobj(0, zlib.DEFLATED, -15)
put("inflate", "stored", struct.pack("<I", 300) + co.compress(bytes(range(256)) + b"x" * 44) + co.flush())

# A package manifest and an archive holding it (stored and deflated entries).
zero_sha = "ab" * 32
manifest = ('format_version = 1\nid = "demo"\nversion = "1.0.0"\nname = "Demo"\nauthor = "A"\n'
            'description = "d"\nlicense = "MIT"\n\n[[target]]\ngame_id = "zorvek"\nrom_sha256 = "%s"\n\n'
            '[[feature]]\nid = "f"\nname = "F"\nrequires = ["g"]\n\n[[option]]\nid = "o"\ntype = "int"\n'
            'default = 1\nmin = 0\nmax = 4\n' % zero_sha)
put("manifest", "manifest.toml", manifest)
for name, method in (("stored.snesmod", zipfile.ZIP_STORED), ("deflated.snesmod", zipfile.ZIP_DEFLATED)):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for entry, body in (("manifest.toml", manifest), ("data/readme.txt", "hello\n" * 20)):
            z.writestr(zipfile.ZipInfo(entry, date_time=(2026, 1, 1, 0, 0, 0)), body, compress_type=method)
    put("archive", name, buf.getvalue())


# BPS patches on the source the target uses.
def number(v):
    out = bytearray()
    while True:
        x = v & 0x7F
        v >>= 7
        if v == 0:
            out.append(0x80 | x)
            return bytes(out)
        out.append(x)
        v -= 1


source = bytes(((i * 7 + (i >> 8)) & 0xFF) for i in range(4096))
target = source[:1000] + b"patched!" + source[1008:2000] + source[0:100] + source[2100:]
p = bytearray(b"BPS1") + number(len(source)) + number(len(target)) + number(0)
p += number(((1000 - 1) << 2) | 0)                     # SourceRead
p += number(((8 - 1) << 2) | 1) + b"patched!"          # TargetRead
p += number(((992 - 1) << 2) | 2) + number(8 << 1)     # SourceCopy +8
p += number(((100 - 1) << 2) | 3) + number(2000 << 1 | 1)  # TargetCopy -2000
p += number(((len(source) - 2100 - 1) << 2) | 2) + number(0)  # SourceCopy from 2100
p += struct.pack("<I", zlib.crc32(source)) + struct.pack("<I", zlib.crc32(target))
p += struct.pack("<I", zlib.crc32(bytes(p)))
put("bps", "patch.bps", bytes(p))

# Shader presets (also read as a shader file by the target).
put("shader_preset", "two_pass.glslp",
    "shaders = 2\nshader0 = pass.glsl\nscale_type0 = source\nscale0 = 1\nfilter_linear0 = true\n"
    "shader1 = pass.glsl\nscale_type1 = viewport\nfloat_framebuffer1 = true\n"
    "textures = Palette\nPalette = pass.glsl\nPalette_linear = false\nparameters = gamma\ngamma = 1.2\n")
put("shader_preset", "shader.glsl",
    "#version 130\n#pragma parameter gamma \"Gamma\" 2.2 1.0 3.0 0.1\n#include \"pass.glsl\"\n"
    "#if defined(VERTEX)\nvoid main() {}\n#elif defined(FRAGMENT)\nvoid main() {}\n#endif\n")

# STHB thumbnail: magic, 128 x 112, pixels.
put("thumbnail", "slot.sthb", b"STHB" + struct.pack("<II", 128, 112) +
    b"".join(struct.pack("<I", 0xFF000000 | (i * 2654435761 & 0xFFFFFF)) for i in range(128 * 112)))


# ROM images: a LoROM and a HiROM of 32 KiB with a valid internal header.
def rom(hirom):
    size = 0x8000 if not hirom else 0x10000
    img = bytearray([0xEA]) * size
    hdr = 0x7FC0 if not hirom else 0xFFC0
    img[hdr:hdr + 21] = b"FUZZ SEED ROM        "[:21]
    img[hdr + 0x15] = 0x21 if hirom else 0x20
    img[hdr + 0x16] = 0x02
    img[hdr + 0x17] = 0x08 if not hirom else 0x09
    img[hdr + 0x18] = 0x01
    img[0:7] = bytes([0x78, 0x18, 0xFB, 0x5C, 0x00, 0x80, 0x00])
    vec = (0x7FFC if not hirom else 0xFFFC)
    img[vec:vec + 2] = b"\x00\x80"
    img[hdr + 0x1C:hdr + 0x20] = b"\x00\x00\xff\xff"
    s = sum(img) & 0xFFFF
    img[hdr + 0x1C:hdr + 0x20] = struct.pack("<HH", s ^ 0xFFFF, s)
    return bytes(img)


put("rom", "lorom.sfc", rom(False))
put("rom", "hirom.sfc", rom(True))

# Savestates and rollback blobs: the target's writer makes the file; a seed
# picks the reader and lists edits (see savestate_fuzz.cpp).
put("savestate", "state_as_written", b"\x02")
put("savestate", "blob_as_written", b"\x03")
put("savestate", "state_cut", b"\x02\x00\x01\x00\x00\x10\x00\x00\x01\x20\x00\x00\xff")
put("savestate", "blob_edit", b"\x03\x00\x00\x00\x00\x08\x00\x00\x07")

# MSU-1 tracks: three control bytes, then the file (header, loop point, frames).
put("msu1", "looping.pcm", b"\xff\x03\x05MSU1" + struct.pack("<I", 50) +
    b"".join(struct.pack("<hh", (i * 300) % 30000 - 15000, -(i * 300) % 30000) for i in range(200)))
put("msu1", "short.pcm", b"\x80\x01\x83MSU1\x00\x00\x00\x00\x01\x00\x02\x00")

# IPS patches (a record, an RLE record, the truncation size) and the BPS one.
put("rom_patch", "patch.bps", bytes(p))
put("rom_patch", "rle_truncate.ips", b"PATCH" + bytes([0, 0, 0x10]) + struct.pack(">H", 4) + b"abcd" +
    bytes([0, 0x02, 0x00]) + struct.pack(">HH", 0, 32) + b"\x7f" + b"EOF" + bytes([0, 0x20, 0x00]))
put("rom_patch", "plain.ips", b"PATCH" + bytes([0, 1, 0]) + struct.pack(">H", 3) + b"xyz" + b"EOF")

# A translation table with every section kind.
put("text_xlate", "table.toml",
    'default_lang = "de"\nfr_fallback = "de"\n[[glyph]]\nchar = "\u00e9"\nhex = "E9 01"\n'
    '[[rom_patch]]\naddr = 0x100\nsrc_hex = "0000"\nfr_hex = "0102"\n'
    '[[ram_patch]]\naddr = 0x7E2000\nsrc_hex = "00000000"\nfr_hex = "01020304"\nguard_hex = "00"\n'
    '[[vram_patch]]\naddr = 0x20\nguard_address = 0X20\nfr_hex = "0a0b"\n'
    '[[entry]]\naddress = 8265728\n[[glyph_label]]\naddr = "12"\nsource_hex = "0A0b"\n')

# The interpreter target list: plain keys, keys with a mode, comments, blanks.
put("target_list", "targets.txt", "# routines left to the interpreter\n008000\n  C0FFEE  # note\n\n"
    "7e1234:m1x0\nffffff:M0X1\t\n0\r\n")

# Battery RAM: size byte (2 KiB), which files exist (file, backup, legacy, title), contents.
put("sram", "file_and_backup", bytes([11, 0x0B]) + bytes((i * 3 + 1) & 0xFF for i in range(3 * 2048)))
put("sram", "short_file_legacy", bytes([13, 0x0D]) + b"\xAA" * 300 + b"\xBB" * 300 + b"\xCC" * 300)

# state.toml: the bytes the runtime's writer produces (the modkit golden file).
put("state_toml", "state_golden.toml", open(os.path.join(src, "tests/modkit/fixtures/state_golden.toml"), "rb").read())

# The soundtrack resolver: pack prefix, MSU-1 variable, then little-endian track numbers.
put("msu1_resolver", "prefix", b"t\0game\0\x01\x00\x04\x00\xff\xff")
put("msu1_resolver", "variable_only", b"\0t\0\x01\x00\x00\x01")
put("msu1_resolver", "pack_folder", b"\0pack\0\x01\x00\x02\x00")


# Savestates of each coprocessor board: the target runs its board's ROM (a public
# test ROM when there is one) and writes the state; the seeds are the state and
# the blob as written, and chip-relative edits (first byte bit 2) setting one
# field of the chip's block out of range.
def chip_edits(*pairs):
    return b"\x06" + struct.pack("<I", 0) + b"".join(struct.pack("<I", off)[:3] + bytes([v]) for off, v in pairs)


board_fields = {
    # SuperFX: the source and destination register selectors (with SFR's GO bit set,
    # and an ADD in the pipeline, so the next frame runs the GSU on them), CBR off
    # a line, a ROM countdown.
    "superfx": {"sreg": [(64, 0x20), (80, 0x50), (84, 174)], "dreg": [(64, 0x20), (80, 0x50), (85, 16)],
                "cbr": [(70, 0x01)],
                "countdown": [(91, 1)]},
    # SA-1 (after the interpreter's 28-byte register block): CCNT's reset flag, the H counter.
    "sa1": {"ccnt": [(28 + 2, 5)], "hcounter": [(28 + 128 + 2048 + 16 + 3, 0x40)]},
    # S-DD1: a bank register's bits 4-6, channel 0's buffered flag.
    "sdd1": {"bank": [(2, 0x70)], "buffered": [(6 + 13, 2)]},
    # DSP-1: the stack pointer, the high-level input index.
    "dsp1": {"sp": [(550, 16)], "hle_index": [(716 - 104 + 64, 200)]},
    # CX4 (after the 4,096 bytes of cache and RAM; the board has no cartridge RAM,
    # so the block is found by its cache): PB's high byte, the bus countdown.
    "cx4": {"pb": [(4096 + 1, 0x80)], "bus_countdown": [(4096 + 191, 9)]},
    "msu1": {},
}
for board, fields in board_fields.items():
    target = "savestate_" + board
    put(target, "state_as_written", b"\x02")
    put(target, "blob_as_written", b"\x03")
    for name, pairs in fields.items():
        put(target, name, chip_edits(*pairs))


# ROM identity: a picks-the-texts byte, then an image (the LoROM seed, and a ZIP's start).
put("rom_identity", "lorom", b"\x8f" + rom(False))
put("rom_identity", "zip", b"\x10PK\x03\x04" + bytes(60))


# Lookup textures: small PNGs of one to four channels.
def png(width, height, colour_type, channels, pixel):
    raw = b"".join(b"\x00" + bytes(pixel(x, y, c) for x in range(width) for c in range(channels))
                   for y in range(height))
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


put("lut_image", "grey.png", png(16, 1, 0, 1, lambda x, y, c: x * 16))
put("lut_image", "grey_alpha.png", png(4, 4, 4, 2, lambda x, y, c: (x + y * 4) * 17 if c == 0 else 255))
put("lut_image", "rgb.png", png(8, 8, 2, 3, lambda x, y, c: (x * 32, y * 32, 128)[c]))
put("lut_image", "rgba.png", png(32, 2, 6, 4, lambda x, y, c: (x * 8 + c * 40 + y) & 0xFF))

# One-line files: reader byte (0 rom.cfg, 1 pad file, 2 last selection; the
# buffer size above), then the file.
put("line_files", "rom_cfg", b"\x3f/home/player/roms/zorvek.sfc\n")
put("line_files", "pad", b"\x01 4096\r\n")
put("line_files", "last_selection", b"\x80zorvek.hard-mode\n2\n")

# The game's savestates: the target writes the state over a running console with
# the game's title registered; the seeds are the state and blob as written, and
# edits counted from the "ZVA1" chunk (first byte bit 2): the soundtrack's cue
# flag, the ZVE2 body length, the resume PC and the WAI flag.
put("game_state", "state_as_written", b"\x02")
put("game_state", "blob_as_written", b"\x03")
put("game_state", "cue_flag", chip_edits((5, 1)))
put("game_state", "zve2_length", chip_edits((16 + 8, 0x40), (16 + 9, 0x00)))
put("game_state", "resume_pc", chip_edits((32, 0xB4), (33, 0x87), (34, 0x00), (36, 1)))
# The raster block ("PRJ1", 18,656 bytes into the chunks) ends with the recording
# field's six entries (5 bytes each from 18,824: line, register, value): the colour
# change's four and two scroll writes. A line past the frame, a count past the
# bound, a colour change broken by a scroll entry, and an HDMA enable among them.
put("game_state", "raster_line", chip_edits((18824, 0x06), (18825, 0x01)))
put("game_state", "raster_count", chip_edits((18816, 0xFF), (18817, 0xFF)))
put("game_state", "raster_split_colour", chip_edits((18831, 0x0D), (18832, 0x21)))
put("game_state", "raster_hdmaen", chip_edits((18846, 0x0C), (18847, 0x42)))


# The cameo's laugh: mono and stereo 16-bit PCM, one with a LIST chunk before the data.
def wav(channels, rate, frames, extra=b""):
    samples = b"".join(struct.pack("<h", ((i * 977) % 20000) - 10000) * channels for i in range(frames))
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + extra + b"data" + struct.pack("<I", len(samples)) + samples
    return b"RIFF" + struct.pack("<I", len(body)) + body


put("laugh_wav", "mono_8k.wav", wav(1, 8000, 400))
put("laugh_wav", "stereo_44k.wav", wav(2, 44100, 300))
put("laugh_wav", "list_chunk.wav", wav(1, 48000, 200, b"LIST" + struct.pack("<I", 5) + b"INFOx\x00"))

# The game's settings in the player's settings file: the section with all three
# keys in CRLF lines after a byte order mark, one without the section, one with
# comments and the key in another section.
put("settings_edit", "section_crlf.ini",
    b"\xef\xbb\xbf[Graphics]\r\nWindowSize = 256x224\r\n[Zorvek]\r\nViewExtent = 1.5 ; zoom\r\n"
    b"ShowSwordRange = 1\r\nSoundtrackVolume = 80\r\n")
put("settings_edit", "no_section.ini", "[Sound]\nEnableAudio = 0")
put("settings_edit", "comments.ini",
    "# settings\n[Other]\nViewExtent = 2\n[zorvek]\n; the cue\n  showswordrange=0\n\n[KeyMap]\nPause = p\n")


# Edits to a file the target's own writer makes (see the targets): first byte
# bit 0 the edit form, bit 1 seal the checksums again, bit 2 offsets from the
# first cell or record, bit 3 (scenery) a room of the run's own; then a length
# (0 keeps the file's) and (u24 offset, value) pairs.
def edits(flags, length=0, *pairs):
    return bytes([flags]) + struct.pack("<I", length) + b"".join(struct.pack("<I", o)[:3] + bytes([v]) for o, v in pairs)


# The exploration file: as written, a cell with bits no ground kind has, a
# changed cell with the checksum left stale, cut short, and a header alone.
put("exploration_map", "as_written", b"\x01")
put("exploration_map", "cell_bits_sealed", edits(0x07, 0, (40 * 128 + 9, 0x04)))
put("exploration_map", "cell_stale_sum", edits(0x05, 0, (3 * 16384 + 7, 0x83)))
put("exploration_map", "cut", edits(0x01, 16 + 4096))
put("exploration_map", "header_only", b"\x00ZVMAP001" + struct.pack("<II", 1228800, 0x811C9DC5))

# The scenery archive (two rooms): as written, with a room of the run's own,
# a record moved to another room (the first to room 5, whose row differs; the
# second to room 3, whose row is the same), a count one short, a room number past 74, and a
# non-parallax record with a scroll.
record = 74024
put("scenery_archive", "as_written", b"\x01")
put("scenery_archive", "own_room", b"\x09")
put("scenery_archive", "room_changed", edits(0x07, 0, (0, 5)))
put("scenery_archive", "second_room_moved", edits(0x07, 0, (record, 3)))
put("scenery_archive", "count_short", edits(0x03, 80 + record, (56, 1), (60, record & 0xFF), (61, record >> 8 & 0xFF),
                                            (62, record >> 16)))
put("scenery_archive", "room_75", edits(0x07, 0, (0, 75)))
put("scenery_archive", "scroll_without_parallax", edits(0x0F, 0, (24, 1)))

# Campaign plans (first byte: the run's length) over the target's doors: room 4's
# first and room 7's two, at bank $05 $C400 + 128 room + 11 door + 4.
def door(room, i):
    return "%06x" % (0x050000 | (0xC400 + 128 * room + 11 * i + 4))


put("campaign_plan", "three_doors", "\x00# warps\n\n10 %s\n  20 %s # the second\n30\t%s\r\n" %
    (door(4, 0), door(7, 0), door(7, 1)))
put("campaign_plan", "one_frame", "\x01" + "1 %s" % door(7, 1))
put("campaign_plan", "falling", "\x00" + "20 %s\n10 %s\n" % (door(4, 0), door(7, 0)))
put("campaign_plan", "comments_only", "\x02# none\n   # here\n")

# The recompiler's lists (first byte: 0 the entry list, 1 the hook table, 2 the
# capture manifest; bit 2 the HiROM map): each line form, the work-RAM lines as
# a run's point list writes them, and the hook table's keys.
put("point_list", "entries",
    "\x00# entries\nentry 00:8000 mode M1X0 e 0 name reset_code\nentry $00:8040 mode m0x0 mode M1X1 style fused\n"
    "entry 0x008080 offset 3 inline 2\njump 00:8100 00:8120 00:8140\n"
    "ram 7E:2000 00:8100 13D\nram 7F:FFFE bytes A9016B\nram 7E:0100 $00:9000 $20\n")
put("point_list", "points_list",
    "\x00# Points the program main left to the interpreter.\nram 7E:1000 00:8000 40\nram 7E:2000 bytes EAEA6B\n"
    "entry 00:8123 mode M1X0 e 0\nentry 7E:1000 mode M0X0 e 1\n")
put("point_list", "hirom", "\x04entry C0:0000 mode M1X0\nram 7E:0000 C0:1000 FFFF\njump C0:0010 C0:0020\n")
put("point_list", "hooks", "\x01hook 00:8100 ZorvekNative takes-over name hooked mode M1X0 mode M0X0\n"
    "hook 00:8110 OtherNative observes\nhook 00:8120 Third handles name tail\n")
put("point_list", "capture",
    '\x02{"record_kind":"discovery","target_pc24":"008000","entry_mx":"M1X0","emulation":0}\n'
    '{"record_kind":"cost","target_pc24":"008010"}\n{"target_pc24":"0x018000","emulation":1}\n')

# A run's point list for one program, as the engine writes it.
put("native_points", "as_written",
    "# Points the program fz left to the interpreter, recorded by the runs of this image.\n"
    "# tools/recomp --manifest reads them as entries: the next build covers them.\n"
    "ram 7E:2000 00:8100 13D\nram 7F:0000 bytes A9016B\n"
    "entry 00:8000 mode M1X0 e 0\nentry 00:8123 mode M0X1 e 0\nentry 7E:2000 mode M1X1 e 1\n")
put("native_points", "hand_edited", "entry 00:8000 mode M1X0 e 0 # a comment\n\n   \nram 7e:00ff 00:8000 0010\n")
put("native_points", "empty", "")

# A values file as the recording writes it (recorded ids with 16 and 8 digits,
# and an id the table does not know, which is kept).
put("contract_values", "as_written",
    "wide.parallax_page1 0123456789abcdef\nmenu.tiles 89abcdef\nboss_hud.gauge_chars fedcba9876543210\n"
    "retired.id 00\n")
put("contract_values", "repeats_table", "wide.parallax_page0 1111111111111111\n")
put("contract_values", "one_digest16", "wide.parallax_page2 0123456789abcdef\n")
put("contract_values", "one_digest8", "menu.tiles 89abcdef\n")
# Damaged files, each refused as a whole: a digest one digit short, an
# upper-case digit, a last line without its end.
put("contract_values", "digest_short", "wide.parallax_page2 0123456789abcde\n")
put("contract_values", "upper_case", "menu.tiles 89ABCDEF\n")
put("contract_values", "no_line_end", "menu.tiles 89abcdef")
