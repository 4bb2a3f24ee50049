# The player's build as the run command makes it (a separate configuration with ZV_RECOMP_ROM,
# zorvek only), with the title's fixture image and with a foreign one. It is configured
# beside this build directory, so a compiler cache shares this build's objects; the run
# command configures with Ninja only.
if(TARGET zv_fixtures AND NOT ZV_SANITIZE AND CMAKE_GENERATOR STREQUAL "Ninja")
  add_test(NAME TitleBuild.RunCommandBuildsTitleOnceAndForeignImagePlain
           COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${CMAKE_SOURCE_DIR}" "-DWORK=${CMAKE_BINARY_DIR}-title"
                   "-DTITLE_ROM=${ZV_FIXTURE_DIR}/zorvek_waves.sfc" "-DFOREIGN_ROM=${ZV_FIXTURE_DIR}/homebrew_1mib.sfc"
                   "-DGENERATOR=${CMAKE_GENERATOR}" "-DLAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}"
                   -P "${CMAKE_CURRENT_SOURCE_DIR}/title_build_check.cmake")
  set_tests_properties(TitleBuild.RunCommandBuildsTitleOnceAndForeignImagePlain PROPERTIES TIMEOUT 1200 RUN_SERIAL TRUE)
endif()
# Which recorded lists reach which of the title's programs.
add_test(NAME TitleBuild.EachProgramIsGeneratedWithItsOwnPointList
         COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${CMAKE_SOURCE_DIR}" -P "${CMAKE_CURRENT_SOURCE_DIR}/program_manifests_check.cmake")
