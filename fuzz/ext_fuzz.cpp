/*
 * Feeds the ext decoders arbitrary bytes: the superblock with its copy offsets and addressable
 * sizes when the input is long enough, then directory blocks, extent nodes and inodes of three
 * sizes.
 */
#include "ext_fuzz.h"

#include <algorithm>
#include <span>

#include "fs/ext/ext_structures.h"

namespace prendle::fuzz {

namespace {

void structures(const uint8_t* data, size_t size) {
    using namespace ext_format;
    const std::span<const uint8_t> bytes(data, size);
    if (size >= kSuperblockBytes) {
        (void)superblockChecksumHolds(bytes);
        if (auto sb = decodeSuperblock(bytes.first(kSuperblockBytes))) {
            // The copy offset is tried for groups 0 and 1 and for the superblock's own group
            // number and group count.
            for (uint64_t group : {uint64_t{0}, uint64_t{1}, uint64_t{sb.value().blockGroupNumber},
                                   uint64_t{sb.value().groupCount}})
                (void)sb.value().copyOffset(group);
            (void)addressableBytes(sb.value(), true);
            (void)addressableBytes(sb.value(), false);
            (void)sb.value().ownsInode(static_cast<uint32_t>(size));
        }
    }
    // Every block size a volume may have, over the input's start, in both record forms.
    for (size_t blockSize = 1024; blockSize <= 65536; blockSize *= 2) {
        const std::span<const uint8_t> block = bytes.first(std::min(size, blockSize));
        for (bool typed : {true, false})
            parseDirectoryBlock(
                block, typed, 4096, true, [](const DirectoryRecord&) {}, nullptr);
        // Once the window covers the whole input, larger sizes would only repeat it. With 3000
        // bytes the windows are 1024, 2048 and 3000.
        if (size <= blockSize) break;
    }
    ExtentHeader header;
    (void)decodeExtentNode(bytes.first(std::min<size_t>(size, 60)), header);
    (void)decodeExtentNode(bytes, header);
    for (size_t inodeSize : {128, 256, 1024})
        if (size >= inodeSize) {
            const Inode inode = decodeInode(bytes.first(inodeSize));
            (void)inode.type();
            (void)inlineDataAttribute(bytes.first(inodeSize));
        }
}

}  // namespace

int fuzzExt(const std::string& kind, const uint8_t* data, size_t size) {
    if (kind == "ext_structures") structures(data, size);
    return 0;
}

}  // namespace prendle::fuzz
