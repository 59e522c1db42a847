# prendle-cli's path rule on every file system's fixture (list paths are where recover
# writes), unknown times as null, the recycle bin's former names (list original_path,
# recover --restore-names, hostile index files) and the exit code when deleted files
# lost their data.
add_test(NAME e2e_cli_paths
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/cli_paths.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/e2e-cli-paths)
