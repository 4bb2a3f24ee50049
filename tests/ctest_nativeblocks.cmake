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
  file(GLOB _nb_testdata_roms "${ZV_TESTDATA_DIR}/roms/*.sfc")
  foreach(rom IN LISTS _nb_testdata_roms)
    get_filename_component(_nb_name "${rom}" NAME_WE)
    zv_add_native_block_program(nbprog_td_${_nb_name} ROM "${rom}" PROGRAM "testdata_${_nb_name}" OPT 1)
    target_link_libraries(snesrun PRIVATE nbprog_td_${_nb_name})
  endforeach()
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
if(TARGET test_nativeblocks AND TARGET snesrun)
  add_dependencies(test_nativeblocks snesrun)
endif()
