# Address + undefined-behaviour checks for the whole tree. Any report stops the
# process, so a test that touches bad memory or leaks fails.
set(ZV_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -g)
add_compile_options(${ZV_SANITIZE_FLAGS})
add_link_options(-fsanitize=address,undefined)
# Leaks reported from inside system libraries (the D-Bus client, the GL
# drivers) are theirs, not ours; every other leak fails the test.
set(ZV_LSAN_SUPPRESSIONS "${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
set(ZV_SANITIZE_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "LSAN_OPTIONS=suppressions=${ZV_LSAN_SUPPRESSIONS}:print_suppressions=0")
