# The advanced mode's NTFS search through prendle-cli, against fls and icat.
add_test(NAME e2e_ntfs_advanced
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ntfs_advanced.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/e2e-ntfs-advanced)
