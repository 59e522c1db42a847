// An APFS container read at its newest sound checkpoint: the container superblock from the
// checkpoint descriptor area, object maps (virtual ids to block addresses by transaction),
// B-tree walks bounded in depth and nodes, and the container's list of volumes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "disk/byte_source.h"
#include "volumes/apfs/apfs_objects.h"

namespace prendle::apfs {

class ObjectMap;

// The descriptor area is searched only this far; Apple's containers use a few hundred blocks.
inline constexpr uint64_t kMaxDescriptorBlocks = 65536;

class Container {
public:
    // The newest checkpoint whose superblock and object map read soundly; older ones are used
    // with a warning when a newer one is damaged.
    static Result<Container> open(SourcePtr source, std::vector<std::string>& warnings);

    const ContainerSuperblock& superblock() const { return superblock_; }
    // The container's object map (volume superblocks by id), read whole when the checkpoint
    // was chosen.
    const ObjectMap& objectMap() const { return *objectMap_; }
    uint32_t blockBytes() const { return superblock_.blockBytes; }
    uint64_t blockCount() const { return superblock_.blockCount; }
    uint64_t xid() const { return superblock_.header.xid; }
    const SourcePtr& source() const { return source_; }

    // One object's block, its address inside the container and its checksum checked.
    Result<std::vector<uint8_t>> readObject(uint64_t paddr, const char* what) const;
    // Raw blocks, no checksum: file data.
    Status readBytes(uint64_t offset, std::span<uint8_t> out) const;

    // Where the checkpoint keeps an ephemeral object (the space manager); nullopt if its
    // checkpoint maps do not name it.
    std::optional<uint64_t> ephemeralAddress(uint64_t oid) const;
    // The blocks the space manager's bitmaps mark free, as ranges of blocks in order; an
    // error when the space manager or a bitmap cannot be read.
    struct BlockRange {
        uint64_t first = 0;
        uint64_t count = 0;
    };
    Result<std::vector<BlockRange>> freeBlocks() const;

private:
    SourcePtr source_;
    ContainerSuperblock superblock_;
    std::shared_ptr<const ObjectMap> objectMap_;
};

struct OmapEntry {
    uint64_t oid = 0;
    uint64_t xid = 0;
    uint32_t flags = 0;
    uint64_t paddr = 0;
};
inline constexpr uint32_t kOmapDeleted = 1;
inline constexpr uint32_t kOmapEncrypted = 4;

// An object map read whole into a sorted table: maps hold a few entries per tree node of
// their volume, far fewer than its files.
class ObjectMap {
public:
    static Result<ObjectMap> load(const Container& container, uint64_t omapPaddr,
                                  std::vector<std::string>& warnings);
    // The newest mapping of oid at or before maxXid; nullopt when none or it was deleted.
    std::optional<OmapEntry> lookup(uint64_t oid, uint64_t maxXid) const;
    std::span<const OmapEntry> entries() const { return entries_; }
    const ObjectMapInfo& info() const { return info_; }

private:
    ObjectMapInfo info_;
    std::vector<OmapEntry> entries_;  // by (oid, xid)
};

// A tree walk's bounds and what it met.
struct TreeWalkState {
    uint64_t maxNodes = 0;     // 0: the container's block count
    uint64_t nodesRead = 0;
    std::unordered_set<uint64_t> visited;  // node addresses, so no node is read twice
    std::vector<std::string> problems;     // nodes skipped and why (at most 100 kept)
    uint64_t moreProblems = 0;
    void problem(std::string text);
};

// Walks the tree whose root is rootOid: a physical address where omap is null, else a
// virtual id resolved through omap at xid (child ids alike). Leaf records go to onRecord in
// key order; it returns false to stop. A damaged node is skipped with a problem noted; an
// unreadable root is the error.
Status walkTree(const Container& container, uint64_t rootOid, const ObjectMap* omap,
                uint64_t xid, TreeWalkState& state,
                const std::function<bool(const NodeRecord&)>& onRecord);

// One slot of the container's volume list.
struct VolumeSlot {
    size_t slot = 0;
    uint64_t oid = 0;
    uint64_t paddr = 0;
    std::optional<VolumeSuperblock> superblock;
    std::string problem;  // why it cannot be read
};
std::vector<VolumeSlot> listVolumes(const Container& container, const ObjectMap& containerMap);

}  // namespace prendle::apfs
