// SHA-256 (FIPS 180-4). The portable rounds are checked against the standard's examples;
// the SHA-NI path against the portable one.
#include "common/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace prendle {

namespace {

// The 64 round constants, one added in each round; 16-byte alignment lets shaNiBlocks read them
// four at a time with the aligned _mm_load_si128.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Every call here passes n between 2 and 25, so the shift by 32 - n never reaches 32, which would
// be undefined.
inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Compresses count whole 64-byte blocks into the eight state words; a partial block stays with the
// caller.
void portableBlocks(uint32_t* state, const uint8_t* data, size_t count) {
    for (; count > 0; --count, data += 64) {
        uint32_t w[64];
        // The 16 message words are read big-endian, so bytes 00 01 02 03 become 0x00010203
        // whatever the CPU's byte order.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t{data[4 * i]} << 24 | uint32_t{data[4 * i + 1]} << 16 |
                   uint32_t{data[4 * i + 2]} << 8 | data[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The rounds work on copies so that the block's result can be added back onto the
        // unchanged state afterwards.
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4],
                 f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                kRound[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding instead of replacing chains the blocks: each block's output depends on every
        // block before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(__x86_64__)
// The target attribute allows the SHA and SSE intrinsics in this function alone; runBlocks calls
// it only when cpuHasSha returned true.
__attribute__((target("sha,sse4.1,ssse3"))) void shaNiBlocks(uint32_t* state, const uint8_t* data,
                                                               size_t count) {
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // Repacks the eight state words from array order into the two-register layout the sha256rnds2
    // instruction works on; the shuffles after the loop undo it before the store.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    state1 = _mm_shuffle_epi32(state1, 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);
    for (; count > 0; --count, data += 64) {
        // Kept so that the block's result can be added to the state from before it, as the
        // portable path does.
        const __m128i saved0 = state0, saved1 = state1;
        __m128i msgs[4];
        // Each pass runs four rounds, two per sha256rnds2, so 16 passes cover all 64; msgs is a
        // ring of four registers holding the next 16 schedule words.
        for (int i = 0; i < 16; ++i) {
            // Only the first four passes load message bytes; later passes use words built by the
            // msg1 and msg2 steps.
            if (i < 4) {
                msgs[i] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
            }
            __m128i k = _mm_add_epi32(
                msgs[i % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
            state1 = _mm_sha256rnds2_epu32(state1, state0, k);
            // sha256rnds2 uses only the low two words of k, so the high two are moved down for the
            // second pair of rounds.
            k = _mm_shuffle_epi32(k, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, k);
            // msg2 completes the words for passes 4 to 15 and msg1 starts them three passes ahead,
            // so expansion stops once round 63's words exist.
            if (i >= 3 && i < 15) {
                const __m128i t = _mm_alignr_epi8(msgs[i % 4], msgs[(i + 3) % 4], 4);
                msgs[(i + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(msgs[(i + 1) % 4], t), msgs[i % 4]);
            }
            if (i >= 1 && i <= 12) msgs[(i + 3) % 4] = _mm_sha256msg1_epu32(msgs[(i + 3) % 4], msgs[i % 4]);
        }
        state0 = _mm_add_epi32(state0, saved0);
        state1 = _mm_add_epi32(state1, saved1);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool cpuHasSha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b >> 29) & 1;
    unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0;
    if (!__get_cpuid(1, &a1, &b1, &c1, &d1)) return false;
    const bool sse41 = (c1 >> 19) & 1;
    const bool ssse3 = (c1 >> 9) & 1;
    return sha && sse41 && ssse3;
}
#endif

void runBlocks(uint32_t* state, const uint8_t* data, size_t count) {
#if defined(__x86_64__)
    // A function-local static: the CPU is queried once, on the first call, and C++ makes that
    // initialization thread-safe.
    static const bool kSha = cpuHasSha();
    if (kSha) {
        shaNiBlocks(state, data, count);
        return;
    }
#endif
    portableBlocks(state, data, count);
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
             0x5be0cd19} {}

void Sha256::blocks(const uint8_t* data, size_t count) {
    runBlocks(state_.data(), data, count);
}

void Sha256::update(std::span<const uint8_t> bytes) {
    // An empty file's span may have no data pointer at all, which memcpy must not see.
    if (bytes.empty()) return;
    totalBytes_ += bytes.size();
    size_t at = 0;
    // Tops up a partial block left by an earlier call first: with 60 bytes pending and 10 given, 4
    // complete the block, which is hashed, and the other 6 go on below.
    if (pendingBytes_ > 0) {
        const size_t take = std::min(bytes.size(), 64 - pendingBytes_);
        std::memcpy(pending_.data() + pendingBytes_, bytes.data(), take);
        pendingBytes_ += take;
        at = take;
        // Still short of 64 bytes, so all of the input now sits in pending_ and nothing is hashed.
        if (pendingBytes_ < 64) return;
        blocks(pending_.data(), 1);
        pendingBytes_ = 0;
    }
    // Whole blocks are hashed straight from the caller's bytes without copying; the remainder,
    // under 64 bytes, is kept for the next call or finish().
    const size_t whole = (bytes.size() - at) / 64;
    if (whole > 0) blocks(bytes.data() + at, whole);
    at += whole * 64;
    std::memcpy(pending_.data(), bytes.data() + at, bytes.size() - at);
    pendingBytes_ = bytes.size() - at;
}

std::array<uint8_t, 32> Sha256::finish() {
    // The message length in bits, appended big-endian as the padding requires.
    const uint64_t bits = totalBytes_ * 8;
    // tail starts with the 0x80 marker and zeros; 72 bytes fits the longest case, 56 pending bytes
    // needing 64 padding bytes plus 8 for the length.
    uint8_t tail[72] = {0x80};
    // Pads up to byte 56 of this block, or of the next when fewer than 8 bytes remain: 10 pending
    // gives 46, so 10 + 46 + 8 = 64; 60 pending gives 60, so 60 + 60 + 8 = 128.
    const size_t padding = (pendingBytes_ < 56 ? 56 : 120) - pendingBytes_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // update counts the padding into totalBytes_, so the count is restored afterwards; bits was
    // taken before that.
    const uint64_t before = totalBytes_;
    update(std::span<const uint8_t>(tail, padding + 8));
    totalBytes_ = before;
    std::array<uint8_t, 32> out{};
    // The state words are written out big-endian to form the 32-byte digest.
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(state_[i] >> (24 - 8 * k));
    return out;
}

std::string Sha256::finishHex() {
    // Lower-case hex, two characters per byte, as DfxmlFileObject's sha256 field expects.
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : finish()) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

std::string sha256Hex(std::span<const uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finishHex();
}

}  // namespace prendle
