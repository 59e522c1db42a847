// An unpacked image with bytes laid over it, so a test damages a structure without a copy
// of the volume.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "disk/file_read_seek_flat.h"

namespace prendle::test {

class PatchedImage : public FileReadSeekFlat {
public:
    void patch(uint64_t offset, std::vector<uint8_t> bytes) {
        patches_.emplace_back(offset, std::move(bytes));
    }

protected:
    bool readStored(uint64_t fileOffset, std::span<uint8_t> out) const override {
        const bool read = FileReadSeekFlat::readStored(fileOffset, out);
        for (const auto& [at, bytes] : patches_) {
            const uint64_t from = std::max(at, fileOffset);
            const uint64_t to = std::min(at + bytes.size(), fileOffset + out.size());
            for (uint64_t i = from; i < to; ++i) out[i - fileOffset] = bytes[i - at];
        }
        return read;
    }

private:
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> patches_;
};

}  // namespace prendle::test
