# The advanced mode's exFAT FAT, heap and entry-set searches through prendle-cli, on the
# exFAT fixture with its boot regions zeroed, against fls and icat of the intact volume.
add_test(NAME e2e_exfat_advanced
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/exfat_advanced.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/e2e-exfat-advanced)
