# The end-to-end ROM tests and snesrun's interface tests (test_e2e) run the
# snesrun program: build it first.
if(TARGET test_e2e AND TARGET snesrun)
  add_dependencies(test_e2e snesrun)
endif()
