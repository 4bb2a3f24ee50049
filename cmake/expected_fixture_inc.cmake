# Writes the ca65 include that places the supported image's expected bytes in a fixture.
# Run as: cmake -DIN=game/binding/rom_expected_bytes.inc -DOUT=.../zorvek_expected.inc -P this file.
#
# The include gives two macros:
#   ZV_EXPECTED bank, limit
#     In an absolute segment (after .org) of `bank`, emits every expected row that lies
#     at or after the current address and ends at or before `limit`, in address order,
#     with $FF between them.
#   ZV_EXPECTED_HELD bank, from, limit
#     Counts every row of `bank` from `from` up to `limit` as placed, for a fixture whose
#     own code is the supported image's code there (the identity check at load compares
#     the bytes).
#   ZV_EXPECTED_PLACED
#     At the end of the source: an error for every row no ZV_EXPECTED or ZV_EXPECTED_HELD
#     call placed (the fixture's own code lies over it).
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "expected_fixture_inc: IN and OUT are required")
endif()
file(STRINGS "${IN}" lines REGEX "^ *ZV_EXPECT\\(")
set(keyed "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "ZV_EXPECT\\(\"([^\"]*)\", *0x([0-9A-Fa-f]+), *(.*)\\)" _m "${line}")
  if(NOT _m)
    message(FATAL_ERROR "expected_fixture_inc: cannot read row: ${line}")
  endif()
  set(module "${CMAKE_MATCH_1}")
  set(bytes "${CMAKE_MATCH_3}")
  string(TOUPPER "${CMAKE_MATCH_2}" pc)
  string(LENGTH "${pc}" n)
  while(n LESS 6)
    set(pc "0${pc}")
    math(EXPR n "${n} + 1")
  endwhile()
  string(REGEX REPLACE "0x" "$" bytes "${bytes}")
  string(REGEX REPLACE " " "" bytes "${bytes}")
  string(REPLACE "," "/" bytes "${bytes}")
  # A fixed-width address first, so a plain sort is address order.
  list(APPEND keyed "${pc}|${module}|${bytes}")
endforeach()
list(SORT keyed)

set(body "")
set(held "")
set(checks "")
set(bank "")
foreach(entry IN LISTS keyed)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 pc)
  list(GET parts 1 module)
  list(GET parts 2 bytes)
  string(SUBSTRING "${pc}" 0 2 row_bank)
  string(SUBSTRING "${pc}" 2 4 addr)
  string(REPLACE "/" ";" byte_list "${bytes}")
  list(LENGTH byte_list len)
  math(EXPR end_addr "0x${addr} + ${len}" OUTPUT_FORMAT HEXADECIMAL)
  string(REPLACE "0x" "$" end_addr "${end_addr}")
  string(REPLACE "/" ", " byte_text "${bytes}")
  if(NOT row_bank STREQUAL bank)
    if(NOT bank STREQUAL "")
      string(APPEND body "  .endif\n")
      string(APPEND held "  .endif\n")
    endif()
    string(APPEND body "  .if (bank) = $${row_bank}\n")
    string(APPEND held "  .if (bank) = $${row_bank}\n")
    set(bank "${row_bank}")
  endif()
  string(APPEND body
    "    .if ((* & $FFFF) <= $${addr}) .and (${end_addr} <= (limit))\n"
    "      .if (* & $FFFF) < $${addr}\n"
    "        .res $${addr} - (* & $FFFF), $FF\n"
    "      .endif\n"
    "      .byte ${byte_text}\n"
    "      zv_expected_${pc} = 1\n"
    "    .endif\n")
  string(APPEND held
    "    .if ((from) <= $${addr}) .and (${end_addr} <= (limit))\n"
    "      zv_expected_${pc} = 1\n"
    "    .endif\n")
  string(APPEND checks
    "  .ifndef zv_expected_${pc}\n"
    "    .error \"the fixture does not hold the expected ${module} bytes at $${row_bank}:${addr}\"\n"
    "  .endif\n")
endforeach()
if(NOT bank STREQUAL "")
  string(APPEND body "  .endif\n")
  string(APPEND held "  .endif\n")
endif()

set(text "; The supported image's expected code bytes for fixtures, written at build time from\n")
string(APPEND text "; game/binding/rom_expected_bytes.inc (do not edit). See cmake/expected_fixture_inc.cmake.\n\n")
string(APPEND text ".macro ZV_EXPECTED bank, limit\n${body}.endmacro\n\n")
string(APPEND text ".macro ZV_EXPECTED_HELD bank, from, limit\n${held}.endmacro\n\n")
string(APPEND text ".macro ZV_EXPECTED_PLACED\n${checks}.endmacro\n")
# Rewrite only on change, so the fixtures rebuild only when a row does.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
