// The structure-rule table and the bounded reader the walkers share. Walkers never see
// the volume: every read goes through HitSource, which stops at the hit's bound.
#include "raw/structure_rule.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace prendle::raw {

namespace {

// Smallest window fetched when the cache is refilled, so a run of small reads near one another
// costs one call to the read function instead of one each.
constexpr size_t kCacheBytes = 256 * 1024;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Code, editor name, walker, largest file, probe, sized by its header only.
const StructureRule kRules[] = {
    {"jpeg", "JPEG (marker walk)", walkJpeg, 256 * kMiB},
    {"png", "PNG (chunks, CRCs)", walkPng, 1 * kGiB},
    {"gif", "GIF (blocks)", walkGif, 256 * kMiB},
    {"bmp", "BMP (header sizes)", walkBmp, 1 * kGiB},
    {"tiff", "TIFF / camera raw (IFD chains)", walkTiff, 2 * kGiB},
    {"ico", "ICO / CUR (image directory)", walkIco, 64 * kMiB},
    {"psd", "Photoshop PSD (sections)", walkPsd, 4 * kGiB},
    {"icns", "Apple icon (length)", walkIcns, 64 * kMiB},
    {"emf", "EMF (header size)", walkEmf, 1 * kGiB},
    {"wmf", "WMF placeable (header size)", walkWmf, 256 * kMiB},
    {"pdf", "PDF (last %%EOF, updates)", walkPdf, 2 * kGiB},
    {"ole2", "OLE2 compound file (sectors)", walkOle2, 4 * kGiB},
    {"rtf", "RTF (braces)", walkRtf, 512 * kMiB},
    {"text", "Text / HTML / XML / JSON", walkText, 256 * kMiB},
    {"txt*", "Text found in any sector", walkTextProbe, 256 * kMiB, true, false, mayBeginText},
    {"eps", "EPS with preview (sections)", walkEps, 1 * kGiB},
    {"zip", "ZIP / Office / ODF / JAR / APK / EPUB", walkZip, 8 * kGiB},
    {"gzip", "gzip (deflate to its trailer)", walkGzip, 8 * kGiB},
    {"bz2", "bzip2 (end-of-stream marker)", walkBzip2, 8 * kGiB},
    {"xz", "xz (stream footer and index)", walkXz, 8 * kGiB},
    {"7z", "7z (start header)", walk7z, 16 * kGiB},
    {"rar", "RAR 4 / 5 (blocks)", walkRar, 16 * kGiB},
    {"cab", "Microsoft cabinet (header size)", walkCab, 4 * kGiB},
    {"tar", "tar (headers, records)", walkTar, 16 * kGiB},
    {"ar", "ar / deb (members)", walkAr, 4 * kGiB},
    {"zstd", "Zstandard (frames, blocks)", walkZstd, 8 * kGiB},
    {"lz4", "LZ4 frame (blocks)", walkLz4, 8 * kGiB},
    {"chm", "Compiled HTML help (header)", walkChm, 1 * kGiB},
    {"bmff", "MP4 / MOV / 3GP / HEIC / M4A (boxes)", walkBmff, 64 * kGiB},
    {"riff", "RIFF: WAV / AVI / WebP (chunks)", walkRiff, 16 * kGiB, false, true},
    {"ebml", "Matroska / WebM (EBML)", walkEbml, 64 * kGiB},
    {"mp3", "MP3 (ID3, frame chain)", walkMp3, 1 * kGiB},
    {"adts", "AAC ADTS (frames)", walkAdts, 1 * kGiB},
    {"flac", "FLAC (metadata, frames)", walkFlac, 4 * kGiB},
    {"ogg", "Ogg (pages, CRCs)", walkOgg, 8 * kGiB},
    {"iff", "IFF: AIFF / DjVu (FORM size)", walkIff, 4 * kGiB},
    {"midi", "MIDI (tracks)", walkMidi, 64 * kMiB},
    {"flv", "Flash video (tags)", walkFlv, 16 * kGiB},
    {"asf", "ASF: WMV / WMA (file size)", walkAsf, 16 * kGiB},
    {"au", "Sun audio (header)", walkAu, 4 * kGiB},
    {"mpts", "MPEG transport stream (packets)", walkMpegTs, 16 * kGiB},
    {"mpps", "MPEG program stream (packs)", walkMpegPs, 16 * kGiB},
    {"amr", "AMR (frames)", walkAmr, 256 * kMiB},
    {"wv", "WavPack (blocks)", walkWavPack, 4 * kGiB},
    {"caf", "Core Audio (chunks)", walkCaf, 16 * kGiB},
    {"swf", "Flash SWF (length, zlib)", walkSwf, 512 * kMiB},
    {"sqlt", "SQLite (pages)", walkSqlite, 64 * kGiB, false, true},
    {"elf", "ELF (section and program headers)", walkElf, 4 * kGiB},
    {"pe", "PE / EXE / DLL (sections)", walkPe, 4 * kGiB},
    {"mach", "Mach-O (load commands)", walkMachO, 4 * kGiB},
    {"dex", "Android DEX (header size)", walkDex, 1 * kGiB},
    {"regf", "Windows registry hive (bins)", walkRegf, 4 * kGiB},
    {"evtx", "Windows event log (chunks)", walkEvtx, 4 * kGiB},
    {"lnk", "Windows shortcut (sections)", walkLnk, 16 * kMiB},
    {"pcap", "pcap capture (records)", walkPcap, 16 * kGiB},
    {"pcng", "pcapng capture (blocks)", walkPcapNg, 16 * kGiB},
    {"woff", "WOFF / WOFF2 (length)", walkWoff, 256 * kMiB},
    {"font", "TrueType / OpenType (tables)", walkFont, 256 * kMiB},
    {"pst", "Outlook PST / OST (header size)", walkPst, 64 * kGiB},
    {"blnd", "Blender (blocks)", walkBlend, 8 * kGiB},
};

}  // namespace

// Every offset is checked against limit; the held span is served before anything is read through
// the read function.
HitSource::HitSource(ReadFunction read, uint64_t limit, std::span<const uint8_t> held,
                     StartFunction otherStart)
    : read_(std::move(read)), limit_(limit), held_(held), otherStart_(std::move(otherStart)) {
    // Trims the held bytes to the bound, so held_ never covers bytes past the hit's end.
    if (held_.size() > limit_) held_ = held_.first(static_cast<size_t>(limit_));
}

// Without a read function, the span is the whole source and its size is the bound, so any read
// past it comes back short or empty.
HitSource::HitSource(std::span<const uint8_t> bytes, StartFunction otherStart)
    : limit_(bytes.size()), held_(bytes), otherStart_(std::move(otherStart)) {}

// Returns at most length bytes at offset, never past the bound or kMaxRequest, looking first in
// the held bytes, then in the cache, and only then reading. A shorter or empty span means the
// bound was reached or the read failed, so callers must check the size.
std::span<const uint8_t> HitSource::bytes(uint64_t offset, size_t length) {
    if (offset >= limit_) return {};
    // With a limit of 1000, offset 990 and length 50, the request shrinks to 10 bytes.
    length = static_cast<size_t>(std::min<uint64_t>({length, limit_ - offset, kMaxRequest}));
    // Held bytes are returned in place, with no copy.
    if (offset + length <= held_.size()) return held_.subspan(static_cast<size_t>(offset), length);
    // Served from the cache only when the whole request lies inside the last window that was read.
    if (offset >= cacheStart_ && offset + length <= cacheStart_ + cacheLength_) {
        return std::span<const uint8_t>(cache_).subspan(static_cast<size_t>(offset - cacheStart_),
                                                        length);
    }
    // Only the tail of the held bytes can be given here, and it may be shorter than asked for.
    if (!read_) {
        // Only the held bytes exist.
        if (offset >= held_.size()) return {};
        return held_.subspan(static_cast<size_t>(offset));
    }
    // Reads ahead to at least kCacheBytes but never past the bound: with a 1 MiB limit and offset
    // 900 KiB, the window is 124 KiB.
    const auto want =
        static_cast<size_t>(std::min<uint64_t>(std::max(length, kCacheBytes), limit_ - offset));
    // The buffer only grows, so it is reused from one refill to the next.
    cache_.resize(std::max(cache_.size(), want));
    cacheStart_ = offset;
    // The window moves to offset with no bytes counted as valid, so a failed read leaves nothing
    // stale that a later call could match.
    cacheLength_ = 0;
    if (read_(offset, std::span<uint8_t>(cache_.data(), want))) {
        cacheLength_ = want;
    } else if (want > length && read_(offset, std::span<uint8_t>(cache_.data(), length))) {
        cacheLength_ = length;
    } else {
        // Both reads failed; the cache now holds no valid bytes.
        return {};
    }
    // The span points into cache_ and stays valid only until the next call that refills or grows
    // it.
    return std::span<const uint8_t>(cache_).subspan(0, length);
}

// Absent when the byte lies past the bound or cannot be read.
std::optional<uint8_t> HitSource::u8(uint64_t offset) {
    auto b = bytes(offset, 1);
    if (b.size() != 1) return std::nullopt;
    return b[0];
}

namespace {
// Builds a value from N bytes in either byte order: bytes 01 02 give 0x0201 little-endian and
// 0x0102 big-endian. Absent when fewer than N bytes come back.
template <size_t N>
std::optional<uint64_t> gather(HitSource& source, uint64_t offset, bool bigEndian) {
    auto b = source.bytes(offset, N);
    if (b.size() != N) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 0; i < N; ++i) {
        const uint64_t byte = b[i];
        value |= bigEndian ? byte << (8 * (N - 1 - i)) : byte << (8 * i);
    }
    return value;
}
// Cuts the value down to T and keeps an absent value absent.
template <class T>
std::optional<T> narrow(std::optional<uint64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}
}  // namespace

// Each of these fixed-width readers is absent when its bytes cannot all be read inside the bound.
std::optional<uint16_t> HitSource::le16(uint64_t o) {
    return narrow<uint16_t>(gather<2>(*this, o, false));
}
std::optional<uint16_t> HitSource::be16(uint64_t o) {
    return narrow<uint16_t>(gather<2>(*this, o, true));
}
std::optional<uint32_t> HitSource::le32(uint64_t o) {
    return narrow<uint32_t>(gather<4>(*this, o, false));
}
std::optional<uint32_t> HitSource::be32(uint64_t o) {
    return narrow<uint32_t>(gather<4>(*this, o, true));
}
std::optional<uint64_t> HitSource::le64(uint64_t o) {
    return gather<8>(*this, o, false);
}
std::optional<uint64_t> HitSource::be64(uint64_t o) {
    return gather<8>(*this, o, true);
}

// False when the text would run past the bound or the read comes back short.
bool HitSource::startsWith(uint64_t offset, std::string_view text) {
    auto b = bytes(offset, text.size());
    return b.size() == text.size() && std::memcmp(b.data(), text.data(), text.size()) == 0;
}

namespace {

// The first place in [at, end) where needle begins: sixteen places at a time are tested
// for its first and last bytes (a chance pair is rare), then compared whole. Several times
// faster than memmem over compressed data.
const uint8_t* searchByEnds(const uint8_t* at, const uint8_t* end, std::string_view needle) {
    const size_t n = needle.size();
    if (static_cast<size_t>(end - at) < n) return nullptr;
    // Places 0..last may begin the needle.
    const size_t last = static_cast<size_t>(end - at) - n;
    size_t i = 0;
#if defined(__SSE2__)
    // The vector path needs distinct first and last positions; a one-byte needle goes straight to
    // the byte loop.
    if (n >= 2) {
        const __m128i first = _mm_set1_epi8(needle[0]);
        const __m128i final = _mm_set1_epi8(needle[n - 1]);
        // Both loads end at or before `end`: i + 15 <= last.
        for (; i + 16 <= last + 1; i += 16) {
            // a holds sixteen candidate first bytes and b the bytes where each candidate's last
            // byte would sit.
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i + n - 1));
            // Bit k is set when place i + k matches the needle at both its ends.
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
            // Bits are taken lowest first, so the earliest match in the block is returned.
            while (mask != 0) {
                const size_t place = i + static_cast<size_t>(__builtin_ctz(mask));
                if (std::memcmp(at + place, needle.data(), n) == 0) return at + place;
                // Clears the lowest set bit to move on to the next candidate.
                mask &= mask - 1;
            }
        }
    }
#endif
    // Covers the places the blocks left over: with a 40-byte range and a 4-byte needle, last is
    // 36, the blocks cover 0 to 31 and this loop covers 32 to 36. Without SSE2 it covers every
    // place.
    for (; i <= last; ++i)
        if (at[i] == static_cast<uint8_t>(needle[0]) && std::memcmp(at + i, needle.data(), n) == 0)
            return at + i;
    return nullptr;
}

// memchr for the needle's first byte runs faster still over bytes where that byte is rare
// (zeros, other files); where it is common, the search by both ends.
const void* search(std::span<const uint8_t> haystack, std::string_view needle) {
    // The needle must not be empty; find refuses an empty one before calling this.
    const auto first = static_cast<uint8_t>(needle[0]);
    const uint8_t* at = haystack.data();
    const uint8_t* const end = haystack.data() + haystack.size();
    int misses = 0;
    while (static_cast<size_t>(end - at) >= needle.size()) {
        // The scan stops early enough that any candidate still has room for the whole needle.
        const void* hit = std::memchr(at, first, static_cast<size_t>(end - at) - (needle.size() - 1));
        if (hit == nullptr) return nullptr;
        const auto* candidate = static_cast<const uint8_t*>(hit);
        if (std::memcmp(candidate, needle.data(), needle.size()) == 0) return candidate;
        at = candidate + 1;
        // After 64 false candidates the first byte is taken to be common, and the rest of the
        // range goes to the search by both ends.
        if (++misses == 64) return searchByEnds(at, end, needle);
    }
    return nullptr;
}

}  // namespace

// Looks for needle in [from, to), clipped to the bound, in 64 KiB pieces, and returns the absolute
// offset of the first match. A match has to end before to.
std::optional<uint64_t> HitSource::find(uint64_t from, uint64_t to, std::string_view needle) {
    if (needle.empty()) return std::nullopt;
    constexpr size_t kPiece = 64 * 1024;
    to = std::min(to, limit_);
    // Pieces overlap by one byte less than the needle, so a match that straddles two pieces is
    // still found: a 4-byte needle reads 65539 bytes and moves on by 65536.
    while (from < to && to - from >= needle.size()) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(kPiece + needle.size() - 1, to - from));
        auto b = bytes(from, want);
        if (b.size() < needle.size()) return std::nullopt;
        const void* hit = search(b, needle);
        if (hit != nullptr) return from + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - b.data());
        // A piece shorter than asked for means the bound or a failed read; nothing further can be
        // searched.
        if (b.size() < want) return std::nullopt;
        from += b.size() - (needle.size() - 1);
    }
    return std::nullopt;
}

// The table is static, so the span stays valid for the whole run.
std::span<const StructureRule> structureRules() {
    return kRules;
}

// Packs up to four characters with the first in the lowest byte, padding with zeros: "7z" becomes
// 0x7A37. Longer text keeps only its first four characters.
uint32_t structureCode(std::string_view code) {
    uint32_t value = 0;
    for (size_t i = 0; i < code.size() && i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(code[i])) << (8 * i);
    return value;
}

// Unpacks a code and stops at the first zero byte, so a zero in the middle drops the characters
// after it.
std::string structureCodeText(uint32_t code) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((code >> (8 * i)) & 0xFF);
        if (c == 0) break;
        out += c;
    }
    return out;
}

// Zero means no rule. The table is scanned in order, comparing packed codes.
const StructureRule* findStructureRule(uint32_t code) {
    if (code == 0) return nullptr;
    for (const StructureRule& rule : kRules)
        if (structureCode(rule.code) == code) return &rule;
    return nullptr;
}

const StructureRule* findStructureRule(std::string_view code) {
    return findStructureRule(structureCode(code));
}

// Runs the walker, then holds its length and every piece to the bound. An overrun turns a Valid
// verdict into Damaged; any other verdict keeps its own problem text while its extents are still
// clipped.
WalkResult runWalk(const StructureRule& rule, HitSource& source) {
    WalkResult result = rule.walk(source);
    const uint64_t bound = source.limit();
    bool past = result.length > bound;
    for (const HitPiece& piece : result.pieces)
        past |= piece.offset > bound || piece.length > bound - piece.offset;
    if (!past) return result;
    if (result.verdict == Verdict::Valid) {
        result.verdict = Verdict::Damaged;
        result.problem = "the file runs past the end";
    }
    result.length = std::min(result.length, bound);
    for (HitPiece& piece : result.pieces) {
        // The offset is clipped first so that bound - piece.offset cannot wrap: with a bound of
        // 1000, offset 900 and length 300, the length becomes 100.
        piece.offset = std::min(piece.offset, bound);
        piece.length = std::min(piece.length, bound - piece.offset);
    }
    return result;
}

// Walks bytes already in memory; the bound is their size.
WalkResult walkBytes(const StructureRule& rule, std::span<const uint8_t> bytes) {
    HitSource source(bytes);
    return runWalk(rule, source);
}

// The crc argument carries on from an earlier piece, so a long run can be summed in parts. Pieces
// of at most 1 GiB keep zlib's 32-bit length in range.
uint32_t crc32Of(std::span<const uint8_t> bytes, uint32_t crc) {
    // zlib takes a 32-bit length; pieces keep it in range.
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t piece = std::min<size_t>(bytes.size() - done, 1u << 30);
        crc = static_cast<uint32_t>(
            ::crc32(crc, bytes.data() + done, static_cast<uInt>(piece)));
        done += piece;
    }
    return crc;
}

// Sums from zero in kMaxRequest pieces; any short read makes the whole result absent. A zero
// length gives 0.
std::optional<uint32_t> crc32Over(HitSource& source, uint64_t offset, uint64_t length) {
    uint32_t crc = 0;
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, HitSource::kMaxRequest));
        auto b = source.bytes(offset, want);
        if (b.size() != want) return std::nullopt;
        crc = crc32Of(b, crc);
        offset += want;
        length -= want;
    }
    return crc;
}

// Turns an EXIF-style stamp into YYYY-MM-DD_HH-MM-SS. Only the digit places are checked, not the
// separators or the ranges of month, day and hour; a year of all zeros is refused.
std::string dateHint(std::string_view d) {
    // YYYY:MM:DD HH:MM:SS
    if (d.size() < 19) return {};
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (d[i] < '0' || d[i] > '9') return {};
    if (d.substr(0, 4) == "0000") return {};
    std::string out(d.substr(0, 19));
    out[4] = '-';
    out[7] = '-';
    out[10] = '_';
    out[13] = '-';
    out[16] = '-';
    return out;
}

// Gives the same text form as dateHint, in UTC, for seconds since the Unix epoch.
std::string dateFromUnixSeconds(int64_t seconds) {
    // Before 1980 or after 2100 is no date a file was made on.
    if (seconds < 315532800 || seconds > 4102444800) return {};
    const auto t = static_cast<time_t>(seconds);
    struct tm parts {};
    if (gmtime_r(&t, &parts) == nullptr) return {};
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Stops at the first zero byte, turns control characters into blanks, stops at 80 characters and
// trims blanks at both ends. Leading blanks count toward the 80, and text that is all blanks gives
// an empty string.
std::string cleanHint(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == 0) break;
        if (u < 0x20 || u == 0x7F) {
            out += ' ';
        } else {
            out += c;
        }
        if (out.size() >= 80) break;
    }
    // Trim blanks at both ends.
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const size_t last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

}  // namespace prendle::raw
