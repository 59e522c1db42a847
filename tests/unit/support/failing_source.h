// A disk in memory whose bytes in [badFrom, badTo) cannot be read: a read touching them
// fails and leaves 0xFF, as a damaged image gives whatever lies in the buffer.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "disk/memory_sector_source.h"

namespace prendle::test {

class FailingSource : public MemorySectorSource {
public:
    FailingSource(std::vector<uint8_t> disk, uint64_t badFrom, uint64_t badTo)
        : MemorySectorSource(std::move(disk)), badFrom_(badFrom), badTo_(badTo) {}

protected:
    bool readStored(uint64_t fileOffset, std::span<uint8_t> out) const override {
        if (fileOffset < badTo_ && fileOffset + out.size() > badFrom_) {
            std::fill(out.begin(), out.end(), uint8_t{0xFF});
            return false;
        }
        return MemorySectorSource::readStored(fileOffset, out);
    }

private:
    uint64_t badFrom_, badTo_;
};

}  // namespace prendle::test
