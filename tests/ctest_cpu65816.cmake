# The 65816 interpreter against the public per-instruction vectors (both modes).
# The runner fails on any mismatch outside its built-in list of documented
# deviations (print it with --list-deviations) and exits 77, reported as skipped,
# when the vector folder is absent.
add_test(NAME cpu65816_vectors
  COMMAND cpu65816-vectors "${ZV_TESTDATA_DIR}/cpu65816")
# The same cases with word accesses served through the paired callbacks.
add_test(NAME cpu65816_vectors_paired
  COMMAND cpu65816-vectors --paired "${ZV_TESTDATA_DIR}/cpu65816")
set_tests_properties(cpu65816_vectors cpu65816_vectors_paired PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 120)

# The runner itself, on hand-written cases: a mismatch that a listed deviation
# explains passes (and fails with --strict); mismatches that no deviation explains
# fail, also in a file that a deviation covers and in a field it does not explain.
set(_cpu65816_runner_cases "${CMAKE_CURRENT_SOURCE_DIR}/engine/cpu65816_runner")
add_test(NAME cpu65816_runner_accepts_listed_deviation
  COMMAND cpu65816-vectors "${_cpu65816_runner_cases}/accepted")
set_tests_properties(cpu65816_runner_accepts_listed_deviation PROPERTIES
  PASS_REGULAR_EXPRESSION "accepted as deviation branch-page-cross-emulation\n.*\n1 passed, 0 failed\n")
add_test(NAME cpu65816_runner_strict_accepts_nothing
  COMMAND cpu65816-vectors --strict "${_cpu65816_runner_cases}/accepted")
set_tests_properties(cpu65816_runner_strict_accepts_nothing PROPERTIES
  PASS_REGULAR_EXPRESSION "\n0 passed, 1 failed\n")
add_test(NAME cpu65816_runner_rejects_unlisted_mismatches
  COMMAND cpu65816-vectors "${_cpu65816_runner_cases}/rejected")
set_tests_properties(cpu65816_runner_rejects_unlisted_mismatches PROPERTIES
  PASS_REGULAR_EXPRESSION "\"10 e wrong target\": pc=8112 \\(want 8113\\) cycles=3 \\(want 4\\)\n.*1 accepted as deviation emulation-stack-new-instructions\n  \"22 e wrong target\": pc=1234 \\(want 1235\\) s=1FD \\(want FD\\)\n.*\"a9 n wrong value\": a=AB12 \\(want AB13\\)\n.*2 passed, 4 failed\n")
add_test(NAME cpu65816_runner_skips_absent_folder
  COMMAND cpu65816-vectors "${_cpu65816_runner_cases}/absent")
set_tests_properties(cpu65816_runner_skips_absent_folder PROPERTIES
  PASS_REGULAR_EXPRESSION "skipped: vector folder .*absent is absent")

# The addressing forms (effective addresses, wraps, bank carries and their cycles),
# written down from the processor's documented behaviour into vector files at build
# time and run through the same runner with no deviation accepted.
set(_cpu65816_addressing "${CMAKE_BINARY_DIR}/tests/cpu65816_addressing")
add_custom_command(OUTPUT "${_cpu65816_addressing}/written"
  COMMAND cpu65816-addressing "${_cpu65816_addressing}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_cpu65816_addressing}/written"
  DEPENDS cpu65816-addressing
  COMMENT "Writing the 65816 addressing-form cases")
add_custom_target(cpu65816_addressing_cases ALL DEPENDS "${_cpu65816_addressing}/written")
add_test(NAME cpu65816_addressing_forms
  COMMAND cpu65816-vectors --strict "${_cpu65816_addressing}")
add_test(NAME cpu65816_addressing_forms_paired
  COMMAND cpu65816-vectors --strict --paired "${_cpu65816_addressing}")
