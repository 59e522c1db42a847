// Files that macOS compresses in place (decmpfs), on HFS+ and APFS alike: a header in the
// com.apple.decmpfs attribute and the data either inline after it or in the resource fork
// as a table of blocks, each block stored, zlib, LZVN or LZFSE.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file_handle.h"
#include "common/progress.h"

namespace prendle::decmpfs {

// Header (16 bytes, little-endian unlike the rest of HFS+): magic "fpmc" 0,
// compression type 4, uncompressed size 8; inline data from 16.
struct DecmpfsHeader {
    uint32_t compressionType = 0;
    uint64_t uncompressedSize = 0;
    std::span<const uint8_t> inlineData;
};
inline constexpr uint32_t kDecmpfsMagic = 0x636D7066;  // "fpmc" read little-endian
inline constexpr uint32_t kDecmpfsStoredInline = 1;
inline constexpr uint32_t kDecmpfsZlibInline = 3;
inline constexpr uint32_t kDecmpfsZlibResource = 4;
inline constexpr uint32_t kDecmpfsLzvnInline = 7;
inline constexpr uint32_t kDecmpfsLzvnResource = 8;
inline constexpr uint32_t kDecmpfsRawInline = 9;  // stored like kind 1, by newer macOS
inline constexpr uint32_t kDecmpfsStoredResource = 10;
inline constexpr uint32_t kDecmpfsLzfseInline = 11;
inline constexpr uint32_t kDecmpfsLzfseResource = 12;
// The resource-fork kinds cut the file into blocks of this many bytes.
inline constexpr uint64_t kDecmpfsBlockBytes = 65536;
// A block never takes more room than this in the fork: a unit that would not shrink is
// stored with one marker byte, and the bound leaves room for encoders that skip that.
inline constexpr uint64_t kDecmpfsMaxUnitBytes = 2 * kDecmpfsBlockBytes;

Result<DecmpfsHeader> decodeDecmpfsHeader(std::span<const uint8_t> attribute);
// Whether the data lives in the resource fork.
bool decmpfsUsesResourceFork(uint32_t compressionType);
// Whether the kind holds the file's bytes as they are (kinds 1, 9 and 10).
bool decmpfsStored(uint32_t compressionType);
// "zlib", "LZVN", "LZFSE", ... for messages.
const char* decmpfsKindName(uint32_t compressionType);

// One compressed unit (the inline data or one resource block) of a zlib kind: a first
// byte with low nibble 0xF marks the rest as stored. Produces at most maxOut bytes.
Result<std::vector<uint8_t>> inflateDecmpfsUnit(std::span<const uint8_t> unit, size_t maxOut);
// One unit of a stored kind: `expected` bytes, after a marker byte when the unit has
// exactly one byte more. A unit too short for the bytes it must hold is Corrupt.
Result<std::vector<uint8_t>> storedDecmpfsUnit(std::span<const uint8_t> unit, size_t expected);

// Where a resource fork's block table lies. zlib forks (and stored ones written the same
// way) hold a resource map: the resource data offset (u32 big-endian at 0), then at that
// offset a length (big-endian), a count (little-endian) and count pairs of offset and
// length relative to the count. The newer kinds hold an array of count + 1 offsets
// (little-endian) from byte 0 instead, block i lying between offsets i and i + 1.
struct DecmpfsTable {
    bool offsetArray = false;
    uint64_t entriesOffset = 0;  // fork offset of the first entry
    uint64_t base = 0;           // what the pairs' offsets count from
    uint64_t count = 0;          // blocks
    // The table bytes that describe blocks [first, first + n), and where they start.
    uint64_t entriesAt(uint64_t first) const {
        return entriesOffset + (offsetArray ? 4 : 8) * first;
    }
    uint64_t entriesBytes(uint64_t n) const { return offsetArray ? 4 * (n + 1) : 8 * n; }
};
// `head` holds the fork's first bytes (the first 4096, or all of a shorter fork);
// forkBytes is what of the fork can be read, which bounds the count with the file's size.
Result<DecmpfsTable> decodeDecmpfsTable(uint32_t compressionType, std::span<const uint8_t> head,
                                        uint64_t forkBytes, uint64_t uncompressedSize);

struct DecmpfsBlock {
    uint64_t forkOffset = 0;
    uint32_t length = 0;
};
// Blocks [first, first + n) from their table bytes (entriesBytes(n) of them, read at
// entriesAt(first)); notBefore is where the block before them ended (0 for the first).
// Blocks follow one another: one that starts inside the block before it, or does not lie
// inside the fork, ends them, with `problem` saying which. So the blocks never use a byte
// of the fork twice, and a file never comes out larger than its fork's bytes inflate to.
struct DecmpfsBlocks {
    std::vector<DecmpfsBlock> blocks;
    std::string problem;
    uint64_t end = 0;  // where the last block ends
};
DecmpfsBlocks decodeDecmpfsBlocks(const DecmpfsTable& table, std::span<const uint8_t> entries,
                                  uint64_t first, uint64_t forkBytes, uint64_t notBefore);

// One unit of any kind: `expected` bytes decoded (fewer only from damage, which is an error
// for the compressed kinds). LZVN marks a unit kept as it is with a first byte 0x06, zlib and
// LZFSE with 0xFF (zlib: any low nibble 0xF).
Result<std::vector<uint8_t>> decodeDecmpfsUnit(uint32_t compressionType,
                                               std::span<const uint8_t> unit, size_t expected);

// A file's resource fork as its file system reads it: `bytes` of it can be read; read()
// fills out from a fork offset and is false where the bytes are unreadable.
struct ForkReader {
    uint64_t bytes = 0;
    std::function<bool(uint64_t offset, std::span<uint8_t> out)> read;
};
// Writes a compressed file from its attribute (and its resource fork, for those kinds) into
// out, created and empty. `what` names the file in messages ("file 42"). Damage writes what
// decodes and returns the error; a kind with no decoder is Unsupported.
Status writeDecmpfsFile(std::span<const uint8_t> attribute, const ForkReader& fork,
                        const std::string& what, const FileHandle& out, Progress& progress);

}  // namespace prendle::decmpfs
