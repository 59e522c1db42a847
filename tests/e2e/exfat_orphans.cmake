# exFAT advanced mode on a volume whose boot regions and root are zeroed: every carved
# set comes back, those that cross a cluster end too.
add_test(NAME e2e_exfat_orphans
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/exfat_orphans.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/e2e-exfat-orphans)
