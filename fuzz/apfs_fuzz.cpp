#include "apfs_fuzz.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <span>

#include "fs/apfs/apfs_file_system.h"
#include "fs/apfs/apfs_records.h"
#include "fs/file_systems.h"
#include "volume_fuzz.h"
#include "volumes/apfs/apfs.h"
#include "volumes/apfs/apfs_objects.h"

namespace prendle::fuzz {

namespace {

using namespace apfs;

constexpr uint64_t kBlock = 4096;
// The container the blocks stand in: this many blocks, those not given read as zeros.
constexpr uint64_t kContainerBlocks = 65536;

// A container of which only some blocks are stored.
class SparseSource final : public ByteSource {
public:
    explicit SparseSource(std::map<uint64_t, std::span<const uint8_t>> blocks)
        : blocks_(std::move(blocks)) {}
    uint64_t size() const override { return kContainerBlocks * kBlock; }
    Status readAt(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset > size() || out.size() > size() - offset) return ioError("past the end");
        std::fill(out.begin(), out.end(), 0);
        for (uint64_t at = offset; at < offset + out.size();) {
            const uint64_t block = at / kBlock;
            const uint64_t within = at % kBlock;
            const uint64_t take = std::min(kBlock - within, offset + out.size() - at);
            if (auto found = blocks_.find(block); found != blocks_.end() && within < found->second.size())
                std::memcpy(out.data() + (at - offset), found->second.data() + within,
                            std::min<uint64_t>(take, found->second.size() - within));
            at += take;
        }
        return {};
    }
    std::string describe() const override { return "fuzz container"; }

private:
    std::map<uint64_t, std::span<const uint8_t>> blocks_;
};

// The input is one block: read as each object and each B-tree node, every record as every
// kind of file-system record.
void object(std::span<const uint8_t> bytes) {
    (void)checksumOk(bytes);
    (void)decodeContainerSuperblock(bytes);
    (void)decodeVolumeSuperblock(bytes);
    (void)decodeObjectMap(bytes);
    TreeInfo fixed;
    fixed.keyBytes = 16;
    fixed.valueBytes = 16;
    for (const std::optional<TreeInfo>& sizes : {std::optional<TreeInfo>{}, std::optional(fixed)}) {
        auto node = decodeBTreeNode(bytes, sizes);
        if (!node) continue;
        for (const NodeRecord& record : node.value().records) {
            (void)childOid(record);
            (void)decodeRecordKey(record.key);
            (void)decodeInode(record.value);
            (void)decodeDirEntry(record.key, record.value);
            (void)decodeXattr(record.key, record.value);
            (void)decodeFileExtent(record.key, record.value);
            (void)decodeFextRecord(record.key, record.value);
            (void)decodeSnapshot(record.key, record.value);
        }
    }
}

// The input is records of a 2-byte block number and 4096 bytes: the container is listed and
// each volume parsed, walked and its first files extracted. Every whole block gets its
// checksum set, so mutations reach the decoders rather than stop at the checksum.
void container(std::span<const uint8_t> input) {
    std::vector<uint8_t> owned(input.begin(), input.end());
    const std::span<uint8_t> bytes(owned);
    std::map<uint64_t, std::span<const uint8_t>> blocks;
    for (size_t at = 0; at + 2 <= bytes.size(); at += 2 + kBlock) {
        const uint64_t number = bytes[at] | bytes[at + 1] << 8;
        const auto block = bytes.subspan(at + 2, std::min<size_t>(kBlock, bytes.size() - at - 2));
        if (block.size() == kBlock) {
            const uint64_t sum = fletcher64(block);
            for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(sum >> (8 * i));
        }
        blocks[number] = block;
    }
    const SourcePtr source = std::make_shared<const SparseSource>(std::move(blocks));
    Progress quiet;
    auto rows = apfs::decode(source, VolumeSystemOptions{}, quiet);
    if (!rows) return;
    const fs::FileSystemType* type = fs::findFileSystem(FileSystemKind::Apfs);
    if (type == nullptr) return;
    for (const VolumeInfo& row : rows.value().rows)
        if (row.source) fuzzVolumeSource(*type, row.source, row);
}

}  // namespace

int fuzzApfs(const std::string& kind, const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (kind == "apfs_object")
        object(bytes);
    else if (kind == "apfs_container")
        container(bytes);
    return 0;
}

}  // namespace prendle::fuzz
