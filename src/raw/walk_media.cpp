// Audio and video: ISO base media boxes (MP4, MOV, 3GP, HEIC, M4A), RIFF chunks, EBML
// elements, MP3 and ADTS frame chains, FLAC frames by their CRCs, Ogg pages by theirs,
// IFF forms, MIDI tracks, FLV tags, ASF, Sun audio, MPEG transport and program streams,
// AMR, WavPack, CAF and SWF. Tested on ffmpeg, sox, lame, flac and oggenc output.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <set>

#include "raw/structure_rule.h"

namespace prendle::raw {

namespace {

// Accepts exactly four bytes, each printable ASCII (0x20 to 0x7E) or 0xA9, so a box or chunk type
// like "moov" passes while a size byte such as 0x00 read as a type fails and stops a walk.
bool printableType(std::span<const uint8_t> t) {
    return t.size() == 4 && std::all_of(t.begin(), t.end(), [](uint8_t c) {
               return (c >= 0x20 && c < 0x7F) || c == 0xA9;
           });
}

}  // namespace

// Steps through top-level boxes from offset 0, each led by a 32-bit big-endian size and a
// four-byte type, until the data stops looking like a box. It records which boxes appeared, takes
// the brand from the first box, then picks the extension and decides whether the file is whole;
// the end is the offset after the last box walked.
WalkResult walkBmff(HitSource& s) {
    uint64_t pos = 0;
    bool sawFtyp = false, sawMoov = false, sawMdat = false, sawMeta = false, sawJp2c = false;
    std::string brand, hint;
    int boxes = 0;
    while (pos < s.limit()) {
        auto size32 = s.be32(pos);
        auto type = s.bytes(pos + 4, 4);
        // Any bytes that are not a box header end the walk, and pos at that point becomes the
        // file's end.
        if (!size32 || type.size() != 4 || !printableType(type)) break;
        const std::string name(type.begin(), type.end());
        uint64_t size = *size32;
        // A size of 1 means a 64-bit size follows the type at pos + 8; that header alone takes 16
        // bytes, so anything smaller is refused.
        if (size == 1) {
            auto large = s.be64(pos + 8);
            if (!large) break;
            size = *large;
            if (size < 16) break;
        } else if (size == 0) {
            // "To the end of the file": the end cannot be known.
            if (boxes > 0 && (sawMoov || sawMeta)) return damaged(pos, "a last box without a size");
            break;
        } else if (size < 8) {
            break;
        }
        // Only the first box may give the file type; a later one is taken as the start of another
        // file, and the walk ends before it.
        if (name == "ftyp" || name == "jP  ") {
            if (boxes > 0) break;  // a second file type: the next file
            sawFtyp = true;
            // The four bytes after the header are kept as the brand for the extension choice
            // below.
            auto b = s.bytes(pos + 8, 4);
            brand.assign(b.begin(), b.end());
        } else if (boxes == 0 && name != "moov" && name != "mdat" && name != "wide" &&
                   name != "free" && name != "skip") {
            return notThis();
        }
        if (name == "moov") {
            sawMoov = true;
            // mvhd's creation time names the file.
            if (s.startsWith(pos + 12, "mvhd")) {
                auto version = s.u8(pos + 16);
                std::optional<uint64_t> created;
                if (version && *version == 1) created = s.be64(pos + 20);
                else if (version) created = s.be32(pos + 20);
                // Times at or below the constant are skipped, so the subtraction never wraps
                // before the value goes to dateFromUnixSeconds.
                if (created && *created > 2082844800)
                    hint = dateFromUnixSeconds(static_cast<int64_t>(*created - 2082844800));
            }
        }
        if (name == "mdat") sawMdat = true;
        if (name == "meta") sawMeta = true;
        if (name == "jp2c") sawJp2c = true;
        // Written as size > limit - pos rather than pos + size > limit so a huge 64-bit size
        // cannot overflow; pos < limit holds here from the loop condition.
        if (size > s.limit() - pos) {
            if (sawFtyp || sawMoov) return damaged(pos, "box " + name + " runs past the end");
            return notThis();
        }
        pos += size;
        ++boxes;
    }
    // Without ftyp or moov, the walk never met a box that marks this format.
    if (!sawFtyp && !sawMoov) return notThis();
    // The extension follows the brand; a file that opened with moov, mdat or a padding box and had
    // no type box is taken as mov.
    std::string extension = "mp4";
    if (brand == "qt  ") extension = "mov";
    else if (brand.rfind("3gp", 0) == 0 || brand.rfind("3g2", 0) == 0) extension = "3gp";
    else if (brand == "M4A " || brand == "M4B ") extension = "m4a";
    else if (brand == "M4V ") extension = "m4v";
    else if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "hevc") extension = "heic";
    else if (brand == "avif" || brand == "avis") extension = "avif";
    else if (brand == "crx ") extension = "cr3";
    else if (brand == "jp2 " || brand == "\x0D\x0A\x87\x0A") extension = "jp2";
    else if (!sawFtyp) extension = "mov";
    // This branch needs a jp2c box and skips the movie checks below.
    if (extension == "jp2") {
        if (!sawJp2c) return damaged(pos, "no codestream box");
        return valid(pos, extension);
    }
    // Still-image brands need meta; every other brand needs moov, and both need mdat or meta for
    // their data.
    if (extension == "heic" || extension == "avif") {
        if (!sawMeta) return damaged(pos, "no meta box");
    } else if (!sawMoov) {
        return damaged(pos, "no movie box");
    }
    if (!sawMdat && !sawMeta) return damaged(pos, "no media data");
    return valid(pos, extension, hint);
}

// RIFF stores a little-endian size at offset 4 that counts the bytes after the first eight, so the
// form ends at 8 + size; a size of 36 gives an end of 44.
WalkResult walkRiff(HitSource& s) {
    if (!s.startsWith(0, "RIFF")) return notThis();
    auto size = s.le32(4);
    auto form = s.bytes(8, 4);
    // A size under 4 cannot even hold the form type.
    if (!size || form.size() != 4 || !printableType(form) || *size < 4) return notThis();
    const std::string kind(form.begin(), form.end());
    std::string extension;
    if (kind == "WAVE") extension = "wav";
    else if (kind == "AVI ") extension = "avi";
    else if (kind == "WEBP") extension = "webp";
    else if (kind == "ACON") extension = "ani";
    else if (kind == "RMID") extension = "rmi";
    else if (kind == "CDXA") extension = "dat";
    else extension = "riff";
    uint64_t end = 8 + uint64_t{*size};
    if (end > s.limit()) return damaged(s.limit(), "the file ends before its RIFF size");
    // The chunks inside must fill the form.
    uint64_t pos = 12;
    // Chunks start at 12, each an 8-byte header plus data padded to an even length: a chunk of 5
    // bytes advances pos by 14.
    while (pos + 8 <= end) {
        auto id = s.bytes(pos, 4);
        auto chunk = s.le32(pos + 4);
        if (!chunk || !printableType(id)) return damaged(pos, "a chunk that cannot be", extension);
        pos += 8 + uint64_t{*chunk} + (*chunk & 1);
    }
    // pos == end + 1 is also accepted, for a last odd-sized chunk whose pad byte the RIFF size
    // leaves out.
    if (pos != end && pos != end + 1) return damaged(end, "the chunks do not fill the form", extension);
    // An AVI over 1 GiB goes on in further RIFF AVIX forms.
    while (extension == "avi" && s.startsWith(end, "RIFF") && s.startsWith(end + 8, "AVIX")) {
        auto more = s.le32(end + 4);
        // Each AVIX form extends end by its own 8-byte header plus size; a form that overruns the
        // data makes the whole file damaged.
        if (!more || end + 8 + *more > s.limit()) return damaged(end, "an AVIX form runs past the end", extension);
        end += 8 + uint64_t{*more};
    }
    return valid(end, extension);
}

namespace {

// One EBML variable-length number: its value, the bytes it takes, and whether every value bit was
// set, which marks a size as unknown.
struct Ebml {
    uint64_t value = 0;
    int length = 0;
    bool unknown = false;
};

// The count of leading zero bits in the first byte, plus one, gives the length: 0x1A has three, so
// an ID starting 0x1A is 4 bytes. With keepMarker the marker bit stays in the value, as IDs are
// compared whole (0x1A45DFA3); sizes drop it, so 0x42 0x86 reads as 0x286.
std::optional<Ebml> ebmlNumber(HitSource& s, uint64_t at, bool keepMarker) {
    auto first = s.u8(at);
    // A zero first byte would need more than eight bytes; refusing it also keeps the loop below
    // within the first byte's eight bits.
    if (!first || *first == 0) return std::nullopt;
    int length = 1;
    while (!(*first & (0x80 >> (length - 1)))) ++length;
    auto b = s.bytes(at, static_cast<size_t>(length));
    if (b.size() != static_cast<size_t>(length)) return std::nullopt;
    Ebml out;
    out.length = length;
    out.value = keepMarker ? b[0] : (b[0] & (0xFF >> length));
    // Starts true when the first byte's value bits are all ones (0xFF as a one-byte size) and is
    // cleared by any later byte other than 0xFF.
    bool allOnes = (b[0] & (0xFF >> length)) == (0xFF >> length);
    for (int i = 1; i < length; ++i) {
        out.value = (out.value << 8) | b[static_cast<size_t>(i)];
        if (b[static_cast<size_t>(i)] != 0xFF) allOnes = false;
    }
    out.unknown = !keepMarker && allOnes;
    return out;
}

}  // namespace

// Checks the EBML magic, reads the header and looks for "webm" or "matroska" anywhere in its bytes
// rather than parsing its fields. It then expects a segment right after the header and walks the
// segment's level-one children by their sizes; the file ends where those children stop.
WalkResult walkEbml(HitSource& s) {
    if (!s.startsWith(0, "\x1A\x45\xDF\xA3")) return notThis();
    auto headerSize = ebmlNumber(s, 4, false);
    // A header over 4096 bytes or of unknown size is taken as not EBML.
    if (!headerSize || headerSize->unknown || headerSize->value > 4096) return notThis();
    // For a size byte 0xA3 (length 1, value 35) the header ends at 4 + 1 + 35 = 40.
    const uint64_t headerEnd = 4 + headerSize->length + headerSize->value;
    auto header = s.bytes(4 + headerSize->length, static_cast<size_t>(headerSize->value));
    const std::string text(header.begin(), header.end());
    std::string extension = text.find("webm") != std::string::npos ? "webm" : "mkv";
    if (text.find("matroska") == std::string::npos && extension != "webm") return notThis();
    auto id = ebmlNumber(s, headerEnd, true);
    if (!id || id->value != 0x18538067) return damaged(headerEnd, "no segment after the header", extension);
    // The segment ID just matched is four bytes long, so its size starts at headerEnd + 4.
    auto size = ebmlNumber(s, headerEnd + 4, false);
    if (!size) return damaged(headerEnd, "the file ends in the segment header", extension);
    const uint64_t segmentStart = headerEnd + 4 + size->length;
    // The level-1 elements, whose sizes say where the segment ends.
    const std::set<uint64_t> levelOne = {0x114D9B74, 0x1549A966, 0x1654AE6B, 0x1F43B675,
                                         0x1C53BB6B, 0x1043A770, 0x1254C367, 0x1941A469,
                                         0xEC,       0xBF};
    uint64_t pos = segmentStart;
    // A segment of unknown size is walked up to the end of the data.
    const uint64_t declaredEnd = size->unknown ? s.limit() : segmentStart + size->value;
    if (!size->unknown && declaredEnd > s.limit()) return damaged(s.limit(), "the segment runs past the end", extension);
    while (pos < declaredEnd) {
        auto childId = ebmlNumber(s, pos, true);
        // The walk stops at the first ID outside the level-one set; with a known segment size that
        // then shows up as the segment not being filled.
        if (!childId || !levelOne.count(childId->value)) break;
        auto childSize = ebmlNumber(s, pos + childId->length, false);
        if (!childSize) break;
        if (childSize->unknown) {
            // A live cluster of unknown size: its end is where the next level-1 element begins.
            return damaged(pos, "an element of unknown size", extension);
        }
        const uint64_t next = pos + childId->length + childSize->length + childSize->value;
        // A child that overruns the segment stops the walk at its start.
        if (next > declaredEnd) break;
        pos = next;
    }
    if (!size->unknown && pos != declaredEnd) return damaged(pos, "the segment's elements do not fill it", extension);
    if (pos == segmentStart) return damaged(pos, "an empty segment", extension);
    return valid(pos, extension);
}

namespace {

// The fields of one MPEG audio frame header that walkMp3 needs: the frame's byte length and the
// values every frame in a chain must share.
struct MpegFrame {
    uint32_t length = 0;
    uint32_t version = 0, layer = 0, rate = 0, channelMode = 0;
};

// Decodes a 4-byte MPEG audio header: an 11-bit sync, then version, layer, bitrate index,
// sample-rate index and padding. Reserved values are refused, so version 1 never reaches the zero
// row of kRates. The bitrate table is chosen by MPEG-1 or not, then by 3 - layer, giving Layer I,
// II, III in order.
std::optional<MpegFrame> mpegFrame(std::span<const uint8_t> h) {
    if (h.size() < 4 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
    const uint32_t version = (h[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    const uint32_t layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const uint32_t bitrateIndex = h[2] >> 4;
    const uint32_t rateIndex = (h[2] >> 2) & 3;
    const uint32_t padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return std::nullopt;
    static const uint16_t kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const uint32_t kRates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const bool mpeg1 = version == 3;
    const uint32_t bitrate = kBitrates[mpeg1 ? 0 : 1][3 - layer][bitrateIndex] * 1000u;
    const uint32_t rate = kRates[version][rateIndex];
    MpegFrame f;
    f.version = version;
    f.layer = layer;
    f.rate = rate;
    f.channelMode = h[3] >> 6;
    if (layer == 3) {
        f.length = (12 * bitrate / rate + padding) * 4;
    } else if (layer == 1 && !mpeg1) {
        f.length = 72 * bitrate / rate + padding;
    } else {
        f.length = 144 * bitrate / rate + padding;
    }
    // Headers giving frames under 24 bytes are refused.
    if (f.length < 24) return std::nullopt;
    return f;
}

// Reads the title from the ID3v2 tag at the start of the data, for versions 3 and 4 only, walking
// 10-byte frame headers from offset 10 until the tag's end.
std::string id3Title(HitSource& s, uint64_t tagEnd) {
    auto version = s.u8(3);
    if (!version || (*version != 3 && *version != 4)) return {};
    uint64_t pos = 10;
    while (pos + 10 < tagEnd) {
        auto id = s.bytes(pos, 4);
        auto size = s.be32(pos + 4);
        // A zero first ID byte is the tag's padding, where the frames end.
        if (id.size() != 4 || !size || id[0] == 0) break;
        uint32_t length = *size;
        // Version 4 frame sizes keep 7 bits per byte: bytes 00 00 02 01 give 1 + (2 << 7) = 257,
        // where version 3 reads 513.
        if (*version == 4)
            length = (*size & 0x7F) | ((*size >> 8) & 0x7F) << 7 | ((*size >> 16) & 0x7F) << 14 |
                     ((*size >> 24) & 0x7F) << 21;
        // The first text byte gives the encoding: 0 and 3 are copied as bytes, 1 is read as
        // little-endian UTF-16 and any other value as big-endian, with byte-order marks skipped
        // and non-ASCII characters turned into '_'.
        if (std::string(id.begin(), id.end()) == "TIT2" && length > 1 && length < 512) {
            auto text = s.bytes(pos + 10, length);
            if (text.empty()) return {};
            std::string out;
            if (text[0] == 0 || text[0] == 3) {
                out.assign(text.begin() + 1, text.end());
            } else {
                // UTF-16: keep the ASCII letters.
                for (size_t i = 1; i + 1 < text.size(); i += 2) {
                    const uint16_t c = text[0] == 1 ? static_cast<uint16_t>(text[i] | text[i + 1] << 8)
                                                    : static_cast<uint16_t>(text[i] << 8 | text[i + 1]);
                    if (c == 0xFEFF || c == 0xFFFE) continue;
                    if (c == 0) break;
                    out += c < 0x80 ? static_cast<char>(c) : '_';
                }
            }
            return cleanHint(out);
        }
        pos += 10 + uint64_t{length};
    }
    return {};
}

}  // namespace

// Skips an optional ID3v2 tag and any zero padding after it, then follows MPEG audio frames back
// to back while each keeps the first frame's version, layer and sample rate. An ID3v1 tag after
// the last frame is included in the length.
WalkResult walkMp3(HitSource& s) {
    uint64_t pos = 0;
    std::string title;
    bool tagged = false;
    if (s.startsWith(0, "ID3")) {
        auto flags = s.u8(5);
        auto b = s.bytes(6, 4);
        // The four size bytes are 7 bits each, so a byte with its high bit set is not an ID3 tag.
        if (!flags || b.size() != 4 || (b[0] | b[1] | b[2] | b[3]) & 0x80) return notThis();
        const uint64_t size = uint64_t{b[0]} << 21 | uint64_t{b[1]} << 14 | b[2] << 7 | b[3];
        // Bytes 00 00 02 01 give size 257 and frames from 267; flag 0x10 adds a 10-byte footer.
        pos = 10 + size + ((*flags & 0x10) ? 10 : 0);
        title = id3Title(s, pos);
        tagged = true;
        // Some writers pad the tag with zeros past its stated size.
        for (int i = 0; i < 4096 && s.u8(pos) == 0; ++i) ++pos;
    }
    std::optional<MpegFrame> first;
    uint64_t frames = 0;
    while (true) {
        auto h = s.bytes(pos, 4);
        auto f = mpegFrame(h);
        if (!f) break;
        if (first && (f->version != first->version || f->layer != first->layer || f->rate != first->rate))
            break;
        // A frame that would run past the data is left out, and the chain ends before it.
        if (pos + f->length > s.limit()) break;
        if (!first) first = f;
        pos += f->length;
        ++frames;
    }
    // A chain of a few frames can be chance in other data; an ID3 tag vouches for fewer.
    if (frames < (tagged ? 2u : 8u)) return tagged ? damaged(pos, "no MPEG audio frames after the tag") : notThis();
    if (s.startsWith(pos, "TAG") && s.has(pos, 128)) pos += 128;
    return valid(std::min(pos, s.limit()), {}, title);
}

// Follows ADTS frames back to back while each has the sync, a valid sample-rate index and the same
// profile and rate bits as the first; eight frames at least must chain.
WalkResult walkAdts(HitSource& s) {
    uint64_t pos = 0;
    uint64_t frames = 0;
    std::optional<uint8_t> profile;
    while (true) {
        auto h = s.bytes(pos, 7);
        // The mask checks the 12-bit sync and a zero layer, leaving the MPEG version and
        // protection bits free.
        if (h.size() != 7 || h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
        if (((h[2] >> 2) & 15) > 12) break;
        const uint8_t p = h[2] & 0xFC;
        if (profile && *profile != p) break;
        profile = p;
        // The 13-bit frame length spans bytes 3 to 5 and includes the header: h[3] & 3 = 0, h[4] =
        // 0x2E, h[5] = 0x20 give 368 | 1 = 369.
        const uint32_t length = (h[3] & 3u) << 11 | h[4] << 3 | h[5] >> 5;
        if (length < 7 || pos + length > s.limit()) break;
        pos += length;
        ++frames;
    }
    if (frames < 8) return notThis();
    return valid(pos, "aac");
}

namespace {

// CRC-8 with polynomial 0x07, initial value 0, most significant bit first, the check byte that
// ends a FLAC frame header.
uint8_t crc8(std::span<const uint8_t> b) {
    uint8_t crc = 0;
    for (uint8_t byte : b) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// A FLAC frame header at pos; its length and block size when it checks out.
struct FlacHeader {
    uint32_t length = 0;
    uint32_t blockSize = 0;
};

// Checks a FLAC frame header and returns its length and block size. At most 16 bytes are read, the
// longest such header; reserved codes for block size, sample rate, channels and sample size, and
// the reserved bit, are refused. The coded frame number takes 1 to 7 bytes, and optional
// block-size and rate bytes follow before the CRC-8.
std::optional<FlacHeader> flacHeader(HitSource& s, uint64_t pos, uint32_t streamBlock) {
    auto b = s.bytes(pos, 16);
    if (b.size() < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return std::nullopt;
    const uint32_t blockCode = b[2] >> 4;
    const uint32_t rateCode = b[2] & 15;
    if (blockCode == 0 || rateCode == 15 || (b[3] >> 4) > 10 || ((b[3] >> 1) & 7) == 3 ||
        ((b[3] >> 1) & 7) == 7 || (b[3] & 1))
        return std::nullopt;
    size_t at = 4;
    // The frame or sample number, UTF-8 style.
    uint8_t lead = b[at++];
    int extra = 0;
    // A lead byte below 0x80 is a one-byte number; otherwise its high bits give the continuation
    // bytes, each of which must start with bits 10.
    if (lead >= 0x80) {
        if ((lead & 0xE0) == 0xC0) extra = 1;
        else if ((lead & 0xF0) == 0xE0) extra = 2;
        else if ((lead & 0xF8) == 0xF0) extra = 3;
        else if ((lead & 0xFC) == 0xF8) extra = 4;
        else if ((lead & 0xFE) == 0xFC) extra = 5;
        else if (lead == 0xFE) extra = 6;
        else return std::nullopt;
    }
    for (int i = 0; i < extra; ++i) {
        if (at >= b.size() || (b[at++] & 0xC0) != 0x80) return std::nullopt;
    }
    // Codes 2 to 5 give 576, 1152, 2304 and 4608; codes 8 to 15 give 256 up to 32768; 6 and 7 read
    // an 8- or 16-bit value stored minus one.
    uint32_t blockSize = 0;
    if (blockCode == 1) blockSize = 192;
    else if (blockCode <= 5) blockSize = 576u << (blockCode - 2);
    else if (blockCode == 6) {
        if (at >= b.size()) return std::nullopt;
        blockSize = b[at++] + 1u;
    } else if (blockCode == 7) {
        if (at + 1 >= b.size()) return std::nullopt;
        blockSize = (b[at] << 8 | b[at + 1]) + 1u;
        at += 2;
    } else {
        blockSize = 256u << (blockCode - 8);
    }
    if (rateCode == 12) at += 1;
    else if (rateCode == 13 || rateCode == 14) at += 2;
    if (at >= b.size()) return std::nullopt;
    // For FF F8 C9 18 00 the block code 12 gives 4096 samples and the single-byte number leaves at
    // = 5, so byte 5 must equal the CRC-8 of bytes 0 to 4 and the header is 6 bytes long.
    if (crc8(b.first(at)) != b[at]) return std::nullopt;
    (void)streamBlock;
    return FlacHeader{static_cast<uint32_t>(at + 1), blockSize};
}

// FLAC's CRC-16 (polynomial 0x8005), a table look-up per byte: every byte of every frame
// goes through it.
constexpr std::array<uint16_t, 256> kCrc16Table = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        auto r = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x8005 : r << 1);
        t[i] = r;
    }
    return t;
}();

// One step of the MSB-first table CRC: the high byte, combined with the new byte, picks the table
// entry.
inline uint16_t crc16Step(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ byte) & 0xFF]);
}

}  // namespace

// Walks the metadata blocks after "fLaC", taking the largest frame size and total sample count
// from the stream info. Frames have no stored length, so each frame's end is found by running
// CRC-16 from its header until the remainder is zero at a place the next frame can follow. The
// walk stops once the samples reach the total.
WalkResult walkFlac(HitSource& s) {
    if (!s.startsWith(0, "fLaC")) return notThis();
    uint64_t pos = 4;
    uint64_t totalSamples = 0;
    uint32_t maxFrame = 0, maxBlock = 0;
    std::string title;
    while (true) {
        auto header = s.bytes(pos, 4);
        if (header.size() != 4) return damaged(pos, "the file ends in its metadata");
        const uint8_t type = header[0] & 0x7F;
        const uint32_t length = header[1] << 16 | header[2] << 8 | header[3];
        // The first block must be the 34-byte stream info (type 0).
        if (pos == 4 && (type != 0 || length != 34)) return notThis();
        if (type == 127) return damaged(pos, "a metadata block that cannot be");
        if (type == 0) {
            auto info = s.bytes(pos + 4, 34);
            if (info.size() != 34) return damaged(pos, "the file ends in its stream info");
            // In the stream info, bytes 2 to 3 hold the largest block size, bytes 7 to 9 the
            // largest frame size, and the 36-bit sample count starts in the low nibble of byte 13.
            maxBlock = info[2] << 8 | info[3];
            maxFrame = info[7] << 16 | info[8] << 8 | info[9];
            totalSamples = (uint64_t{info[13]} & 15) << 32 | uint64_t{info[14]} << 24 |
                           info[15] << 16 | info[16] << 8 | info[17];
        }
        pos += 4 + uint64_t{length};
        if (pos > s.limit()) return damaged(s.limit(), "a metadata block runs past the end");
        // The high bit of a block's first byte marks the last metadata block.
        if (header[0] & 0x80) break;
    }
    // Frames: each ends with a CRC-16 of itself; the next frame's header follows at once.
    uint64_t samples = 0;
    // The CRC search for one frame goes at most the largest frame size plus 16 bytes, or 16 MiB
    // when the stream info gives 0.
    const uint64_t frameBound = maxFrame > 0 ? maxFrame + 16u : (16u << 20);
    (void)maxBlock;
    uint64_t frames = 0;
    // With a total of 0 the frames are walked until a header fails to check.
    while (totalSamples == 0 || samples < totalSamples) {
        auto header = flacHeader(s, pos, maxBlock);
        if (!header) break;
        uint16_t crc = 0;
        uint64_t at = pos;
        std::optional<uint64_t> end;
        const uint64_t bound = std::min(s.limit(), pos + frameBound);
        while (at < bound && !end) {
            // Reads up to 64 KiB at a time; crc carries over from one piece to the next.
            auto b = s.bytes(at, static_cast<size_t>(std::min<uint64_t>(65536, bound - at)));
            if (b.empty()) break;
            for (size_t i = 0; i < b.size(); ++i) {
                const uint64_t here = at + i;
                crc = crc16Step(crc, b[i]);
                // The end must lie at least one byte past the header plus two CRC bytes; a zero
                // earlier is not taken.
                if (here + 1 >= pos + header->length + 3 && crc == 0) {
                    // A CRC over the data and its own stored CRC gives 0 at the frame's end.
                    const uint64_t candidate = here + 1;
                    const bool last = totalSamples > 0 && samples + header->blockSize >= totalSamples;
                    // A zero remainder inside the data can happen by chance, so it counts as the
                    // end only if this frame completes the sample count, a valid header follows,
                    // or the data ends there.
                    if (last || flacHeader(s, candidate, maxBlock) || candidate >= s.limit()) {
                        end = candidate;
                        break;
                    }
                }
            }
            if (!end) at += b.size();
        }
        if (!end) return damaged(pos, "a frame whose CRC never matches");
        pos = *end;
        samples += header->blockSize;
        ++frames;
    }
    if (frames == 0) return damaged(pos, "no audio frames");
    if (totalSamples > 0 && samples < totalSamples) return damaged(pos, "the frames end before the stream's samples");
    // ID3v1 tags appended by some taggers.
    if (s.startsWith(pos, "TAG") && s.has(pos, 128)) pos += 128;
    return valid(pos, {}, title);
}

namespace {

// CRC-32 with polynomial 0x04C11DB7, most significant bit first, initial value 0 and no final XOR,
// as Ogg pages use; the table is built on the first call.
uint32_t oggCrc(std::span<const uint8_t> b, uint32_t crc = 0) {
    static const auto kTable = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    for (uint8_t c : b) crc = (crc << 8) ^ kTable[((crc >> 24) ^ c) & 0xFF];
    return crc;
}

}  // namespace

// Walks Ogg pages, checking each CRC, and tracks the serial numbers of streams whose first page
// has been seen. The file ends at the page that closes the last open stream. The extension comes
// from the start of each beginning page's body, so in a multiplexed file the last matching stream
// decides it.
WalkResult walkOgg(HitSource& s) {
    uint64_t pos = 0;
    std::set<uint32_t> open;
    std::string extension = "ogg";
    int pages = 0;
    while (s.startsWith(pos, "OggS")) {
        auto head = s.bytes(pos, 27);
        // Byte 4 is the stream structure version, which must be 0.
        if (head.size() != 27 || head[4] != 0) break;
        const uint8_t type = head[5];
        const uint32_t serial = head[14] | head[15] << 8 | head[16] << 16 | uint32_t{head[17]} << 24;
        const uint32_t stored = head[22] | head[23] << 8 | head[24] << 16 | uint32_t{head[25]} << 24;
        const size_t segments = head[26];
        auto lacing = s.bytes(pos + 27, segments);
        if (lacing.size() != segments) return damaged(pos, "the file ends in a page header");
        uint64_t body = 0;
        for (uint8_t l : lacing) body += l;
        // The lacing values sum to the body: 3 segments of 255, 255 and 10 make a 520-byte body
        // and a page of 27 + 3 + 520 = 550 bytes.
        const uint64_t size = 27 + segments + body;
        auto page = s.bytes(pos, static_cast<size_t>(size));
        if (page.size() != size) return damaged(pos, "the file ends inside a page");
        std::vector<uint8_t> copy(page.begin(), page.end());
        // The CRC is computed with its own four bytes zeroed, so a copy is changed rather than the
        // source's bytes.
        copy[22] = copy[23] = copy[24] = copy[25] = 0;
        if (oggCrc(copy) != stored) return pages == 0 ? notThis() : damaged(pos, "a page has a bad CRC");
        // Flag 2 marks a stream's first page; a file must open with one.
        if (pages == 0 && !(type & 2)) return notThis();
        if (type & 2) {
            open.insert(serial);
            const std::string first(copy.begin() + 27 + static_cast<long>(segments),
                                    copy.begin() + 27 + static_cast<long>(segments) +
                                        static_cast<long>(std::min<uint64_t>(body, 8)));
            if (first.rfind("OpusHead", 0) == 0) extension = "opus";
            else if (first.rfind("\x80theora", 0) == 0) extension = "ogv";
            else if (first.rfind("\x7F" "FLAC", 0) == 0) extension = "oga";
        }
        pos += size;
        ++pages;
        // Flag 4 marks a stream's last page.
        if (type & 4) {
            open.erase(serial);
            if (open.empty()) return valid(pos, extension);
        }
    }
    if (pages == 0) return notThis();
    return damaged(pos, "the streams end without their last pages", extension);
}

// Like walkRiff but big-endian, and with an optional 4-byte "AT&T" prefix that shifts every offset
// by 4.
WalkResult walkIff(HitSource& s) {
    uint64_t base = 0;
    if (s.startsWith(0, "AT&TFORM")) base = 4;
    else if (!s.startsWith(0, "FORM")) return notThis();
    auto size = s.be32(base + 4);
    auto form = s.bytes(base + 8, 4);
    if (!size || form.size() != 4 || !printableType(form) || *size < 4) return notThis();
    const std::string kind(form.begin(), form.end());
    std::string extension = "iff";
    if (kind == "AIFF") extension = "aiff";
    else if (kind == "AIFC") extension = "aifc";
    else if (kind == "DJVU" || kind == "DJVM") extension = "djvu";
    else if (kind == "8SVX") extension = "8svx";
    else if (kind == "ILBM") extension = "ilbm";
    const uint64_t end = base + 8 + uint64_t{*size};
    if (end > s.limit()) return damaged(s.limit(), "the file ends before its FORM size", extension);
    uint64_t pos = base + 12;
    while (pos + 8 <= end) {
        auto id = s.bytes(pos, 4);
        auto chunk = s.be32(pos + 4);
        if (!chunk || !printableType(id)) return damaged(pos, "a chunk that cannot be", extension);
        pos += 8 + uint64_t{*chunk} + (*chunk & 1);
    }
    if (pos != end && pos != end + 1) return damaged(end, "the chunks do not fill the form", extension);
    // An odd FORM size has a pad byte after it: size 11 with no prefix ends the file at 8 + 11 + 1
    // = 20.
    return valid(end + (*size & 1), extension);
}

// Needs a 6-byte header chunk with a nonzero track count at offset 10, then walks chunks until
// that many MTrk chunks are passed; other chunks are stepped over.
WalkResult walkMidi(HitSource& s) {
    if (!s.startsWith(0, "MThd")) return notThis();
    auto length = s.be32(4);
    auto tracks = s.be16(10);
    if (!length || *length != 6 || !tracks || *tracks == 0) return notThis();
    uint64_t pos = 14;
    for (uint32_t i = 0; i < *tracks; ++i) {
        // Chunks of other kinds may lie between the tracks.
        auto id = s.bytes(pos, 4);
        auto size = s.be32(pos + 4);
        if (!size || !printableType(id)) return damaged(pos, "a track that cannot be");
        // Decrementing i makes the loop's ++i leave the count unchanged; unsigned wrap from 0 and
        // back is well defined.
        if (!s.startsWith(pos, "MTrk")) --i;
        pos += 8 + uint64_t{*size};
        if (pos > s.limit()) return damaged(s.limit(), "a track runs past the end");
    }
    return valid(pos, "mid");
}

// Needs FLV version 1 with a 9-byte header, then skips the first 4-byte back pointer to reach the
// first tag at 13.
WalkResult walkFlv(HitSource& s) {
    if (!s.startsWith(0, "FLV\x01")) return notThis();
    auto headerSize = s.be32(5);
    if (!headerSize || *headerSize != 9) return notThis();
    uint64_t pos = 13;
    uint64_t tags = 0;
    while (true) {
        auto h = s.bytes(pos, 11);
        if (h.size() != 11) break;
        const uint8_t type = h[0] & 0x1F;
        const uint32_t size = h[1] << 16 | h[2] << 8 | h[3];
        // Only tag types 8, 9 and 18 are taken, and the 3-byte stream ID at bytes 8 to 10 must be
        // zero.
        if ((type != 8 && type != 9 && type != 18) || h[8] != 0 || h[9] != 0 || h[10] != 0) break;
        auto previous = s.be32(pos + 11 + size);
        // Each tag is followed by a back pointer equal to 11 + its data size: data of 100 bytes
        // needs 111 there, and the next tag starts 115 bytes on.
        if (!previous || *previous != 11 + size) break;
        pos += 11 + uint64_t{size} + 4;
        ++tags;
    }
    if (tags == 0) return damaged(pos, "no tags");
    return valid(pos);
}

// Takes the file's end from the file size in the properties object of the ASF header; the
// extension depends on whether kVideo appears right after some header object's 24-byte header.
WalkResult walkAsf(HitSource& s) {
    static const char kHeader[] = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
    static const char kProperties[] = "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65";
    static const char kVideo[] = "\xC0\xEF\x19\xBC\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B";
    if (!s.startsWith(0, std::string_view(kHeader, 16))) return notThis();
    auto headerSize = s.le64(16);
    auto objects = s.le32(24);
    // Header sizes outside 30 bytes to 64 MiB and more than 1000 objects are taken as not ASF.
    if (!headerSize || !objects || *headerSize < 30 || *headerSize > (64u << 20) || *objects > 1000)
        return notThis();
    uint64_t pos = 30;
    std::optional<uint64_t> fileSize;
    bool video = false;
    // Each header object is a 16-byte GUID and a 64-bit size, starting at 30 after the header's
    // own fields.
    for (uint32_t i = 0; i < *objects && pos < *headerSize; ++i) {
        auto size = s.le64(pos + 16);
        if (!size || *size < 24) return damaged(pos, "a header object that cannot be");
        // The file size sits at offset 40 of the properties object.
        if (s.startsWith(pos, std::string_view(kProperties, 16))) fileSize = s.le64(pos + 40);
        if (s.startsWith(pos + 24, std::string_view(kVideo, 16))) video = true;
        pos += *size;
    }
    const std::string extension = video ? "wmv" : "wma";
    if (!fileSize || *fileSize < *headerSize) return damaged(*headerSize, "no file size in the header", extension);
    if (*fileSize > s.limit()) return damaged(s.limit(), "the file ends before its size", extension);
    return valid(*fileSize, extension);
}

// Reads the big-endian fields at 4, 8, 12 and 20: data offset, data size, encoding and channels;
// the ranges turn away data that only starts with the magic.
WalkResult walkAu(HitSource& s) {
    if (!s.startsWith(0, ".snd")) return notThis();
    auto offset = s.be32(4);
    auto size = s.be32(8);
    auto encoding = s.be32(12);
    auto channels = s.be32(20);
    if (!offset || !size || !encoding || !channels || *offset < 24 || *offset > 65536 ||
        *encoding == 0 || *encoding > 27 || *channels == 0 || *channels > 64)
        return notThis();
    if (*size == 0xFFFFFFFF) return damaged(*offset, "the data size is not given", "au");
    // Summed in 64 bits so offset plus size cannot wrap.
    const uint64_t end = uint64_t{*offset} + *size;
    if (end > s.limit()) return damaged(s.limit(), "the file ends before its data", "au");
    return valid(end, "au");
}

// Counts 188-byte packets that each start with 0x47, 64 at a time, and stops at the first batch
// not fully matched: 100 good packets then other data end at 64 + 36 = 100 packets, 18800 bytes.
WalkResult walkMpegTs(HitSource& s) {
    uint64_t pos = 0;
    uint64_t packets = 0;
    while (true) {
        auto b = s.bytes(pos, 188 * 64);
        size_t i = 0;
        while (i + 188 <= b.size() && b[i] == 0x47) {
            i += 188;
            ++packets;
        }
        pos += i;
        if (i < 188 * 64) break;
    }
    if (packets < 16) return notThis();
    return valid(pos, "ts");
}

// Follows start codes 00 00 01: pack headers, packets with a 16-bit length, and the program end
// code, which closes a whole stream.
WalkResult walkMpegPs(HitSource& s) {
    uint64_t pos = 0;
    uint64_t packs = 0;
    while (true) {
        auto h = s.bytes(pos, 14);
        if (h.size() < 4 || h[0] != 0 || h[1] != 0 || h[2] != 1) break;
        const uint8_t code = h[3];
        if (code == 0xB9) {
            pos += 4;
            return valid(pos, "mpg");
        }
        if (code == 0xBA) {
            if (h.size() < 14) break;
            // Top bits 01 mark an MPEG-2 pack of 14 bytes plus up to 7 stuffing bytes given by the
            // low 3 bits of byte 13; top bits 0010 mark a 12-byte MPEG-1 pack.
            if ((h[4] & 0xC0) == 0x40) {
                pos += 14 + (h[13] & 7);
            } else if ((h[4] & 0xF0) == 0x20) {
                pos += 12;
            } else {
                break;
            }
            ++packs;
            continue;
        }
        // Codes from 0xBB up carry a 16-bit length after the code, covering the bytes that follow
        // it.
        if (code < 0xBB) break;
        auto length = s.be16(pos + 4);
        if (!length) break;
        pos += 6 + uint64_t{*length};
    }
    if (packs < 2) return notThis();
    // Streams cut without their end code end at the last whole packet.
    return damaged(pos, "no program end code", "mpg");
}

// After the magic line, each frame is a table-of-contents byte whose 4-bit type picks the frame's
// size from kNarrow or kWide.
WalkResult walkAmr(HitSource& s) {
    uint64_t pos = 0;
    bool wide = false;
    if (s.startsWith(0, "#!AMR-WB\n")) {
        pos = 9;
        wide = true;
    } else if (s.startsWith(0, "#!AMR\n")) {
        pos = 6;
    } else {
        return notThis();
    }
    static const uint8_t kNarrow[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
    static const uint8_t kWide[16] = {17, 23, 32, 36, 40, 46, 50, 58, 60, 5, 0, 0, 0, 0, 0, 0};
    uint64_t frames = 0;
    while (true) {
        auto h = s.u8(pos);
        // The byte's top bit and two low bits must be zero and bit 2 set, so the walk stops at the
        // first frame not marked good.
        if (!h || (*h & 0x83) != 0 || !(*h & 0x04)) break;
        const uint8_t type = (*h >> 3) & 15;
        if ((type >= 9 && type < 15 && !wide) || (type >= 10 && type < 14 && wide)) break;
        // A narrow type 7 frame takes 1 + 31 = 32 bytes; types with a table size of 0 take only
        // their one byte.
        pos += 1 + uint64_t{wide ? kWide[type] : kNarrow[type]};
        ++frames;
    }
    if (frames == 0) return damaged(pos, "no frames");
    // The last frame's size is added without checking it against the data, so the end is capped at
    // the limit.
    return valid(std::min(pos, s.limit()), wide ? "awb" : "amr");
}

// Follows blocks of "wvpk" and a little-endian size counting the bytes after the first 8, sized
// between 24 bytes and 16 MiB.
WalkResult walkWavPack(HitSource& s) {
    uint64_t pos = 0;
    uint64_t blocks = 0;
    while (s.startsWith(pos, "wvpk")) {
        auto size = s.le32(pos + 4);
        if (!size || *size < 24 || *size > (1u << 24)) break;
        pos += 8 + uint64_t{*size};
        ++blocks;
    }
    if (blocks == 0) return notThis();
    if (pos > s.limit()) return damaged(s.limit(), "a block runs past the end", "wv");
    return valid(pos, "wv");
}

// Checks version 1 after "caff", then walks chunks from 8, each a 4-byte type and a 64-bit
// big-endian size after a 12-byte header, until a header does not check.
WalkResult walkCaf(HitSource& s) {
    if (!s.startsWith(0, "caff")) return notThis();
    auto version = s.be16(4);
    if (!version || *version != 1) return notThis();
    uint64_t pos = 8;
    bool sawData = false;
    while (pos < s.limit()) {
        auto type = s.bytes(pos, 4);
        auto size = s.be64(pos + 4);
        if (!size || !printableType(type)) break;
        if (std::string(type.begin(), type.end()) == "data") {
            sawData = true;
            // A data size of all ones means the audio runs to the end of the file, so no end can
            // be given.
            if (*size == ~uint64_t{0}) return damaged(pos, "audio data of unknown size", "caf");
        }
        // Checks the size against the room left after the 12-byte header rather than computing pos
        // + size.
        if (*size > s.limit() - pos - 12) return damaged(pos, "a chunk runs past the end", "caf");
        pos += 12 + *size;
    }
    if (pos == 8) return notThis();
    if (!sawData) return damaged(pos, "no audio data", "caf");
    return valid(pos, "caf");
}

// Reads the signature, a version byte of 1 to 50 and a little-endian length at 4 that counts the
// whole file uncompressed. An uncompressed file ends at that length; a compressed one is inflated
// to find where its zlib stream ends.
WalkResult walkSwf(HitSource& s) {
    auto head = s.bytes(0, 8);
    if (head.size() != 8 || head[1] != 'W' || head[2] != 'S' || head[3] == 0 || head[3] > 50)
        return notThis();
    const uint32_t length = head[4] | head[5] << 8 | head[6] << 16 | uint32_t{head[7]} << 24;
    if (head[0] == 'F') {
        if (length < 21) return notThis();
        if (length > s.limit()) return damaged(s.limit(), "the file ends before its length");
        return valid(length);
    }
    if (head[0] != 'C') return notThis();
    // zlib from byte 8: inflate to the stream's end.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return damaged(8, "no memory to inflate");
    // The inflated bytes are thrown away; only their count is kept, so one 64 KiB buffer is
    // reused.
    std::vector<uint8_t> out(65536);
    uint64_t consumed = 0, produced = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        auto b = s.bytes(8 + consumed, 65536);
        if (b.empty()) break;
        z.next_in = const_cast<Bytef*>(b.data());
        z.avail_in = static_cast<uInt>(b.size());
        while (z.avail_in > 0 && status == Z_OK) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            status = inflate(&z, Z_NO_FLUSH);
            produced += out.size() - z.avail_out;
            // Z_BUF_ERROR here only means inflate could make no progress with this input and
            // output, so the loop goes on.
            if (status == Z_BUF_ERROR) status = Z_OK;
        }
        // Input inflate left unused is read again at the start of the next piece.
        consumed += b.size() - z.avail_in;
    }
    inflateEnd(&z);
    // Fewer than 2 bytes consumed means the first bytes were not a zlib stream at all.
    if (status != Z_STREAM_END) return consumed < 2 ? notThis() : damaged(8 + consumed, "the zlib stream breaks");
    // The 8-byte header plus the inflated body must match the stored length: a length of 10000
    // needs 9992 inflated bytes.
    if (produced + 8 != length) return damaged(8 + consumed, "the inflated length differs from the header's");
    return valid(8 + consumed);
}

}  // namespace prendle::raw
