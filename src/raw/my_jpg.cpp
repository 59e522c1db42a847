// The carving scan. Starts are matched at sector starts (files begin on cluster borders);
// end signatures are found at any byte and across window borders, since a file's end
// rarely falls on a sector. Tests plant patterns in memory volumes and in a FAT32 image
// re-formatted with mkfs.fat after mtools wrote the files.
#include "raw/my_jpg.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "common/checked.h"
#include "raw/structure_rule.h"

namespace prendle::raw {

namespace {

constexpr uint64_t kSector = kSectorBytes;
// The window is read with this much more, so a sector and an end signature that begins
// in it are whole in memory.
constexpr uint64_t kOverlapBytes = 2 * kSector;
// Reads that fail are retried in pieces of this size; failed pieces are not matched.
constexpr uint64_t kRetryPieceBytes = 64 * 1024;

// Rounds up to a whole sector: 513 gives 1024, 512 stays 512, and 0 stays 0.
uint64_t roundUpToSector(uint64_t value) {
    return divideRoundingUp(value, kSector) * kSector;
}

// One start or end signature: `offset` is where in the sector it must lie, `bytes` holds `length`
// bytes, and kWildcardByte matches anything.
struct Pattern {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t firstFixed = 0;  // index of the first byte that is not the wildcard
    std::array<uint8_t, kPatternBytes> bytes{};

    // The first fixed byte is compared first, as a cheap reject, before the full loop checks every
    // non-wildcard byte. `at` must have `length` readable bytes.
    bool matchesAt(const uint8_t* at) const {
        if (at[firstFixed] != bytes[firstFixed]) return false;
        for (uint32_t k = 0; k < length; ++k) {
            if (bytes[k] != kWildcardByte && at[k] != bytes[k]) return false;
        }
        return true;
    }
};

Pattern makePattern(const std::array<uint8_t, kPatternBytes>& bytes, uint32_t length,
                    uint32_t offset) {
    Pattern p;
    p.offset = offset;
    p.length = length;
    p.bytes = bytes;
    while (p.firstFixed + 1 < length && bytes[p.firstFixed] == kWildcardByte) ++p.firstFixed;
    return p;
}

// One carving run over a view. Its windows, pending starts and index exist only for that run, and
// hits go into the engine it was given.
class Scan {
public:
    Scan(myJpg& engine, const VolumeView& view, Progress& progress,
         const std::function<void(size_t)>& onHit)
        : engine_(engine), view_(view), progress_(progress), onHit_(onHit) {}

    Result<CarveSummary> run();

private:
    void buildIndex();
    void matchStarts(const uint8_t* sector, uint64_t position, std::vector<uint16_t>& out) const;
    bool anyStart(std::span<const uint8_t> sector) const;
    bool readVirtual(uint64_t offset, std::span<uint8_t> out) const;
    std::vector<VolumeRange> volumePieces(uint64_t offset, uint64_t length) const;
    uint64_t onSector(uint64_t position);
    WalkResult walk(const StructureRule& rule, const CarveRule& carveRule, uint64_t position);
    std::optional<uint64_t> fileInside(uint64_t position, uint64_t length);
    void recordWalk(uint64_t position, const WalkResult& result, int typeId);
    bool loadWindow(uint64_t at);
    // bad_ holds one flag per 64 KiB of the current window. For example, windowStart_ + 70000
    // falls in piece 1.
    bool readable(uint64_t position) const {
        if (bad_.empty()) return true;
        return !bad_[(position - windowStart_) / kRetryPieceBytes];
    }
    const uint8_t* at(uint64_t position) const {
        return buffer_.data() + (position - windowStart_);
    }
    int matchStart(uint64_t position) const;
    uint64_t onStart(int typeId, uint64_t position);
    uint64_t searchEnds(uint64_t position, uint64_t next);
    void expire(uint64_t position);
    void record(uint64_t offset, uint64_t size, int typeId);
    // The farthest a start may wait for its end signature: the rule's approximate size, else
    // kDefaultSpanBytes.
    uint64_t bound(const CarveRule& rule) const {
        return rule.approxSize > 0 ? static_cast<uint64_t>(rule.approxSize) : kDefaultSpanBytes;
    }
    // The caller's offset must not be past length_; the size is clipped so the hit ends at the end
    // of the volume.
    uint64_t capToVolume(uint64_t offset, uint64_t size) const {
        return std::min(size, length_ - offset);
    }

    myJpg& engine_;
    const VolumeView& view_;
    Progress& progress_;
    const std::function<void(size_t)>& onHit_;
    CarveSummary summary_;

    uint64_t length_ = 0;
    std::vector<uint8_t> buffer_;
    std::vector<bool> bad_;  // per retry piece of the window; empty when all of it was read
    uint64_t windowStart_ = 0;
    // Sectors from windowStart_ up to here are scanned from this buffer. The buffer holds
    // kOverlapBytes more, so patterns starting near this end are whole.
    uint64_t windowEnd_ = 0;  // end of the part whose sectors are scanned from this window

    std::vector<Pattern> starts_;
    std::vector<Pattern> ends_;
    // Starts waiting for their end signature, oldest first; emptied for every scan.
    std::vector<std::deque<uint64_t>> pendingStarts_;
    // Per type: an end signature found before this offset is ignored. Jumping past a recorded hit
    // moves every type's value forward.
    std::vector<uint64_t> searchFrom_;  // where each type's end search goes on
    // The type ids whose pendingStarts_ deque is not empty, so expire() and searchEnds() visit
    // only those types.
    std::vector<uint8_t> waitingTypes_;

    // Start patterns by the two bytes (or one) at a key offset in the sector.
    struct KeyGroup {
        uint32_t offset = 0;
        bool twoBytes = true;
        std::vector<uint32_t> first;  // per key value: index into ids (one past the last value)
        std::vector<uint16_t> ids;
        // One bit per key value that begins a pattern: 8 KiB that stay in the first-level
        // cache, where `first` (256 KiB for two bytes) would miss at most sectors.
        std::vector<uint64_t> present;
        // For example, value 0x1234 (4660) tests bit 52 of word 72.
        bool has(uint32_t value) const { return (present[value >> 6] >> (value & 63) & 1) != 0; }
    };
    std::vector<KeyGroup> groups_;
    // A nullptr means the type has no structure rule and is carved by its signatures alone,
    // through onStart().
    std::vector<const StructureRule*> structures_;  // per type; nullptr: classic
    // Types whose structure rule has probesEverySector; they are walked only at sectors where no
    // start signature matched.
    std::vector<uint16_t> probes_;                  // types tried at unmatched sectors
    std::vector<uint16_t> candidates_;
    // The scanned ranges and where each begins in the run they make.
    std::vector<VolumeRange> ranges_;
    std::vector<uint64_t> rangeStarts_;
};

// Each pattern is keyed by its first two fixed bytes in a row (or its first fixed byte),
// so a sector costs one look-up per distinct key offset.
void Scan::buildIndex() {
    struct Keyed {
        uint32_t offset;
        bool two;
        uint32_t value;
        uint16_t id;
    };
    std::vector<Keyed> keyed;
    for (size_t i = 0; i < starts_.size(); ++i) {
        const Pattern& p = starts_[i];
        // The fallback key is the first fixed byte alone. The loop below replaces it with the
        // first two adjacent fixed bytes, if there are any: for wildcard, 0x12, 0x34 the key is
        // 0x1234 at pattern offset + 1.
        Keyed k{p.offset + p.firstFixed, false, p.bytes[p.firstFixed], static_cast<uint16_t>(i)};
        for (uint32_t j = 0; j + 1 < p.length; ++j) {
            if (p.bytes[j] != kWildcardByte && p.bytes[j + 1] != kWildcardByte) {
                k = {p.offset + j, true, static_cast<uint32_t>(p.bytes[j] << 8 | p.bytes[j + 1]),
                     static_cast<uint16_t>(i)};
                break;
            }
        }
        keyed.push_back(k);
    }
    for (const Keyed& k : keyed) {
        auto group = std::find_if(groups_.begin(), groups_.end(), [&](const KeyGroup& g) {
            return g.offset == k.offset && g.twoBytes == k.two;
        });
        if (group == groups_.end()) {
            groups_.push_back({k.offset, k.two, {}, {}, {}});
            group = groups_.end() - 1;
        }
        // Key values are held in `first` for now; after sorting they become a count per value and
        // then running offsets.
        group->first.push_back(k.value);  // values first; turned into offsets below
        group->ids.push_back(k.id);
    }
    for (KeyGroup& g : groups_) {
        const size_t values = g.twoBytes ? 65536 : 256;
        std::vector<std::pair<uint32_t, uint16_t>> pairs;
        for (size_t i = 0; i < g.ids.size(); ++i) pairs.push_back({g.first[i], g.ids[i]});
        // Sorting by value and then id groups each value's ids together, in ascending id order.
        std::sort(pairs.begin(), pairs.end());
        g.first.assign(values + 1, 0);
        g.ids.clear();
        for (const auto& [value, id] : pairs) {
            // Counts go one slot up, so the running sum below leaves first[v] as the start of
            // value v. For example, values 5, 5 and 9 end with first[5] = 0, first[6] through
            // first[9] = 2, and first[10] = 3.
            ++g.first[value + 1];
            g.ids.push_back(id);
        }
        for (size_t v = 0; v < values; ++v) g.first[v + 1] += g.first[v];
        // 65536 values need 1024 words and 256 values need 4.
        g.present.assign(values / 64, 0);
        for (const auto& [value, id] : pairs) g.present[value >> 6] |= uint64_t{1} << (value & 63);
    }
}

// Returns every type whose start matches at this sector, in ascending id order. The key bytes are
// read from the sector even near the volume's end; the window's overlap keeps them in the buffer.
void Scan::matchStarts(const uint8_t* sector, uint64_t position, std::vector<uint16_t>& out) const {
    out.clear();
    for (const KeyGroup& g : groups_) {
        const uint32_t value =
            g.twoBytes ? static_cast<uint32_t>(sector[g.offset] << 8 | sector[g.offset + 1])
                       : sector[g.offset];
        if (!g.has(value)) continue;
        for (uint32_t i = g.first[value]; i < g.first[value + 1]; ++i) {
            const Pattern& p = starts_[g.ids[i]];
            // A pattern that would run past the end of the (virtual) volume is not tried.
            if (position + p.offset + p.length > length_) continue;
            if (p.matchesAt(sector + p.offset)) out.push_back(g.ids[i]);
        }
    }
    // Ids from different key groups come out interleaved. Sorting makes lower ids, which are
    // earlier signature rows, be tried first in onSector().
    if (out.size() > 1) std::sort(out.begin(), out.end());
}

// Used by structure walks to ask whether a sector begins some known file. Unlike matchStarts() it
// stops at the first match and does not check the volume's end.
bool Scan::anyStart(std::span<const uint8_t> sector) const {
    if (sector.size() < kSector) return false;
    for (const KeyGroup& g : groups_) {
        const uint32_t value =
            g.twoBytes ? static_cast<uint32_t>(sector[g.offset] << 8 | sector[g.offset + 1])
                       : sector[g.offset];
        if (!g.has(value)) continue;
        for (uint32_t i = g.first[value]; i < g.first[value + 1]; ++i) {
            const Pattern& p = starts_[g.ids[i]];
            if (p.matchesAt(sector.data() + p.offset)) return true;
        }
    }
    return false;
}

// Reads in virtual offsets. upper_bound finds the first range starting after `at`, and the one
// before it holds `at`. For example, with the ranges above, 1100 reads volume byte 10316. A failed
// piece makes the result false, but later pieces are still read.
bool Scan::readVirtual(uint64_t offset, std::span<uint8_t> out) const {
    if (ranges_.empty()) return view_.readAt(offset, out);
    bool ok = true;
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        auto it = std::upper_bound(rangeStarts_.begin(), rangeStarts_.end(), at);
        // Anything past the virtual end is zero-filled and reported as a failed read.
        if (it == rangeStarts_.begin() || at >= length_) {
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), uint8_t{0});
            return false;
        }
        const size_t index = static_cast<size_t>(it - rangeStarts_.begin()) - 1;
        const uint64_t inRange = at - rangeStarts_[index];
        const auto piece = static_cast<size_t>(
            std::min<uint64_t>(out.size() - done, ranges_[index].length - inRange));
        if (!view_.readAt(ranges_[index].offset + inRange, out.subspan(done, piece))) ok = false;
        done += piece;
    }
    return ok;
}

// Maps a virtual span to volume ranges and merges touching ones. For example, virtual 1000 of
// length 100 gives {5096,24} and {10240,76}. Bytes past length_ are dropped.
std::vector<VolumeRange> Scan::volumePieces(uint64_t offset, uint64_t length) const {
    std::vector<VolumeRange> out;
    if (ranges_.empty()) {
        out.push_back({offset, length});
        return out;
    }
    while (length > 0 && offset < length_) {
        auto it = std::upper_bound(rangeStarts_.begin(), rangeStarts_.end(), offset);
        const size_t index = static_cast<size_t>(it - rangeStarts_.begin()) - 1;
        const uint64_t inRange = offset - rangeStarts_[index];
        const uint64_t piece = std::min(length, ranges_[index].length - inRange);
        const uint64_t volumeOffset = ranges_[index].offset + inRange;
        if (!out.empty() && out.back().offset + out.back().length == volumeOffset) {
            out.back().length += piece;
        } else {
            out.push_back({volumeOffset, piece});
        }
        offset += piece;
        length -= piece;
    }
    return out;
}

WalkResult Scan::walk(const StructureRule& rule, const CarveRule& carveRule, uint64_t position) {
    // The walk may look as far as the larger of the structure's maxBytes and the row's approximate
    // size, but never past the volume's end.
    uint64_t bound = std::max<uint64_t>(rule.maxBytes, carveRule.approxSize > 0
                                                            ? static_cast<uint64_t>(carveRule.approxSize)
                                                            : 0);
    bound = std::min(bound, length_ - position);
    std::span<const uint8_t> held;
    // The window's bytes are passed to the walk only when the whole window was read. Reads outside
    // those bytes go through readVirtual(), relative to position.
    if (position >= windowStart_ && readable(position)) {
        const uint64_t inBuffer = windowStart_ + std::min<uint64_t>(buffer_.size(), length_ - windowStart_);
        if (bad_.empty() && inBuffer > position)
            held = std::span<const uint8_t>(at(position), static_cast<size_t>(inBuffer - position));
    }
    HitSource source(
        [this, position](uint64_t offset, std::span<uint8_t> out) {
            return readVirtual(position + offset, out);
        },
        bound, held, [this](std::span<const uint8_t> sector) { return anyStart(sector); });
    return runWalk(rule, source);
}

// The first sector after position and before its end where a file of a structure rule
// begins whole (its walk holds): for a file sized by its header alone, where it was cut.
std::optional<uint64_t> Scan::fileInside(uint64_t position, uint64_t length) {
    // Reads in 1 MiB pieces of whole sectors, starting one sector after position. For example,
    // position 0 and length 3000 check the sectors at 512 through 2048.
    constexpr uint64_t kPiece = 1 << 20;
    const uint64_t end = position + std::min(length, length_ - position);
    std::vector<uint8_t> piece;
    std::vector<uint16_t> types;
    for (uint64_t from = position + kSector; from + kSector <= end; from += kPiece) {
        const uint64_t bytes = std::min(kPiece, (end - from) / kSector * kSector);
        piece.resize(static_cast<size_t>(bytes));
        // A piece that cannot be read says nothing about what lies there.
        if (!readVirtual(from, piece)) continue;
        for (uint64_t at = 0; at < bytes; at += kSector) {
            matchStarts(piece.data() + at, from + at, types);
            for (uint16_t type : types) {
                const StructureRule* rule = structures_[type];
                // Classic types and probing rules cannot vouch for a file here; only a valid walk
                // of a signature-matched structure rule counts.
                if (rule == nullptr || rule->probesEverySector) continue;
                const WalkResult inner = walk(*rule, engine_.carveRules[type], from + at);
                if (inner.verdict == Verdict::Valid && inner.length > 0) return from + at;
            }
        }
    }
    return std::nullopt;
}

void Scan::recordWalk(uint64_t position, const WalkResult& result, int typeId) {
    CarveHit hit;
    hit.typeId = static_cast<uint8_t>(typeId);
    hit.damaged = result.verdict == Verdict::Damaged;
    hit.extension = result.extension;
    hit.nameHint = result.nameHint;
    hit.problem = result.problem;
    // A damaged hit keeps at least its first sector, so it can be looked at.
    uint64_t length = std::max<uint64_t>(result.length, hit.damaged ? kSector : 1);
    length = std::min(length, length_ - position);
    std::vector<VolumeRange> pieces;
    if (result.pieces.empty()) {
        pieces = volumePieces(position, length);
    } else {
        // For a split file, the size is the sum of its pieces' lengths, not the distance from
        // first to last byte.
        length = 0;
        for (const HitPiece& piece : result.pieces) {
            for (const VolumeRange& r : volumePieces(position + piece.offset, piece.length)) {
                if (!pieces.empty() && pieces.back().offset + pieces.back().length == r.offset) {
                    pieces.back().length += r.length;
                } else {
                    pieces.push_back(r);
                }
            }
            length += piece.length;
        }
    }
    // No pieces means position lay at or past the virtual end, and then no hit is made.
    if (pieces.empty()) return;
    hit.offset = pieces.front().offset;
    hit.size = length;
    // hit.pieces is filled only for more than one range; hitPieces() rebuilds the single range
    // from offset and size.
    if (pieces.size() > 1) hit.pieces = std::move(pieces);
    engine_.hits.push_back(std::move(hit));
    // Counted under hitCategory(), so damaged hits are counted under the damaged category and not
    // their type's.
    ++engine_.categoryCounts[engine_.hitCategory(engine_.hits.back())];
    ++summary_.hitsFound;
    if (onHit_) onHit_(engine_.hits.size() - 1);
}

// Acts on the starts that match the sector at position; returns where the scan goes on.
uint64_t Scan::onSector(uint64_t position) {
    matchStarts(at(position), position, candidates_);
    std::optional<WalkResult> firstDamaged;
    int damagedType = -1;
    for (uint16_t type : candidates_) {
        const StructureRule* structure = structures_[type];
        // A classic type ends the loop at once through onStart(). Structure types with lower ids
        // have already been walked.
        if (structure == nullptr) return onStart(type, position);
        WalkResult result = walk(*structure, engine_.carveRules[type], position);
        // A valid hit sized only by its header, whose span holds another file's whole start, is
        // cut at that start and counted as damaged.
        if (result.verdict == Verdict::Valid && structure->sizedByHeader && result.pieces.empty()) {
            if (const std::optional<uint64_t> inner = fileInside(position, result.length)) {
                std::string extension = std::move(result.extension);
                result = damaged(*inner - position, "another file begins inside it",
                                 std::move(extension));
            }
        }
        if (result.verdict == Verdict::Valid && result.length > 0) {
            recordWalk(position, result, type);
            // The file's own sectors are not searched again; a split file's gap is.
            const uint64_t span = result.pieces.empty() ? result.length : result.pieces.front().length;
            // Always at least one sector ahead. For example, a span of 1000 bytes moves on to
            // position + 1024.
            const uint64_t next = std::max(position + kSector, position + roundUpToSector(span));
            // End signatures inside the hit are not searched, so they cannot end an older pending
            // start.
            for (uint64_t& from : searchFrom_) from = std::max(from, next);
            return next;
        }
        // A damaged walk is kept aside; a later candidate that walks valid still wins.
        if (result.verdict == Verdict::Damaged && !firstDamaged) {
            firstDamaged = std::move(result);
            damagedType = type;
        }
    }
    if (firstDamaged) {
        // Damaged hits are recorded only when keepDamaged is set. Either way the scan moves one
        // sector on, so files starting inside the damaged one are still found.
        if (engine_.keepDamaged) recordWalk(position, *firstDamaged, damagedType);
        return position + kSector;
    }
    if (candidates_.empty()) {
        for (uint16_t type : probes_) {
            const StructureRule& rule = *structures_[type];
            // mayBegin, where a rule has one, is a cheap test that spares the full walk.
            if (rule.mayBegin != nullptr && !rule.mayBegin({at(position), kSector})) continue;
            WalkResult result = walk(rule, engine_.carveRules[type], position);
            if (result.verdict != Verdict::Valid || result.length == 0) continue;
            recordWalk(position, result, type);
            return std::max(position + kSector, position + roundUpToSector(result.length));
        }
    }
    return position + kSector;
}

bool Scan::loadWindow(uint64_t position) {
    // Returns true in every case; a failed read is handled piece by piece below.
    windowStart_ = position;
    const uint64_t readLength = std::min(engine_.windowBytes + kOverlapBytes, length_ - position);
    windowEnd_ = std::min(position + engine_.windowBytes, length_);
    // Near the volume's end, the buffer past what is read is zeroed, so no bytes from the last
    // window are matched.
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(readLength), buffer_.end(), 0);
    bad_.clear();
    std::span<uint8_t> out(buffer_.data(), static_cast<size_t>(readLength));
    if (readVirtual(position, out)) return true;
    // Retry piece by piece so one bad block does not hide the whole window.
    bad_.assign(static_cast<size_t>(divideRoundingUp(readLength, kRetryPieceBytes)), false);
    uint64_t failed = 0;
    for (uint64_t piece = 0; piece < readLength; piece += kRetryPieceBytes) {
        auto part = out.subspan(piece, std::min(kRetryPieceBytes, readLength - piece));
        if (!readVirtual(position + piece, part)) {
            std::fill(part.begin(), part.end(), 0);
            bad_[piece / kRetryPieceBytes] = true;
            ++failed;
        }
    }
    if (failed > 0) {
        summary_.warnings.push_back("read failed in " + std::to_string(failed) +
                                    " pieces of 64 KiB from volume byte " +
                                    std::to_string(position) + "; they were not scanned");
    }
    return true;
}

// Tries every start pattern in id order and returns the first that fits and matches, or -1. Used
// only for a last sector shorter than kSector.
int Scan::matchStart(uint64_t position) const {
    const uint8_t* sector = at(position);
    for (size_t i = 0; i < starts_.size(); ++i) {
        const Pattern& p = starts_[i];
        if (position + p.offset + p.length > length_) continue;
        if (p.matchesAt(sector + p.offset)) return static_cast<int>(i);
    }
    return -1;
}

// Classic hits: offset and size are virtual; with ranges, the offset is turned into a volume
// offset and split pieces are kept.
void Scan::record(uint64_t offset, uint64_t size, int typeId) {
    const CarveRule& rule = engine_.carveRules[static_cast<size_t>(typeId)];
    CarveHit hit;
    hit.offset = offset;
    hit.size = size;
    hit.typeId = static_cast<uint8_t>(typeId);
    if (!ranges_.empty()) {
        std::vector<VolumeRange> pieces = volumePieces(offset, size);
        if (!pieces.empty()) hit.offset = pieces.front().offset;
        if (pieces.size() > 1) hit.pieces = std::move(pieces);
    }
    engine_.hits.push_back(std::move(hit));
    ++engine_.categoryCounts[rule.categoryText()];
    ++summary_.hitsFound;
    if (onHit_) onHit_(engine_.hits.size() - 1);
}

// Acts on a start signature at position; returns where the scan goes on.
uint64_t Scan::onStart(int typeId, uint64_t position) {
    const auto type = static_cast<size_t>(typeId);
    const CarveRule& rule = engine_.carveRules[type];
    // skipSize is rounded down to whole sectors, and anything at or below one sector becomes one
    // sector: 1300 gives 1024.
    const uint64_t skip = rule.skipSize > static_cast<int64_t>(kSector)
                              ? static_cast<uint64_t>(rule.skipSize) / kSector * kSector
                              : kSector;
    if (rule.hasSizeField()) {
        const uint8_t* field = at(position) + rule.sizeFieldOffset;
        uint64_t size = 0;
        // The size field is read little-endian: bytes 00 10 00 00 give 4096.
        for (uint32_t k = 0; k < rule.sizeFieldBytes; ++k) size |= uint64_t{field[k]} << (8 * k);
        // A zero size (or one that overflows with the header) says the signature was not
        // a file's header.
        if (size == 0) return position + kSector;
        // When the field leaves out the header, the header size is added; an overflowing sum turns
        // into 0 and is rejected below.
        if (rule.sizeIncludesHeader == 0) size = checkedAdd(size, rule.headerSize).value_or(0);
        if (size == 0) return position + kSector;
        if (rule.approxSize > 0) size = std::min(size, static_cast<uint64_t>(rule.approxSize));
        size = capToVolume(position, size);
        record(position, size, typeId);
        // The file's own sectors are not searched again, for starts or ends.
        const uint64_t next = std::max(position + kSector, position + roundUpToSector(size));
        for (uint64_t& from : searchFrom_) from = std::max(from, next);
        return next;
    }
    if (rule.endLength > 0) {
        // With an end signature, the start waits in the queue. The type joins waitingTypes_ only
        // with its first pending start.
        pendingStarts_[type].push_back(position);
        if (pendingStarts_[type].size() == 1) waitingTypes_.push_back(static_cast<uint8_t>(type));
        // The end search for this type restarts just after the start pattern, so an end inside the
        // start signature is not taken.
        searchFrom_[type] = position + starts_[type].offset + starts_[type].length;
        return position + kSector;
    }
    // With neither a size field nor an end signature, the hit gets the approximate size, or
    // kUnsizedHitBytes, and the scan skips by skipSize.
    const uint64_t size =
        rule.approxSize > 0 ? static_cast<uint64_t>(rule.approxSize) : kUnsizedHitBytes;
    record(position, capToVolume(position, size), typeId);
    return position + skip;
}

// Drops starts that lie farther back than their rule's bound; those with an approximate
// size become hits of that size.
void Scan::expire(uint64_t position) {
    for (uint8_t type : waitingTypes_) {
        const CarveRule& rule = engine_.carveRules[type];
        auto& pending = pendingStarts_[type];
        // Oldest first. For example, with an approximate size of 20971520, a start at 0 expires at
        // position 20971712, the first sector past that bound.
        while (!pending.empty() && position - pending.front() > bound(rule)) {
            if (rule.approxSize > 0) {
                // The expired start becomes a hit of its bound, clipped at the volume's end;
                // without an approximate size it is dropped.
                record(pending.front(), capToVolume(pending.front(), bound(rule)), type);
            }
            pending.pop_front();
        }
    }
    std::erase_if(waitingTypes_, [&](uint8_t type) { return pendingStarts_[type].empty(); });
}

// Looks for end signatures that begin in [searchFrom, position + 512) for every type with
// a waiting start; returns where the scan goes on (at least next).
uint64_t Scan::searchEnds(uint64_t position, uint64_t next) {
    const uint64_t limit = std::min(position + kSector, length_);
    for (uint8_t type : waitingTypes_) {
        const CarveRule& rule = engine_.carveRules[type];
        const Pattern& p = ends_[type];
        // The search never goes back before this sector.
        uint64_t from = std::max(searchFrom_[type], position);
        // Progress is kept even when nothing is found, so the next sector does not search these
        // bytes again.
        searchFrom_[type] = std::max(searchFrom_[type], limit);
        // Bytes in a window piece that could not be read are not searched for ends.
        if (from >= limit || !readable(position)) continue;
        // The last start position at which the whole pattern still lies in the volume.
        if (p.length > length_ || length_ - p.length < from) continue;
        // The candidate start stops one past the last offset at which the whole pattern still
        // fits; the window's overlap holds the bytes beyond this sector.
        const uint64_t last = std::min(limit, length_ - p.length + 1);
        std::optional<uint64_t> found;
        const uint8_t fixed = p.bytes[p.firstFixed];
        for (uint64_t e = from; e < last;) {
            const uint8_t* base = at(e) + p.firstFixed;
            // memchr finds the first fixed byte, and the candidate is that byte's offset minus
            // firstFixed; a miss moves on one byte past the candidate.
            const void* hit = std::memchr(base, fixed, static_cast<size_t>(last - e));
            if (hit == nullptr) break;
            const uint64_t candidate =
                e + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - base);
            if (p.matchesAt(at(candidate))) {
                found = candidate;
                break;
            }
            e = candidate + 1;
        }
        if (!found) continue;
        auto& pending = pendingStarts_[type];
        // The end is given to the newest pending start, so an inner file ends before the one
        // around it.
        const uint64_t start = pending.back();
        pending.pop_back();
        const uint64_t endOfFile =
            checkedAdd(*found + p.length, rule.endTrailerBytes).value_or(length_);
        uint64_t size = capToVolume(start, endOfFile - start);
        if (rule.approxSize > 0) size = std::min(size, static_cast<uint64_t>(rule.approxSize));
        record(start, size, type);
        searchFrom_[type] = *found + p.length;
        // The scan jumps to the sector holding the end signature's last byte or beyond: an end at
        // 5000 of length 2 gives 5120.
        next = std::max(next, roundUpToSector(*found + p.length));
        if (rule.skipSize > static_cast<int64_t>(kSector)) {
            next =
                std::max(next, position + static_cast<uint64_t>(rule.skipSize) / kSector * kSector);
        }
    }
    std::erase_if(waitingTypes_, [&](uint8_t type) { return pendingStarts_[type].empty(); });
    return next;
}

Result<CarveSummary> Scan::run() {
    const size_t count = engine_.signatureEntries.size();
    if (count == 0) return corruptError("no signatures are loaded");
    // Both lists must have one entry per type, and their count must stay within kMaxSignatures.
    if (count != engine_.carveRules.size() || count > kMaxSignatures) {
        return corruptError("not properly initialized: " + std::to_string(count) + " signatures, " +
                            std::to_string(engine_.carveRules.size()) + " rules");
    }
    if (engine_.windowBytes == 0 || engine_.windowBytes % kSector != 0) {
        return corruptError("window of " + std::to_string(engine_.windowBytes) +
                            " bytes is not a positive multiple of 512");
    }
    for (const SignatureEntry& entry : engine_.signatureEntries) {
        starts_.push_back(makePattern(entry.startPattern, entry.startLength,
                                      static_cast<uint32_t>(entry.startOffset)));
        ends_.push_back(makePattern(entry.endPattern, entry.endLength, 0));
    }
    pendingStarts_.assign(count, {});
    searchFrom_.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        // A row whose structure rule has no StructureRule gets nullptr and is carved by its
        // signatures alone.
        const StructureRule* rule = findStructureRule(engine_.carveRules[i].structureRule);
        structures_.push_back(rule);
        if (rule != nullptr && rule->probesEverySector) probes_.push_back(static_cast<uint16_t>(i));
    }
    buildIndex();
    // Every known category starts this scan at zero, as the list shows one scan's hits.
    for (auto& [category, hitCount] : engine_.categoryCounts) hitCount = 0;
    for (const CarveRule& rule : engine_.carveRules) engine_.categoryCounts[rule.categoryText()];

    length_ = view_.length;
    // The ranges are sorted, trimmed to whole sectors and to the volume, clipped where they
    // overlap, and merged where they touch. For example, {100,1000} and {1000,2048} become
    // {512,2048}, and length_ becomes 2048.
    if (!engine_.carveRanges.empty()) {
        // Whole sectors inside the volume, in order, without overlaps.
        std::vector<VolumeRange> sorted = engine_.carveRanges;
        std::sort(sorted.begin(), sorted.end(),
                  [](const VolumeRange& a, const VolumeRange& b) { return a.offset < b.offset; });
        uint64_t run = 0;
        for (const VolumeRange& r : sorted) {
            uint64_t begin = roundUpToSector(r.offset);
            const uint64_t rawEnd = std::min(checkedAdd(r.offset, r.length).value_or(view_.length), view_.length);
            uint64_t end = rawEnd / kSector * kSector;
            if (!ranges_.empty()) begin = std::max(begin, ranges_.back().offset + ranges_.back().length);
            if (end <= begin) continue;
            if (!ranges_.empty() && ranges_.back().offset + ranges_.back().length == begin) {
                ranges_.back().length += end - begin;
            } else {
                ranges_.push_back({begin, end - begin});
                rangeStarts_.push_back(run);
            }
            run += end - begin;
        }
        length_ = run;
        // When no whole sector is left in any range, the scan ends with an empty summary.
        if (ranges_.empty()) return summary_;
    }
    try {
        buffer_.assign(static_cast<size_t>(engine_.windowBytes + kOverlapBytes), 0);
    } catch (const std::bad_alloc&) {
        return ioError("no memory for a scan window of " + std::to_string(engine_.windowBytes) +
                       " bytes");
    }
    const uint64_t windows = divideRoundingUp(length_, engine_.windowBytes);
    progress_.progressRange(0, windows);

    uint64_t position = 0;
    bool loaded = false;
    while (position < length_) {
        // A window loads at the start and whenever position passes windowEnd_. A stop is asked for
        // only at these points, once per window.
        if (!loaded || position >= windowEnd_) {
            progress_.progressPos(position / engine_.windowBytes);
            if (!progress_.checkpoint()) {
                summary_.stopped = true;
                break;
            }
            loaded = loadWindow(position);
        }
        // Starts that have waited too long become hits, or are dropped, before this sector is
        // handled.
        expire(position);
        uint64_t next = position + kSector;
        // Structure walks and probes need a whole sector. A last sector shorter than that is only
        // matched against start signatures.
        if (readable(position) && position + kSector <= length_) {
            next = onSector(position);
        } else if (readable(position)) {
            const int type = matchStart(position);
            if (type >= 0) next = onStart(type, position);
        }
        // The end search comes after the starts, so an end found in this sector can close a start
        // made in it, past its start pattern.
        next = searchEnds(position, next);
        summary_.bytesScanned = std::min(next, length_);
        position = next;
    }
    progress_.progressPos(windows);

    // Starts still waiting become hits of their rule's approximate size.
    for (size_t type = 0; type < count; ++type) {
        const CarveRule& rule = engine_.carveRules[type];
        auto& pending = pendingStarts_[type];
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            if (rule.approxSize > 0) {
                record(*it, capToVolume(*it, static_cast<uint64_t>(rule.approxSize)),
                       static_cast<int>(type));
            }
        }
        pending.clear();
    }
    return summary_;
}

}  // namespace

// Either every loaded signature is added or none is. Each gets the next type id, and
// signatureEntries and carveRules grow together, as run() requires.
Status myJpg::addSignatures(const std::vector<LoadedSignature>& loaded) {
    if (signatureEntries.size() + loaded.size() > kMaxSignatures) {
        return corruptError(
            "too many signatures: " + std::to_string(signatureEntries.size() + loaded.size()) +
            ", at most " + std::to_string(kMaxSignatures));
    }
    for (const LoadedSignature& one : loaded) {
        SignatureEntry entry = one.entry;
        entry.typeId = static_cast<uint8_t>(signatureEntries.size());
        signatureEntries.push_back(entry);
        carveRules.push_back(one.rule);
    }
    return {};
}

Result<CarveSummary> myJpg::carveVolume(const VolumeView& view, Progress& progress,
                                        const std::function<void(size_t)>& onHit) {
    // Each call builds a new Scan. Hits are appended to `hits`, while categoryCounts is reset to
    // this scan's counts.
    Scan scan(*this, view, progress, onHit);
    return scan.run();
}

// An index past the end gives an empty string; otherwise offset, " .", extension, then the hint if
// any.
std::string myJpg::hitText(size_t hitIndex) const {
    if (hitIndex >= hits.size()) return {};
    const CarveHit& hit = hits[hitIndex];
    std::string text = std::to_string(hit.offset) + " ." + hitExtension(hit);
    if (!hit.nameHint.empty()) text += " " + hit.nameHint;
    return text;
}

// An extension set by a structure walk takes the place of the one from the signature row.
std::string myJpg::hitExtension(const CarveHit& hit) const {
    return hit.extension.empty() ? carveRules[hit.typeId].extensionText() : hit.extension;
}

std::string myJpg::hitCategory(const CarveHit& hit) const {
    return hit.damaged ? std::string(kDamagedCategory) : carveRules[hit.typeId].categoryText();
}

// A hit in one piece is returned as its offset and size.
std::vector<VolumeRange> myJpg::hitPieces(const CarveHit& hit) const {
    if (!hit.pieces.empty()) return hit.pieces;
    return {{hit.offset, hit.size}};
}

}  // namespace prendle::raw
