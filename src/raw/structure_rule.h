// Structure rules: one small decoder per file family that reads a hit from its first byte
// and says whether the bytes hold that format, how long the file is by its own structure,
// and what the file calls itself (a date, a member name, a title).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace prendle::raw {

enum class Verdict : uint8_t {
    NotThisFormat,  // the start signature was chance: no hit
    Damaged,        // the format begins here, but its structure breaks (truncated, bad CRC)
    Valid,          // the structure holds from the first byte to `length`
};

// A stretch of a hit's bytes, relative to the hit's first byte.
struct HitPiece {
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct WalkResult {
    Verdict verdict = Verdict::NotThisFormat;
    uint64_t length = 0;     // bytes of the file (for Damaged: the bytes that held)
    std::string extension;   // the type the content shows ("docx", "heic"); empty: the record's
    std::string nameHint;    // the file's own name or date, as found in it
    std::string problem;     // why it is damaged
    // A file joined from two stretches (a JPEG split by another file's clusters): the
    // pieces in file order; empty when the file is the one stretch [0, length).
    std::vector<HitPiece> pieces;
};

// The bytes a walker may read: from the hit's first byte up to a bound (the volume's end,
// the family's largest file). Reads come from the scan's window where it holds them,
// otherwise from the volume through a small cache.
class HitSource {
public:
    using ReadFunction = std::function<bool(uint64_t offset, std::span<uint8_t> out)>;
    // Whether a sector's bytes begin a file of a loaded signature (so a format without an
    // end marker stops there).
    using StartFunction = std::function<bool(std::span<const uint8_t> sector)>;

    HitSource(ReadFunction read, uint64_t limit, std::span<const uint8_t> held = {},
              StartFunction otherStart = {});
    // Over bytes in memory (tests, fuzzing): the hit starts at their first byte.
    explicit HitSource(std::span<const uint8_t> bytes, StartFunction otherStart = {});

    uint64_t limit() const { return limit_; }
    // Up to `length` bytes at `offset`; fewer at the limit or where the volume cannot be
    // read. Valid until the next call. At most kMaxRequest bytes are given at a time.
    std::span<const uint8_t> bytes(uint64_t offset, size_t length);
    bool has(uint64_t offset, size_t length) {
        return bytes(offset, length).size() == length;
    }
    std::optional<uint8_t> u8(uint64_t offset);
    std::optional<uint16_t> le16(uint64_t offset);
    std::optional<uint16_t> be16(uint64_t offset);
    std::optional<uint32_t> le32(uint64_t offset);
    std::optional<uint32_t> be32(uint64_t offset);
    std::optional<uint64_t> le64(uint64_t offset);
    std::optional<uint64_t> be64(uint64_t offset);
    bool startsWith(uint64_t offset, std::string_view text);
    // The first offset in [from, to) where needle begins, searched in pieces.
    std::optional<uint64_t> find(uint64_t from, uint64_t to, std::string_view needle);
    // Whether the sector at this offset from the hit's start begins another known file.
    bool otherStartAt(uint64_t offset) {
        if (!otherStart_) return false;
        auto sector = bytes(offset, 512);
        return sector.size() == 512 && otherStart_(sector);
    }

    static constexpr size_t kMaxRequest = 1 << 20;

private:
    ReadFunction read_;
    uint64_t limit_ = 0;
    std::span<const uint8_t> held_;
    StartFunction otherStart_;
    std::vector<uint8_t> cache_;
    uint64_t cacheStart_ = 0;
    size_t cacheLength_ = 0;
};

using WalkFunction = WalkResult (*)(HitSource& source);

// One line of the structure-rule table.
struct StructureRule {
    const char* code;         // up to four characters, stored in the signature record
    const char* displayName;  // what the signature editor offers
    WalkFunction walk;
    uint64_t maxBytes;        // the largest file of the family that is looked for
    // A rule that is also tried at sectors no start signature matched (plain text).
    bool probesEverySector = false;
    // The length comes from a header field and nothing in the body says where the file
    // ends (PCM audio, database pages), and the body never holds another file at a sector
    // start: a file of another known type that begins inside says the file was cut there.
    bool sizedByHeader = false;
    // For a probing rule: false when the sector cannot begin its file (its walk would say
    // so), tested before the walk is set up at every sector; null: always walked.
    bool (*mayBegin)(std::span<const uint8_t> sector) = nullptr;
};

std::span<const StructureRule> structureRules();
const StructureRule* findStructureRule(uint32_t code);
const StructureRule* findStructureRule(std::string_view code);
// The four characters packed little-endian into the record's field; 0 for "".
uint32_t structureCode(std::string_view code);
std::string structureCodeText(uint32_t code);

// Runs a rule over a hit's bytes as the scan does: a result is kept inside the source's
// bound, and a file said to be whole that runs past it is damaged, never good.
WalkResult runWalk(const StructureRule& rule, HitSource& source);
// Runs a rule over bytes in memory (tests, fuzzing).
WalkResult walkBytes(const StructureRule& rule, std::span<const uint8_t> bytes);

// Helpers the walkers share.
uint32_t crc32Of(std::span<const uint8_t> bytes, uint32_t crc = 0);
// CRC-32 of `length` bytes at `offset`, read in pieces; nullopt when they are not all there.
std::optional<uint32_t> crc32Over(HitSource& source, uint64_t offset, uint64_t length);
// "2023:05:04 12:30:01" (EXIF, TIFF) to "2023-05-04_12-30-01"; empty when it is no date.
std::string dateHint(std::string_view exifDate);
// Seconds since 1904 (QuickTime) or 1970 to "2023-05-04_12-30-01".
std::string dateFromUnixSeconds(int64_t seconds);
// Keeps a name found in a file to printable characters, at most 80.
std::string cleanHint(std::string_view text);

// The walkers, by family (one file each group).
WalkResult walkJpeg(HitSource& source);
WalkResult walkPng(HitSource& source);
WalkResult walkGif(HitSource& source);
WalkResult walkBmp(HitSource& source);
WalkResult walkTiff(HitSource& source);
WalkResult walkIco(HitSource& source);
WalkResult walkPsd(HitSource& source);
WalkResult walkIcns(HitSource& source);
WalkResult walkEmf(HitSource& source);
WalkResult walkWmf(HitSource& source);
WalkResult walkPdf(HitSource& source);
WalkResult walkOle2(HitSource& source);
WalkResult walkRtf(HitSource& source);
WalkResult walkText(HitSource& source);
WalkResult walkTextProbe(HitSource& source);
// Whether a sector's first byte can begin text (walkTextProbe needs 64 bytes of it).
bool mayBeginText(std::span<const uint8_t> sector);
WalkResult walkEps(HitSource& source);
WalkResult walkZip(HitSource& source);
WalkResult walkGzip(HitSource& source);
WalkResult walkBzip2(HitSource& source);
WalkResult walkXz(HitSource& source);
WalkResult walk7z(HitSource& source);
WalkResult walkRar(HitSource& source);
WalkResult walkCab(HitSource& source);
WalkResult walkTar(HitSource& source);
WalkResult walkAr(HitSource& source);
WalkResult walkZstd(HitSource& source);
WalkResult walkLz4(HitSource& source);
WalkResult walkChm(HitSource& source);
WalkResult walkBmff(HitSource& source);
WalkResult walkRiff(HitSource& source);
WalkResult walkEbml(HitSource& source);
WalkResult walkMp3(HitSource& source);
WalkResult walkAdts(HitSource& source);
WalkResult walkFlac(HitSource& source);
WalkResult walkOgg(HitSource& source);
WalkResult walkIff(HitSource& source);
WalkResult walkMidi(HitSource& source);
WalkResult walkFlv(HitSource& source);
WalkResult walkAsf(HitSource& source);
WalkResult walkAu(HitSource& source);
WalkResult walkMpegTs(HitSource& source);
WalkResult walkMpegPs(HitSource& source);
WalkResult walkAmr(HitSource& source);
WalkResult walkWavPack(HitSource& source);
WalkResult walkCaf(HitSource& source);
WalkResult walkSwf(HitSource& source);
WalkResult walkSqlite(HitSource& source);
WalkResult walkElf(HitSource& source);
WalkResult walkPe(HitSource& source);
WalkResult walkMachO(HitSource& source);
WalkResult walkDex(HitSource& source);
WalkResult walkRegf(HitSource& source);
WalkResult walkEvtx(HitSource& source);
WalkResult walkLnk(HitSource& source);
WalkResult walkPcap(HitSource& source);
WalkResult walkPcapNg(HitSource& source);
WalkResult walkWoff(HitSource& source);
WalkResult walkFont(HitSource& source);
WalkResult walkPst(HitSource& source);
WalkResult walkBlend(HitSource& source);

// Result builders.
inline WalkResult notThis() {
    return {};
}
inline WalkResult valid(uint64_t length, std::string extension = {}, std::string hint = {}) {
    WalkResult r;
    r.verdict = Verdict::Valid;
    r.length = length;
    r.extension = std::move(extension);
    r.nameHint = std::move(hint);
    return r;
}
inline WalkResult damaged(uint64_t length, std::string problem, std::string extension = {}) {
    WalkResult r;
    r.verdict = Verdict::Damaged;
    r.length = length;
    r.problem = std::move(problem);
    r.extension = std::move(extension);
    return r;
}

}  // namespace prendle::raw
