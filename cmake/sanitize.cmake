# Address + undefined-behaviour checks for the whole tree. Any report stops the
# process, so a test that touches bad memory fails. scripts/test.sh --sanitize
# runs the suite with leak detection on and with cmake/lsan.supp, which lists
# the leaks of system libraries (the D-Bus client, the GL drivers) only.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
