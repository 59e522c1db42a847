/*
 * Reads VHDX images. open keeps the valid header with the higher sequence number and decodes the
 * first good region table. It then checks the metadata region and loads the block allocation table
 * into bat_. Each BAT entry holds a state in its low 3 bits and a file offset in MiB from bit 20
 * up, and one sector-bitmap entry follows every chunkRatio_ payload entries. mapRun turns a disk
 * position into a file run, a zero run or a parent run, using sectorBitmap for partially present
 * blocks of a differencing disk; readDecoded fills parent runs from the parent. Bitmaps are cached
 * under bitmapMutex_.
 */
#include "disk/file_read_seek_vhdx.h"

#include <algorithm>
#include <cstring>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "common/utf16.h"

using namespace prendle;

namespace prendle {

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;
// Each structure has two copies: open tries both headers and keeps the newer valid one, but falls
// back to the second region table only when the first fails to decode.
constexpr uint64_t kHeaderOffsets[] = {64 * kKiB, 128 * kKiB};
constexpr uint64_t kRegionTableOffsets[] = {192 * kKiB, 256 * kKiB};
constexpr size_t kHeaderBytes = 4 * kKiB;
constexpr size_t kRegionTableBytes = 64 * kKiB;
// Both counts are limited to 2047 by the format.
constexpr uint32_t kMaxRegionEntries = 2047;
constexpr uint32_t kMaxMetadataEntries = 2047;
// The format's own limits: 64 TiB disks, blocks of 1 MiB to 256 MiB.
constexpr uint64_t kMaxVirtualBytes = 64 * kMiB * kMiB;
constexpr uint64_t kMinBlockBytes = kMiB;
constexpr uint64_t kMaxBlockBytes = 256 * kMiB;
// Metadata regions are 1 MiB in practice; a bound keeps a hostile length from a huge read.
constexpr uint64_t kMaxMetadataBytes = 64 * kMiB;
// One bitmap entry's payload: 1 MiB is 2^23 bits, one per logical sector of a chunk, which is what
// fixes chunkRatio_ in open.
constexpr uint64_t kSectorBitmapBytes = kMiB;
// Once the cache holds this many bitmaps, sectorBitmap drops them all before adding the next, so
// the cache stays near 64 MiB.
constexpr size_t kMaxCachedBitmaps = 64;
// A decoded run's marker for "read the parent".
constexpr uint64_t kParentMarker = 0;

// The low 3 bits of a BAT entry. Only 6 and 7 point into the file; mapRun sends 0 to the parent on
// a differencing disk and reads every other value as zeros.
enum BatState : uint64_t {
    kNotPresent = 0,
    kUndefined = 1,
    kZero = 2,
    kUnmapped = 3,
    kFullyPresent = 6,
    kPartiallyPresent = 7,
};

// GUIDs are stored with their first three fields little-endian.
VhdxGuid guidOf(const char* text) {
    // Accepts digits and either case of a-f, since OR-ing 0x20 lowers an ASCII letter.
    auto hex = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
    };
    uint8_t plain[16];
    size_t n = 0;
    // Dashes are skipped and every other pair of characters becomes one byte; the loop stops after
    // 16 bytes, so 32 hex digits fill plain exactly.
    for (const char* p = text; *p && n < 16; ++p) {
        if (*p == '-') continue;
        plain[n++] = static_cast<uint8_t>(hex(p[0]) << 4 | hex(p[1]));
        ++p;
    }
    // Reverses bytes 0-3 and swaps 4-5 and 6-7: text starting 00112233-4455-6677 yields 33 22 11
    // 00 55 44 77 66, and the last eight bytes keep their order.
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    VhdxGuid out{};
    for (size_t i = 0; i < 16; ++i) out[i] = plain[order[i]];
    return out;
}

// Parsed once during static initialisation, then compared byte for byte with the GUIDs read from
// region and metadata entries.
const VhdxGuid kBatGuid = guidOf("2DC27766-F623-4200-9D64-115E9BFD4A08");
const VhdxGuid kMetadataGuid = guidOf("8B7CA206-4790-4B9A-B8FE-575F050F886E");
const VhdxGuid kFileParametersGuid = guidOf("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
const VhdxGuid kVirtualSizeGuid = guidOf("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
const VhdxGuid kLogicalSectorGuid = guidOf("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
const VhdxGuid kPhysicalSectorGuid = guidOf("CDA348C7-445D-4471-9CC9-E9885251C556");
const VhdxGuid kParentLocatorGuid = guidOf("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");

VhdxGuid guidAt(ByteReader& reader) {
    VhdxGuid out{};
    auto bytes = reader.bytes(16);
    // A short read leaves the GUID all zeros; callers detect the failure through reader.ok().
    if (bytes.size() == 16) std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

bool checksumMatches(std::span<const uint8_t> bytes) {
    // The span is const, so the checksum field at bytes 4-7 is zeroed in a copy. The CRC-32C is
    // then taken over the whole span and compared with the stored value.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    const uint32_t stored = le32At(copy, 4);
    std::memset(copy.data() + 4, 0, 4);
    return crc32c(copy) == stored;
}

}  // namespace

Result<VhdxHeader> decodeVhdxHeader(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    VhdxHeader header;
    // The signature and checksum are only recorded here, not enforced: open skips a header with
    // either flag false and tries the other copy.
    header.hasSignature = bytes.size() >= 4 && std::memcmp(bytes.data(), "head", 4) == 0;
    reader.seek(8);
    header.sequenceNumber = reader.le64();
    reader.seek(48);
    header.logGuid = guidAt(reader);
    header.logVersion = reader.le16();
    header.version = reader.le16();
    header.logBytes = reader.le32();
    header.logOffset = reader.le64();
    // Fails only when the span ends before byte 80, where the log offset field ends.
    if (!reader.ok()) return corruptError("VHDX header: " + reader.error());
    // A span shorter than 4 KiB cannot be checked and counts as a bad checksum.
    header.checksumOk = bytes.size() >= kHeaderBytes && checksumMatches(bytes.first(kHeaderBytes));
    return header;
}

Result<std::vector<VhdxRegion>> decodeVhdxRegionTable(std::span<const uint8_t> bytes) {
    // The full 64 KiB is required because the checksum covers all of it; open passes only the
    // bytes it actually read, so a file that ends early fails here.
    if (bytes.size() < kRegionTableBytes || std::memcmp(bytes.data(), "regi", 4) != 0)
        return corruptError("VHDX region table: no \"regi\" signature");
    if (!checksumMatches(bytes.first(kRegionTableBytes)))
        return corruptError("VHDX region table: checksum mismatch");
    ByteReader reader(bytes.first(kRegionTableBytes));
    reader.seek(8);
    const uint32_t count = reader.le32();
    // Entries are 32 bytes each from offset 16, so 2047 entries end at byte 65520 and always lie
    // inside the checked 64 KiB.
    if (count > kMaxRegionEntries)
        return corruptError("VHDX region table: " + std::to_string(count) + " entries, limit " +
                            std::to_string(kMaxRegionEntries));
    reader.seek(16);
    std::vector<VhdxRegion> regions(count);
    for (auto& region : regions) {
        region.guid = guidAt(reader);
        region.fileOffset = reader.le64();
        region.length = reader.le32();
        // Only bit 0 of the flags is read; open refuses an unknown region that has it set.
        region.required = (reader.le32() & 1) != 0;
    }
    if (!reader.ok()) return corruptError("VHDX region table: " + reader.error());
    return regions;
}

Result<VhdxMetadata> decodeVhdxMetadata(std::span<const uint8_t> region) {
    // The first 32 bytes are the table header, with the entry count at byte 10; entries follow
    // from byte 32.
    if (region.size() < 32 || std::memcmp(region.data(), "metadata", 8) != 0)
        return corruptError("VHDX metadata region: no \"metadata\" signature");
    ByteReader reader(region);
    reader.seek(10);
    const uint16_t count = reader.le16();
    // With 32-byte entries from offset 32, 2047 entries end at byte 65536; a shorter region stops
    // the loop with the reader's error.
    if (count > kMaxMetadataEntries)
        return corruptError("VHDX metadata: " + std::to_string(count) + " entries, limit " +
                            std::to_string(kMaxMetadataEntries));
    VhdxMetadata out;
    bool haveParameters = false, haveSize = false;
    reader.seek(32);
    for (uint16_t i = 0; i < count; ++i) {
        const VhdxGuid id = guidAt(reader);
        const uint32_t offset = reader.le32();
        const uint32_t length = reader.le32();
        reader.skip(8);
        if (!reader.ok()) return corruptError("VHDX metadata table: " + reader.error());
        // Written as length > size - offset so that offset + length cannot wrap before the
        // comparison.
        if (offset > region.size() || length > region.size() - offset)
            return corruptError("VHDX metadata item " + std::to_string(i) + " at offset " +
                                std::to_string(offset) + " of " + std::to_string(length) +
                                " bytes lies outside the " + std::to_string(region.size()) +
                                "-byte region");
        ByteReader item(region.subspan(offset, length));
        // A later entry with the same GUID overwrites the values of an earlier one; GUIDs not
        // listed here are skipped.
        if (id == kFileParametersGuid) {
            out.blockBytes = item.le32();
            const uint32_t flags = item.le32();
            out.leaveBlocksAllocated = (flags & 1) != 0;
            out.hasParent = (flags & 2) != 0;
            // Set only if both the block size and the flags were inside the item; an item shorter
            // than 8 bytes leaves the parameters missing, and decoding fails below.
            haveParameters = item.ok();
        } else if (id == kVirtualSizeGuid) {
            out.virtualBytes = item.le64();
            haveSize = item.ok();
        } else if (id == kLogicalSectorGuid) {
            // A zero here becomes 512 below, and open rejects any value other than 512 or 4096.
            out.logicalSectorBytes = item.le32();
        } else if (id == kPhysicalSectorGuid) {
            out.physicalSectorBytes = item.le32();
        } else if (id == kParentLocatorGuid) {
            auto locator = region.subspan(offset, length);
            // The pair count sits at byte 18 of the item, and the 12-byte key/value entries follow
            // from byte 20; key and value offsets are relative to the item's start.
            item.seek(18);
            const uint16_t pairs = item.le16();
            for (uint16_t pair = 0; pair < pairs && item.ok(); ++pair) {
                const uint32_t keyOffset = item.le32();
                const uint32_t valueOffset = item.le32();
                const uint16_t keyLength = item.le16();
                const uint16_t valueLength = item.le16();
                // A cut-off entry ends the loop and keeps the pairs already read; only an entry
                // that points outside the item fails the decode.
                if (!item.ok()) break;
                if (keyOffset > length || keyLength > length - keyOffset || valueOffset > length ||
                    valueLength > length - valueOffset)
                    return corruptError("VHDX parent locator entry " + std::to_string(pair) +
                                        " lies outside its " + std::to_string(length) +
                                        "-byte item");
                // A key that repeats takes the value of its last entry.
                out.parentLocator[utf16LeToUtf8(locator.subspan(keyOffset, keyLength))] =
                    utf16LeToUtf8(locator.subspan(valueOffset, valueLength));
            }
        }
    }
    if (!haveParameters || !haveSize)
        return corruptError(
            "VHDX metadata: the file parameters or the virtual disk size is missing");
    // A missing or zero logical sector size defaults to 512.
    if (out.logicalSectorBytes == 0) out.logicalSectorBytes = 512;
    return out;
}

}  // namespace prendle

// Clears all state from any earlier image first, so one object can be opened again.
bool FileReadSeekVhdx::open(const std::string& fileName) {
    bat_.clear();
    bitmaps_.clear();
    metadata_ = {};
    logPending_ = false;
    parentName_.clear();
    if (!openContainer(fileName)) return false;

    // The current header: a valid one with the higher sequence number.
    bool haveHeader = false;
    // A read error aborts the open, but a short read or a copy failing its signature or checksum
    // only skips that copy.
    for (uint64_t offset : kHeaderOffsets) {
        std::vector<uint8_t> bytes(kHeaderBytes);
        auto got = container_.readAt(offset, bytes);
        if (!got) return failOpen(got.error());
        if (got.value() < bytes.size()) continue;
        auto decoded = decodeVhdxHeader(bytes);
        if (!decoded || !decoded.value().hasSignature || !decoded.value().checksumOk) continue;
        // When the sequence numbers are equal, the first copy, at 64 KiB, is kept.
        if (!haveHeader || decoded.value().sequenceNumber > header_.sequenceNumber)
            header_ = decoded.value();
        haveHeader = true;
    }
    if (!haveHeader)
        return failOpen(corruptError("VHDX: neither header (at 64 KiB and 128 KiB) is valid"),
                        "The VHDX headers are damaged");
    // Reading does not replay the log: the data is read as the file holds it.
    logPending_ = header_.logGuid != VhdxGuid{};

    // Starts as an error so that, if neither copy decodes, the failure of the last copy tried is
    // reported.
    Result<std::vector<VhdxRegion>> regions = corruptError("VHDX: no region table");
    for (uint64_t offset : kRegionTableOffsets) {
        std::vector<uint8_t> bytes(kRegionTableBytes);
        auto got = container_.readAt(offset, bytes);
        if (!got) return failOpen(got.error());
        regions = decodeVhdxRegionTable(std::span<const uint8_t>(bytes).first(got.value()));
        if (regions) break;
    }
    if (!regions) return failOpen(regions.error());
    const VhdxRegion* batRegion = nullptr;
    const VhdxRegion* metadataRegion = nullptr;
    // If a GUID repeats, the last entry wins. The pointers into regions stay valid because the
    // vector lives until open returns.
    for (const auto& region : regions.value()) {
        if (region.guid == kBatGuid) {
            batRegion = &region;
        } else if (region.guid == kMetadataGuid) {
            metadataRegion = &region;
        } else if (region.required) {
            return failOpen(unsupportedError("VHDX: a required region of an unknown kind"),
                            "This VHDX image needs a feature this program does not know");
        }
    }
    if (!batRegion || !metadataRegion)
        return failOpen(corruptError("VHDX region table: no BAT or no metadata region"));
    // Written as a subtraction so that offset + length cannot overflow 64 bits.
    auto inFile = [&](const VhdxRegion& region) {
        return region.fileOffset <= containerLength &&
               region.length <= containerLength - region.fileOffset;
    };
    // The region must lie inside the file and within kMaxMetadataBytes before its length is used
    // to size the buffer below.
    if (!inFile(*metadataRegion) || metadataRegion->length > kMaxMetadataBytes)
        return failOpen(corruptError(
            "VHDX metadata region at offset " + std::to_string(metadataRegion->fileOffset) +
            " of " + std::to_string(metadataRegion->length) + " bytes lies outside the " +
            std::to_string(containerLength) + "-byte file"));
    std::vector<uint8_t> metadataBytes(metadataRegion->length);
    auto metadataGot = container_.readAt(metadataRegion->fileOffset, metadataBytes);
    if (!metadataGot) return failOpen(metadataGot.error());
    auto metadata = decodeVhdxMetadata(metadataBytes);
    if (!metadata) return failOpen(metadata.error());
    metadata_ = metadata.value();

    const uint64_t blockBytes = metadata_.blockBytes;
    // The power-of-two test clears the lowest set bit: 32 MiB gives 0 and passes, while 3 MiB
    // gives 2 MiB and fails.
    if (blockBytes < kMinBlockBytes || blockBytes > kMaxBlockBytes ||
        (blockBytes & (blockBytes - 1)) != 0)
        return failOpen(corruptError("VHDX block size " + std::to_string(blockBytes) +
                                     ", expected a power of two from 1 MiB to 256 MiB"));
    if (metadata_.logicalSectorBytes != 512 && metadata_.logicalSectorBytes != 4096)
        return failOpen(corruptError("VHDX logical sector size " +
                                     std::to_string(metadata_.logicalSectorBytes) +
                                     ", expected 512 or 4096"));
    if (metadata_.virtualBytes > kMaxVirtualBytes)
        return failOpen(corruptError("VHDX virtual size " + std::to_string(metadata_.virtualBytes) +
                                     " bytes, the format's limit is 64 TiB"));
    // A 1 MiB bitmap has 2^23 bits, one per logical sector. With 512-byte sectors and 32 MiB
    // blocks that is 2^23 * 512 / 2^25 = 128 blocks per chunk, and the checks above keep the
    // result a power of two of at least 16.
    chunkRatio_ = (uint64_t{1} << 23) * metadata_.logicalSectorBytes / blockBytes;
    // Rounds up, so a virtual size that ends inside a block still gets that block.
    payloadBlocks_ = divideRoundingUp(metadata_.virtualBytes, blockBytes);
    // A differencing disk keeps a bitmap entry after every chunk, the last one included: 300
    // blocks at ratio 128 need 3 * 129 = 387 entries. Otherwise bitmap entries sit only between
    // chunks: 300 + 299 / 128 = 302.
    const uint64_t entries =
        metadata_.hasParent
            ? divideRoundingUp(payloadBlocks_, chunkRatio_) * (chunkRatio_ + 1)
            : payloadBlocks_ + (payloadBlocks_ == 0 ? 0 : (payloadBlocks_ - 1) / chunkRatio_);
    if (!inFile(*batRegion))
        return failOpen(
            corruptError("VHDX BAT region at offset " + std::to_string(batRegion->fileOffset) +
                         " of " + std::to_string(batRegion->length) + " bytes lies outside the " +
                         std::to_string(containerLength) + "-byte file"));
    // A short BAT leaves the blocks it lacks unallocated.
    const uint64_t batBytes = std::min<uint64_t>(entries * 8, batRegion->length);
    std::vector<uint8_t> raw(batBytes);
    auto batGot = container_.readAt(batRegion->fileOffset, raw);
    if (!batGot) return failOpen(batGot.error());
    // Entries beyond what was read stay 0, the not-present state.
    bat_.assign(entries, 0);
    ByteReader reader(std::span<const uint8_t>(raw).first(batGot.value()));
    // Only whole 8-byte entries are decoded; a trailing partial entry stays 0.
    for (uint64_t i = 0; i < batGot.value() / 8; ++i) bat_[i] = reader.le64();

    setMappedBytes(metadata_.virtualBytes);
    if (metadata_.hasParent) {
        // The first non-empty path found in this order names the parent.
        for (const char* key : {"relative_path", "absolute_win32_path", "volume_path"}) {
            auto found = metadata_.parentLocator.find(key);
            if (found != metadata_.parentLocator.end() && !found->second.empty()) {
                parentName_ = found->second;
                break;
            }
        }
        if (parentName_.empty())
            return failOpen(corruptError("differencing VHDX without a parent path"),
                            "This differencing VHDX does not say where its parent is");
        // A parent that cannot be opened fails the whole open.
        if (!attachParent(parentName_)) return false;
    }
    // Truncating division: bytes past the last whole sector are not counted.
    setTotalSectors(metadata_.virtualBytes / kSectorBytes);
    return true;
}

// Returns one chunk's bitmap, reading it from the file on a cache miss. The lock is not held
// during the read, so two threads may read the same chunk; emplace then keeps whichever copy was
// stored first.
Result<std::shared_ptr<const FileReadSeekVhdx::Bitmap>> FileReadSeekVhdx::sectorBitmap(
    uint64_t chunk) const {
    {
        std::lock_guard lock(bitmapMutex_);
        auto found = bitmaps_.find(chunk);
        if (found != bitmaps_.end()) return found->second;
    }
    auto bitmap = std::make_shared<Bitmap>(kSectorBitmapBytes, 0);
    // The bitmap entry follows the chunk's payload entries: chunk 2 at ratio 128 is entry 2 * 129
    // + 128 = 386.
    const uint64_t index = chunk * (chunkRatio_ + 1) + chunkRatio_;
    const uint64_t entry = index < bat_.size() ? bat_[index] : 0;
    // Only a fully present bitmap entry is read. Any other state gives an all-zero bitmap, so
    // mapRun sends every partially present block of that chunk to the parent.
    if ((entry & 7) == kFullyPresent) {
        // 44 bits of megabytes: the byte offset fits in 64 bits.
        const uint64_t offset = (entry >> 20) * kMiB;
        auto got = container_.readAt(offset, *bitmap);
        if (!got) return got.error();
        if (got.value() < bitmap->size())
            return corruptError("VHDX sector bitmap of chunk " + std::to_string(chunk) +
                                " at offset " + std::to_string(offset) +
                                " lies past the end of the " + std::to_string(containerLength) +
                                "-byte file");
    }
    std::lock_guard lock(bitmapMutex_);
    // When full, the whole cache is dropped; callers hold shared_ptrs, so a bitmap in use outlives
    // its eviction.
    if (bitmaps_.size() >= kMaxCachedBitmaps) bitmaps_.clear();
    return bitmaps_.emplace(chunk, std::move(bitmap)).first->second;
}

// Returns the run that starts at diskPosition, never crossing a block boundary and never longer
// than maxLength.
Result<StoredRun> FileReadSeekVhdx::mapRun(uint64_t diskPosition, uint64_t maxLength) const {
    const uint64_t blockBytes = metadata_.blockBytes;
    const uint64_t block = diskPosition / blockBytes;
    const uint64_t within = diskPosition % blockBytes;
    // Runs stop at the block's end because the next block has its own BAT entry.
    uint64_t length = std::min(maxLength, blockBytes - within);
    // One bitmap entry precedes each later chunk: at ratio 128, block 130 is entry 131.
    const uint64_t index = block + block / chunkRatio_;
    // Blocks past the BAT read as not present.
    const uint64_t entry = index < bat_.size() ? bat_[index] : kNotPresent;
    const uint64_t state = entry & 7;
    auto blockData = [&](uint64_t runLength) -> Result<StoredRun> {
        // The offset field counts MiB from bit 20 up; checkedAdd rejects a sum past 2^64 instead
        // of wrapping.
        auto offset = checkedAdd((entry >> 20) * kMiB, within);
        if (!offset)
            return corruptError("VHDX block " + std::to_string(block) + " has an offset past 2^64");
        return StoredRun{true, *offset, runLength};
    };
    if (state == kFullyPresent) return blockData(length);
    if (state == kPartiallyPresent) {
        // Without a parent the bitmap is not consulted, and the whole block is read from the file.
        if (!parent_) return blockData(length);
        auto bitmap = sectorBitmap(block / chunkRatio_);
        if (!bitmap) return bitmap.error();
        const Bitmap& bits = *bitmap.value();
        const uint64_t sectorBytes = metadata_.logicalSectorBytes;
        // Gives the sector index within the chunk. For block 130 at ratio 128, with 32 MiB blocks,
        // 512-byte sectors and within 1024, this is (2 * 2^25 + 1024) / 512 = 131074.
        uint64_t sector = ((block % chunkRatio_) * blockBytes + within) / sectorBytes;
        // Reads bit s % 8 of byte s / 8, least significant bit first.
        auto bitAt = [&](uint64_t s) { return (bits[s / 8] >> (s % 8)) & 1; };
        const int present = bitAt(sector);
        // The first step only reaches the end of the current sector, so later steps of one sector
        // stay aligned.
        uint64_t run = std::min(length, sectorBytes - within % sectorBytes);
        // Bits cover the whole chunk, so a block's sectors never index past the bitmap.
        while (run < length && bitAt(++sector) == present) run += sectorBytes;
        // The last step may overshoot length by up to a sector, so the run is trimmed.
        run = std::min(run, length);
        if (present) return blockData(run);
        // Sectors whose bit is clear belong to the parent; the run is flagged so that readDecoded
        // reads it from there.
        return StoredRun{false, kParentMarker, run, true};
    }
    if (state == kNotPresent && parent_) return StoredRun{false, kParentMarker, length, true};
    // Every other state, and a not-present block on a disk without a parent, reads as zeros.
    return StoredRun{false, 0, length};
}

// The only runs mapRun flags for decoding are parent runs, so the run itself is ignored and the
// parent is read at the same disk position.
bool FileReadSeekVhdx::readDecoded(const StoredRun&, uint64_t diskPosition,
                                   std::span<uint8_t> out) const {
    return readParent(diskPosition, out);
}

// Counts fully and partially present blocks; blocks past a short BAT count as absent.
ContainerInfo FileReadSeekVhdx::info() const {
    ContainerInfo out;
    uint64_t present = 0;
    for (uint64_t block = 0; block < payloadBlocks_; ++block) {
        const uint64_t index = block + block / chunkRatio_;
        const uint64_t state = index < bat_.size() ? bat_[index] & 7 : 0;
        if (state == kFullyPresent || state == kPartiallyPresent) ++present;
    }
    // Reported as fixed only when the flag asks for allocated blocks and every block is actually
    // present.
    const bool fixed = metadata_.leaveBlocksAllocated && present == payloadBlocks_;
    out.kind =
        metadata_.hasParent ? "VHDX (differencing)" : (fixed ? "VHDX (fixed)" : "VHDX (dynamic)");
    out.virtualBytes = metadata_.virtualBytes;
    out.blockBytes = metadata_.blockBytes;
    out.blockCount = payloadBlocks_;
    out.allocatedBlocks = present;
    out.details = {{"logical sector size", std::to_string(metadata_.logicalSectorBytes)},
                   {"physical sector size", std::to_string(metadata_.physicalSectorBytes)},
                   {"log", logPending_ ? "not empty, not replayed: writes still in the log "
                                         "are not shown"
                                       : "empty"},
                   {"parent", parentName_}};
    return out;
}
