# A few damaged copies of each fixture volume through prendle-cli (info, the standard list,
# recover) under the sanitizers: any crash or hang fails. The seed is fixed, so a failure
# repeats; scripts/damage.sh runs the full harness with more copies and every mode.
# Each entry: test name, groups or fixtures (see scripts/damage.sh --list), copies.
foreach(entry "ntfs:ntfs:3" "fat:fat:8" "exfat:exfat:6" "ext:ext:8" "hfsplus:hfsplus:10" "xfs:xfs:4" "btrfs:btrfs:4"
              "apfs:apfs-macos,apfs-snapshot,apfs-checkpoints,apfs-gpt:4"
              "volumes:mbr-ext4,gpt:2" "lvm:lvm:3" "containers:containers:12" "evidence:evidence:6")
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 selection)
  list(GET parts 2 copies)
  add_test(NAME e2e_damage_${name}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/damage.py --fs ${selection} --copies ${copies}
            --quick --timeout 30 --seed 1 --check --cli $<TARGET_FILE:prendle-cli>
            --work ${CMAKE_CURRENT_BINARY_DIR}/e2e-damage-${name})
  set_tests_properties(e2e_damage_${name} PROPERTIES TIMEOUT 300)
endforeach()

# The harness itself: a stand-in for prendle-cli gives each kind of outcome once.
add_test(NAME e2e_damage_selftest
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/damage_selftest.sh
          ${CMAKE_SOURCE_DIR}/scripts/damage.py ${CMAKE_CURRENT_BINARY_DIR}/e2e-damage-selftest)
