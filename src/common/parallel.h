// Work split over threads for the parsers, which read and decode pieces of a volume side
// by side.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace prendle {

// Runs body(0) .. body(count - 1) at once, each past the first on a thread of its own and
// the first on the caller's; a piece that gets no thread runs on the caller's as well.
// Returns when every piece has ended.
template <class Body>
void runSideBySide(size_t count, Body body) {
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < count; ++i) {
        try {
            helpers.emplace_back(body, i);
        } catch (const std::system_error&) {
            body(i);
        }
    }
    if (count > 0) body(0);
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace prendle
