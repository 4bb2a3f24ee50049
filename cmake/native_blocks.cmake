# Native-block programs at build time.
#
# zv_add_native_block_program(NAME ROM rom PROGRAM id [SYMBOL sym] [PROFILE n]
#                             [PATCHES OFFSET:HEX...] [MANIFESTS file...] [OPT level])
# runs tools/recomp --native-blocks over ROM into ${CMAKE_BINARY_DIR}/nativeblocks/NAME and
# compiles the program as the object library NAME; linking it adds the program to the
# catalogue of linked programs before main().

function(zv_add_native_block_program name)
  cmake_parse_arguments(A "" "ROM;PROGRAM;SYMBOL;PROFILE;OPT" "PATCHES;MANIFESTS;DEPENDS" ${ARGN})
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
  foreach(pt IN LISTS A_PATCHES)
    list(APPEND args --nb-patch "${pt}")
  endforeach()
  foreach(m IN LISTS A_MANIFESTS)
    list(APPEND args --manifest "${m}")
  endforeach()
  add_custom_command(OUTPUT "${dir}/native_blocks.cpp"
    COMMAND $<TARGET_FILE:recomp> ${args}
    DEPENDS recomp "${A_ROM}" ${A_MANIFESTS} ${A_DEPENDS}
    COMMENT "Generating the native-block program ${A_PROGRAM}"
    VERBATIM)
  add_library(${name} OBJECT "${dir}/native_blocks.cpp")
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE -O${A_OPT})
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
endfunction()
