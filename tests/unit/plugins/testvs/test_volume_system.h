// A volume system of the tests' own, plugged in as a new one would be: this folder and one
// registerVolumeSystem line. Its table: "TESTVSYS" in the first sector, the row count at
// byte 8, then per row from byte 16 a 16-byte record: first sector (le16), sector count
// (le16) and at 8 a file-system name of 8 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "volumes/volume_systems.h"

namespace prendle::test {

VolumeSystemType testVolumeSystem();

// Writes a table at `byte` of disk, with rows (first sector, sector count, name).
void writeTestTable(std::vector<uint8_t>& disk, uint64_t byte,
                    const std::vector<std::tuple<uint16_t, uint16_t, std::string>>& rows);

}  // namespace prendle::test
