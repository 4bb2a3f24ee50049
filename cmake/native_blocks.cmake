# Native-block programs at build time.
#
# zv_add_native_block_program(NAME ROM rom PROGRAM id [SYMBOL sym] [PROFILE n]
#                             [PATCHES OFFSET:HEX...] [MANIFESTS file...] [OPT level]
#                             [SPECIALISE] [UNITS n])
# runs tools/recomp --native-blocks over ROM into ${CMAKE_BINARY_DIR}/nativeblocks/NAME and
# compiles the program as the object library NAME; linking it adds the program to the
# catalogue of linked programs before main(). SPECIALISE gives every entry a block of
# its own (faster code, one function per entry to compile); UNITS n (n > 1) spreads the
# blocks over n - 1 further files, compiled in parallel.

function(zv_add_native_block_program name)
  cmake_parse_arguments(A "SPECIALISE" "ROM;PROGRAM;SYMBOL;PROFILE;OPT;UNITS" "PATCHES;MANIFESTS;DEPENDS" ${ARGN})
  if(NOT A_ROM OR NOT A_PROGRAM)
    message(FATAL_ERROR "zv_add_native_block_program(${name}): ROM and PROGRAM are required")
  endif()
  if(NOT DEFINED A_OPT)
    set(A_OPT 1)
  endif()
  set(dir "${CMAKE_BINARY_DIR}/nativeblocks/${name}")
  file(MAKE_DIRECTORY "${dir}")
  set(args "${A_ROM}" --out "${dir}" --native-blocks "${A_PROGRAM}")
  if(A_SYMBOL)
    list(APPEND args --nb-symbol "${A_SYMBOL}")
  endif()
  if(A_PROFILE)
    list(APPEND args --nb-profile "${A_PROFILE}")
  endif()
  if(A_SPECIALISE)
    list(APPEND args --nb-specialise)
  endif()
  set(outputs "${dir}/native_blocks.cpp")
  if(A_UNITS AND A_UNITS GREATER 1)
    list(APPEND args --nb-units "${A_UNITS}")
    math(EXPR last "${A_UNITS} - 1")
    foreach(u RANGE 1 ${last})
      list(APPEND outputs "${dir}/native_blocks_${u}.cpp")
    endforeach()
  endif()
  foreach(pt IN LISTS A_PATCHES)
    list(APPEND args --nb-patch "${pt}")
  endforeach()
  foreach(m IN LISTS A_MANIFESTS)
    list(APPEND args --manifest "${m}")
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND $<TARGET_FILE:recomp> ${args}
    DEPENDS recomp "${A_ROM}" ${A_MANIFESTS} ${A_DEPENDS}
    COMMENT "Generating the native-block program ${A_PROGRAM}"
    VERBATIM)
  add_library(${name} OBJECT ${outputs})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE -O${A_OPT})
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
endfunction()

# The title's two programs from its ROM image: the stock program (profile 0) and the
# camera program (profile 1), generated from the image with the eight camera-centring
# patches applied (the stock bytes of each span are taken from the image). Both are
# linked into the generated tree.
set(ZV_CAMERA69_PATCHES
  "0x809D:EAEAEA"
  "0x80CA:20D883"
  "0x83D8:5A9BD016DA644120FB83202684205284207D84FAAD19058D19057A4CB5A7EAEAEAEAEA"
  "0x8407:E98000"
  "0x8431:A98000"
  "0x845E:E97000"
  "0x8488:A97000"
  "0x87F5:E98000")
# zv_program_manifests(program out manifests...): the manifests a program is generated
# with: a point list another program's runs recorded (native-points-OTHER.entries) goes
# to that program alone, everything else to every program.
function(zv_program_manifests program out)
  set(kept "")
  foreach(m IN LISTS ARGN)
    get_filename_component(name "${m}" NAME)
    if(name MATCHES "^native-points-(.+)\\.entries$" AND NOT CMAKE_MATCH_1 STREQUAL "${program}")
      continue()
    endif()
    list(APPEND kept "${m}")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

function(zv_add_title_native_programs rom)
  zv_program_manifests(zorvek_reset69 reset_manifests ${ARGN})
  zv_program_manifests(zorvek_camera69 camera_manifests ${ARGN})
  zv_add_native_block_program(zv_title_reset69 ROM "${rom}" PROGRAM zorvek_reset69 SYMBOL zorvek_reset69_program
                              PROFILE 0 SPECIALISE UNITS 8 OPT 1 MANIFESTS ${reset_manifests})
  zv_add_native_block_program(zv_title_camera69 ROM "${rom}" PROGRAM zorvek_camera69 SYMBOL zorvek_camera69_program
                              PROFILE 1 SPECIALISE UNITS 8 OPT 1 PATCHES ${ZV_CAMERA69_PATCHES} MANIFESTS ${camera_manifests})
  target_sources(zv_generated PRIVATE $<TARGET_OBJECTS:zv_title_reset69> $<TARGET_OBJECTS:zv_title_camera69>)
  # The catalogue names both programs, so a static link keeps them.
  target_compile_definitions(zv_generated PRIVATE ZV_TITLE_NATIVE_PROGRAMS=1)
endfunction()

# zv_rom_is_title(rom out): sets out to TRUE when the image (a 1 MiB LoROM image, a
# copier header aside) holds every byte the natives expect of the title's image (the
# rows of game/binding/rom_expected_bytes.inc), FALSE otherwise.
function(zv_rom_is_title rom out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT EXISTS "${rom}")
    return()
  endif()
  file(SIZE "${rom}" size)
  math(EXPR skip "${size} % 32768")
  if(NOT (skip EQUAL 0 OR skip EQUAL 512))
    return()
  endif()
  math(EXPR body "${size} - ${skip}")
  if(NOT body EQUAL 1048576)
    return()
  endif()
  file(STRINGS "${CMAKE_SOURCE_DIR}/game/binding/rom_expected_bytes.inc" rows REGEX "^ *ZV_EXPECT\\(")
  if(NOT rows)
    return()
  endif()
  foreach(row IN LISTS rows)
    string(REGEX MATCH "ZV_EXPECT\\(\"[^\"]*\", *0x([0-9A-Fa-f]+), *(.*)\\)" _m "${row}")
    if(NOT _m)
      return()
    endif()
    math(EXPR pc "0x${CMAKE_MATCH_1}")
    string(REGEX REPLACE "0x|[ ,]" "" want "${CMAKE_MATCH_2}")
    string(TOLOWER "${want}" want)
    string(LENGTH "${want}" n)
    math(EXPR n "${n} / 2")
    math(EXPR offset "${skip} + (((${pc} >> 16) & 0x7F) << 15) + (${pc} & 0x7FFF)")
    file(READ "${rom}" have OFFSET ${offset} LIMIT ${n} HEX)
    if(NOT have STREQUAL want)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()
