# XFS made by mkfs.xfs and filled through a loop mount or a protofile: prendle-cli list and
# recover against what the kernel showed (statx, SHA-256) and the removed names left behind.
add_test(NAME e2e_xfs
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xfs.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/e2e-xfs)
