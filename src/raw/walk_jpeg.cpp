// JPEG: the marker segments are walked from SOI (APPn segments, EXIF thumbnails among
// them, are passed by their lengths), and each scan's entropy-coded data is Huffman-decoded
// MCU by MCU, so a scan that breaks (another file's cluster inside) is seen where it
// breaks. A file split in two by foreign clusters is joined where the decode breaks and a
// continuation that decodes to the image's last MCU lies within a bounded gap. Tested on
// ImageMagick baseline and progressive JPEGs with exiftool EXIF thumbnails.
#include <algorithm>
#include <array>
#include <cstring>

#include "raw/structure_rule.h"

namespace prendle::raw {

namespace {

constexpr uint64_t kSector = 512;
// How far back from where the decode broke the split is looked for, and how far after it
// the continuation may begin.
constexpr uint64_t kSplitSearchBytes = 8 * kSector;
constexpr uint64_t kMaxGapBytes = 2ull << 20;
constexpr int kQuickCheckMcus = 48;
// The join search's work is bounded: a truncated JPEG followed by another JPEG's scan data
// passes many quick checks, and each full walk decodes a whole image.
constexpr int kMaxQuickChecks = 4096;
constexpr int kMaxFullWalks = 64;

// The file's bytes, optionally as two pieces: [0, split) then the source from `resume`.
class JpegBytes {
public:
    explicit JpegBytes(HitSource& source) : source_(source) {}
    void join(uint64_t split, uint64_t resume) {
        split_ = split;
        resume_ = resume;
        joined_ = true;
    }
    bool joined() const { return joined_; }
    uint64_t split() const { return split_; }
    uint64_t resume() const { return resume_; }
    uint64_t sourceOffset(uint64_t offset) const {
        return joined_ && offset >= split_ ? offset - split_ + resume_ : offset;
    }
    std::span<const uint8_t> bytes(uint64_t offset, size_t length) {
        if (!joined_ || offset >= split_) return source_.bytes(sourceOffset(offset), length);
        if (offset + length <= split_) return source_.bytes(offset, length);
        // A request across the join is copied together.
        const auto first = static_cast<size_t>(split_ - offset);
        auto head = source_.bytes(offset, first);
        copy_.assign(head.begin(), head.end());
        if (head.size() == first) {
            auto tail = source_.bytes(resume_, length - first);
            copy_.insert(copy_.end(), tail.begin(), tail.end());
        }
        return copy_;
    }
    std::optional<uint8_t> u8(uint64_t offset) {
        auto b = bytes(offset, 1);
        if (b.empty()) return std::nullopt;
        return b[0];
    }
    std::optional<uint16_t> be16(uint64_t offset) {
        auto b = bytes(offset, 2);
        if (b.size() != 2) return std::nullopt;
        return static_cast<uint16_t>(b[0] << 8 | b[1]);
    }
    HitSource& source() { return source_; }

private:
    HitSource& source_;
    uint64_t split_ = 0;
    uint64_t resume_ = 0;
    bool joined_ = false;
    std::vector<uint8_t> copy_;
};

constexpr int kCombinedBits = 11;
constexpr uint32_t kRunBits = 12;
constexpr uint32_t kNoRun = 0x7FF;

struct HuffmanTable {
    bool defined = false;
    // Canonical decoding: for each length, the largest code and the index of its first value.
    std::array<int32_t, 18> maxCode{};
    std::array<int32_t, 17> valueOffset{};
    std::array<uint8_t, 256> values{};
    // First 9 bits: the value and code length (0: longer code or none).
    std::array<uint16_t, 512> fast{};
    // First kCombinedBits bits: the value << 8 and the bits its code and the value bits
    // after it take (code length + low four bits of the value); 0: longer code or none.
    std::array<uint32_t, 1 << kCombinedBits> combined{};
    // First kRunBits bits: the bits the whole AC symbols they begin with take (low four
    // bits), the coefficients those pass, plus one if the last ends the block (next eleven),
    // and whether it does (top bit); kNoRun coefficients: no whole symbol in them.
    std::array<uint16_t, 1 << kRunBits> run{};
};

bool buildTable(std::span<const uint8_t> counts, std::span<const uint8_t> values,
                HuffmanTable& table) {
    table = HuffmanTable{};
    int code = 0;
    size_t k = 0;
    for (int length = 1; length <= 16; ++length) {
        const int count = counts[static_cast<size_t>(length - 1)];
        table.valueOffset[static_cast<size_t>(length)] = static_cast<int32_t>(k) - code;
        // A length's codes must fit in its bits (checked before they index the tables).
        if (code + count > (1 << length)) return false;
        for (int i = 0; i < count; ++i, ++code, ++k) {
            if (k >= values.size() || k >= 256) return false;
            if (length <= 9) {
                const int shift = 9 - length;
                for (int fill = 0; fill < (1 << shift); ++fill) {
                    table.fast[static_cast<size_t>((code << shift) | fill)] =
                        static_cast<uint16_t>(values[k] | (length << 8));
                }
            }
            if (length <= kCombinedBits) {
                const int shift = kCombinedBits - length;
                const uint32_t entry = static_cast<uint32_t>(values[k]) << 8 |
                                       static_cast<uint32_t>(length + (values[k] & 15));
                for (int fill = 0; fill < (1 << shift); ++fill)
                    table.combined[static_cast<size_t>((code << shift) | fill)] = entry;
            }
        }
        table.maxCode[static_cast<size_t>(length)] = count > 0 ? code - 1 : -1;
        code <<= 1;
    }
    std::copy_n(values.begin(), std::min<size_t>(k, 256), table.values.begin());
    table.maxCode[17] = 0x7FFFFFFF;
    table.defined = true;
    // As an AC table: the whole symbols (with their value bits) each window of bits starts
    // with, up to and with an end of block, taken in one step where the block goes on.
    for (uint32_t window = 0; window < table.run.size(); ++window) {
        uint32_t used = 0, advance = 0, endOfBlock = 0;
        while (used < kRunBits) {
            const uint32_t rest = (window << used) & ((1u << kRunBits) - 1);
            const uint32_t entry = table.combined[rest >> (kRunBits - kCombinedBits)];
            const uint32_t total = entry & 0xFF;
            if (entry == 0 || used + total > kRunBits) break;
            const uint32_t rs = entry >> 8;
            if ((rs & 15) == 0 && rs != 0 && rs != 0xF0) break;  // an end-of-band run
            used += total;
            if (rs == 0) {
                endOfBlock = 1;
                break;
            }
            advance += rs == 0xF0 ? 16 : (rs >> 4) + 1;
        }
        // An end of block counts one more, so one comparison says whether the run fits;
        // no whole symbol: a count no block has room for.
        table.run[window] = used > 0 ? static_cast<uint16_t>(used | (advance + endOfBlock) << 4 |
                                                           endOfBlock << 15)
                                     : static_cast<uint16_t>(kNoRun << 4);
    }
    return true;
}

struct Component {
    uint8_t id = 0;
    uint8_t h = 1, v = 1;
    uint8_t dcTable = 0, acTable = 0;
};

struct Frame {
    bool seen = false;
    bool progressive = false;
    bool huffman = true;  // arithmetic coding is walked by markers only
    uint32_t width = 0, height = 0;
    uint8_t hMax = 1, vMax = 1;
    std::vector<Component> components;
    uint32_t mcusX() const { return (width + 8u * hMax - 1) / (8u * hMax); }
    uint32_t mcusY() const { return (height + 8u * vMax - 1) / (8u * vMax); }
};

enum class Decode { Done, Broke, NeedMore };

// Reads the entropy-coded bytes of one scan from `start`, undoing the FF 00 stuffing and
// stopping at any other marker.
class BitReader {
public:
    BitReader(JpegBytes& bytes, uint64_t start) : bytes_(bytes), next_(start) {}
    struct State;
    // Goes on from a state the fast check reached (it may hold more bits than this reader
    // would: after its next load the two agree).
    BitReader(JpegBytes& bytes, const State& state);

    // The marker that ended the data, and where it lies (valid once exhausted()).
    bool exhausted() const { return markerAt_ != kNone; }
    uint64_t markerAt() const { return markerAt_; }
    uint8_t marker() const { return marker_; }
    uint64_t bytePosition() const { return next_; }

    int bit() {
        if (bits_ == 0 && !refill()) return -1;
        --bits_;
        return static_cast<int>((buffer_ >> bits_) & 1u);
    }
    int64_t bitsValue(int count) {
        int64_t value = 0;
        for (int i = 0; i < count; ++i) {
            const int b = bit();
            if (b < 0) return -1;
            value = (value << 1) | b;
        }
        return value;
    }
    int decode(const HuffmanTable& table) {
        // The fast path looks at 9 bits when they are at hand.
        while (bits_ < 9 && refill()) {
        }
        if (bits_ >= 9) {
            const uint16_t entry = table.fast[static_cast<size_t>((buffer_ >> (bits_ - 9)) & 0x1FF)];
            if (entry != 0 || table.fast[0] != 0) {
                const int length = entry >> 8;
                if (length > 0) {
                    bits_ -= length;
                    return entry & 0xFF;
                }
            }
        }
        int32_t code = 0;
        for (int length = 1; length <= 16; ++length) {
            const int b = bit();
            if (b < 0) return -1;
            code = (code << 1) | b;
            if (code <= table.maxCode[static_cast<size_t>(length)]) {
                const int32_t index = table.valueOffset[static_cast<size_t>(length)] + code;
                if (index < 0 || index > 255) return -2;
                return table.values[static_cast<size_t>(index)];
            }
        }
        return -2;  // no code of 16 bits or fewer: not this table's data
    }
    // Moves to the next marker without decoding (a scan this walk cannot decode): the bytes
    // are searched for 0xFF, not read a bit at a time, as such a scan may run on over many
    // MiB of zeros.
    void skipToMarker() {
        bits_ = 0;
        chunk_ = {};
        chunkPos_ = 0;
        while (markerAt_ == kNone) {
            auto chunk = bytes_.bytes(next_, 65536);
            if (chunk.empty()) {
                markerAt_ = next_;
                marker_ = 0;
                break;
            }
            const void* found = std::memchr(chunk.data(), 0xFF, chunk.size());
            if (found == nullptr) {
                next_ += chunk.size();
                continue;
            }
            next_ += static_cast<uint64_t>(static_cast<const uint8_t*>(found) - chunk.data());
            const std::optional<uint8_t> after = bytes_.u8(next_ + 1);
            if (!after || *after != 0x00) {
                markerAt_ = next_;
                marker_ = after.value_or(0);
                break;
            }
            next_ += 2;
        }
    }
    // Drops the bits left in the current byte (at a restart marker).
    void alignToByte() { bits_ -= bits_ % 8; }
    // Bits still buffered that came from data bytes.
    int bufferedBits() const { return bits_; }
    // Moves past a restart marker the data stopped at.
    void passMarker() {
        if (markerAt_ == kNone) return;
        next_ = markerAt_ + 2;
        markerAt_ = kNone;
        bits_ = 0;
        // The chunk still points at the marker: read on from past it.
        chunk_ = {};
        chunkPos_ = 0;
    }

    static constexpr uint64_t kNone = ~uint64_t{0};

    struct State {
        uint64_t next = 0;
        uint64_t buffer = 0;
        int bits = 0;
    };
    State save() const { return {next_, buffer_, bits_}; }

private:
    bool refill() {
        if (markerAt_ != kNone) return false;
        if (chunkPos_ >= chunk_.size()) {
            chunk_ = bytes_.bytes(next_, 65536);
            chunkStart_ = next_;
            chunkPos_ = 0;
            if (chunk_.empty()) {
                markerAt_ = next_;
                marker_ = 0;
                return false;
            }
        }
        const uint8_t b = chunk_[chunkPos_];
        if (b == 0xFF) {
            std::optional<uint8_t> after;
            if (chunkPos_ + 1 < chunk_.size()) {
                after = chunk_[chunkPos_ + 1];
            } else {
                after = bytes_.u8(next_ + 1);
                chunk_ = {};
            }
            if (!after) {
                markerAt_ = next_;
                marker_ = 0;
                return false;
            }
            if (*after != 0x00) {
                markerAt_ = next_;
                marker_ = *after;
                return false;
            }
            next_ += 2;
            chunkPos_ += 2;
        } else {
            next_ += 1;
            chunkPos_ += 1;
        }
        buffer_ = (buffer_ << 8) | b;
        bits_ += 8;
        return true;
    }

    JpegBytes& bytes_;
    uint64_t next_;
    std::span<const uint8_t> chunk_;
    uint64_t chunkStart_ = 0;
    size_t chunkPos_ = 0;
    uint64_t buffer_ = 0;
    int bits_ = 0;
    uint64_t markerAt_ = kNone;
    uint8_t marker_ = 0;
};

BitReader::BitReader(JpegBytes& bytes, const State& state)
    : bytes_(bytes), next_(state.next), buffer_(state.buffer), bits_(state.bits) {}

struct Scan {
    std::vector<size_t> components;  // indexes into the frame's components
    uint8_t ss = 0, se = 63, ah = 0, al = 0;
};

struct JpegState {
    Frame frame;
    std::array<HuffmanTable, 4> dc{}, ac{};
    uint32_t restartInterval = 0;
    std::string date;
    bool sawScan = false;
};

// Decodes one scan's data from `start`. Returns where the data ended (the next marker) or
// where it broke, keeping the decoder's state at each MCU near the end (for a join).
struct ScanOutcome {
    Decode result = Decode::Broke;
    uint64_t end = 0;        // offset of the marker after the data
    uint64_t brokeAt = 0;    // byte position where the decode failed
    bool checked = false;    // the data was Huffman-decoded (not only walked for markers)
};

// The decoder's state at the start of an MCU, so a join can be tried from there.
struct McuSnapshot {
    BitReader::State reader;
    uint64_t mcu = 0;
    uint32_t eobRun = 0;
    uint64_t sinceRestart = 0;
    uint32_t restartNumber = 0;
};
constexpr uint64_t kSnapshotSpanBytes = kSplitSearchBytes + 4096;

// Whether this walk can Huffman-decode the scan (not arithmetic coding nor AC refinement,
// its tables defined); other scans are walked by their markers only.
bool canDecodeScan(const JpegState& state, const Scan& scan) {
    const Frame& frame = state.frame;
    const bool refine = frame.progressive && scan.ah != 0 && scan.ss != 0;
    bool canDecode = frame.huffman && !refine && frame.width > 0 && frame.height > 0;
    for (size_t c : scan.components) {
        const Component& comp = frame.components[c];
        const bool needDc = !frame.progressive || scan.ss == 0;
        const bool needAc = !frame.progressive || scan.ss != 0;
        if ((needDc && scan.ah == 0 && !state.dc[comp.dcTable].defined) ||
            (needAc && !state.ac[comp.acTable].defined))
            canDecode = false;
    }
    return canDecode;
}

ScanOutcome decodeScan(JpegBytes& bytes, uint64_t start, const JpegState& state, const Scan& scan,
                       std::vector<McuSnapshot>* snapshots, const McuSnapshot* resume = nullptr) {
    ScanOutcome out;
    const Frame& frame = state.frame;
    BitReader reader = resume != nullptr ? BitReader(bytes, resume->reader) : BitReader(bytes, start);
    if (!canDecodeScan(state, scan)) {
        // Markers only: the data runs to the first marker that is not a restart.
        while (true) {
            reader.skipToMarker();
            if (reader.marker() >= 0xD0 && reader.marker() <= 0xD7) {
                reader.passMarker();
                continue;
            }
            break;
        }
        out.end = reader.markerAt();
        out.result = reader.marker() == 0 ? Decode::NeedMore : Decode::Done;
        out.brokeAt = out.end;
        return out;
    }
    out.checked = true;
    // Blocks per MCU and MCU count.
    const bool interleaved = scan.components.size() > 1;
    uint64_t mcuCount = 0;
    std::vector<std::pair<size_t, int>> blocks;  // component, count in an MCU
    if (interleaved) {
        mcuCount = uint64_t{frame.mcusX()} * frame.mcusY();
        for (size_t c : scan.components)
            blocks.push_back({c, frame.components[c].h * frame.components[c].v});
    } else {
        const Component& comp = frame.components[scan.components[0]];
        const uint64_t w = (uint64_t{frame.width} * comp.h + frame.hMax - 1) / frame.hMax;
        const uint64_t h = (uint64_t{frame.height} * comp.v + frame.vMax - 1) / frame.vMax;
        mcuCount = ((w + 7) / 8) * ((h + 7) / 8);
        blocks.push_back({scan.components[0], 1});
    }
    uint32_t eobRun = resume != nullptr ? resume->eobRun : 0;
    uint64_t sinceRestart = resume != nullptr ? resume->sinceRestart : 0;
    uint32_t restartNumber = resume != nullptr ? resume->restartNumber : 0;
    auto broke = [&]() {
        out.result = Decode::Broke;
        out.brokeAt = reader.exhausted() ? reader.markerAt() : reader.bytePosition();
        return out;
    };
    // The snapshots before this one are too far behind (they lie in reading order, and the
    // reader only moves on, so the count only grows until they are dropped).
    size_t stale = 0;
    for (uint64_t mcu = resume != nullptr ? resume->mcu : 0; mcu < mcuCount; ++mcu) {
        if (snapshots != nullptr) {
            const BitReader::State now = reader.save();
            // Snapshots too far behind are dropped in batches: one at a time moved the whole
            // window at every MCU (and counting them again from the first did as much).
            while (stale < snapshots->size() &&
                   (*snapshots)[stale].reader.next + kSnapshotSpanBytes < now.next)
                ++stale;
            if (stale >= 1024 || stale == snapshots->size()) {
                snapshots->erase(snapshots->begin(),
                                 snapshots->begin() + static_cast<std::ptrdiff_t>(stale));
                stale = 0;
            }
            if (snapshots->empty() || snapshots->back().reader.next != now.next)
                snapshots->push_back({now, mcu, eobRun, sinceRestart, restartNumber});
        }
        if (state.restartInterval > 0 && sinceRestart == state.restartInterval) {
            // The interval must end exactly at the next restart marker, in sequence.
            reader.alignToByte();
            if (reader.bufferedBits() > 0) {
                // Leftover whole bytes mean the interval held more data than it decoded.
                return broke();
            }
            while (!reader.exhausted() && reader.bit() >= 0) return broke();
            if (reader.marker() != 0xD0 + (restartNumber & 7)) return broke();
            reader.passMarker();
            ++restartNumber;
            sinceRestart = 0;
            eobRun = 0;
        }
        for (const auto& [c, count] : blocks) {
            const Component& comp = frame.components[c];
            for (int b = 0; b < count; ++b) {
                if (!frame.progressive || scan.ss == 0) {
                    if (frame.progressive && scan.ah != 0) {
                        if (reader.bit() < 0) return broke();
                    } else {
                        const int s = reader.decode(state.dc[comp.dcTable]);
                        if (s < 0 || s > 11) return broke();
                        if (s > 0 && reader.bitsValue(s) < 0) return broke();
                    }
                    if (frame.progressive) continue;
                }
                const int first = frame.progressive ? scan.ss : 1;
                const int last = frame.progressive ? scan.se : 63;
                if (eobRun > 0) {
                    --eobRun;
                    continue;
                }
                for (int k = first; k <= last;) {
                    const int rs = reader.decode(state.ac[comp.acTable]);
                    if (rs < 0) return broke();
                    const int r = rs >> 4, s = rs & 15;
                    if (s == 0) {
                        if (r == 15) {
                            k += 16;
                            if (k > last + 1) return broke();
                            continue;
                        }
                        if (frame.progressive) {
                            eobRun = (1u << r) - 1;
                            if (r > 0) {
                                const int64_t extra = reader.bitsValue(r);
                                if (extra < 0) return broke();
                                eobRun += static_cast<uint32_t>(extra);
                            }
                        } else if (r != 0) {
                            return broke();
                        }
                        break;
                    }
                    k += r;
                    if (k > last || s > 15) return broke();
                    if (reader.bitsValue(s) < 0) return broke();
                    ++k;
                }
            }
        }
        ++sinceRestart;
    }
    // All MCUs decoded: what is left before the marker is padding, at most a byte or two.
    reader.alignToByte();
    if (reader.bufferedBits() > 16) return broke();
    int spare = 0;
    while (reader.bit() >= 0) {
        if (++spare > 64) return broke();
    }
    if (reader.marker() == 0) {
        out.result = Decode::NeedMore;
        out.brokeAt = reader.markerAt();
        return out;
    }
    // A restart marker after the last MCU is allowed; the data then ends at the next one.
    while (reader.marker() >= 0xD0 && reader.marker() <= 0xD7) {
        reader.passMarker();
        while (reader.bit() >= 0) {
            if (++spare > 64) return broke();
        }
    }
    out.result = Decode::Done;
    out.end = reader.markerAt();
    return out;
}

// The same check as decodeScan for a scan that is only walked (no join to try, no snapshots
// kept): bytes are loaded eight at a time into a wide buffer and a symbol's code and value
// bits are taken in one step, instead of a bit at a time. Says only whether the data holds
// and where it ends; where it does not, the exact decode is run to find where it broke.
class FastBits {
public:
    FastBits(JpegBytes& bytes, uint64_t start) : bytes_(bytes), next_(start) {}
    // Goes on from where the exact decoder was.
    FastBits(JpegBytes& bytes, const BitReader::State& state)
        : bytes_(bytes), next_(state.next),
          buffer_(state.bits > 0 ? state.buffer << (64 - state.bits) : 0), bits_(state.bits) {}

    // Loads bytes until more than 56 bits are held or the data's marker is reached. The
    // common case (eight bytes at hand, none 0xFF) is taken in line.
    void fill() {
        if (bits_ <= 56 && !ended_ && chunk_.size() - chunkPos_ >= 8) {
            uint64_t word = 0;
            std::memcpy(&word, chunk_.data() + chunkPos_, 8);
            word = __builtin_bswap64(word);
            if (!hasFF(word)) {
                const auto room = static_cast<size_t>((64 - bits_) / 8);
                if (room < 8) word &= ~uint64_t{0} << (64 - 8 * room);
                buffer_ |= word >> bits_;
                bits_ += static_cast<int>(8 * room);
                next_ += room;
                chunkPos_ += room;
                return;
            }
        }
        fillSlowly();
    }
    static bool hasFF(uint64_t word) {
        const uint64_t inverted = ~word;
        return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
    }
    [[gnu::noinline]] void fillSlowly() {
        while (bits_ <= 56 && !ended_) {
            if (chunkPos_ >= chunk_.size()) {
                chunk_ = bytes_.bytes(next_, 65536);
                chunkPos_ = 0;
                if (chunk_.empty()) {
                    end(0);
                    return;
                }
            }
            const size_t room = static_cast<size_t>((64 - bits_) / 8);
            if (chunk_.size() - chunkPos_ >= 8) {
                // Eight bytes at once when none of them is 0xFF.
                uint64_t word = 0;
                std::memcpy(&word, chunk_.data() + chunkPos_, 8);
                word = __builtin_bswap64(word);
                if (!hasFF(word)) {
                    if (room < 8) word &= ~uint64_t{0} << (64 - 8 * room);
                    buffer_ |= word >> bits_;
                    bits_ += static_cast<int>(8 * room);
                    next_ += room;
                    chunkPos_ += room;
                    continue;
                }
            }
            // Whole bytes without 0xFF, up to the first 0xFF.

            const size_t take = std::min(room, chunk_.size() - chunkPos_);
            const uint8_t* p = chunk_.data() + chunkPos_;
            size_t plain = 0;
            while (plain < take && p[plain] != 0xFF) ++plain;
            for (size_t i = 0; i < plain; ++i, bits_ += 8) buffer_ |= uint64_t{p[i]} << (56 - bits_);
            next_ += plain;
            chunkPos_ += plain;
            if (plain == take) continue;
            // A 0xFF: stuffed data, or the marker that ends the data.
            std::optional<uint8_t> after;
            if (chunkPos_ + 1 < chunk_.size()) {
                after = chunk_[chunkPos_ + 1];
            } else {
                after = bytes_.u8(next_ + 1);
                chunk_ = {};
                chunkPos_ = 0;
            }
            if (!after || *after != 0x00) {
                end(after.value_or(0));
                return;
            }
            buffer_ |= uint64_t{0xFF} << (56 - bits_);
            bits_ += 8;
            next_ += 2;
            if (!chunk_.empty()) chunkPos_ += 2;
        }
    }
    int bits() const { return bits_; }
    bool ended() const { return ended_; }
    uint64_t position() const { return next_; }
    BitReader::State state() const {
        return {next_, bits_ > 0 ? buffer_ >> (64 - bits_) : 0, bits_};
    }
    uint8_t marker() const { return marker_; }
    uint64_t markerAt() const { return markerAt_; }
    // The bits held, for a caller that keeps them in registers between fills (HotBits).
    uint64_t held() const { return buffer_; }
    void setHeld(uint64_t buffer, int bits) {
        buffer_ = buffer;
        bits_ = bits;
    }
    // The next 16 bits, zeros past the data.
    uint32_t peek16() const { return static_cast<uint32_t>(buffer_ >> 48); }
    // The next `count` bits (1 to 16).
    uint32_t peek(int count) const { return static_cast<uint32_t>(buffer_ >> (64 - count)); }
    void drop(int count) {
        buffer_ <<= count;
        bits_ -= count;
    }
    void clear() {
        buffer_ = 0;
        bits_ = 0;
    }
    // Drops the bits left in the current byte.
    void alignToByte() { drop(bits_ % 8); }
    void passMarker() {
        next_ = markerAt_ + 2;
        ended_ = false;
        buffer_ = 0;
        bits_ = 0;
        chunk_ = {};
        chunkPos_ = 0;
    }

private:
    void end(uint8_t marker) {
        ended_ = true;
        markerAt_ = next_;
        marker_ = marker;
    }

    JpegBytes& bytes_;
    uint64_t next_;
    std::span<const uint8_t> chunk_;
    size_t chunkPos_ = 0;
    uint64_t buffer_ = 0;  // the bits held, first at the top; zeros below them
    int bits_ = 0;
    bool ended_ = false;
    uint64_t markerAt_ = 0;
    uint8_t marker_ = 0;
};

// The check's bit buffer in registers: FastBits's is in memory, and each symbol's table
// look-up then waited for the store of the one before. Copied back around each fill and
// wherever the reader itself is asked (sync, then reload after a change).
class HotBits {
public:
    explicit HotBits(FastBits& in) : in_(in), buffer_(in.held()), bits_(in.bits()) {}
    FastBits& sync() {
        in_.setHeld(buffer_, bits_);
        return in_;
    }
    void reload() {
        buffer_ = in_.held();
        bits_ = in_.bits();
    }
    void fill() {
        sync().fill();
        reload();
    }
    int bits() const { return bits_; }
    uint32_t peek16() const { return static_cast<uint32_t>(buffer_ >> 48); }
    uint32_t peek(int count) const { return static_cast<uint32_t>(buffer_ >> (64 - count)); }
    void drop(int count) {
        buffer_ <<= count;
        bits_ -= count;
    }
    void clear() {
        buffer_ = 0;
        bits_ = 0;
    }
    void alignToByte() { drop(bits_ % 8); }
    void passMarker() {
        in_.passMarker();
        reload();
    }

private:
    FastBits& in_;
    uint64_t buffer_;
    int bits_;
};

// A symbol of the table at the reader (at least 16 bits held unless the data ended), its
// code dropped; -1 when the bits are no code of the table or run past the data.
template <class Bits>
inline int fastSymbol(Bits& in, const HuffmanTable& table) {
    const uint32_t look = in.peek16();
    const uint16_t entry = table.fast[look >> 7];
    int length = entry >> 8;
    int value = entry & 0xFF;
    if (length == 0) {
        for (length = 10; length <= 16; ++length) {
            const auto code = static_cast<int32_t>(look >> (16 - length));
            if (code <= table.maxCode[static_cast<size_t>(length)]) break;
        }
        if (length > 16) return -1;
        const int32_t index =
            table.valueOffset[static_cast<size_t>(length)] + static_cast<int32_t>(look >> (16 - length));
        if (index < 0 || index > 255) return -1;
        value = table.values[static_cast<size_t>(index)];
    }
    if (length > in.bits()) return -1;
    in.drop(length);
    return value;
}

// A symbol and the value bits after it (as many as its low four bits say), both dropped;
// -1 when they are no code of the table or run past the data.
template <class Bits>
inline int symbolAndBits(Bits& in, const HuffmanTable& table) {
    const uint32_t entry = table.combined[in.peek16() >> (16 - kCombinedBits)];
    if (entry != 0) {
        const int total = static_cast<int>(entry & 0xFF);
        if (total > in.bits()) return -1;
        in.drop(total);
        return static_cast<int>(entry >> 8);
    }
    const int value = fastSymbol(in, table);
    if (value < 0 || (value & 15) > in.bits()) return -1;
    in.drop(value & 15);
    return value;
}

// Where a check broke: how far it had read, and the decoder's state at a few MCUs spaced
// kMarkSpacing bytes apart before it, so the exact decode can begin near the break.
struct CheckTrail {
    uint64_t failedAt = 0;
    std::array<McuSnapshot, 4> marks{};
    size_t markCount = 0;
};
constexpr uint64_t kMarkSpacing = 32 * 1024;
// How far before the break the exact decode begins: far more than the join looks back, so
// the decoder's snapshots near the break are the same as from the scan's start.
constexpr uint64_t kExactLeadBytes = 64 * 1024;

// The check itself, reading through `in` (see checkScan); made once for baseline frames
// (whose blocks always run from coefficient 1 to 63) and once for progressive ones.
template <bool kProgressive>
std::optional<uint64_t> checkScanFrames(FastBits& in, const JpegState& state, const Scan& scan,
                                        const McuSnapshot* resume, int maxMcus, CheckTrail* trail) {
    const Frame& frame = state.frame;
    const bool interleaved = scan.components.size() > 1;
    uint64_t mcuCount = 0;
    std::array<const HuffmanTable*, 10> dcOf{}, acOf{};
    size_t blockCount = 0;
    if (interleaved) {
        mcuCount = uint64_t{frame.mcusX()} * frame.mcusY();
        for (size_t c : scan.components) {
            const Component& comp = frame.components[c];
            for (int b = 0; b < comp.h * comp.v; ++b) {
                if (blockCount == dcOf.size()) return std::nullopt;
                dcOf[blockCount] = &state.dc[comp.dcTable];
                acOf[blockCount++] = &state.ac[comp.acTable];
            }
        }
    } else {
        const Component& comp = frame.components[scan.components[0]];
        const uint64_t w = (uint64_t{frame.width} * comp.h + frame.hMax - 1) / frame.hMax;
        const uint64_t h = (uint64_t{frame.height} * comp.v + frame.vMax - 1) / frame.vMax;
        mcuCount = ((w + 7) / 8) * ((h + 7) / 8);
        dcOf[0] = &state.dc[comp.dcTable];
        acOf[0] = &state.ac[comp.acTable];
        blockCount = 1;
    }
    const bool dcPart = !kProgressive || scan.ss == 0;
    const bool dcRefine = kProgressive && scan.ah != 0;
    const bool acPart = !kProgressive || scan.ss != 0;
    const int first = kProgressive ? scan.ss : 1;
    const int last = kProgressive ? scan.se : 63;
    uint32_t eobRun = resume != nullptr ? resume->eobRun : 0;
    uint64_t sinceRestart = resume != nullptr ? resume->sinceRestart : 0;
    uint32_t restartNumber = resume != nullptr ? resume->restartNumber : 0;
    const uint64_t firstMcu = resume != nullptr ? resume->mcu : 0;
    HotBits hot(in);
    // Every way out leaves the reader where the check got to.
    struct SyncOnExit {
        HotBits& hot;
        ~SyncOnExit() { hot.sync(); }
    } syncOnExit{hot};
    for (uint64_t mcu = firstMcu; mcu < mcuCount; ++mcu) {
        // A quick check of a join stops after a few MCUs that hold.
        if (maxMcus > 0 && mcu >= firstMcu + static_cast<uint64_t>(maxMcus)) return mcu;
        if (trail != nullptr && (mcu & 63) == 0 &&
            (trail->markCount == 0 ||
             in.position() >= trail->marks[(trail->markCount - 1) % trail->marks.size()].reader.next + kMarkSpacing)) {
            trail->marks[trail->markCount % trail->marks.size()] = {hot.sync().state(), mcu, eobRun,
                                                                  sinceRestart, restartNumber};
            ++trail->markCount;
        }
        if (state.restartInterval > 0 && sinceRestart == state.restartInterval) {
            // The interval ends exactly at the next restart marker, in sequence.
            hot.alignToByte();
            if (hot.bits() > 0) return std::nullopt;
            hot.fill();
            if (hot.bits() > 0 || in.marker() != 0xD0 + (restartNumber & 7)) return std::nullopt;
            hot.passMarker();
            ++restartNumber;
            sinceRestart = 0;
            eobRun = 0;
        }
        for (size_t b = 0; b < blockCount; ++b) {
            if (dcPart) {
                if (hot.bits() < 32) hot.fill();
                if (dcRefine) {
                    if (hot.bits() < 1) return std::nullopt;
                    hot.drop(1);
                } else {
                    const int s = symbolAndBits(hot, *dcOf[b]);
                    if (s < 0 || s > 11) return std::nullopt;
                }
                if (kProgressive) continue;
            }
            if (!acPart) continue;
            if (eobRun > 0) {
                --eobRun;
                continue;
            }
            const HuffmanTable& ac = *acOf[b];
            for (int k = first; k <= last;) {
                if (hot.bits() < 32) hot.fill();
                // Several symbols at once where they stay inside the block (an end of block
                // only where the coefficients before it leave room for it).
                const uint32_t run = ac.run[hot.peek16() >> (16 - kRunBits)];
                const int after = k + static_cast<int>((run >> 4) & 0x7FF);
                if (after <= last + 1 && static_cast<int>(run & 15) <= hot.bits()) {
                    hot.drop(static_cast<int>(run & 15));
                    if ((run >> 15) != 0) break;
                    k = after;
                    continue;
                }
                const int rs = symbolAndBits(hot, ac);
                if (rs < 0) return std::nullopt;
                const int r = rs >> 4, s = rs & 15;
                if (s == 0) {
                    if (r == 15) {
                        k += 16;
                        if (k > last + 1) return std::nullopt;
                        continue;
                    }
                    if (kProgressive) {
                        eobRun = (1u << r) - 1;
                        if (r > 0) {
                            if (r > hot.bits()) hot.fill();
                            if (r > hot.bits()) return std::nullopt;
                            eobRun += hot.peek(r);
                            hot.drop(r);
                        }
                    } else if (r != 0) {
                        return std::nullopt;
                    }
                    break;
                }
                k += r;
                if (k > last) return std::nullopt;
                ++k;
            }
        }
        ++sinceRestart;
    }
    // All MCUs decoded: at most a few bytes of padding before the marker, restart markers
    // after the last MCU allowed.
    hot.alignToByte();
    int spare = 0;
    while (true) {
        hot.fill();
        spare += hot.bits();
        hot.clear();
        if (spare > 64) return std::nullopt;
        if (in.ended()) break;
    }
    if (in.marker() == 0) return std::nullopt;
    while (in.marker() >= 0xD0 && in.marker() <= 0xD7) {
        hot.passMarker();
        while (true) {
            hot.fill();
            spare += hot.bits();
            hot.clear();
            if (spare > 64) return std::nullopt;
            if (in.ended()) break;
        }
    }
    return in.markerAt();
}

std::optional<uint64_t> checkScanData(FastBits& in, const JpegState& state, const Scan& scan,
                                      const McuSnapshot* resume, int maxMcus, CheckTrail* trail) {
    return state.frame.progressive ? checkScanFrames<true>(in, state, scan, resume, maxMcus, trail)
                                   : checkScanFrames<false>(in, state, scan, resume, maxMcus, trail);
}

// Whether the scan's data at `start` decodes whole: its end (the marker after it) when it
// does, nullopt when it breaks or runs out (decodeScan then tells where). From `resume`
// when given: the rest of a scan from an MCU the exact decoder reached; maxMcus > 0 stops
// after that many MCUs that hold (a quick check of a join; the value is then no end).
std::optional<uint64_t> checkScan(JpegBytes& bytes, uint64_t start, const JpegState& state,
                                  const Scan& scan, const McuSnapshot* resume = nullptr,
                                  int maxMcus = 0, CheckTrail* trail = nullptr) {
    FastBits in = resume != nullptr ? FastBits(bytes, resume->reader) : FastBits(bytes, start);
    std::optional<uint64_t> end = checkScanData(in, state, scan, resume, maxMcus, trail);
    if (!end && trail != nullptr) trail->failedAt = in.position();
    return end;
}

// EXIF: the TIFF structure inside APP1; DateTimeOriginal (or DateTime) as the name.
std::string exifDate(std::span<const uint8_t> app1) {
    if (app1.size() < 14 || std::memcmp(app1.data(), "Exif\0\0", 6) != 0) return {};
    auto tiff = app1.subspan(6);
    const bool little = tiff[0] == 'I';
    auto get16 = [&](size_t at) -> uint32_t {
        if (at + 2 > tiff.size()) return 0;
        return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
    };
    auto get32 = [&](size_t at) -> uint32_t {
        if (at + 4 > tiff.size()) return 0;
        return little ? get16(at) | get16(at + 2) << 16 : get16(at) << 16 | get16(at + 2);
    };
    auto stringAt = [&](size_t entry) -> std::string {
        const uint32_t count = get32(entry + 4);
        const uint32_t where = count <= 4 ? static_cast<uint32_t>(entry + 8) : get32(entry + 8);
        if (count < 19 || where >= tiff.size() || count > tiff.size() - where) return {};
        return std::string(reinterpret_cast<const char*>(tiff.data() + where), 19);
    };
    std::string found;
    auto walkIfd = [&](uint32_t at, uint16_t wanted, uint32_t* exifPointer) {
        if (at == 0 || at + 2 > tiff.size()) return;
        const uint32_t count = std::min<uint32_t>(get16(at), 512);
        for (uint32_t i = 0; i < count; ++i) {
            const size_t entry = at + 2 + 12 * size_t{i};
            if (entry + 12 > tiff.size()) break;
            const uint32_t tag = get16(entry);
            if (tag == wanted && found.empty()) found = dateHint(stringAt(entry));
            if (tag == 0x8769 && exifPointer != nullptr) *exifPointer = get32(entry + 8);
        }
    };
    uint32_t exif = 0;
    walkIfd(get32(4), 0x0132, &exif);
    const std::string plain = found;
    found.clear();
    walkIfd(exif, 0x9003, nullptr);
    return found.empty() ? plain : found;
}

// Walks from SOI; `state` keeps what the segments defined.
struct WalkOutcome {
    WalkResult result;
    bool brokeInScan = false;
    uint64_t brokeAt = 0;
    uint64_t scanStart = 0;
    Scan scan;
    std::vector<McuSnapshot> snapshots;
    bool checkFailed = false;  // a quick check of a scan failed: walk again exactly
};

// Quick: each scan only checked (checkScan); Exact: decoded with decodeScan, keeping the
// decoder's snapshots of the scan that breaks, for a join.
enum class WalkMode { Quick, Exact };

WalkOutcome walkMarkers(JpegBytes& bytes, JpegState& state, WalkMode mode, uint64_t pos = 2) {
    WalkOutcome out;
    while (true) {
        auto ff = bytes.u8(pos);
        if (!ff) {
            out.result = damaged(pos, "the file ends before its EOI marker");
            return out;
        }
        if (*ff != 0xFF) {
            out.result = damaged(pos, "no marker where one must be");
            return out;
        }
        auto marker = bytes.u8(pos + 1);
        if (!marker) {
            out.result = damaged(pos, "the file ends inside a marker");
            return out;
        }
        if (*marker == 0xFF) {
            ++pos;  // fill byte
            continue;
        }
        const uint8_t m = *marker;
        if (m == 0xD9) {
            if (!state.sawScan) {
                out.result = damaged(pos + 2, "EOI before any scan");
                return out;
            }
            out.result = valid(pos + 2, {}, state.date);
            return out;
        }
        if (m == 0x00 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            if (pos == 2) {
                out.result = notThis();
                return out;
            }
            out.result = damaged(pos, "a marker out of place");
            return out;
        }
        auto length = bytes.be16(pos + 2);
        if (!length || *length < 2) {
            out.result = pos == 2 ? notThis() : damaged(pos, "a segment of no length");
            return out;
        }
        auto segment = bytes.bytes(pos + 4, *length - 2u);
        if (segment.size() != *length - 2u) {
            out.result = damaged(pos, "the file ends inside a segment");
            return out;
        }
        if ((m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)) {
            if (segment.size() < 6) {
                out.result = damaged(pos, "a frame header too short");
                return out;
            }
            Frame frame;
            frame.seen = true;
            frame.progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
            frame.huffman = m <= 0xC3;
            frame.height = static_cast<uint32_t>(segment[1] << 8 | segment[2]);
            frame.width = static_cast<uint32_t>(segment[3] << 8 | segment[4]);
            const size_t count = segment[5];
            if (count == 0 || count > 4 || segment.size() < 6 + 3 * count || frame.width == 0) {
                out.result = damaged(pos, "a frame header that cannot be");
                return out;
            }
            for (size_t i = 0; i < count; ++i) {
                Component c;
                c.id = segment[6 + 3 * i];
                c.h = segment[7 + 3 * i] >> 4;
                c.v = segment[7 + 3 * i] & 15;
                if (c.h == 0 || c.v == 0 || c.h > 4 || c.v > 4) {
                    out.result = damaged(pos, "a frame component that cannot be");
                    return out;
                }
                frame.hMax = std::max(frame.hMax, c.h);
                frame.vMax = std::max(frame.vMax, c.v);
                frame.components.push_back(c);
            }
            // An interleaved MCU holds at most 10 blocks.
            int blocks = 0;
            for (const Component& c : frame.components) blocks += c.h * c.v;
            if (count > 1 && blocks > 10) frame.huffman = false;
            if (!state.frame.seen) state.frame = frame;
        } else if (m == 0xC4) {
            size_t at = 0;
            while (at < segment.size()) {
                if (at + 17 > segment.size()) {
                    out.result = damaged(pos, "a Huffman table too short");
                    return out;
                }
                const uint8_t tc = segment[at] >> 4, th = segment[at] & 15;
                size_t total = 0;
                for (size_t i = 0; i < 16; ++i) total += segment[at + 1 + i];
                if (tc > 1 || th > 3 || total > 256 || at + 17 + total > segment.size()) {
                    out.result = damaged(pos, "a Huffman table that cannot be");
                    return out;
                }
                HuffmanTable& table = tc == 0 ? state.dc[th] : state.ac[th];
                if (!buildTable(segment.subspan(at + 1, 16), segment.subspan(at + 17, total),
                                table)) {
                    out.result = damaged(pos, "a Huffman table with too many codes");
                    return out;
                }
                at += 17 + total;
            }
        } else if (m == 0xDD) {
            if (segment.size() >= 2) state.restartInterval = static_cast<uint32_t>(segment[0] << 8 | segment[1]);
        } else if (m == 0xE1 && state.date.empty()) {
            state.date = exifDate(segment);
        } else if (m == 0xDA) {
            if (!state.frame.seen || segment.empty()) {
                out.result = damaged(pos, "a scan before its frame");
                return out;
            }
            Scan scan;
            const size_t count = segment[0];
            if (count == 0 || count > 4 || segment.size() < 1 + 2 * count + 3) {
                out.result = damaged(pos, "a scan header that cannot be");
                return out;
            }
            for (size_t i = 0; i < count; ++i) {
                const uint8_t id = segment[1 + 2 * i];
                const uint8_t tables = segment[2 + 2 * i];
                size_t index = state.frame.components.size();
                for (size_t c = 0; c < state.frame.components.size(); ++c)
                    if (state.frame.components[c].id == id) index = c;
                if (index == state.frame.components.size() || (tables >> 4) > 3 ||
                    (tables & 15) > 3) {
                    out.result = damaged(pos, "a scan of a component the frame lacks");
                    return out;
                }
                state.frame.components[index].dcTable = tables >> 4;
                state.frame.components[index].acTable = tables & 15;
                scan.components.push_back(index);
            }
            scan.ss = segment[1 + 2 * count];
            scan.se = segment[2 + 2 * count];
            scan.ah = segment[3 + 2 * count] >> 4;
            scan.al = segment[3 + 2 * count] & 15;
            if (scan.ss > 63 || scan.se > 63 || scan.ss > scan.se ||
                (state.frame.progressive && scan.ss != 0 && scan.components.size() != 1)) {
                out.result = damaged(pos, "a scan header that cannot be");
                return out;
            }
            const uint64_t dataStart = pos + 2 + *length;
            state.sawScan = true;
            // A scan that checks whole is the same to both modes; where the check breaks,
            // the exact decode begins at a state the check kept well before the break.
            const McuSnapshot* resume = nullptr;
            CheckTrail trail;
            if (canDecodeScan(state, scan)) {
                const std::optional<uint64_t> end =
                    checkScan(bytes, dataStart, state, scan, nullptr, 0, &trail);
                if (end) {
                    pos = *end;
                    continue;
                }
                if (mode == WalkMode::Quick) {
                    out.checkFailed = true;
                    out.result = damaged(dataStart, "the scan's data breaks");
                    return out;
                }
                for (size_t i = trail.markCount > trail.marks.size() ? trail.markCount - trail.marks.size() : 0;
                     i < trail.markCount; ++i) {
                    const McuSnapshot& mark = trail.marks[i % trail.marks.size()];
                    if (mark.reader.next + kExactLeadBytes <= trail.failedAt) resume = &mark;
                }
            }
            out.snapshots.clear();
            const ScanOutcome scanned = decodeScan(bytes, dataStart, state, scan,
                                                   mode == WalkMode::Exact ? &out.snapshots : nullptr,
                                                   resume);
            if (scanned.result != Decode::Done) {
                out.brokeInScan = scanned.checked && scanned.result == Decode::Broke;
                out.scan = scan;
                out.brokeAt = scanned.brokeAt;
                out.scanStart = dataStart;
                out.result = damaged(scanned.brokeAt, scanned.result == Decode::NeedMore
                                                         ? "the file ends inside a scan"
                                                         : "the scan's data breaks");
                return out;
            }
            pos = scanned.end;
            continue;
        }
        pos += 2 + *length;
    }
}

}  // namespace

// Whether a sector can be entropy-coded scan data: not all zeros, and every 0xFF in it
// followed by a stuffed 0x00, a restart marker or the end of the image.
bool couldBeScanData(std::span<const uint8_t> sector) {
    bool zeros = true;
    for (size_t i = 0; i < sector.size(); ++i) {
        zeros &= sector[i] == 0;
        if (sector[i] != 0xFF || i + 1 >= sector.size()) continue;
        const uint8_t next = sector[i + 1];
        if (next != 0x00 && next != 0xD9 && (next < 0xD0 || next > 0xD7)) return false;
    }
    return !zeros;
}

WalkResult walkJpeg(HitSource& source) {
    if (!source.startsWith(0, "\xFF\xD8\xFF")) return notThis();
    JpegBytes bytes(source);
    JpegState state;
    // Exact: a scan that checks whole costs the same as in a quick walk, and one that breaks
    // is decoded near the break at once (a quick walk first would check it all twice).
    WalkOutcome first = walkMarkers(bytes, state, WalkMode::Exact);
    if (first.result.verdict != Verdict::Damaged || !first.brokeInScan) return first.result;

    // A split: the first piece ends at a sector border at or before where the decode broke,
    // and the rest of the file begins at a later sector. Each candidate is decoded for a
    // few MCUs from the last MCU before the split; one that holds is walked to the end.
    const uint64_t brokeSector = first.brokeAt / kSector * kSector;
    const uint64_t lowest = brokeSector > kSplitSearchBytes ? brokeSector - kSplitSearchBytes : 0;
    int quickChecks = 0, fullWalks = 0;
    for (uint64_t split = brokeSector; split >= lowest && split > first.scanStart;
         split -= kSector) {
        const McuSnapshot* from = nullptr;
        for (const McuSnapshot& snapshot : first.snapshots)
            if (snapshot.reader.next <= split) from = &snapshot;
        if (from == nullptr) break;
        for (uint64_t resume = split + kSector;
             resume <= split + kMaxGapBytes && resume < source.limit(); resume += kSector) {
            if (!couldBeScanData(source.bytes(resume, kSector))) continue;
            if (source.otherStartAt(resume)) continue;
            if (++quickChecks > kMaxQuickChecks) return first.result;
            JpegBytes joined(source);
            joined.join(split, resume);
            if (!checkScan(joined, first.scanStart, state, first.scan, from, kQuickCheckMcus))
                continue;
            if (++fullWalks > kMaxFullWalks) return first.result;
            // The bytes before the split walked as before: go on from the MCU the quick
            // check began at, through the rest of the file.
            const std::optional<uint64_t> scanEnd =
                checkScan(joined, first.scanStart, state, first.scan, from);
            if (!scanEnd) continue;
            JpegState rest = state;
            WalkOutcome attempt = walkMarkers(joined, rest, WalkMode::Quick, *scanEnd);
            if (attempt.result.verdict != Verdict::Valid) continue;
            WalkResult result = attempt.result;
            result.pieces = {{0, split}, {resume, result.length - split}};
            return result;
        }
        if (split < kSector) break;
    }
    return first.result;
}

}  // namespace prendle::raw
