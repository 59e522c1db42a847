# Btrfs made by mkfs.btrfs and filled through a loop mount (subvolumes, a snapshot, the
# three compressions, DUP, 4 KiB nodes, one device of a RAID1, a Fedora-like GPT disk):
# prendle-cli list and recover against what the kernel showed (statx, SHA-256).
add_test(NAME e2e_btrfs
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/btrfs.py $<TARGET_FILE:prendle-cli>
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/e2e-btrfs)
