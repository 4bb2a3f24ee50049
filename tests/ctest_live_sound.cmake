# The live sound test measures what a real-time sound server records: it runs
# alone, so the rest of the suite does not take the processor it plays on.
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/live_sound_serial.cmake"
  "set_tests_properties(\"LiveSound.MusicThroughARealTimeSoundServerSoundsAsTheRecording\" PROPERTIES RUN_SERIAL TRUE)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/live_sound_serial.cmake")
