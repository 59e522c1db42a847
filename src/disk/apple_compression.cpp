/*
 * Decodes ADC, LZVN and LZFSE into a caller-sized output span, returning the bytes written or a
 * corruption error naming where the data went wrong. An LZFSE stream is a series of blocks that
 * ends with an end marker; each block is stored, an LZVN payload, or an FSE block whose packed or
 * full-width header gives symbol frequencies. buildTable turns those frequencies into tANS state
 * tables, and BackwardBits reads a payload from its end. Literals are decoded first, then
 * literal-count, match-length and distance triples copy them and earlier output. Every copy is
 * checked against both spans before it is made.
 */
#include "disk/apple_compression.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace prendle {

namespace {

// Copies a match byte by byte: source and destination overlap when the distance is short.
bool copyMatch(std::span<uint8_t> out, size_t& at, uint64_t distance, uint64_t length) {
    // Rejects distance 0, a distance reaching before the output's start and a length past its end.
    // Example: after "a", distance 1 and length 4 give "aaaa".
    if (distance == 0 || distance > at || length > out.size() - at) return false;
    for (uint64_t i = 0; i < length; ++i, ++at) out[at] = out[at - distance];
    return true;
}

}  // namespace

// Stops when either span runs out, so the count may be less than out.size(); no end marker is
// required.
Result<size_t> decodeAdc(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t from = 0, at = 0;
    while (from < in.size() && at < out.size()) {
        const uint8_t code = in[from++];
        if (code & 0x80) {
            // A run of literal bytes.
            const size_t length = (code & 0x7F) + 1u;
            if (length > in.size() - from || length > out.size() - at)
                return corruptError("ADC literal run of " + std::to_string(length) +
                                    " bytes at input byte " + std::to_string(from - 1) +
                                    " runs past the end");
            std::memcpy(out.data() + at, in.data() + from, length);
            from += length;
            at += length;
            continue;
        }
        uint64_t length = 0, distance = 0;
        if (code & 0x40) {
            // Three bytes: a length of 4 to 67, a 16-bit distance.
            if (in.size() - from < 2) return corruptError("ADC code cut off at the end");
            // Example: 0x45 then 0x01 0x02 gives length 9 and big-endian distance 0x0102 + 1 =
            // 259.
            length = (code & 0x3Fu) + 4;
            distance = ((uint64_t{in[from]} << 8) | in[from + 1]) + 1;
            from += 2;
        } else {
            // Two bytes: a length of 3 to 18, a 10-bit distance.
            if (in.size() - from < 1) return corruptError("ADC code cut off at the end");
            // Example: 0x2D then 0x10 gives length 11 + 3 = 14 and distance (1 << 8 | 0x10) + 1 =
            // 273.
            length = ((code & 0x3Cu) >> 2) + 3;
            distance = ((uint64_t{code & 0x03u} << 8) | in[from]) + 1;
            from += 1;
        }
        if (!copyMatch(out, at, distance, length))
            return corruptError("ADC match of " + std::to_string(length) + " bytes at distance " +
                                std::to_string(distance) + " from output byte " +
                                std::to_string(at) + " lies outside the output");
    }
    return at;
}

// Only the end-of-stream code ends decoding; running out of input first is damage. The count
// returned is the output written up to that code.
Result<size_t> decodeLzvn(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t from = 0, at = 0;
    // Kept across codes for the forms that reuse a distance; at 0 before any match, so such a
    // first match fails copyMatch.
    uint64_t previous = 0;
    // from never passes in.size(), so the subtraction cannot wrap.
    auto need = [&](size_t bytes) { return in.size() - from >= bytes; };
    auto literals = [&](uint64_t count) {
        if (count > in.size() - from || count > out.size() - at) return false;
        // An empty output has no storage to copy to, even for nothing.
        if (count != 0) std::memcpy(out.data() + at, in.data() + from, count);
        from += count;
        at += count;
        return true;
    };
    while (true) {
        if (!need(1)) return corruptError("LZVN stream ends without its end-of-stream code");
        const size_t opcodeAt = from;
        const uint8_t op = in[from];
        // Distance starts as the previous one; only the forms that carry a distance replace it.
        uint64_t literalCount = 0, matchLength = 0, distance = previous;
        bool ok = true;
        if (op == 0x06) {
            return at;  // end of stream
        } else if (op == 0x0E || op == 0x16) {
            from += 1;  // no operation
            continue;
        } else if (op >= 0xF0) {
            // A match at the previous distance: 1111MMMM, or 11110000 and a length byte.
            if (op == 0xF0) {
                if (!need(2)) return corruptError("LZVN code cut off at the end");
                // Example: 0xF0 then 5 gives 21 bytes; 0xF3 alone gives 3.
                matchLength = in[from + 1] + 16u;
                from += 2;
            } else {
                matchLength = op & 0x0Fu;
                from += 1;
            }
        } else if (op >= 0xE0) {
            // Literals only: 1110LLLL, or 11100000 and a count byte.
            if (op == 0xE0) {
                if (!need(2)) return corruptError("LZVN code cut off at the end");
                // Example: 0xE0 then 5 gives 21 literals; 0xE5 alone gives 5.
                literalCount = in[from + 1] + 16u;
                from += 2;
            } else {
                literalCount = op & 0x0Fu;
                from += 1;
            }
            if (!literals(literalCount))
                return corruptError("LZVN literals at input byte " + std::to_string(opcodeAt) +
                                    " run past the end");
            continue;
        } else if ((op & 0xF0) == 0xD0 || (op & 0xF0) == 0x70 ||
                   (op <= 0x3E && (op & 7) == 6)) {
            return corruptError("LZVN: undefined code 0x" + std::to_string(op) + " at input byte " +
                                std::to_string(opcodeAt));
        } else if ((op & 0xE0) == 0xA0) {
            // Medium distance: 101LLMMM, then 16 bits of DDDDDDDDDDDDDDMM.
            if (!need(3)) return corruptError("LZVN code cut off at the end");
            // Example: 0xA9 then 0x0D 0x00 gives word 13, 1 literal, match (1 << 2 | 1) + 3 = 8,
            // distance 13 >> 2 = 3.
            const uint32_t word = in[from + 1] | (uint32_t{in[from + 2]} << 8);
            literalCount = (op >> 3) & 3u;
            matchLength = ((uint64_t{op & 7u} << 2) | (word & 3u)) + 3;
            distance = word >> 2;
            from += 3;
        } else if ((op & 7) == 7) {
            // Large distance: LLMMM111 and 16 bits of distance.
            if (!need(3)) return corruptError("LZVN code cut off at the end");
            literalCount = op >> 6;
            matchLength = ((op >> 3) & 7u) + 3;
            // The distance is little-endian here, unlike ADC.
            distance = in[from + 1] | (uint64_t{in[from + 2]} << 8);
            from += 3;
        } else if ((op & 7) == 6) {
            // The previous distance: LLMMM110.
            literalCount = op >> 6;
            matchLength = ((op >> 3) & 7u) + 3;
            from += 1;
        } else {
            // Small distance: LLMMMDDD and 8 more bits of it.
            if (!need(2)) return corruptError("LZVN code cut off at the end");
            literalCount = op >> 6;
            matchLength = ((op >> 3) & 7u) + 3;
            // Example: 0x4A then 0x10 gives 1 literal, match 4, distance 2 << 8 | 0x10 = 528.
            distance = (uint64_t{op & 7u} << 8) | in[from + 1];
            from += 2;
        }
        // A code's literals are written before its match, so the match may copy them.
        ok = literals(literalCount);
        if (ok) ok = copyMatch(out, at, distance, matchLength);
        if (!ok)
            return corruptError("LZVN code at input byte " + std::to_string(opcodeAt) + " (" +
                                std::to_string(literalCount) + " literals, match of " +
                                std::to_string(matchLength) + " at distance " +
                                std::to_string(distance) + ") lies outside the data");
        previous = distance;
    }
}

namespace {

// Symbol and state counts of the literal-count (L), match-length (M), distance (D) and
// literal-byte streams.
constexpr int kLSymbols = 20, kMSymbols = 20, kDSymbols = 64, kLiteralSymbols = 256;
constexpr int kLStates = 64, kMStates = 64, kDStates = 256, kLiteralStates = 1024;
// Per-block limits that decodeFseBlock checks before sizing its literal buffer.
constexpr uint32_t kMatchesPerBlock = 10000;
constexpr uint32_t kLiteralsPerBlock = 4 * kMatchesPerBlock;

// A symbol stands for its base plus that many raw extra bits. Example: L symbol 18 is 28 plus 5
// bits, 28 to 59, just below symbol 19's base of 60; D symbol 5 is 6 or 7.
constexpr uint8_t kLExtraBits[kLSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr int32_t kLBase[kLSymbols] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                       10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
constexpr uint8_t kMExtraBits[kMSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
constexpr int32_t kMBase[kMSymbols] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                       10, 11, 12, 13, 14, 15, 16, 24, 56, 312};
constexpr uint8_t kDExtraBits[kDSymbols] = {
    0, 0, 0, 0, 1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5, 5, 6, 6, 6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};
constexpr int32_t kDBase[kDSymbols] = {
    0,     1,     2,     3,     4,     6,      8,      10,     12,     16,    20,
    24,    28,    36,    44,    52,    60,     76,     92,     108,    124,   156,
    188,   220,   252,   316,   380,   444,    508,    636,    764,    892,   1020,
    1276,  1532,  1788,  2044,  2556,  3068,   3580,   4092,   5116,   6140,  7164,
    8188,  10236, 12284, 14332, 16380, 20476,  24572,  28668,  32764,  40956, 49148,
    57340, 65532, 81916, 98300, 114684, 131068, 163836, 196604, 229372};

// One state of a table-driven (tANS) decoder: how many bits to read, what they lead to.
struct StateEntry {
    // bits are read at this state, symbol is emitted, and delta plus the bits read is the next
    // state.
    int8_t bits = 0;
    uint8_t symbol = 0;
    int16_t delta = 0;
};
struct ValueEntry {
    // totalBits covers both; the upper part picks the next state and the low valueBits are added
    // to base.
    uint8_t totalBits = 0;  // state bits and extra bits
    uint8_t valueBits = 0;
    int16_t delta = 0;
    int32_t base = 0;
};

// Gives 32 for zero, where __builtin_clz is undefined.
int leadingZeros(uint32_t value) { return value == 0 ? 32 : __builtin_clz(value); }

// Spreads each symbol over as many states as its frequency; a state reads k or k-1 bits.
template <class Entry, class Fill>
bool buildTable(int states, std::span<const uint16_t> freq, std::vector<Entry>& table, Fill fill) {
    table.assign(static_cast<size_t>(states), Entry{});
    const int stateZeros = leadingZeros(static_cast<uint32_t>(states));
    int used = 0;
    for (size_t symbol = 0; symbol < freq.size(); ++symbol) {
        const int f = freq[symbol];
        if (f == 0) continue;
        if (f > states - used) return false;
        // Example with 64 states and f = 5: k = 29 - 25 = 4, j0 = (128 >> 4) - 5 = 3. Entries 0 to
        // 2 read 4 bits with deltas 16, 32, 48; entries 3 and 4 read 3 bits with deltas 0 and 8.
        // Together they reach all 64 next states.
        const int k = leadingZeros(static_cast<uint32_t>(f)) - stateZeros;
        const int j0 = ((2 * states) >> k) - f;
        for (int j = 0; j < f; ++j) {
            Entry& e = table[static_cast<size_t>(used + j)];
            if (j < j0) {
                fill(e, symbol, k, ((f + j) << k) - states);
            } else {
                fill(e, symbol, k - 1, (j - j0) << (k - 1));
            }
        }
        used += f;
    }
    return true;
}

// Bits read from the end of a buffer towards its start, as the encoder wrote them.
class BackwardBits {
public:
    // Starts at the end; every load moves at_ towards the start.
    BackwardBits(std::span<const uint8_t> bytes) : bytes_(bytes), at_(bytes.size()) {}
    bool init(int extraBits) {
        // The last bytes give 56 + extraBits valid bits (extraBits -7..0).
        if (extraBits < -7 || extraBits > 0) return false;
        // Example: extraBits -3 loads 8 bytes and keeps 61 bits; 0 loads 7 bytes and keeps 56. The
        // bits above the count must be zero.
        const size_t take = extraBits != 0 ? 8 : 7;
        if (at_ < take) return false;
        at_ -= take;
        accum_ = 0;
        for (size_t i = 0; i < take; ++i) accum_ |= uint64_t{bytes_[at_ + i]} << (8 * i);
        count_ = (extraBits != 0 ? 64 : 56) + extraBits;
        return count_ < 64 && (accum_ >> count_) == 0;
    }
    bool refill() {
        // Tops up by whole bytes to 56 to 63 bits. Example: 20 bits held, 43 & ~7 = 40, so 5 bytes
        // load and 60 bits are held. It fails only when fewer bytes remain than needed.
        const int bits = (63 - count_) & ~7;
        const size_t take = static_cast<size_t>(bits >> 3);
        if (take > at_) return false;
        at_ -= take;
        uint64_t incoming = 0;
        for (size_t i = 0; i < take; ++i) incoming |= uint64_t{bytes_[at_ + i]} << (8 * i);
        accum_ = bits == 0 ? accum_ : (accum_ << bits) | incoming;
        count_ += bits;
        return true;
    }
    // Reads n bits (n ≤ count); an overdraw marks the stream as damaged.
    uint64_t pull(int n) {
        if (n > count_) {
            damaged_ = true;
            return 0;
        }
        // The top n of the held bits are taken, so bits come out in the order the encoder pushed
        // them.
        count_ -= n;
        const uint64_t value = n == 0 ? 0 : accum_ >> count_;
        // The count 0 case avoids shifting by 64.
        accum_ &= count_ == 0 ? 0 : (~uint64_t{0} >> (64 - count_));
        return value;
    }
    bool damaged() const { return damaged_; }

private:
    std::span<const uint8_t> bytes_;
    size_t at_;
    uint64_t accum_ = 0;
    int count_ = 0;
    bool damaged_ = false;
};

struct BlockHeader {
    uint32_t rawBytes = 0;
    uint32_t literalCount = 0, literalPayloadBytes = 0, matchCount = 0;
    // Passed to BackwardBits::init, which accepts only -7 to 0.
    int literalBits = 0;
    std::array<uint16_t, 4> literalState{};
    uint32_t lmdPayloadBytes = 0;
    int lmdBits = 0;
    uint32_t headerBytes = 0;
    uint16_t lState = 0, mState = 0, dState = 0;
    std::array<uint16_t, kLSymbols> lFreq{};
    std::array<uint16_t, kMSymbols> mFreq{};
    std::array<uint16_t, kDSymbols> dFreq{};
    std::array<uint16_t, kLiteralSymbols> literalFreq{};
};

uint64_t le64(std::span<const uint8_t> bytes, size_t at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
    return value;
}
uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
    return bytes[at] | (uint32_t{bytes[at + 1]} << 8) | (uint32_t{bytes[at + 2]} << 16) |
           (uint32_t{bytes[at + 3]} << 24);
}
// Example: field(w, 20, 20) is bits 20 to 39 of w.
uint64_t field(uint64_t word, int offset, int bits) {
    return (word >> offset) & ((uint64_t{1} << bits) - 1);
}

// The compact header: three packed 64-bit words, then the frequencies in a variable-length
// code of 2 to 14 bits each.
Result<BlockHeader> decodeV2Header(std::span<const uint8_t> in) {
    // The fixed part is 32 bytes; headerBytes, which includes it, must lie within the input.
    if (in.size() < 32) return corruptError("LZFSE block header cut off");
    BlockHeader h;
    h.rawBytes = le32(in, 4);
    const uint64_t w0 = le64(in, 8), w1 = le64(in, 16), w2 = le64(in, 24);
    h.literalCount = static_cast<uint32_t>(field(w0, 0, 20));
    h.literalPayloadBytes = static_cast<uint32_t>(field(w0, 20, 20));
    h.matchCount = static_cast<uint32_t>(field(w0, 40, 20));
    // A 3-bit field minus 7 gives -7 to 0.
    h.literalBits = static_cast<int>(field(w0, 60, 3)) - 7;
    for (int i = 0; i < 4; ++i) h.literalState[i] = static_cast<uint16_t>(field(w1, 10 * i, 10));
    h.lmdPayloadBytes = static_cast<uint32_t>(field(w1, 40, 20));
    h.lmdBits = static_cast<int>(field(w1, 60, 3)) - 7;
    h.headerBytes = static_cast<uint32_t>(field(w2, 0, 32));
    h.lState = static_cast<uint16_t>(field(w2, 32, 10));
    h.mState = static_cast<uint16_t>(field(w2, 42, 10));
    h.dState = static_cast<uint16_t>(field(w2, 52, 10));
    if (h.headerBytes < 32 || h.headerBytes > in.size())
        return corruptError("LZFSE block header of " + std::to_string(h.headerBytes) +
                            " bytes does not fit");
    // The low five bits pick a code length n. Lengths 8 and 14 carry their value in the bits above
    // the low four, giving 8 to 23 and 24 to 1047; shorter codes take it from kValueTable.
    static constexpr int8_t kBitsTable[32] = {2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14,
                                              2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14};
    static constexpr int8_t kValueTable[32] = {0, 2, 1, 4, 0, 3, 1, -1, 0, 2, 1, 5, 0, 3, 1, -1,
                                               0, 2, 1, 6, 0, 3, 1, -1, 0, 2, 1, 7, 0, 3, 1, -1};
    size_t at = 32;
    uint32_t accum = 0;
    int count = 0;
    auto readTable = [&](std::span<uint16_t> freq) {
        for (auto& f : freq) {
            // At least 14 bits are kept, the longest code, unless the header's bytes run out.
            while (count < 14 && at < h.headerBytes) {
                accum |= uint32_t{in[at++]} << count;
                count += 8;
            }
            const uint32_t low = accum & 31;
            const int n = kBitsTable[low];
            // A code longer than the bits left means the tables are cut off.
            if (n > count) return false;
            uint32_t value = 0;
            if (n == 8) {
                value = 8 + ((accum >> 4) & 0xF);
            } else if (n == 14) {
                value = 24 + ((accum >> 4) & 0x3FF);
            } else {
                value = static_cast<uint32_t>(kValueTable[low]);
            }
            f = static_cast<uint16_t>(value);
            accum = n == 32 ? 0 : accum >> n;
            count -= n;
        }
        return true;
    };
    if (!readTable(h.lFreq) || !readTable(h.mFreq) || !readTable(h.dFreq) ||
        !readTable(h.literalFreq))
        return corruptError("LZFSE block header: the frequency tables are cut off");
    // Only padding within the last byte may be left, and every header byte must have been used.
    if (count >= 8 || at != h.headerBytes)
        return corruptError("LZFSE block header: the frequency tables do not end with it");
    return h;
}

Result<BlockHeader> decodeV1Header(std::span<const uint8_t> in) {
    // Fields in full: sizes, counts, bit counts and states, then 360 16-bit frequencies.
    constexpr size_t kBytes = 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 8 + 4 + 6 + 2 * 360;
    if (in.size() < kBytes) return corruptError("LZFSE version 1 block header cut off");
    BlockHeader h;
    h.rawBytes = le32(in, 4);
    // 8: payload bytes (the sum of the two below).
    h.literalCount = le32(in, 12);
    h.matchCount = le32(in, 16);
    h.literalPayloadBytes = le32(in, 20);
    h.lmdPayloadBytes = le32(in, 24);
    // Read as signed; init rejects values outside -7 to 0.
    h.literalBits = static_cast<int32_t>(le32(in, 28));
    size_t at = 32;
    for (auto& state : h.literalState) {
        state = static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
        at += 2;
    }
    h.lmdBits = static_cast<int32_t>(le32(in, at));
    at += 4;
    h.lState = static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
    h.mState = static_cast<uint16_t>(in[at + 2] | (in[at + 3] << 8));
    h.dState = static_cast<uint16_t>(in[at + 4] | (in[at + 5] << 8));
    at += 6;
    auto readTable = [&](std::span<uint16_t> freq) {
        for (auto& f : freq) {
            f = static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
            at += 2;
        }
    };
    readTable(h.lFreq);
    readTable(h.mFreq);
    readTable(h.dFreq);
    readTable(h.literalFreq);
    h.headerBytes = static_cast<uint32_t>(at);
    return h;
}

// One compressed block: literals from four interleaved states, then (literal count, match
// length, distance) triples that copy them and earlier output. `input` runs from the start
// of the stream to the end of the block's payload, which starts at payloadAt: the bit
// readers refill a few bytes at a time and may load bytes before their part (the encoder's
// streams are read so), never before the stream's start.
Status decodeFseBlock(const BlockHeader& h, std::span<const uint8_t> input, size_t payloadAt,
                      std::span<uint8_t> out, size_t& at) {
    // Writes start at out[at] and advance at; the caller checks the count against the block's
    // size.
    std::span<const uint8_t> payload = input.subspan(payloadAt);
    if (h.literalCount > kLiteralsPerBlock || h.matchCount > kMatchesPerBlock)
        return corruptError("LZFSE block of " + std::to_string(h.literalCount) + " literals and " +
                            std::to_string(h.matchCount) + " matches exceeds the format's limits");
    // Summed in 64 bits so two 32-bit sizes from a version 1 header cannot wrap.
    if (uint64_t{h.literalPayloadBytes} + h.lmdPayloadBytes > payload.size())
        return corruptError("LZFSE block payload runs past the end of the data");
    // Starting states must index the tables built below.
    for (uint16_t state : h.literalState)
        if (state >= kLiteralStates) return corruptError("LZFSE literal state out of range");
    if (h.lState >= kLStates || h.mState >= kMStates || h.dState >= kDStates)
        return corruptError("LZFSE match state out of range");

    std::vector<StateEntry> literalTable;
    auto fillState = [](StateEntry& e, size_t symbol, int k, int delta) {
        e.bits = static_cast<int8_t>(k);
        e.symbol = static_cast<uint8_t>(symbol);
        e.delta = static_cast<int16_t>(delta);
    };
    if (!buildTable(kLiteralStates, h.literalFreq, literalTable, fillState))
        return corruptError("LZFSE literal frequencies add up past their states");
    auto valueTable = [](int states, std::span<const uint16_t> freq, const uint8_t* extra,
                         const int32_t* base, std::vector<ValueEntry>& table) {
        return buildTable(states, freq, table,
                          [&](ValueEntry& e, size_t symbol, int k, int delta) {
                              e.totalBits = static_cast<uint8_t>(k + extra[symbol]);
                              e.valueBits = extra[symbol];
                              e.delta = static_cast<int16_t>(delta);
                              e.base = base[symbol];
                          });
    };
    std::vector<ValueEntry> lTable, mTable, dTable;
    if (!valueTable(kLStates, h.lFreq, kLExtraBits, kLBase, lTable) ||
        !valueTable(kMStates, h.mFreq, kMExtraBits, kMBase, mTable) ||
        !valueTable(kDStates, h.dFreq, kDExtraBits, kDBase, dTable))
        return corruptError("LZFSE match frequencies add up past their states");

    // Literals, four at a time.
    std::vector<uint8_t> literals((h.literalCount + 3u) & ~3u);
    // The literal stream ends where its payload ends and is read backwards from there; the match
    // stream follows it.
    BackwardBits literalBits(input.first(payloadAt + h.literalPayloadBytes));
    if (!literalBits.init(h.literalBits)) return corruptError("LZFSE literal stream is damaged");
    std::array<uint32_t, 4> states{h.literalState[0], h.literalState[1], h.literalState[2],
                                   h.literalState[3]};
    for (size_t i = 0; i < literals.size(); i += 4) {
        // One refill per round is enough: a 1024-state table reads at most 10 bits, so four reads
        // take 40 of the at least 56 held.
        if (!literalBits.refill()) return corruptError("LZFSE literal stream is cut off");
        for (size_t k = 0; k < 4; ++k) {
            const StateEntry& e = literalTable[states[k]];
            literals[i + k] = e.symbol;
            const int64_t next = e.delta + static_cast<int64_t>(literalBits.pull(e.bits));
            if (next < 0 || next >= kLiteralStates || literalBits.damaged())
                return corruptError("LZFSE literal stream is damaged");
            states[k] = static_cast<uint32_t>(next);
        }
    }

    BackwardBits lmdBits(input.first(payloadAt + h.literalPayloadBytes + h.lmdPayloadBytes));
    if (!lmdBits.init(h.lmdBits)) return corruptError("LZFSE match stream is damaged");
    uint32_t lState = h.lState, mState = h.mState, dState = h.dState;
    auto value = [&](const std::vector<ValueEntry>& table, uint32_t& state, int stateCount) {
        const ValueEntry& e = table[state];
        const uint64_t bits = lmdBits.pull(e.totalBits);
        // The bits above valueBits lead to the next state; an out-of-range state returns -1.
        const int64_t next = e.delta + static_cast<int64_t>(bits >> e.valueBits);
        if (next < 0 || next >= stateCount) {
            state = 0;
            return int64_t{-1};
        }
        state = static_cast<uint32_t>(next);
        return e.base + static_cast<int64_t>(bits & ((uint64_t{1} << e.valueBits) - 1));
    };
    size_t literalAt = 0;
    int64_t distance = -1;
    for (uint32_t i = 0; i < h.matchCount; ++i) {
        // One refill per triple is enough: at most 6 + 8, 6 + 11 and 8 + 15 bits, 54 of the at
        // least 56 held.
        if (!lmdBits.refill()) return corruptError("LZFSE match stream is cut off");
        const int64_t l = value(lTable, lState, kLStates);
        const int64_t m = value(mTable, mState, kMStates);
        const int64_t d = value(dTable, dState, kDStates);
        if (l < 0 || m < 0 || d < 0 || lmdBits.damaged())
            return corruptError("LZFSE match stream is damaged");
        // D 0 reuses the last distance; if no triple has given one, copyMatch rejects the 0 passed
        // below.
        if (d != 0) distance = d;
        if (static_cast<uint64_t>(l) > literals.size() - literalAt ||
            static_cast<uint64_t>(l) > out.size() - at)
            return corruptError("LZFSE match " + std::to_string(i) + " takes " +
                                std::to_string(l) + " literals past the end");
        if (l != 0) std::memcpy(out.data() + at, literals.data() + literalAt, static_cast<size_t>(l));
        literalAt += static_cast<size_t>(l);
        at += static_cast<size_t>(l);
        // A match length of 0 copies nothing and needs no distance.
        if (m > 0 && !copyMatch(out, at, static_cast<uint64_t>(distance < 0 ? 0 : distance),
                                static_cast<uint64_t>(m)))
            return corruptError("LZFSE match " + std::to_string(i) + " of " + std::to_string(m) +
                                " bytes at distance " + std::to_string(distance) +
                                " lies outside the output");
    }
    return {};
}

}  // namespace

// Each block's size is checked against the room left before decoding, so every decoder gets
// exactly its slice. The result is the total at the end marker.
Result<size_t> decodeLzfse(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t from = 0, at = 0;
    while (true) {
        // Fewer than 4 bytes cannot hold the end marker.
        if (in.size() - from < 4) return corruptError("LZFSE stream ends without \"bvx$\"");
        std::span<const uint8_t> block = in.subspan(from);
        const uint32_t magic = le32(block, 0);
        auto tooShort = [&] {
            return corruptError("LZFSE block at input byte " + std::to_string(from) +
                                " is cut off");
        };
        if (magic == 0x24787662) return at;  // "bvx$"
        if (block.size() < 8) return tooShort();
        const uint32_t rawBytes = le32(block, 4);
        // A block that would overfill the output is damage (or a chunk larger than said).
        if (rawBytes > out.size() - at)
            return corruptError("LZFSE block at input byte " + std::to_string(from) + " of " +
                                std::to_string(rawBytes) + " bytes overfills the output");
        if (magic == 0x2d787662) {  // "bvx-": stored
            if (block.size() - 8 < rawBytes) return tooShort();
            if (rawBytes != 0) std::memcpy(out.data() + at, block.data() + 8, rawBytes);
            at += rawBytes;
            from += 8 + size_t{rawBytes};
        } else if (magic == 0x6e787662) {  // "bvxn": LZVN
            if (block.size() < 12) return tooShort();
            const uint32_t payloadBytes = le32(block, 8);
            if (block.size() - 12 < payloadBytes) return tooShort();
            // The LZVN decoder gets exactly rawBytes of room and must fill all of it.
            auto produced = decodeLzvn(block.subspan(12, payloadBytes), out.subspan(at, rawBytes));
            if (!produced) return produced.error();
            if (produced.value() != rawBytes)
                return corruptError("LZVN block gives " + std::to_string(produced.value()) +
                                    " of its " + std::to_string(rawBytes) + " bytes");
            at += rawBytes;
            from += 12 + size_t{payloadBytes};
        } else if (magic == 0x32787662 || magic == 0x31787662) {  // "bvx2", "bvx1"
            auto header = magic == 0x32787662 ? decodeV2Header(block) : decodeV1Header(block);
            if (!header) return header.error();
            const BlockHeader& h = header.value();
            const uint64_t payloadBytes = uint64_t{h.literalPayloadBytes} + h.lmdPayloadBytes;
            // headerBytes is already known to fit the block, so the subtraction cannot wrap.
            if (block.size() - h.headerBytes < payloadBytes) return tooShort();
            const size_t before = at;
            // The input runs from the stream's start so the backward readers may load bytes before
            // the payload. The output stops at this block's end, so the block cannot write past
            // its declared size.
            auto decoded = decodeFseBlock(
                h, in.first(from + h.headerBytes + static_cast<size_t>(payloadBytes)),
                from + h.headerBytes, out.first(before + rawBytes), at);
            if (!decoded) return decoded.error();
            if (at - before != rawBytes)
                return corruptError("LZFSE block gives " + std::to_string(at - before) +
                                    " of its " + std::to_string(rawBytes) + " bytes");
            from += h.headerBytes + payloadBytes;
        } else {
            return corruptError("LZFSE: unknown block magic at input byte " +
                                std::to_string(from));
        }
    }
}

}  // namespace prendle
