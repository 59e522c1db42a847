# Analysts' outputs: bodyfile against fls -m and mactime, CSV, DFXML, hashes against
# recover's saved bytes and its manifest.
add_test(NAME e2e_analyst_formats
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/analyst_formats.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/e2e-analyst)
# The read-only mount against recover's saved files; skipped where FUSE cannot mount.
add_test(NAME e2e_analyst_mount
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/analyst_mount.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_SOURCE_DIR}/samples
          ${CMAKE_CURRENT_BINARY_DIR}/e2e-mount)
set_tests_properties(e2e_analyst_mount PROPERTIES SKIP_RETURN_CODE 77)
