// Parallels Desktop disks: the expanding image format ("WithoutFreeSpace" or
// "WithouFreSpacExt" header and a block allocation table), and the .hdd bundle whose
// DiskDescriptor.xml lists storages, each a chain of snapshot layers (expanding or plain
// image files) read top first. Tests compare with qemu-img and with layers built from its
// images.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/read_write_interface.h"

namespace prendle {

struct ParallelsHeader {
    std::string magic;          // 0: 16 bytes
    uint32_t version = 0;       // 16
    uint32_t heads = 0;         // 20
    uint32_t cylinders = 0;     // 24
    uint32_t clusterSectors = 0;  // 28 ("tracks")
    uint32_t batEntries = 0;    // 32
    uint64_t diskSectors = 0;   // 36
    uint32_t inUse = 0;         // 44
    uint32_t dataSector = 0;    // 48
    uint32_t flags = 0;         // 52
    uint64_t extensionSector = 0;  // 56
};

// One layer of a storage as DiskDescriptor.xml names it.
struct ParallelsImage {
    std::string guid, type, file;
};
struct ParallelsStorage {
    uint64_t startSector = 0, endSector = 0, blockSectors = 0;
    std::vector<ParallelsImage> images;
};
struct ParallelsDescriptor {
    uint64_t diskSectors = 0;
    std::vector<ParallelsStorage> storages;
    // (GUID, parent GUID) of each snapshot; the top one is no one's parent.
    std::vector<std::pair<std::string, std::string>> snapshots;
    std::string topGuid;
};

inline constexpr uint32_t kParallelsInUse = 0x746F6E59;

Result<ParallelsHeader> decodeParallelsHeader(std::span<const uint8_t> bytes);
Result<ParallelsDescriptor> parseParallelsDescriptor(std::string_view xml);
// The layers from the top of the chain to its base, as GUIDs.
Result<std::vector<std::string>> parallelsChain(const ParallelsDescriptor& descriptor);

}  // namespace prendle

class FileReadSeekParallels : public readWriteInterface {
public:
    // A file, a DiskDescriptor.xml or the bundle folder that holds one.
    bool open(const std::string& fileName) override;
    prendle::ContainerInfo info() const override;

    const prendle::ParallelsHeader& header() const { return header_; }

protected:
    prendle::Result<prendle::StoredRun> mapRun(uint64_t diskPosition,
                                               uint64_t maxLength) const override;
    bool readDecoded(const prendle::StoredRun& run, uint64_t diskPosition,
                     std::span<uint8_t> out) const override;

private:
    bool openExpanding();
    bool openBundle(const std::string& descriptorPath);

    prendle::ParallelsHeader header_;
    uint64_t clusterBytes_ = 0;
    uint64_t offsetUnitBytes_ = 0;  // what a table entry counts in
    std::vector<uint32_t> bat_;
    // Where this layer stores nothing: the layer below (a snapshot's parent), or zeros.
    const readWriteInterface* below_ = nullptr;

    // A bundle: its storages, each with its layers from top to base.
    struct Storage {
        uint64_t diskStart = 0, diskBytes = 0;
        std::vector<std::unique_ptr<readWriteInterface>> layers;
        std::vector<std::string> names;
    };
    std::vector<Storage> storages_;
    prendle::ParallelsDescriptor descriptor_;
    std::vector<std::string> warnings_;
};
