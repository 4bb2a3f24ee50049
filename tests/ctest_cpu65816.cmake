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
