# prendle-cli volumes, list and recover on APFS containers (macOS-written and built) against
# the builder's manifests and what The Sleuth Kit read from them.
add_test(NAME e2e_apfs
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/apfs.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/e2e-apfs)
