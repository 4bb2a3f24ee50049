# Native-block programs of the fixture ROMs and of the public test ROMs, linked into
# snesrun (which runs them with --native-blocks); the differential tests of
# test_nativeblocks compare such a run with the interpreted one.
if(ZV_TEST_MODULES)
  file(GLOB _nb_fixture_srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/*.s")
  foreach(src IN LISTS _nb_fixture_srcs)
    get_filename_component(fname "${src}" NAME)
    string(REGEX MATCH "^(.*)\\.(lorom|hirom)\\.s$" _m "${fname}")
    if(NOT _m)
      continue()
    endif()
    set(_nb_name "${CMAKE_MATCH_1}")
    zv_add_native_block_program(nbprog_fx_${_nb_name} ROM "${ZV_FIXTURE_DIR}/${_nb_name}.sfc"
                                PROGRAM "fixture_${_nb_name}" OPT 1 DEPENDS zv_fixtures)
    target_link_libraries(snesrun PRIVATE nbprog_fx_${_nb_name})
  endforeach()
  file(GLOB _nb_testdata_roms "${ZV_TESTDATA_DIR}/roms/*.sfc" "${ZV_TESTDATA_DIR}/pictures/*.sfc")
  foreach(rom IN LISTS _nb_testdata_roms)
    get_filename_component(_nb_name "${rom}" NAME_WE)
    # A NAME.entries or NAME.json beside the ROM is a manifest of its program (the
    # trial script's captured points; the shared test data has none).
    set(_nb_manifests "")
    foreach(ext IN ITEMS entries json)
      if(EXISTS "${ZV_TESTDATA_DIR}/roms/${_nb_name}.${ext}")
        list(APPEND _nb_manifests "${ZV_TESTDATA_DIR}/roms/${_nb_name}.${ext}")
      endif()
    endforeach()
    if(_nb_manifests)
      set(_nb_manifests MANIFESTS ${_nb_manifests})
    endif()
    zv_add_native_block_program(nbprog_td_${_nb_name} ROM "${rom}" PROGRAM "testdata_${_nb_name}" OPT 1 ${_nb_manifests})
    target_link_libraries(snesrun PRIVATE nbprog_td_${_nb_name})
  endforeach()
endif()
# The next build of the gap fixture: its program regenerated with the point list a run
# of the first program records (tests/fixtures/nb_gap.entries, a copy of that list; the
# uncovered-point tests check that a run records exactly it), bound by
# `snesrun --nb-program fixture_nb_gap_next`.
if(ZV_TEST_MODULES AND TARGET nbprog_fx_nb_gap)
  zv_add_native_block_program(nbprog_fx_nb_gap_next ROM "${ZV_FIXTURE_DIR}/nb_gap.sfc" PROGRAM fixture_nb_gap_next
                              MANIFESTS "${CMAKE_SOURCE_DIR}/tests/fixtures/nb_gap.entries" OPT 1 DEPENDS zv_fixtures)
  target_link_libraries(snesrun PRIVATE nbprog_fx_nb_gap_next)
endif()
# The backend's console tests run the desktop fixture against its program; the camera
# tests take the camera fixture's stock program and its camera program, generated with
# the title's eight camera-centring patches (specialised, its blocks over two more units).
if(ZV_TEST_MODULES AND TARGET test_nativeblocks AND TARGET nbprog_fx_desktop_pad AND TARGET nbprog_fx_nb_camera)
  zv_add_native_block_program(nbprog_fx_nb_camera69 ROM "${ZV_FIXTURE_DIR}/nb_camera.sfc"
                              PROGRAM fixture_nb_camera69 PROFILE 1 PATCHES ${ZV_CAMERA69_PATCHES} SPECIALISE UNITS 3 OPT 1
                              DEPENDS zv_fixtures)
  target_link_libraries(test_nativeblocks PRIVATE nbprog_fx_desktop_pad nbprog_fx_nb_camera nbprog_fx_nb_camera69)
endif()
# The repeated-step tests step the self-jump fixture's loops of one instruction (and
# skip without its program).
if(ZV_TEST_MODULES AND TARGET test_nativeblocks AND TARGET nbprog_fx_recomp_self_jump)
  target_link_libraries(test_nativeblocks PRIVATE nbprog_fx_recomp_self_jump)
endif()
# The kept-entry tests step every entry of the CPU fixture's program, and an entry of the
# fast-ROM loop fixture's under both memory speeds (each skips without its program).
if(ZV_TEST_MODULES AND TARGET test_nativeblocks AND TARGET nbprog_fx_recomp_cpu)
  target_link_libraries(test_nativeblocks PRIVATE nbprog_fx_recomp_cpu)
endif()
if(ZV_TEST_MODULES AND TARGET test_nativeblocks AND TARGET nbprog_fx_pp_loops_hi)
  target_link_libraries(test_nativeblocks PRIVATE nbprog_fx_pp_loops_hi)
endif()
if(TARGET test_nativeblocks AND TARGET snesrun)
  add_dependencies(test_nativeblocks snesrun)
endif()
# What the recompiler makes of the per-instruction vector cases (tools/vector-cases):
# the native-block vector test's blocks of their own (the block --nb-specialise writes
# for a sample of each file's cases) and the translated bodies' calls that
# RecompVectorSemantics runs (decoded from the first cases' memory).
if(TARGET vector-cases AND TARGET test_nativeblocks AND TARGET test_recomp)
  file(GLOB _vc_files CONFIGURE_DEPENDS "${ZV_TESTDATA_DIR}/cpu65816/*.json.gz")
  set(_vc_dir "${CMAKE_BINARY_DIR}/vectorcases")
  add_custom_command(OUTPUT "${_vc_dir}/vector_blocks.cpp" "${_vc_dir}/vector_bodies.inc"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_vc_dir}"
    COMMAND vector-cases "${ZV_TESTDATA_DIR}/cpu65816" 8 "${_vc_dir}/vector_blocks.cpp" "${_vc_dir}/vector_bodies.inc"
    DEPENDS vector-cases ${_vc_files}
    COMMENT "Recompiling the vector cases")
  target_sources(test_nativeblocks PRIVATE "${_vc_dir}/vector_blocks.cpp")
  set_source_files_properties("${_vc_dir}/vector_blocks.cpp" PROPERTIES COMPILE_OPTIONS "-O1")
  target_sources(test_recomp PRIVATE "${_vc_dir}/vector_bodies.inc")
  set_source_files_properties("${_vc_dir}/vector_bodies.inc" PROPERTIES HEADER_FILE_ONLY TRUE)
  target_include_directories(test_recomp PRIVATE "${_vc_dir}")
endif()
