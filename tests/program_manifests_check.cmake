# The title's stock and camera programs are generated from the same manifests but for
# the point lists their own runs recorded: a program's list (native-points-PROGRAM.entries)
# goes to that program alone; the module's list, captures and entry lists go to both.
#   cmake -DSOURCE=DIR -P program_manifests_check.cmake
include("${SOURCE}/cmake/native_blocks.cmake")
set(all /game/title_entries.entries /cov/native-points-zorvek_reset69.entries
        /cov/native-points-zorvek_camera69.entries /cov/module-points.entries /cov/capture.json
        /cov/native-points-zorvek_reset69.entries.json)
set(shared /game/title_entries.entries /cov/module-points.entries /cov/capture.json
           /cov/native-points-zorvek_reset69.entries.json)
foreach(program IN ITEMS zorvek_reset69 zorvek_camera69)
  zv_program_manifests(${program} got ${all})
  set(want ${shared})
  list(INSERT want 1 /cov/native-points-${program}.entries)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${program} is generated with \"${got}\", not \"${want}\"")
  endif()
endforeach()
