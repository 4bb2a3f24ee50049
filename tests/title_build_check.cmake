# The player's build, configured beside the suite's build: with the title's image as
# ZV_RECOMP_ROM the built zorvek holds the title's two native-block programs and binds
# the stock one when it runs that image; with any other image (here one of the same
# size without the title's bytes) the build makes a plain module and says so.
#   cmake -DSOURCE=dir -DWORK=dir -DTITLE_ROM=image -DFOREIGN_ROM=image -DGENERATOR=name
#         [-DLAUNCHER=prog] -P title_build_check.cmake
set(common -S "${SOURCE}" -B "${WORK}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release)
if(LAUNCHER)
  list(APPEND common "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}" "-DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER}")
endif()

function(configure_and_build rom out_var)
  execute_process(COMMAND "${CMAKE_COMMAND}" ${common} "-DZV_RECOMP_ROM=${rom}" -DZV_RECOMP_TITLE=AUTO
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring with ${rom} failed:\n${log}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}" --target zorvek -j 4
                  RESULT_VARIABLE rc OUTPUT_VARIABLE build_log ERROR_VARIABLE build_log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building zorvek with ${rom} failed:\n${build_log}")
  endif()
  execute_process(COMMAND nm -C "${WORK}/zorvek" RESULT_VARIABLE rc OUTPUT_VARIABLE symbols)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm cannot read ${WORK}/zorvek")
  endif()
  set(${out_var} "${log}" PARENT_SCOPE)
  set(${out_var}_symbols "${symbols}" PARENT_SCOPE)
endfunction()

set(plain_line "ZV_RECOMP_ROM is not the title's image: a plain module, without the title's hooks and native-block programs")

configure_and_build("${TITLE_ROM}" title)
foreach(sym IN ITEMS zorvek_reset69_program zorvek_camera69_program)
  if(NOT title_symbols MATCHES " D ${sym}\n")
    message(FATAL_ERROR "the title's build of zorvek lacks ${sym}")
  endif()
endforeach()
string(FIND "${title}" "${plain_line}" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the title's image was taken for a foreign one")
endif()
# A short headless run of the title's image binds the stock program and ends well: in
# strict mode (asked for here; the player's default interprets what has no block) every
# instruction it reaches has a block.
set(run "${WORK}/title_run")
file(REMOVE_RECURSE "${run}")
file(MAKE_DIRECTORY "${run}")
file(WRITE "${run}/config.ini" "[Sound]\nEnableAudio = 0\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy OSTRELVANE_RUN_FRAMES=40
                        OSTRELVANE_NATIVE_ONLY=1 "OSTRELVANE_COVERAGE_DIR=${run}/coverage"
                        "${WORK}/zorvek" --config "${run}/config.ini" --no-launcher "${TITLE_ROM}"
                WORKING_DIRECTORY "${run}" TIMEOUT 120 RESULT_VARIABLE run_status OUTPUT_VARIABLE run_out
                ERROR_VARIABLE run_err)
if(NOT run_err MATCHES "\\[native-blocks69\\] registered program=zorvek_reset69 profile=0 [^\n]*\n(.*\n)?\\[native-blocks69\\] bound generation=[0-9]+ profile=0")
  message(FATAL_ERROR "the title's build of zorvek did not bind its native-block program:\n${run_err}")
endif()
if(NOT run_status EQUAL 0)
  message(FATAL_ERROR "the title's build of zorvek ended with ${run_status}:\n${run_err}")
endif()

configure_and_build("${FOREIGN_ROM}" foreign)
string(FIND "${foreign}" "${plain_line}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "a foreign image's build did not say it makes a plain module:\n${foreign}")
endif()
if(foreign_symbols MATCHES "zorvek_(reset|camera)69_program")
  message(FATAL_ERROR "a foreign image's build of zorvek holds the title's native-block programs")
endif()
message(STATUS "title and foreign builds of zorvek checked in ${WORK}")
