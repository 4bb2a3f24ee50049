# SPC700 conformance: every case of the per-opcode vectors (all 256 opcodes) must
# pass. Accepted deviation, built into the runner: the cycle counts of SLEEP ($EF)
# and STOP ($FF) are not compared, because the vectors count the halted processor's
# idle cycles while this processor reports 3 cycles for the halt and 1 per call after.
if(EXISTS "${ZV_TESTDATA_DIR}/spc700")
  add_test(NAME spc700_vectors COMMAND spc700-vectors "${ZV_TESTDATA_DIR}/spc700")
  set_tests_properties(spc700_vectors PROPERTIES
    PASS_REGULAR_EXPRESSION "[1-9][0-9]* passed, 0 failed"
    FAIL_REGULAR_EXPRESSION "opcodes covered: ([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5]) of 256")
else()
  add_test(NAME spc700_vectors COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${ZV_TESTDATA_DIR}/spc700 is absent")
  set_tests_properties(spc700_vectors PROPERTIES SKIP_REGULAR_EXPRESSION "skipped:")
endif()
