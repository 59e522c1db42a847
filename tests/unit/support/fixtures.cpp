/*
 * Locates fixtures below the source tree and gets their bytes by running xz through a shell pipe.
 * It also hashes a file by reading sha256sum's output.
 */
#include "support/fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace prendle::test {

namespace {
// Single quotes keep spaces in a path from splitting the shell word.
std::string quoted(const std::string& path) { return "'" + path + "'"; }
}  // namespace

std::string fixturePath(const std::string& relative) {
    return std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/" + relative;
}

std::vector<uint8_t> commandOutput(const std::string& command, size_t limit) {
    std::vector<uint8_t> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    uint8_t buffer[65536];
    size_t got = 0;
    // Each read asks for no more than the bytes still allowed, so the output never passes limit.
    // The loop also ends when the pipe reaches its end.
    while (out.size() < limit &&
           (got = std::fread(buffer, 1, std::min(sizeof buffer, limit - out.size()), pipe)) > 0)
        out.insert(out.end(), buffer, buffer + got);
    ::pclose(pipe);
    return out;
}

std::vector<uint8_t> unpackedFixture(const std::string& relative, size_t limit) {
    return commandOutput("xz -dc " + quoted(fixturePath(relative)), limit);
}

bool unpackFixtureTo(const std::string& relative, const std::string& path) {
    const std::string command = "xz -dc " + quoted(fixturePath(relative)) + " > " + quoted(path);
    return std::system(command.c_str()) == 0;
}

std::string sha256OfFile(const std::string& path) {
    // A limit of 64 keeps just the hex digest that sha256sum prints before the file name. Any
    // shorter output gives an empty string.
    const auto text = commandOutput("sha256sum " + quoted(path), 64);
    return text.size() == 64 ? std::string(text.begin(), text.end()) : std::string();
}

}  // namespace prendle::test
