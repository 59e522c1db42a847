# LVM2 volume groups made by lvm2 with activation off: prendle-cli volumes, cat --volume and
# recover against lvs's view, the LVs' bytes and the files written into them.
add_test(NAME e2e_lvm
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/lvm.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/e2e-lvm)
