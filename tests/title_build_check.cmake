# The player's build, made beside the suite's build by the run command (scripts/run.sh with
# ZV_BUILD_DIR): the title's image builds a zorvek that holds the title's two native-block
# programs and binds the stock one, from a copy of the image in the build folder; a later
# start with the same image (here with a copier header, at a path with spaces) configures
# nothing; new coverage for the image regenerates only the generated programs; any other
# image gets the plain program; a missing, empty or unreadable image is refused in one line
# with the build left as it was. Last, ZV_RECOMP_ROM set to a foreign image by hand gives a
# plain module and configuring says so.
#   cmake -DSOURCE=dir -DWORK=dir -DTITLE_ROM=image -DFOREIGN_ROM=image -DGENERATOR=name
#         [-DLAUNCHER=prog] -P title_build_check.cmake
cmake_minimum_required(VERSION 3.25)
set(common -S "${SOURCE}" -B "${WORK}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release)
if(LAUNCHER)
  list(APPEND common "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}" "-DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER}")
endif()
set(run "${WORK}/title_run")
set(cache "${WORK}/CMakeCache.txt")
set(stamp "${WORK}/run.stamp")
set(plain_line "ZV_RECOMP_ROM is not the title's image: a plain module, without the title's hooks and native-block programs")
set(bind_lines "\\[native-blocks69\\] registered program=zorvek_reset69 profile=0 [^\n]*\n(.*\n)?\\[native-blocks69\\] bound generation=[0-9]+ profile=0")

# A plain configuration first, so the run command's configure keeps the compiler launcher;
# the run command's own state from an earlier check goes, so the next start is a first one.
execute_process(COMMAND "${CMAKE_COMMAND}" ${common} -DZV_RECOMP_ROM= -DZV_RECOMP_MANIFEST=
                RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring ${WORK} failed:\n${log}")
endif()
file(REMOVE_RECURSE "${WORK}/title" "${WORK}/coverage" "${run}")
file(REMOVE "${stamp}")
file(MAKE_DIRECTORY "${run}")
file(WRITE "${run}/config.ini" "[Sound]\nEnableAudio = 0\n")

# start(prefix args...): the run command with ARGN, started from ${run}; sets prefix_rc,
# prefix_out, prefix_err and prefix_seconds.
function(start p)
  execute_process(COMMAND date +%s.%N OUTPUT_VARIABLE t0 OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Strict mode: every instruction the runs reach has a block of the title's programs.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "ZV_BUILD_DIR=${WORK}" CMAKE_BUILD_PARALLEL_LEVEL=4
                          SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy OSTRELVANE_RUN_FRAMES=40 OSTRELVANE_NATIVE_ONLY=1
                          bash "${SOURCE}/scripts/run.sh" ${ARGN}
                  WORKING_DIRECTORY "${run}" TIMEOUT 900 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  execute_process(COMMAND date +%s.%N OUTPUT_VARIABLE t1 OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND awk "BEGIN { printf \"%.1f\", ${t1} - ${t0} }" OUTPUT_VARIABLE seconds)
  set(${p}_rc "${rc}" PARENT_SCOPE)
  set(${p}_out "${out}" PARENT_SCOPE)
  set(${p}_err "${err}" PARENT_SCOPE)
  set(${p}_seconds "${seconds}" PARENT_SCOPE)
endfunction()

function(cache_value name out)
  file(STRINGS "${cache}" line REGEX "^${name}:[A-Z]*=")
  string(REGEX REPLACE "^${name}:[A-Z]*=" "" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

function(symbols out)
  execute_process(COMMAND nm -C "${WORK}/zorvek" RESULT_VARIABLE rc OUTPUT_VARIABLE syms)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm cannot read ${WORK}/zorvek")
  endif()
  set(${out} "${syms}" PARENT_SCOPE)
endfunction()

set(program_args --config "${run}/config.ini" --no-launcher)

# First start with the title's image: the time is said before the build, progress shows,
# and the build is made from a copy of the image inside the build folder.
start(first ${program_args} "${TITLE_ROM}")
if(NOT first_rc EQUAL 0)
  message(FATAL_ERROR "the first start with the title's image ended with ${first_rc}:\n${first_out}\n${first_err}")
endif()
if(NOT first_out MATCHES "The first build takes about [0-9]+ minute\\(s\\)[^\n]*\n(.*\n)?\\[run\\] building [^\n]*\n(.*\n)?\\[run\\] building: 100%")
  message(FATAL_ERROR "the first start did not say the build's time before building, or showed no progress:\n${first_out}")
endif()
if(NOT first_err MATCHES "${bind_lines}")
  message(FATAL_ERROR "the run command's title build did not bind its native-block program:\n${first_err}")
endif()
file(SHA256 "${TITLE_ROM}" sha)
set(copy "${WORK}/title/zorvek-${sha}.sfc")
cache_value(ZV_RECOMP_ROM rom)
if(NOT rom STREQUAL copy)
  message(FATAL_ERROR "the build was configured with ZV_RECOMP_ROM=${rom}, not the copy ${copy}")
endif()
file(SHA256 "${copy}" copy_sha)
if(NOT copy_sha STREQUAL sha)
  message(FATAL_ERROR "the copy ${copy} does not hold the image's bytes")
endif()
symbols(title_symbols)
foreach(sym IN ITEMS zorvek_reset69_program zorvek_camera69_program)
  if(NOT title_symbols MATCHES " D ${sym}\n")
    message(FATAL_ERROR "the title's build of zorvek lacks ${sym}")
  endif()
endforeach()

# The same image again, at a path with spaces, and then with a copier header: the same
# copy and coverage, so nothing is configured (the cache keeps the old time set here) and
# ninja finds nothing to do; both runs bind the title's program.
file(MAKE_DIRECTORY "${run}/my images")
set(spaced "${run}/my images/zorvek waves.sfc")
string(REPEAT "H" 512 header)
file(WRITE "${run}/header.bin" "${header}")
set(headered "${run}/my images/zorvek waves.smc")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${TITLE_ROM}" "${spaced}" RESULT_VARIABLE rc1)
execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${run}/header.bin" "${TITLE_ROM}" OUTPUT_FILE "${headered}" RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "cannot write the images under ${run}/my images")
endif()
file(READ "${stamp}" stamp_before)
foreach(again IN ITEMS "at a path with spaces" "with a copier header")
  execute_process(COMMAND touch -d @946684800 "${cache}")
  if(again MATCHES "spaces")
    start(second ${program_args} "${spaced}")
  else()
    start(second ${program_args} "${headered}")
  endif()
  if(NOT second_rc EQUAL 0 OR NOT second_err MATCHES "${bind_lines}")
    message(FATAL_ERROR "the start with the image ${again} ended with ${second_rc} or did not bind:\n${second_out}\n${second_err}")
  endif()
  file(TIMESTAMP "${cache}" cache_time "%s" UTC)
  file(READ "${WORK}/build.log" second_log)
  if(NOT cache_time STREQUAL "946684800" OR second_log MATCHES "Configuring done")
    message(FATAL_ERROR "the start with the image ${again} configured the build again:\n${second_log}")
  endif()
  if(NOT second_log MATCHES "ninja: no work to do")
    message(FATAL_ERROR "the start with the image ${again} built something:\n${second_log}")
  endif()
  file(READ "${stamp}" stamp_after)
  if(NOT stamp_after STREQUAL stamp_before)
    message(FATAL_ERROR "the stamp changed on the start with the image ${again}: ${stamp_before} -> ${stamp_after}")
  endif()
  if(again MATCHES "spaces")
    set(second_start_seconds "${second_seconds}")
  endif()
endforeach()

# Refused images leave the build as it is: one line on stderr, no configure, no start.
file(MAKE_DIRECTORY "${run}/a folder.sfc")
file(WRITE "${run}/empty.sfc" "")
file(READ "${cache}" cache_before)
foreach(bad IN ITEMS "${run}/absent.sfc" "${run}/a folder.sfc" "${run}/empty.sfc")
  start(bad ${program_args} "${bad}")
  string(REGEX MATCHALL "\n" newlines "${bad_err}")
  list(LENGTH newlines lines)
  if(bad_rc EQUAL 0 OR NOT lines EQUAL 1 OR NOT bad_err MATCHES "^\\[run\\] ")
    message(FATAL_ERROR "the image ${bad} was not refused in one line (status ${bad_rc}):\n${bad_err}")
  endif()
  file(READ "${cache}" cache_now)
  file(READ "${stamp}" stamp_now)
  if(NOT cache_now STREQUAL cache_before OR NOT stamp_now STREQUAL stamp_before)
    message(FATAL_ERROR "the refused image ${bad} changed the build's configuration")
  endif()
endforeach()

# New coverage recorded for the image: the next start configures with it, and its build
# regenerates and compiles the title's generated programs and nothing else (over the
# synthetic image they are small, so this build is short).
set(coverage_file "${WORK}/coverage/${sha}/zorvek/capture.json")
file(WRITE "${coverage_file}" "{\"records\":[{\"record_kind\":\"discovery\",\"target_pc24\":\"008000\",\"entry_mx\":\"M1X1\"}]}\n")
start(coverage ${program_args} "${TITLE_ROM}")
file(REMOVE "${coverage_file}")
file(READ "${WORK}/build.log" coverage_log)
if(NOT coverage_rc EQUAL 0 OR NOT coverage_err MATCHES "${bind_lines}")
  message(FATAL_ERROR "the start with new coverage ended with ${coverage_rc} or did not bind:\n${coverage_out}\n${coverage_err}")
endif()
cache_value(ZV_RECOMP_MANIFEST manifests)
if(NOT manifests STREQUAL coverage_file)
  message(FATAL_ERROR "new coverage did not reach ZV_RECOMP_MANIFEST (it holds \"${manifests}\"):\n${coverage_out}")
endif()
if(NOT coverage_out MATCHES "new coverage recorded for this image")
  message(FATAL_ERROR "the start with new coverage did not say it rebuilds:\n${coverage_out}")
endif()
foreach(step IN ITEMS "Recompiling main" "Generating the native-block program zorvek_reset69"
                      "Generating the native-block program zorvek_camera69")
  if(NOT coverage_log MATCHES "${step}")
    message(FATAL_ERROR "new coverage does not rerun \"${step}\":\n${coverage_log}")
  endif()
endforeach()
string(REGEX MATCHALL "Building C[X]* object [^\n]*" compiles "${coverage_log}")
if(NOT compiles)
  message(FATAL_ERROR "new coverage compiled nothing:\n${coverage_log}")
endif()
foreach(c IN LISTS compiles)
  if(NOT c MATCHES "recomp/zv_title_module/|nativeblocks/zv_title_(reset|camera)69/")
    message(FATAL_ERROR "new coverage rebuilds more than the generated programs: ${c}")
  endif()
endforeach()

# Another image: the plain program, configured back from the title's build.
start(other ${program_args} "${FOREIGN_ROM}")
if(NOT other_rc EQUAL 0)
  message(FATAL_ERROR "the start with a foreign image ended with ${other_rc}:\n${other_out}\n${other_err}")
endif()
cache_value(ZV_RECOMP_ROM rom)
symbols(other_symbols)
if(NOT rom STREQUAL "" OR other_symbols MATCHES "zorvek_(reset|camera)69_program")
  message(FATAL_ERROR "a foreign image's start did not give the plain program (ZV_RECOMP_ROM=${rom})")
endif()
if(other_err MATCHES "registered program=")
  message(FATAL_ERROR "the plain program registered a native-block program:\n${other_err}")
endif()

# ZV_RECOMP_ROM set to a foreign image by hand: a plain module, and configuring says so.
execute_process(COMMAND "${CMAKE_COMMAND}" ${common} "-DZV_RECOMP_ROM=${FOREIGN_ROM}" -DZV_RECOMP_TITLE=AUTO
                RESULT_VARIABLE rc OUTPUT_VARIABLE foreign ERROR_VARIABLE foreign)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring with ${FOREIGN_ROM} failed:\n${foreign}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}" --target zorvek -j 4
                RESULT_VARIABLE rc OUTPUT_VARIABLE build_log ERROR_VARIABLE build_log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building zorvek with ${FOREIGN_ROM} failed:\n${build_log}")
endif()
string(FIND "${foreign}" "${plain_line}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "a foreign image's build did not say it makes a plain module:\n${foreign}")
endif()
symbols(foreign_symbols)
if(foreign_symbols MATCHES "zorvek_(reset|camera)69_program")
  message(FATAL_ERROR "a foreign image's build of zorvek holds the title's native-block programs")
endif()
message(STATUS "run command checked in ${WORK}: first start ${first_seconds} s, second start ${second_start_seconds} s")
