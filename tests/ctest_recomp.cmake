# Recompiled modules of the fixture ROMs and of the public test ROMs, linked into
# snesrun, which runs a ROM through its module whenever the ROM's digest matches (or
# interpreted with --interpret); and the differential checks that compare the two.
if(ZV_TEST_MODULES)
  set(ZV_RECOMP_TEST_ROMS "")
  file(GLOB fixture_srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/*.s")
  foreach(src IN LISTS fixture_srcs)
    get_filename_component(fname "${src}" NAME)
    string(REGEX MATCH "^(.*)\\.(lorom|hirom)\\.s$" _m "${fname}")
    if(NOT _m OR CMAKE_MATCH_1 STREQUAL "recomp_fused")  # fused bodies: not frame-exact by design
      continue()
    endif()
    set(rom "${ZV_FIXTURE_DIR}/${CMAKE_MATCH_1}.sfc")
    # A NAME.entries beside the fixture is its hand-written manifest.
    set(manifest "")
    if(EXISTS "${CMAKE_SOURCE_DIR}/tests/fixtures/${CMAKE_MATCH_1}.entries")
      set(manifest MANIFESTS "${CMAKE_SOURCE_DIR}/tests/fixtures/${CMAKE_MATCH_1}.entries")
    endif()
    # The generated code needs little optimisation to be fast; -O0 keeps the suite's build short.
    zv_add_recompiled_module(rcmod_fx_${CMAKE_MATCH_1} ROM "${rom}" ID "fixture:${CMAKE_MATCH_1}" UNITS 2 OPT 0
                             ${manifest} DEPENDS zv_fixtures)
    target_link_libraries(snesrun PRIVATE rcmod_fx_${CMAKE_MATCH_1})
    list(APPEND ZV_RECOMP_TEST_ROMS "${rom}")
  endforeach()
  file(GLOB testdata_roms "${ZV_TESTDATA_DIR}/roms/*.sfc" "${ZV_TESTDATA_DIR}/pictures/*.sfc")
  foreach(rom IN LISTS testdata_roms)
    get_filename_component(name "${rom}" NAME_WE)
    zv_add_recompiled_module(rcmod_td_${name} ROM "${rom}" ID "testdata:${name}" UNITS 4 OPT 0)
    target_link_libraries(snesrun PRIVATE rcmod_td_${name})
    list(APPEND ZV_RECOMP_TEST_ROMS "${rom}")
  endforeach()
endif()

# The runtime tests run one fixture's generated body directly.
foreach(module IN ITEMS hello recomp_longcall recomp_ram recomp_chain recomp_cpu)
  if(ZV_TEST_MODULES AND TARGET test_recomp AND TARGET rcmod_fx_${module})
    target_link_libraries(test_recomp PRIVATE rcmod_fx_${module})
  endif()
endforeach()


# Modules with native-entry hooks: the hook fixture's, whose native is the call-site
# test's own (its yield pops are counted there), and the music fixture's with the
# title's hook table, whose bodies call the game's music natives.
if(ZV_TEST_MODULES AND TARGET test_recomp)
  zv_add_recompiled_module(rcmod_hk_recomp_hooks ROM "${ZV_FIXTURE_DIR}/recomp_hooks.sfc" ID "hooked:recomp_hooks"
                           HOOKS "${CMAKE_SOURCE_DIR}/tests/fixtures/recomp_hooks.hooks" UNITS 1 OPT 0
                           MANIFESTS "${CMAKE_SOURCE_DIR}/tests/fixtures/recomp_hooks.manifest"
                           DEPENDS zv_fixtures)
  target_compile_definitions(rcmod_hk_recomp_hooks PRIVATE RecompStackPopYield=recomp_test_pop_yield)
  target_link_libraries(test_recomp PRIVATE rcmod_hk_recomp_hooks)
endif()
if(ZV_TEST_MODULES AND TARGET test_natives)
  zv_add_recompiled_module(rcmod_hk_zorvek_music ROM "${ZV_FIXTURE_DIR}/zorvek_music.sfc" ID "hooked:zorvek_music"
                           HOOKS "${CMAKE_SOURCE_DIR}/game/natives/native_hooks.txt" UNITS 2 OPT 0
                           MANIFESTS "${CMAKE_SOURCE_DIR}/tests/fixtures/zorvek_inline.entries"
                           DEPENDS zv_fixtures)
  target_link_libraries(test_natives PRIVATE rcmod_hk_zorvek_music)
  target_compile_definitions(test_natives PRIVATE ZV_HOOKED_MUSIC_MODULE=1)
endif()
# The waves fixture's module with the title's hook table, for the services' translated
# entries: a body that arms its family and yields mid-routine for the native to finish.
if(ZV_TEST_MODULES AND TARGET test_waves)
  zv_add_recompiled_module(rcmod_hk_zorvek_waves ROM "${ZV_FIXTURE_DIR}/zorvek_waves.sfc" ID "hooked:zorvek_waves"
                           HOOKS "${CMAKE_SOURCE_DIR}/game/natives/native_hooks.txt" UNITS 1 OPT 0
                           DEPENDS zv_fixtures)
  target_link_libraries(test_waves PRIVATE rcmod_hk_zorvek_waves)
  target_compile_definitions(test_waves PRIVATE ZV_HOOKED_WAVES_MODULE=1)
endif()
# The menus fixture's module with the title's hook table: the decoder's and the
# upload's bodies call their natives at their tops.
if(ZV_TEST_MODULES AND TARGET test_menus)
  zv_add_recompiled_module(rcmod_hk_zorvek_menus ROM "${ZV_FIXTURE_DIR}/zorvek_menus.sfc" ID "hooked:zorvek_menus"
                           HOOKS "${CMAKE_SOURCE_DIR}/game/natives/native_hooks.txt" UNITS 1 OPT 0
                           DEPENDS zv_fixtures)
  target_link_libraries(test_menus PRIVATE rcmod_hk_zorvek_menus)
  target_compile_definitions(test_menus PRIVATE ZV_HOOKED_MENUS_MODULE=1)
endif()
# The fused-style fixture's module, for the runtime tests only (its time differs from an
# interpreted run's by design).
if(ZV_TEST_MODULES AND TARGET test_recomp)
  zv_add_recompiled_module(rcmod_fx_recomp_fused ROM "${ZV_FIXTURE_DIR}/recomp_fused.sfc" ID "fixture:recomp_fused"
                           MANIFESTS "${CMAKE_SOURCE_DIR}/tests/fixtures/recomp_fused.entries" UNITS 1 OPT 0
                           DEPENDS zv_fixtures)
  target_link_libraries(test_recomp PRIVATE rcmod_fx_recomp_fused)
endif()
# The title's hook table over an image with a routine at each of its addresses: linking
# this module links every native the table names.
if(ZV_TEST_MODULES AND TARGET test_recomp)
  zv_add_recompiled_module(rcmod_hk_title_hooks ROM "${ZV_FIXTURE_DIR}/title_hooks.sfc" ID "hooked:title_hooks"
                           HOOKS "${CMAKE_SOURCE_DIR}/game/natives/native_hooks.txt" UNITS 1 OPT 0
                           DEPENDS zv_fixtures)
  target_link_libraries(test_recomp PRIVATE rcmod_hk_title_hooks)
endif()
# snesrun_fused: snesrun with every CPU test ROM's module in the fused style, for the
# check that fused bodies compute what the interpreter computes (RecompFusedRom).
if(ZV_TEST_MODULES AND TARGET test_recomp)
  add_executable(snesrun_fused "${CMAKE_SOURCE_DIR}/tools/snesrun.cpp")
  target_link_libraries(snesrun_fused PRIVATE zv_testsupport zv_core ZLIB::ZLIB)
  set_target_properties(snesrun_fused PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools")
  file(GLOB cpu_roms "${ZV_TESTDATA_DIR}/roms/CPU*.sfc")
  foreach(rom IN LISTS cpu_roms)
    get_filename_component(name "${rom}" NAME_WE)
    zv_add_recompiled_module(rcmod_fz_${name} ROM "${rom}" ID "fused:${name}" UNITS 4 OPT 0 STYLE fused)
    target_link_libraries(snesrun_fused PRIVATE rcmod_fz_${name})
  endforeach()
  # The port-wait fixture in the fused style too: its waits go to the engine's replay
  # as the exact module's do (RecompFusedIdle).
  zv_add_recompiled_module(rcmod_fz_pp_loops ROM "${ZV_FIXTURE_DIR}/pp_loops.sfc" ID "fused:pp_loops" UNITS 2 OPT 0
                           STYLE fused DEPENDS zv_fixtures)
  target_link_libraries(snesrun_fused PRIVATE rcmod_fz_pp_loops)
  add_dependencies(test_recomp snesrun_fused)
endif()
# snesrun_captured: snesrun with a module built from a tier-2 capture of an interpreted
# run (the engine's own manifest, cost records and all), for the check that a captured
# manifest leaves the module at least as translated as the module without it
# (RecompCapturedManifest).
if(ZV_TEST_MODULES AND TARGET test_recomp)
  set(_cap_dir "${CMAKE_BINARY_DIR}/capture")
  set(_cap_manifest "${_cap_dir}/recomp_cpu.json")
  add_custom_command(OUTPUT "${_cap_manifest}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_cap_dir}"
    COMMAND "${CMAKE_COMMAND}" -E env OSTRELVANE_TIER2_CAPTURE=1 "OSTRELVANE_TIER2_MANIFEST=${_cap_manifest}"
            $<TARGET_FILE:snesrun> "${ZV_FIXTURE_DIR}/recomp_cpu.sfc" --interpret --frames 300
    DEPENDS snesrun zv_fixtures "${ZV_FIXTURE_DIR}/recomp_cpu.sfc"
    COMMENT "Capturing an interpreted run of recomp_cpu"
    VERBATIM)
  add_custom_target(zv_capture_recomp_cpu DEPENDS "${_cap_manifest}")
  zv_add_recompiled_module(rcmod_cap_recomp_cpu ROM "${ZV_FIXTURE_DIR}/recomp_cpu.sfc" ID "captured:recomp_cpu"
                           MANIFESTS "${_cap_manifest}" UNITS 2 OPT 0 DEPENDS zv_fixtures zv_capture_recomp_cpu)
  add_executable(snesrun_captured "${CMAKE_SOURCE_DIR}/tools/snesrun.cpp")
  target_link_libraries(snesrun_captured PRIVATE zv_testsupport zv_core ZLIB::ZLIB rcmod_cap_recomp_cpu)
  set_target_properties(snesrun_captured PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools")
  add_dependencies(test_recomp snesrun_captured)
endif()
