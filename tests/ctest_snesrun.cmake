# snesrun is run by the end-to-end ROM tests (test_e2e) and checked by its own
# interface tests; both need it built first.
if(TARGET test_e2e)
  add_dependencies(test_e2e snesrun)
endif()
if(TARGET test_runtime)
  add_dependencies(test_runtime snesrun)
endif()
