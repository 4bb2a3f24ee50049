# The continuation run test: the music fixture's module with the owner of the frame
# wait and its resume point as entries, and the wait itself left to the interpreter.
if(ZV_TEST_MODULES AND TARGET test_continuations)
  zv_add_recompiled_module(rcmod_ct_zorvek_music ROM "${ZV_FIXTURE_DIR}/zorvek_music.sfc" ID "continuations:zorvek_music"
                           MANIFESTS "${CMAKE_SOURCE_DIR}/tests/fixtures/zorvek_recovery.entries"
                           HOOKS "${CMAKE_SOURCE_DIR}/tests/fixtures/zorvek_recovery.hooks" UNITS 1 OPT 0
                           DEPENDS zv_fixtures)
  target_link_libraries(test_continuations PRIVATE rcmod_ct_zorvek_music)
  target_compile_definitions(test_continuations PRIVATE ZV_CONTINUATION_MODULE=1)
endif()
