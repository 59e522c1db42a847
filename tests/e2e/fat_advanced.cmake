# The advanced mode's FAT search and directory carving through prendle-cli, on volumes
# formatted again over old folders, against what fls and icat read before the format.
add_test(NAME e2e_fat_advanced
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fat_advanced.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/e2e-fat-advanced)
