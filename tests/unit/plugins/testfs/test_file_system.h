// A file system of the tests' own, plugged in as a new parser would be: this folder and
// one registerFileSystem line. Its volume: "PRENDLE-TESTFS" at byte 0, the volume's size
// (le64) at 16, the file count (le32) at 24, then per file from byte 64 a 64-byte record:
// a name of 40 bytes, its data's volume offset (le64) at 40 and its size (le64) at 48.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fs/common/file_system.h"

namespace prendle::test {

// The kind the test file system opens, past the built-in ones.
inline constexpr FileSystemKind kTestFsKind = static_cast<FileSystemKind>(100);

fs::FileSystemType testFileSystem();

// A volume of `bytes` bytes holding the files (name, content), their data from byte 4096.
std::vector<uint8_t> buildTestFsVolume(
    uint64_t bytes, const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace prendle::test
