// Picture formats other than JPEG: PNG chunks with their CRCs, GIF blocks to the trailer,
// BMP and icon headers, TIFF IFD chains (camera raw files are TIFF underneath), Photoshop
// sections, Apple icons and Windows metafiles. Tested on files ImageMagick and exiftool
// wrote.
#include <algorithm>
#include <set>

#include "raw/structure_rule.h"

namespace prendle::raw {

namespace {

// Accepts only ASCII letters; PNG chunk type bytes are checked with this.
bool isLetter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Walks the chunks from the 8-byte signature. Each chunk is a big-endian length, a four-letter
// type, the data, and a CRC over the type and data. The first chunk must be IHDR, and the walk
// ends just past IEND's CRC. The first small tEXt chunk whose keyword is "Title" provides the
// hint.
WalkResult walkPng(HitSource& s) {
    if (!s.startsWith(0, "\x89PNG\r\n\x1A\n")) return notThis();
    uint64_t pos = 8;
    bool first = true;
    std::string hint;
    while (true) {
        auto length = s.be32(pos);
        auto type = s.bytes(pos + 4, 4);
        // An empty optional means the read ran past the source. That is damage here, even before
        // IHDR has been seen.
        if (!length || type.size() != 4) return damaged(pos, "the file ends before IEND");
        // Lengths above 2^31-1 are outside PNG. A bad first chunk means the file is not a PNG; a
        // bad later one means it is a damaged PNG.
        if (!std::all_of(type.begin(), type.end(), isLetter) || *length > 0x7FFFFFFFu) {
            return first ? notThis() : damaged(pos, "a chunk that cannot be");
        }
        const std::string name(type.begin(), type.end());
        if (first && name != "IHDR") return notThis();
        first = false;
        // The stored CRC follows the data at pos+8+length, and the computed CRC covers type plus
        // data from pos+4. For IHDR at pos 8 with length 13, the CRC is over 17 bytes from 12,
        // stored at 29, and the next chunk starts at 33.
        auto stored = s.be32(pos + 8 + *length);
        auto crc = crc32Over(s, pos + 4, 4 + uint64_t{*length});
        if (!stored || !crc) return damaged(pos, "the file ends inside a chunk");
        if (*stored != *crc) return damaged(pos, "chunk " + name + " has a bad CRC");
        // Only the first tEXt under 4096 bytes is looked at. rfind(x, 0) == 0 is a starts-with
        // test, and the NUL after "Title" is the keyword separator, so the hint is the text after
        // it.
        if (name == "tEXt" && hint.empty() && *length < 4096) {
            auto text = s.bytes(pos + 8, *length);
            const std::string content(text.begin(), text.end());
            if (content.rfind(std::string("Title\0", 6), 0) == 0) hint = cleanHint(content.substr(6));
        }
        // Each chunk takes 12 bytes of framing (length, type, CRC) plus its data.
        pos += 12 + uint64_t{*length};
        if (name == "IEND") return valid(pos, {}, hint);
    }
}

namespace {

// Sub-blocks: a size byte, that many bytes, until a size of 0. Returns the end.
std::optional<uint64_t> skipSubBlocks(HitSource& s, uint64_t pos) {
    // If a size byte points past the bytes read, at overshoots run.size(). pos += at then lands on
    // the next size byte, so the next read resumes exactly there.
    while (true) {
        // Whole runs of blocks at a time: read ahead and hop in memory.
        auto run = s.bytes(pos, 65536);
        if (run.empty()) return std::nullopt;
        size_t at = 0;
        while (at < run.size()) {
            const uint8_t size = run[at];
            if (size == 0) return pos + at + 1;
            at += 1 + size;
        }
        pos += at;
        // A short read that has reached the source limit means the terminating zero size lies
        // beyond the data.
        if (run.size() < 65536 && pos >= s.limit()) return std::nullopt;
    }
}

}  // namespace

// Walks a GIF from its 13-byte header (signature plus logical screen descriptor; flags at offset
// 10). Blocks follow until the 0x3B trailer: 0x21 extensions and 0x2C images, each ending in
// sub-blocks.
WalkResult walkGif(HitSource& s) {
    if (!s.startsWith(0, "GIF87a") && !s.startsWith(0, "GIF89a")) return notThis();
    auto flags = s.u8(10);
    if (!flags) return damaged(0, "the file ends in its header");
    uint64_t pos = 13;
    // A colour table holds 2^(n+1) three-byte entries. For example, flags 0xF7 give 3<<8 = 768
    // bytes, so blocks start at 781.
    if (*flags & 0x80) pos += 3ull << ((*flags & 7) + 1);
    int images = 0;
    while (true) {
        auto kind = s.u8(pos);
        if (!kind) return damaged(pos, "the file ends before its trailer");
        if (*kind == 0x3B) {
            // A trailer with no image before it is reported as damage, not a valid GIF.
            if (images == 0) return damaged(pos + 1, "a trailer before any image");
            return valid(pos + 1);
        }
        if (*kind == 0x21) {
            // pos+2 skips the introducer and the extension label; sub-blocks follow.
            auto end = skipSubBlocks(s, pos + 2);
            if (!end) return damaged(pos, "the file ends inside an extension");
            pos = *end;
        } else if (*kind == 0x2C) {
            auto local = s.u8(pos + 9);
            if (!local) return damaged(pos, "the file ends in an image descriptor");
            // The image descriptor is 10 bytes, with its flags at offset 9. It is followed by the
            // optional local table and the code-size byte.
            pos += 10;
            if (*local & 0x80) pos += 3ull << ((*local & 7) + 1);
            auto codeSize = s.u8(pos);
            if (!codeSize || *codeSize < 1 || *codeSize > 12) return damaged(pos, "an image's code size cannot be");
            auto end = skipSubBlocks(s, pos + 1);
            if (!end) return damaged(pos, "the file ends inside an image");
            pos = *end;
            ++images;
        } else {
            // An unknown byte right after the header, before any image, means the data is not a
            // GIF at all.
            return images == 0 && pos == 13 ? notThis() : damaged(pos, "a block that cannot be");
        }
    }
}

// Reads the 14-byte file header (size, reserved, pixel offset) and the DIB header size at 14,
// which selects the field layout. The end is the larger of the size field and the pixel offset
// plus the pixel bytes.
WalkResult walkBmp(HitSource& s) {
    if (!s.startsWith(0, "BM")) return notThis();
    auto size = s.le32(2);
    auto reserved = s.le32(6);
    auto dataOffset = s.le32(10);
    auto dib = s.le32(14);
    if (!size || !reserved || !dataOffset || !dib) return notThis();
    if (*reserved != 0) return notThis();
    // Only these DIB header sizes are accepted; anything else is not a BMP.
    if (*dib != 12 && *dib != 40 && *dib != 52 && *dib != 56 && *dib != 64 && *dib != 108 &&
        *dib != 124)
        return notThis();
    int64_t width = 0, height = 0;
    uint16_t planes = 0, bits = 0;
    uint32_t compression = 0, imageSize = 0;
    // The 12-byte core header has 16-bit width and height. The others have signed 32-bit ones,
    // where a negative height means the rows run top-down, so abs() is used below.
    if (*dib == 12) {
        width = s.le16(18).value_or(0);
        height = s.le16(20).value_or(0);
        planes = s.le16(22).value_or(0);
        bits = s.le16(24).value_or(0);
    } else {
        width = static_cast<int32_t>(s.le32(18).value_or(0));
        height = static_cast<int32_t>(s.le32(22).value_or(0));
        planes = s.le16(26).value_or(0);
        bits = s.le16(28).value_or(0);
        compression = s.le32(30).value_or(0);
        imageSize = s.le32(34).value_or(0);
    }
    if (planes != 1 || width <= 0 || height == 0 || width > 1000000 || std::abs(height) > 1000000)
        return notThis();
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return notThis();
    // Pixel data cannot begin inside the file and DIB headers.
    if (*dataOffset < 14 + *dib) return notThis();
    uint64_t pixels = imageSize;
    // For compression values 0, 3 and 6, the pixel bytes are computed from rows padded to 4 bytes;
    // other values use the stored image size. For example, width 3 at 24 bits gives (72+31)/32*4 =
    // 12 bytes a row, and height -2 gives 24 bytes.
    if (compression == 0 || compression == 3 || compression == 6) {
        const uint64_t row = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
        pixels = row * static_cast<uint64_t>(std::abs(height));
    }
    const uint64_t needed = uint64_t{*dataOffset} + pixels;
    uint64_t length = *size;
    // Some writers leave the size field 0 or short; the pixels say how far the file goes.
    if (length < needed) length = needed;
    if (length > s.limit()) return damaged(s.limit(), "the file ends before its pixels do");
    return valid(length);
}

namespace {

// Shared state for one TIFF walk. end is the furthest byte any IFD, value or strip reaches, seen
// stops IFD cycles, and broken halts the whole walk. make, date and dng are gathered for naming
// and the extension.
struct TiffWalk {
    explicit TiffWalk(HitSource& source) : s(source) {}
    HitSource& s;
    bool little = true;
    // The 8-byte header is always part of the file.
    uint64_t end = 8;
    std::set<uint32_t> seen;
    int ifds = 0;
    bool hasImage = false;
    bool broken = false;
    std::string make;
    std::string date;
    bool dng = false;

    std::optional<uint16_t> get16(uint64_t at) { return little ? s.le16(at) : s.be16(at); }
    std::optional<uint32_t> get32(uint64_t at) { return little ? s.le32(at) : s.be32(at); }
    void extend(uint64_t to) { end = std::max(end, to); }

    // Bytes per value of a TIFF field type; 0 marks an unknown type, whose entry is then skipped.
    static uint32_t typeBytes(uint16_t type) {
        switch (type) {
            case 1: case 2: case 6: case 7: return 1;
            case 3: case 8: return 2;
            case 4: case 9: case 11: case 13: return 4;
            case 5: case 10: case 12: case 16: case 17: case 18: return 8;
            default: return 0;
        }
    }

    // Values of an entry as numbers (offsets or counts of strips and tiles).
    std::vector<uint64_t> values(uint64_t entry, uint16_t type, uint32_t count) {
        std::vector<uint64_t> out;
        // Only SHORT, LONG, IFD and 8-byte types are read as numbers; other types yield an empty
        // list.
        const uint32_t width = type == 3 ? 2 : type == 4 || type == 13 ? 4 : type == 16 ? 8 : 0;
        if (width == 0 || count == 0 || count > 1000000) return out;
        uint64_t at = entry + 8;
        // Values totalling 4 bytes or less sit inline at entry+8; otherwise that field holds their
        // offset. For example, three SHORTs take 6 bytes and are read from the offset.
        if (uint64_t{width} * count > 4) {
            auto where = get32(entry + 8);
            if (!where) return out;
            at = *where;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t p = at + uint64_t{i} * width;
            std::optional<uint64_t> v;
            if (width == 2) v = get16(p);
            if (width == 4) v = get32(p);
            if (width == 8) v = little ? s.le64(p) : s.be64(p);
            // The first unreadable value ends the list, so a partial list can be returned.
            if (!v) break;
            out.push_back(*v);
        }
        return out;
    }

    // Returns up to 256 raw bytes, NULs included, inline when count is 4 or less.
    std::string stringOf(uint64_t entry, uint32_t count) {
        if (count == 0 || count > 256) return {};
        uint64_t at = entry + 8;
        if (count > 4) {
            auto where = get32(entry + 8);
            if (!where) return {};
            at = *where;
        }
        auto b = s.bytes(at, count);
        return std::string(b.begin(), b.end());
    }

    // Follows the chain of next-IFD offsets and recurses into SubIFD, Exif, GPS and
    // interoperability IFDs one level deeper. Every table and data range it finds extends end.
    void walkIfd(uint32_t offset, int depth) {
        while (offset != 0 && !broken) {
            if (offset % 2 != 0 && offset < 8) return;
            // Insertion fails for an offset already walked, and only then is ifds left unchanged.
            // There is a cap of 256 IFDs in total and a nesting depth of 4.
            if (!seen.insert(offset).second || ++ifds > 256 || depth > 4) return;
            auto count = get16(offset);
            // A count of zero or above 1000 is taken as a broken IFD.
            if (!count || *count == 0 || *count > 1000) {
                broken = true;
                return;
            }
            // A 2-byte count, 12 bytes per entry, and a 4-byte next offset. For example, 10
            // entries at offset 8 end at 134.
            const uint64_t tableEnd = offset + 2 + 12ull * *count + 4;
            if (tableEnd > s.limit()) {
                broken = true;
                return;
            }
            extend(tableEnd);
            std::vector<uint64_t> stripOffsets, stripCounts, tileOffsets, tileCounts;
            uint64_t jpegOffset = 0, jpegLength = 0;
            for (uint32_t i = 0; i < *count; ++i) {
                const uint64_t entry = offset + 2 + 12ull * i;
                const uint16_t tag = get16(entry).value_or(0);
                const uint16_t type = get16(entry + 2).value_or(0);
                const uint32_t n = get32(entry + 4).value_or(0);
                const uint32_t unit = typeBytes(type);
                if (unit == 0) continue;
                const uint64_t bytes = uint64_t{unit} * n;
                if (bytes > 4) {
                    const uint32_t where = get32(entry + 8).value_or(0);
                    // Maker notes and the like may point anywhere; only sane ones count.
                    if (where >= 8 && where + bytes <= s.limit()) extend(where + bytes);
                }
                switch (tag) {
                    case 273: stripOffsets = values(entry, type, n); break;
                    case 279: stripCounts = values(entry, type, n); break;
                    case 324: tileOffsets = values(entry, type, n); break;
                    case 325: tileCounts = values(entry, type, n); break;
                    // Tags 513 and 514 give an embedded JPEG's offset and length, counted as image
                    // data below.
                    case 513: jpegOffset = values(entry, type, n).empty() ? 0 : values(entry, type, n)[0]; break;
                    case 514: jpegLength = values(entry, type, n).empty() ? 0 : values(entry, type, n)[0]; break;
                    case 271: if (make.empty()) make = stringOf(entry, n); break;
                    // DateTime (306) is kept only when no date exists yet, while DateTimeOriginal
                    // (36867) replaces any earlier one.
                    case 306: if (date.empty()) date = dateHint(stringOf(entry, n)); break;
                    case 36867: date = dateHint(stringOf(entry, n)); break;
                    // Tag 50706 marks a DNG.
                    case 50706: dng = true; break;
                    case 330: case 34665: case 34853: case 40965:
                        for (uint64_t sub : values(entry, type == 13 ? 4 : type, n))
                            if (sub > 0 && sub < s.limit()) walkIfd(static_cast<uint32_t>(sub), depth + 1);
                        break;
                    default: break;
                }
            }
            // Offsets pair with counts up to the shorter list, and zero entries are skipped. Data
            // past the source limit marks the walk broken and stops at once.
            auto addData = [&](const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& counts) {
                const size_t n = std::min(offsets.size(), counts.size());
                for (size_t i = 0; i < n; ++i) {
                    if (offsets[i] == 0 || counts[i] == 0) continue;
                    hasImage = true;
                    if (offsets[i] + counts[i] > s.limit()) {
                        broken = true;
                        return;
                    }
                    extend(offsets[i] + counts[i]);
                }
            };
            addData(stripOffsets, stripCounts);
            addData(tileOffsets, tileCounts);
            if (jpegOffset > 0 && jpegLength > 0) addData({jpegOffset}, {jpegLength});
            // A next offset of 0, or one that cannot be read, ends the chain.
            offset = get32(offset + 2 + 12ull * *count).value_or(0);
        }
    }
};

}  // namespace

// Accepts II or MM byte order with magic 42. It also accepts the little-endian raw variants
// IIRO/IIRS (orf) and IIU\0 (rw2). It walks from the first IFD offset at byte 4.
WalkResult walkTiff(HitSource& s) {
    auto head = s.bytes(0, 4);
    if (head.size() != 4) return notThis();
    TiffWalk walk(s);
    std::string extension;
    if (head[0] == 'I' && head[1] == 'I') {
        walk.little = true;
        if (head[2] == 'R' && (head[3] == 'O' || head[3] == 'S')) extension = "orf";
        else if (head[2] == 'U' && head[3] == 0) extension = "rw2";
        else if (!(head[2] == 42 && head[3] == 0)) return notThis();
    } else if (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42) {
        walk.little = false;
    } else {
        return notThis();
    }
    auto first = walk.get32(4);
    if (!first || *first < 8 || *first >= s.limit()) return notThis();
    // Bytes "CR\x02" at offset 8 mark cr2.
    if (s.startsWith(8, "CR\x02")) extension = "cr2";
    walk.walkIfd(*first, 0);
    // No IFD read, or a break before anything past byte 16, is treated as not a TIFF.
    if (walk.ifds == 0 || (walk.broken && walk.end <= 16)) return notThis();
    // When the header chose no extension, a DNG tag or the Make prefix picks one.
    if (extension.empty()) {
        if (walk.dng) extension = "dng";
        else if (walk.make.rfind("NIKON", 0) == 0) extension = "nef";
        else if (walk.make.rfind("SONY", 0) == 0) extension = "arw";
        else if (walk.make.rfind("PENTAX", 0) == 0) extension = "pef";
    }
    if (walk.broken) return damaged(walk.end, "an IFD or its data lies past the end", extension);
    if (!walk.hasImage) return damaged(walk.end, "no image data in any IFD", extension);
    return valid(walk.end, extension, walk.date);
}

// Reads a 6-byte header (reserved 0, type 1 icon or 2 cursor, 1 to 256 images) and a 16-byte entry
// per image, with size at +8 and offset at +12. The file ends where the furthest image ends.
WalkResult walkIco(HitSource& s) {
    auto reserved = s.le16(0);
    auto type = s.le16(2);
    auto count = s.le16(4);
    if (!reserved || !type || !count || *reserved != 0 || (*type != 1 && *type != 2) ||
        *count == 0 || *count > 256)
        return notThis();
    uint64_t end = 6 + 16ull * *count;
    for (uint32_t i = 0; i < *count; ++i) {
        const uint64_t entry = 6 + 16ull * i;
        auto r = s.u8(entry + 3);
        auto size = s.le32(entry + 8);
        auto offset = s.le32(entry + 12);
        if (!r || !size || !offset) return notThis();
        // An image cannot start inside the directory. For example, one entry means images start at
        // 22 or later.
        if (*size == 0 || *offset < 6 + 16ull * *count) return notThis();
        // Each image is a PNG or a BITMAPINFOHEADER.
        auto header = s.le32(*offset);
        if (!header) return damaged(end, "an image lies past the end");
        // 0x474E5089 is the PNG signature's first four bytes read little-endian.
        if (*header != 40 && *header != 0x474E5089) return notThis();
        // For example, offset 22 and size 1000 give an end of 1022.
        end = std::max<uint64_t>(end, uint64_t{*offset} + *size);
    }
    if (end > s.limit()) return damaged(s.limit(), "an image lies past the end");
    return valid(end, *type == 2 ? "cur" : "ico");
}

// Walks the 26-byte header, three length-prefixed sections, a compression word and the image data.
// Version 2 is the large format, whose third section length is 8 bytes and whose RLE row counts
// are 4 bytes.
WalkResult walkPsd(HitSource& s) {
    if (!s.startsWith(0, "8BPS")) return notThis();
    auto version = s.be16(4);
    auto channels = s.be16(12);
    auto height = s.be32(14);
    auto width = s.be32(18);
    auto depth = s.be16(22);
    if (!version || !channels || !height || !width || !depth) return notThis();
    const bool big = *version == 2;
    if ((*version != 1 && !big) || *channels == 0 || *channels > 56 || *height == 0 ||
        *width == 0 || (*depth != 1 && *depth != 8 && *depth != 16 && *depth != 32))
        return notThis();
    uint64_t pos = 26;
    for (int section = 0; section < 3; ++section) {
        std::optional<uint64_t> length;
        if (section == 2 && big) {
            length = s.be64(pos);
            pos += 8;
        } else {
            auto l = s.be32(pos);
            if (l) length = *l;
            pos += 4;
        }
        if (!length) return damaged(pos, "the file ends in its sections");
        pos += *length;
        if (pos > s.limit()) return damaged(s.limit(), "a section runs past the end");
    }
    auto compression = s.be16(pos);
    if (!compression) return damaged(pos, "the file ends before its image data");
    pos += 2;
    // Image data is stored per channel, so there are channels × height rows.
    const uint64_t rows = uint64_t{*channels} * *height;
    if (*compression == 0) {
        // For raw data, each row takes ceil(width*depth/8) bytes. For example, 3 channels of 100
        // rows, 10 wide at 8 bits, give 300 rows of 10 bytes.
        pos += rows * ((uint64_t{*width} * *depth + 7) / 8);
    } else if (*compression == 1) {
        // RLE data starts with a table of each row's byte count, followed by the rows; the end is
        // the table plus the sum of the counts.
        const uint32_t entryBytes = big ? 4 : 2;
        uint64_t total = 0;
        for (uint64_t r = 0; r < rows; ++r) {
            std::optional<uint32_t> count;
            if (big) {
                count = s.be32(pos + r * 4);
            } else if (auto narrow = s.be16(pos + r * 2)) {
                count = *narrow;
            }
            if (!count) return damaged(pos, "the file ends in its row table");
            total += *count;
        }
        pos += rows * entryBytes + total;
    } else {
        // Other compression values store no length, so the end cannot be found.
        return damaged(pos, "zip-compressed image data has no size of its own");
    }
    if (pos > s.limit()) return damaged(s.limit(), "the image data runs past the end");
    return valid(pos);
}

WalkResult walkIcns(HitSource& s) {
    if (!s.startsWith(0, "icns")) return notThis();
    auto length = s.be32(4);
    // A length of at least 16 keeps length-8 from underflowing below.
    if (!length || *length < 16) return notThis();
    // The first element: a type of four letters or digits and a length inside the file.
    auto type = s.bytes(8, 4);
    auto first = s.be32(12);
    // The first element's length must be at least its own 8-byte header and fit within the
    // declared total.
    if (type.size() != 4 || !first || *first < 8 || *first > *length - 8) return notThis();
    if (*length > s.limit()) return damaged(s.limit(), "the file ends before its length");
    return valid(*length);
}

// Checks the EMR_HEADER (type 1, at least 88 bytes, " EMF" at offset 40). It takes the file's byte
// count from offset 48 and the record count from 52.
WalkResult walkEmf(HitSource& s) {
    auto type = s.le32(0);
    auto headerSize = s.le32(4);
    if (!type || *type != 1 || !headerSize || *headerSize < 88 || !s.startsWith(40, " EMF"))
        return notThis();
    auto bytes = s.le32(48);
    auto records = s.le32(52);
    if (!bytes || !records || *bytes < *headerSize || *records == 0) return notThis();
    if (*bytes > s.limit()) return damaged(s.limit(), "the file ends before its size");
    // The last record is EMR_EOF (14).
    auto last = s.le32(*bytes - 20);
    // The EOF record is 20 bytes, so its type is read 20 bytes before the end. Since bytes is at
    // least 88, the subtraction cannot underflow.
    if (!last || *last != 14) return damaged(*bytes, "no end-of-file record where the size ends");
    return valid(*bytes);
}

// After the 22-byte placeable header comes the metafile header: type at 22, a header size of 9
// words at 24, and the file size in words at 28, counted from byte 22.
WalkResult walkWmf(HitSource& s) {
    if (!s.startsWith(0, "\xD7\xCD\xC6\x9A")) return notThis();
    auto type = s.le16(22);
    auto headerWords = s.le16(24);
    auto words = s.le32(28);
    if (!type || !headerWords || !words || (*type != 1 && *type != 2) || *headerWords != 9)
        return notThis();
    // For example, 100 words give a length of 22 + 200 = 222.
    const uint64_t length = 22 + uint64_t{*words} * 2;
    if (length > s.limit()) return damaged(s.limit(), "the file ends before its size");
    // The last record is META_EOF: size 3 words, function 0.
    auto lastSize = s.le32(length - 6);
    auto lastFunction = s.le16(length - 2);
    if (!lastSize || *lastSize != 3 || !lastFunction || *lastFunction != 0)
        return damaged(length, "no end record where the size ends");
    return valid(length, "wmf");
}

}  // namespace prendle::raw
