# Tells the shell whether an image is the supported title's, by the build's own check.
#   cmake -DIMAGE=path -P scripts/rom_is_title.cmake    prints "title" or "other"
# zv_rom_is_title reads the expected-bytes table under CMAKE_SOURCE_DIR, the project root.
get_filename_component(CMAKE_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
include("${CMAKE_SOURCE_DIR}/cmake/native_blocks.cmake")
if(NOT DEFINED IMAGE)
  message(FATAL_ERROR "rom_is_title.cmake: IMAGE is required")
endif()
zv_rom_is_title("${IMAGE}" is_title)
if(is_title)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo title)
else()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo other)
endif()
