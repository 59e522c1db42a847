/*
 * Decodes the on-disk Btrfs structures from raw bytes: the superblock with its backup roots and
 * system chunk array, node headers and whole nodes, and the items found in leaves. Each decoder
 * reads fixed offsets through a ByteReader and returns a corruptError or unsupportedError when the
 * bytes are short or a value is out of range, so callers get either a checked structure or a
 * message. ChunkMap keeps chunks sorted by logical address with no overlaps. It turns a logical
 * address into the copies that lie on this device, listing stripes on other devices as missing.
 */
#include "fs/btrfs/btrfs_structures.h"

#include <algorithm>
#include <cstring>

#include "common/byte_reader.h"
#include "common/checked.h"

namespace prendle::btrfs_format {

namespace {

// Compared byte for byte at offset 0x40 of the superblock; the terminating zero is not compared.
constexpr char kMagic[] = "_BHRfS_M";
// Node and sector sizes above 64 KiB are refused as damage.
constexpr uint64_t kMaxNodeSize = 64 * 1024;
constexpr uint64_t kMaxSectorSize = 64 * 1024;
// More stripes than any profile uses on more devices than anyone joins.
constexpr uint16_t kMaxStripes = 256;
// A chunk item is 48 fixed bytes then 32 per stripe; decodeChunk reports this total so the system
// chunk array can be stepped through.
constexpr size_t kChunkFixedBytes = 48;
constexpr size_t kStripeBytes = 32;
// objectId (8), type (1) and offset (8), as readKey reads them.
constexpr size_t kKeyBytes = 17;

// When fewer than N bytes are left, the array stays all zero.
template <size_t N>
std::array<uint8_t, N> arrayAt(ByteReader& reader) {
    std::array<uint8_t, N> out{};
    const auto bytes = reader.bytes(N);
    if (bytes.size() == N) std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

Key readKey(ByteReader& reader) {
    Key key;
    key.objectId = reader.le64();
    key.type = reader.u8();
    key.offset = reader.le64();
    return key;
}

// Example: 4096 passes, while 0 and 6144 do not.
bool powerOfTwo(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Twelve bytes: signed seconds, then nanoseconds.
Timespec readTime(ByteReader& reader) {
    Timespec time;
    time.seconds = static_cast<int64_t>(reader.le64());
    time.nanoseconds = reader.le32();
    return time;
}

}  // namespace

// Bytes of the stored sum compared: 4 for crc32c, 8 for xxhash64, 32 for any other kind.
uint32_t Superblock::checksumSize() const {
    switch (checksumType) {
        case ChecksumType::Crc32c:
            return 4;
        case ChecksumType::XxHash64:
            return 8;
        default:
            return 32;
    }
}

const char* checksumName(ChecksumType type) {
    switch (type) {
        case ChecksumType::Crc32c:
            return "crc32c";
        case ChecksumType::XxHash64:
            return "xxhash64";
        case ChecksumType::Sha256:
            return "sha256";
        case ChecksumType::Blake2b:
            return "blake2b";
    }
    return "unknown";
}

// Reads only the first kSuperblockBytes, failing first on a missing magic, then on short reads,
// checksum kind, sector and node sizes, system chunk array size and tree levels. A checksum
// mismatch does not fail the decode; it is reported in checksumOk.
Result<Superblock> decodeSuperblock(std::span<const uint8_t> bytes) {
    if (bytes.size() < kSuperblockBytes)
        return corruptError("Btrfs superblock: " + std::to_string(bytes.size()) + " bytes, " +
                            std::to_string(kSuperblockBytes) + " needed");
    bytes = bytes.first(kSuperblockBytes);
    if (std::memcmp(bytes.data() + 0x40, kMagic, 8) != 0)
        return corruptError("no Btrfs superblock magic");
    ByteReader reader(bytes);
    Superblock sb;
    reader.seek(0x20);
    sb.fsid = arrayAt<16>(reader);
    sb.bytenr = reader.le64();
    reader.seek(0x48);
    sb.generation = reader.le64();
    sb.root = reader.le64();
    sb.chunkRoot = reader.le64();
    reader.seek(0x70);
    sb.totalBytes = reader.le64();
    reader.seek(0x88);
    sb.numDevices = reader.le64();
    sb.sectorSize = reader.le32();
    sb.nodeSize = reader.le32();
    reader.seek(0xa0);
    sb.systemChunkArraySize = reader.le32();
    sb.chunkRootGeneration = reader.le64();
    reader.seek(0xbc);
    sb.incompatFlags = reader.le64();
    const uint16_t checksumType = reader.le16();
    sb.rootLevel = reader.u8();
    sb.chunkRootLevel = reader.u8();
    reader.seek(0xc9);
    sb.deviceId = reader.le64();
    // deviceUuid lies 66 bytes into the device item whose id was read at 0xc9.
    reader.seek(0xc9 + 66);
    sb.deviceUuid = arrayAt<16>(reader);
    reader.seek(0x12b);
    const auto label = reader.bytes(256);
    reader.seek(0x23b);
    sb.metadataUuid = arrayAt<16>(reader);
    if (!reader.ok()) return corruptError("Btrfs superblock: " + reader.error());
    // The label ends at its first zero byte, or takes all 256 bytes when there is none.
    if (!label.empty()) {
        const auto end = std::find(label.begin(), label.end(), uint8_t{0});
        sb.label.assign(label.begin(), end);
    }
    // Without the METADATA_UUID feature, nodes carry the fsid itself.
    constexpr uint64_t kIncompatMetadataUuid = 1 << 10;
    if ((sb.incompatFlags & kIncompatMetadataUuid) == 0) sb.metadataUuid = sb.fsid;
    // Kinds above 3 are reported as unsupported rather than as damage.
    if (checksumType > 3)
        return unsupportedError("Btrfs superblock: checksum kind " +
                                std::to_string(checksumType) + " is unknown");
    sb.checksumType = static_cast<ChecksumType>(checksumType);
    if (!powerOfTwo(sb.sectorSize) || sb.sectorSize < 512 || sb.sectorSize > kMaxSectorSize)
        return corruptError("Btrfs superblock: sector size " + std::to_string(sb.sectorSize));
    // Example: sector 4096 with node 16384 passes; node 2048 fails even with sector 512, since
    // nodes below 4096 are refused.
    if (!powerOfTwo(sb.nodeSize) || sb.nodeSize < sb.sectorSize || sb.nodeSize > kMaxNodeSize ||
        sb.nodeSize < 4096)
        return corruptError("Btrfs superblock: node size " + std::to_string(sb.nodeSize));
    if (sb.systemChunkArraySize > kSystemChunkArrayBytes)
        return corruptError("Btrfs superblock: system chunk array of " +
                            std::to_string(sb.systemChunkArraySize) + " bytes, limit " +
                            std::to_string(kSystemChunkArrayBytes));
    if (sb.rootLevel >= kMaxLevel || sb.chunkRootLevel >= kMaxLevel)
        return corruptError("Btrfs superblock: tree level " +
                            std::to_string(std::max(sb.rootLevel, sb.chunkRootLevel)) +
                            ", limit " + std::to_string(kMaxLevel - 1));
    // The array's size was limited above to kSystemChunkArrayBytes.
    const auto array = bytes.subspan(0x32b, sb.systemChunkArraySize);
    sb.systemChunkArray.assign(array.begin(), array.end());
    // Four backup roots of 168 bytes each follow from 0xb2b, so slot 2 starts at 0xb2b + 336; each
    // holds address and generation pairs, with the levels near its end.
    for (size_t i = 0; i < 4; ++i) {
        ByteReader backup(bytes.subspan(0xb2b + i * 168, 168));
        BackupRoot& root = sb.backups[i];
        root.treeRoot = backup.le64();
        root.treeRootGeneration = backup.le64();
        root.chunkRoot = backup.le64();
        root.chunkRootGeneration = backup.le64();
        backup.skip(16);  // extent tree
        root.fsRoot = backup.le64();
        root.fsRootGeneration = backup.le64();
        backup.skip(16);  // device tree
        root.csumRoot = backup.le64();
        root.csumRootGeneration = backup.le64();
        backup.seek(152);  // after total_bytes, bytes_used, num_devices and four spare
        root.treeRootLevel = backup.u8();
        root.chunkRootLevel = backup.u8();
        backup.skip(1);
        root.fsRootLevel = backup.u8();
        backup.skip(1);
        root.csumRootLevel = backup.u8();
    }
    // The sum covers everything after the first kChecksumBytes and is compared over checksumSize()
    // bytes.
    const auto sum = checksum(sb.checksumType, bytes.subspan(kChecksumBytes));
    sb.checksumOk = std::memcmp(sum.data(), bytes.data(), sb.checksumSize()) == 0;
    return sb;
}

Result<NodeHeader> decodeNodeHeader(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    NodeHeader header;
    reader.seek(0x20);
    header.fsid = arrayAt<16>(reader);
    header.bytenr = reader.le64();
    reader.seek(0x50);
    header.generation = reader.le64();
    header.owner = reader.le64();
    header.itemCount = reader.le32();
    header.level = reader.u8();
    if (!reader.ok()) return corruptError("Btrfs node header: " + reader.error());
    return header;
}

// Decodes the header, then either a leaf's item table, with each item's data as a span into bytes,
// or an inner node's key pointers; the items therefore stay valid only while bytes does.
Result<Node> decodeNode(std::span<const uint8_t> bytes) {
    auto header = decodeNodeHeader(bytes);
    if (!header) return header.error();
    Node node;
    node.header = header.value();
    if (node.header.level >= kMaxLevel)
        return corruptError("Btrfs node at " + std::to_string(node.header.bytenr) + ": level " +
                            std::to_string(node.header.level));
    const size_t room = bytes.size() - kHeaderBytes;
    const size_t entryBytes = node.header.level == 0 ? kItemBytes : kKeyPointerBytes;
    // A count larger than fits after the header is damage, which also bounds the loops below.
    if (node.header.itemCount > room / entryBytes)
        return corruptError("Btrfs node at " + std::to_string(node.header.bytenr) + ": " +
                            std::to_string(node.header.itemCount) + " items, room for " +
                            std::to_string(room / entryBytes));
    ByteReader reader(bytes);
    reader.seek(kHeaderBytes);
    const auto data = bytes.subspan(kHeaderBytes);
    if (node.header.level == 0) {
        node.items.reserve(node.header.itemCount);
        for (uint32_t i = 0; i < node.header.itemCount; ++i) {
            LeafItem item;
            item.key = readKey(reader);
            const uint32_t offset = reader.le32();
            const uint32_t size = reader.le32();
            // Item data lies after the item table and inside the node.
            const uint64_t tableEnd = uint64_t{node.header.itemCount} * kItemBytes;
            if (offset < tableEnd || offset > data.size() || size > data.size() - offset)
                return corruptError("Btrfs leaf at " + std::to_string(node.header.bytenr) +
                                    ": item " + std::to_string(i) + " data at " +
                                    std::to_string(offset) + "+" + std::to_string(size) +
                                    " lies outside its " + std::to_string(data.size()) +
                                    " bytes");
            // Item data is a view into bytes, not a copy.
            item.data = data.subspan(offset, size);
            node.items.push_back(item);
        }
    } else {
        node.pointers.reserve(node.header.itemCount);
        for (uint32_t i = 0; i < node.header.itemCount; ++i) {
            KeyPointer pointer;
            pointer.key = readKey(reader);
            pointer.blockPtr = reader.le64();
            pointer.generation = reader.le64();
            node.pointers.push_back(pointer);
        }
    }
    if (!reader.ok()) return corruptError("Btrfs node: " + reader.error());
    return node;
}

// Reads the chunk item for the chunk at logical. The stripe count must lie in 1 to kMaxStripes and
// fit the bytes left, and the length must be nonzero without overflowing past logical, before any
// stripe is read. used, when given, receives the bytes consumed.
Result<Chunk> decodeChunk(uint64_t logical, std::span<const uint8_t> data, size_t* used) {
    ByteReader reader(data);
    Chunk chunk;
    chunk.logical = logical;
    chunk.length = reader.le64();
    reader.skip(8);  // owner
    chunk.stripeLength = reader.le64();
    chunk.type = reader.le64();
    reader.skip(12);  // io_align, io_width, sector_size
    const uint16_t count = reader.le16();
    chunk.subStripes = reader.le16();
    if (!reader.ok()) return corruptError("Btrfs chunk at " + std::to_string(logical) + ": " +
                                          reader.error());
    const std::string where = "Btrfs chunk at " + std::to_string(logical);
    if (count == 0 || count > kMaxStripes)
        return corruptError(where + ": " + std::to_string(count) + " stripes");
    if (reader.remaining() / kStripeBytes < count)
        return corruptError(where + ": " + std::to_string(count) + " stripes, room for " +
                            std::to_string(reader.remaining() / kStripeBytes));
    if (chunk.length == 0 || !checkedAdd(logical, chunk.length))
        return corruptError(where + ": length " + std::to_string(chunk.length));
    chunk.stripes.resize(count);
    for (Stripe& stripe : chunk.stripes) {
        stripe.deviceId = reader.le64();
        stripe.offset = reader.le64();
        stripe.deviceUuid = arrayAt<16>(reader);
    }
    // Example: 2 stripes use 48 + 64 = 112 bytes.
    if (used != nullptr) *used = kChunkFixedBytes + count * kStripeBytes;
    return chunk;
}

// The array is a run of key then chunk item; each key must be a chunk item key, and its offset is
// the chunk's logical address. Example: a one-stripe chunk takes 17 + 80 bytes.
Result<std::vector<Chunk>> decodeSystemChunkArray(std::span<const uint8_t> array) {
    std::vector<Chunk> out;
    size_t at = 0;
    while (at < array.size()) {
        ByteReader reader(array.subspan(at));
        const Key key = readKey(reader);
        if (!reader.ok()) return corruptError("Btrfs system chunk array: " + reader.error());
        if (key.type != kChunkItem)
            return corruptError("Btrfs system chunk array: item of type " +
                                std::to_string(key.type) + " at byte " + std::to_string(at));
        size_t used = 0;
        auto chunk = decodeChunk(key.offset, array.subspan(at + kKeyBytes), &used);
        if (!chunk) return chunk.error();
        out.push_back(std::move(chunk.value()));
        at += kKeyBytes + used;
    }
    return out;
}

Result<DeviceItem> decodeDeviceItem(std::span<const uint8_t> data) {
    ByteReader reader(data);
    DeviceItem item;
    item.deviceId = reader.le64();
    item.totalBytes = reader.le64();
    reader.seek(66);
    item.uuid = arrayAt<16>(reader);
    if (!reader.ok()) return corruptError("Btrfs device item: " + reader.error());
    return item;
}

// Refuses data shorter than kInodeItemBytes; fields come from fixed offsets, and from byte 112 the
// four timestamps of 12 bytes each.
Result<InodeItem> decodeInodeItem(std::span<const uint8_t> data) {
    if (data.size() < kInodeItemBytes)
        return corruptError("Btrfs inode item of " + std::to_string(data.size()) + " bytes, " +
                            std::to_string(kInodeItemBytes) + " needed");
    ByteReader reader(data);
    InodeItem inode;
    inode.generation = reader.le64();
    inode.transid = reader.le64();
    inode.size = reader.le64();
    reader.seek(40);
    inode.links = reader.le32();
    reader.seek(52);
    inode.mode = reader.le32();
    reader.seek(64);
    inode.flags = reader.le64();
    reader.seek(112);
    inode.accessed = readTime(reader);
    inode.changed = readTime(reader);
    inode.modified = readTime(reader);
    inode.created = readTime(reader);
    return inode;
}

// Accepts the older, shorter root item of at least 239 bytes; the level is read at byte 238, the
// last of those.
Result<RootItem> decodeRootItem(std::span<const uint8_t> data) {
    constexpr size_t kOldRootItemBytes = 239;
    if (data.size() < kOldRootItemBytes)
        return corruptError("Btrfs root item of " + std::to_string(data.size()) + " bytes, " +
                            std::to_string(kOldRootItemBytes) + " needed");
    ByteReader reader(data);
    RootItem root;
    reader.seek(160);
    root.generation = reader.le64();
    root.rootDirId = reader.le64();
    root.bytenr = reader.le64();
    reader.seek(208);
    root.flags = reader.le64();
    root.refs = reader.le32();
    reader.seek(238);
    root.level = reader.u8();
    if (root.level >= kMaxLevel)
        return corruptError("Btrfs root item: level " + std::to_string(root.level));
    return root;
}

// The name's length is a little-endian 16-bit count before it.
Result<RootRef> decodeRootRef(std::span<const uint8_t> data) {
    ByteReader reader(data);
    RootRef ref;
    ref.dirId = reader.le64();
    ref.sequence = reader.le64();
    const uint16_t length = reader.le16();
    const auto name = reader.bytes(length);
    if (!reader.ok()) return corruptError("Btrfs root reference: " + reader.error());
    ref.name.assign(name.begin(), name.end());
    return ref;
}

// One folder item may hold several entries back to back; each has a location key, transid, data
// and name lengths, a type, the name, then data that is skipped. Empty data gives an empty list.
Result<std::vector<DirEntry>> decodeDirEntries(std::span<const uint8_t> data) {
    std::vector<DirEntry> out;
    ByteReader reader(data);
    while (reader.remaining() > 0) {
        DirEntry entry;
        entry.location = readKey(reader);
        reader.skip(8);  // transid
        const uint16_t dataLength = reader.le16();
        const uint16_t nameLength = reader.le16();
        entry.type = reader.u8();
        const auto name = reader.bytes(nameLength);
        reader.skip(dataLength);
        if (!reader.ok()) return corruptError("Btrfs folder entry: " + reader.error());
        entry.name.assign(name.begin(), name.end());
        out.push_back(std::move(entry));
    }
    return out;
}

// parent comes from the caller, since these items hold only index and name per entry.
Result<std::vector<InodeRef>> decodeInodeRefs(uint64_t parent, std::span<const uint8_t> data) {
    std::vector<InodeRef> out;
    ByteReader reader(data);
    while (reader.remaining() > 0) {
        InodeRef ref;
        ref.parent = parent;
        ref.index = reader.le64();
        const uint16_t length = reader.le16();
        const auto name = reader.bytes(length);
        if (!reader.ok()) return corruptError("Btrfs inode reference: " + reader.error());
        ref.name.assign(name.begin(), name.end());
        out.push_back(std::move(ref));
    }
    return out;
}

// Unlike decodeInodeRefs, each entry carries its own parent.
Result<std::vector<InodeRef>> decodeInodeExtrefs(std::span<const uint8_t> data) {
    std::vector<InodeRef> out;
    ByteReader reader(data);
    while (reader.remaining() > 0) {
        InodeRef ref;
        ref.parent = reader.le64();
        ref.index = reader.le64();
        const uint16_t length = reader.le16();
        const auto name = reader.bytes(length);
        if (!reader.ok()) return corruptError("Btrfs inode reference: " + reader.error());
        ref.name.assign(name.begin(), name.end());
        out.push_back(std::move(ref));
    }
    return out;
}

// Reads a 21-byte common header, refusing kinds above 2. An inline extent's data is everything
// after those 21 bytes, which reader.ok() has shown exist. Other kinds then read disk start, disk
// size, offset into it and logical byte count.
Result<FileExtent> decodeFileExtent(std::span<const uint8_t> data) {
    ByteReader reader(data);
    FileExtent extent;
    extent.generation = reader.le64();
    extent.ramBytes = reader.le64();
    extent.compression = reader.u8();
    extent.encryption = reader.u8();
    extent.otherEncoding = reader.le16();
    const uint8_t kind = reader.u8();
    if (!reader.ok()) return corruptError("Btrfs file extent: " + reader.error());
    if (kind > 2) return corruptError("Btrfs file extent of kind " + std::to_string(kind));
    extent.kind = static_cast<ExtentKind>(kind);
    if (extent.kind == ExtentKind::Inline) {
        extent.inlineData = data.subspan(21);
        return extent;
    }
    extent.diskBytenr = reader.le64();
    extent.diskBytes = reader.le64();
    extent.offset = reader.le64();
    extent.bytes = reader.le64();
    if (!reader.ok()) return corruptError("Btrfs file extent: " + reader.error());
    return extent;
}

// ---------------------------------------------------------------------------------------
// Chunk map

Status ChunkMap::add(const Chunk& chunk) {
    const uint64_t end = chunk.logical + chunk.length;  // decodeChunk checked the sum
    // chunks_ is kept sorted by logical; after is the first chunk starting past this one.
    auto after = std::upper_bound(chunks_.begin(), chunks_.end(), chunk.logical,
                                  [](uint64_t at, const Chunk& c) { return at < c.logical; });
    if (after != chunks_.begin()) {
        const Chunk& before = *(after - 1);
        if (before.logical == chunk.logical) return {};  // the same chunk seen twice
        // Example: a chunk at 0 of length 1 MiB and a new one at 512 KiB overlap.
        if (before.logical + before.length > chunk.logical)
            return corruptError("Btrfs chunk at " + std::to_string(chunk.logical) +
                                " overlaps the one at " + std::to_string(before.logical));
    }
    if (after != chunks_.end() && after->logical < end)
        return corruptError("Btrfs chunk at " + std::to_string(chunk.logical) +
                            " overlaps the one at " + std::to_string(after->logical));
    // Inserting at after keeps chunks_ sorted.
    chunks_.insert(after, chunk);
    return {};
}

// Finds the chunk holding logical and lists where that address lies on this device: for mirrored
// profiles one copy per stripe, for RAID0 one stripe, and for RAID10 each mirror in the group.
// Stripes on other devices go to missingDevices once each, and RAID5 and RAID6 are refused.
Result<Mapping> ChunkMap::map(uint64_t logical) const {
    auto after = std::upper_bound(chunks_.begin(), chunks_.end(), logical,
                                  [](uint64_t at, const Chunk& c) { return at < c.logical; });
    // The chunk before must still reach logical; the subtraction cannot wrap because that chunk
    // starts at or before it.
    if (after == chunks_.begin() || logical - (after - 1)->logical >= (after - 1)->length)
        return corruptError("logical address " + std::to_string(logical) +
                            " lies in no chunk");
    const Chunk& chunk = *(after - 1);
    const uint64_t inChunk = logical - chunk.logical;
    const uint64_t stripes = chunk.stripes.size();
    Mapping out;
    auto take = [&](const Stripe& stripe, uint64_t offset, uint64_t length) {
        if (stripe.deviceId != deviceId_) {
            if (std::find(out.missingDevices.begin(), out.missingDevices.end(),
                          stripe.deviceId) == out.missingDevices.end())
                out.missingDevices.push_back(stripe.deviceId);
            return;
        }
        // A stripe offset that would overflow gives no copy.
        if (auto physical = checkedAdd(stripe.offset, offset))
            out.copies.push_back({*physical, length});
    };
    const uint64_t profile = chunk.type & (kRaid0 | kRaid10 | kRaid5 | kRaid6);
    if (profile == 0) {
        // single, DUP, RAID1, RAID1C3, RAID1C4: every stripe holds the whole chunk.
        for (const Stripe& stripe : chunk.stripes) take(stripe, inChunk, chunk.length - inChunk);
        return out;
    }
    if ((profile & (kRaid5 | kRaid6)) != 0)
        return unsupportedError("Btrfs chunk at " + std::to_string(chunk.logical) + " is " +
                                profileName(chunk.type) + ", which is not read");
    if (chunk.stripeLength == 0 || chunk.stripeLength > (uint64_t{1} << 32))
        return corruptError("Btrfs chunk at " + std::to_string(chunk.logical) +
                            ": stripe length " + std::to_string(chunk.stripeLength));
    // Example RAID0 with 64 KiB stripes over 3 devices: inChunk 200 KiB is stripe number 3, 8 KiB
    // in, so row 1 on stripe 0 at 72 KiB, for at most 56 KiB.
    const uint64_t stripeNumber = inChunk / chunk.stripeLength;
    const uint64_t inStripe = inChunk % chunk.stripeLength;
    const uint64_t length =
        std::min(chunk.stripeLength - inStripe, chunk.length - inChunk);
    if (profile == kRaid0) {
        const uint64_t row = stripeNumber / stripes;
        const Stripe& stripe = chunk.stripes[stripeNumber % stripes];
        take(stripe, row * chunk.stripeLength + inStripe, length);
        return out;
    }
    // RAID10: groups of sub_stripes mirrors, striped across the groups.
    const uint64_t sub = chunk.subStripes;
    if (sub == 0 || stripes % sub != 0)
        return corruptError("Btrfs chunk at " + std::to_string(chunk.logical) + ": " +
                            std::to_string(stripes) + " stripes in groups of " +
                            std::to_string(sub));
    // Example RAID10 with 4 stripes in groups of 2: stripe number 3 maps to group 1, stripes 2 and
    // 3, row 1.
    const uint64_t groups = stripes / sub;
    const uint64_t first = (stripeNumber % groups) * sub;
    const uint64_t row = stripeNumber / groups;
    for (uint64_t i = 0; i < sub; ++i)
        take(chunk.stripes[first + i], row * chunk.stripeLength + inStripe, length);
    return out;
}

// Bits are tested in this order, so a type carrying several profile bits gets the first name
// listed.
std::string profileName(uint64_t type) {
    if (type & kRaid0) return "RAID0";
    if (type & kRaid1) return "RAID1";
    if (type & kDup) return "DUP";
    if (type & kRaid10) return "RAID10";
    if (type & kRaid5) return "RAID5";
    if (type & kRaid6) return "RAID6";
    if (type & kRaid1C3) return "RAID1C3";
    if (type & kRaid1C4) return "RAID1C4";
    return "single";
}

}  // namespace prendle::btrfs_format
