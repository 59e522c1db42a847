// The sparse extents of ESX/ESXi snapshot disks, named by a VMDK descriptor: vmfsSparse
// ("COWD" header, 32-bit grain directory and 4096-entry grain tables) and seSparse (ESXi 6.5
// on: a constant header with 0xcafebabe, 64-bit grain directory and table entries that
// mark unallocated, zero and allocated grains). Unwritten grains come from the layer below.
// Tests compare with qemu-img and with images of our own documented builder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/read_write_interface.h"

namespace prendle {

inline constexpr uint32_t kCowdMagic = 0x44574F43;  // "COWD"
inline constexpr uint64_t kSeSparseMagic = 0x00000000CAFEBABE;
inline constexpr uint64_t kSeSparseVolatileMagic = 0x00000000CAFECAFE;

struct CowdHeader {
    uint32_t version = 0;        // 4
    uint32_t flags = 0;          // 8
    uint32_t capacitySectors = 0;  // 12
    uint32_t grainSectors = 0;   // 16
    uint32_t directorySector = 0;  // 20
    uint32_t directoryEntries = 0;  // 24
    uint32_t freeSector = 0;     // 28
    std::string parentFileName;  // 32: 1024 bytes, for a child disk
};

struct SeSparseHeader {
    uint64_t version = 0;              // 8
    uint64_t capacitySectors = 0;      // 16
    uint64_t grainSectors = 0;         // 24
    uint64_t grainTableSectors = 0;    // 32
    uint64_t flags = 0;                // 40
    uint64_t volatileHeaderSector = 0; // 80
    uint64_t directorySector = 0;      // 128
    uint64_t directorySectors = 0;     // 136
    uint64_t tablesSector = 0;         // 144
    uint64_t tablesSectors = 0;        // 152
    uint64_t grainsSector = 0;         // 192
    uint64_t grainsSectors = 0;        // 200
};

Result<CowdHeader> decodeCowdHeader(std::span<const uint8_t> bytes);
Result<SeSparseHeader> decodeSeSparseHeader(std::span<const uint8_t> bytes);

}  // namespace prendle

class VmdkSnapshotExtent : public readWriteInterface {
public:
    bool open(const std::string& fileName) override;
    prendle::ContainerInfo info() const override;

    bool isSeSparse() const { return seSparse_; }
    const prendle::CowdHeader& cowdHeader() const { return cowd_; }
    // What unwritten grains read as: the disk below at offset + position, or zeros.
    void setHoleSource(const readWriteInterface* source, uint64_t offset) {
        holeSource_ = source;
        holeOffset_ = offset;
    }

protected:
    prendle::Result<prendle::StoredRun> mapRun(uint64_t diskPosition,
                                               uint64_t maxLength) const override;
    bool readDecoded(const prendle::StoredRun& run, uint64_t diskPosition,
                     std::span<uint8_t> out) const override;

private:
    enum class Grain { Unallocated, Zero, Stored };
    prendle::Result<std::pair<Grain, uint64_t>> grainAt(uint64_t grain) const;
    prendle::Result<std::shared_ptr<const std::vector<uint64_t>>> table(uint64_t index) const;

    bool seSparse_ = false;
    prendle::CowdHeader cowd_;
    prendle::SeSparseHeader se_;
    uint64_t grainBytes_ = 0;
    uint64_t entriesPerTable_ = 0;
    std::vector<uint64_t> directory_;
    const readWriteInterface* holeSource_ = nullptr;
    uint64_t holeOffset_ = 0;
    mutable std::mutex tableMutex_;
    mutable std::vector<std::shared_ptr<const std::vector<uint64_t>>> tables_;
    mutable uint64_t cachedBytes_ = 0;
};
