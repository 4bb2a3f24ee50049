# The coprocessor tests run fixture cartridges through snesrun: build it first.
if(TARGET test_coprocessors AND TARGET snesrun)
  add_dependencies(test_coprocessors snesrun)
endif()
