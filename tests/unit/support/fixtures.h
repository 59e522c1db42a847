// Committed fixtures: their paths, their unpacked bytes, and the output of the tools the
// tests compare with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace prendle::test {

// A path below tests/fixtures of the source tree.
std::string fixturePath(const std::string& relative);
// What a shell command writes, up to limit bytes; empty when it cannot run.
std::vector<uint8_t> commandOutput(const std::string& command,
                                   size_t limit = std::numeric_limits<size_t>::max());
// An xz-compressed fixture's bytes (its first limit bytes); empty when xz fails.
std::vector<uint8_t> unpackedFixture(const std::string& relative,
                                     size_t limit = std::numeric_limits<size_t>::max());
// Unpacks an xz-compressed fixture into the file at path; false when xz fails.
bool unpackFixtureTo(const std::string& relative, const std::string& path);
// The file's SHA-256 in lower-case hex, as sha256sum prints it; empty when it fails.
std::string sha256OfFile(const std::string& path);

}  // namespace prendle::test
