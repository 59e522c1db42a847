// ADC, LZVN and LZFSE decoding: vectors made by the reference lzfse encoder (built apart from
// the project, see tests/fixtures/make_evidence_containers.sh), ADC streams from a tiny
// encoder below, and damaged copies that must end in errors, never outside the buffers.
#include "disk/apple_compression.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "disk/decompress.h"
#include "support/image_builder.h"

namespace prendle {
namespace {

using test::Bytes;

const std::string kVectors = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/containers/evidence/vectors/";

Bytes vector(const std::string& name) { return test::readWholeFile(kVectors + name); }

Bytes unpacked(const std::string& name) {
    test::TempFolder folder;
    const std::string out = folder.path() + "/v";
    const std::string command = "xz -dc '" + kVectors + name + ".xz' > '" + out + "'";
    if (std::system(command.c_str()) != 0) return {};
    return test::readWholeFile(out);
}

// ADC as the format allows it: literal runs of 1-128 bytes, two-byte codes (3-18 bytes at a
// distance up to 1024) and three-byte codes (4-67 bytes up to 65536).
Bytes adcEncode(const Bytes& data) {
    Bytes out, literals;
    auto flush = [&] {
        for (size_t i = 0; i < literals.size(); i += 128) {
            const size_t n = std::min<size_t>(128, literals.size() - i);
            out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
            out.insert(out.end(), literals.begin() + static_cast<std::ptrdiff_t>(i),
                       literals.begin() + static_cast<std::ptrdiff_t>(i + n));
        }
        literals.clear();
    };
    for (size_t i = 0; i < data.size();) {
        size_t bestLength = 0, bestDistance = 0;
        for (size_t d = 1; d <= std::min<size_t>(i, 1024); ++d) {
            size_t n = 0;
            while (i + n < data.size() && n < 67 && data[i + n - d] == data[i + n]) ++n;
            if (n > bestLength) {
                bestLength = n;
                bestDistance = d;
            }
        }
        if (bestLength >= 3 && bestDistance <= 1024 && bestLength <= 18) {
            flush();
            out.push_back(static_cast<uint8_t>(((bestLength - 3) << 2) | ((bestDistance - 1) >> 8)));
            out.push_back(static_cast<uint8_t>((bestDistance - 1) & 0xFF));
            i += bestLength;
        } else if (bestLength >= 4) {
            flush();
            out.push_back(static_cast<uint8_t>(0x40 | (bestLength - 4)));
            out.push_back(static_cast<uint8_t>((bestDistance - 1) >> 8));
            out.push_back(static_cast<uint8_t>((bestDistance - 1) & 0xFF));
            i += bestLength;
        } else {
            literals.push_back(data[i++]);
        }
    }
    flush();
    return out;
}

TEST(AdcDecoder, DecodesWhatTheEncoderWrote) {
    std::mt19937 random(31);
    Bytes text;
    for (int i = 0; i < 400; ++i) {
        const std::string line = "record " + std::to_string(i % 37) + " of the adc test\n";
        text.insert(text.end(), line.begin(), line.end());
        if (i % 50 == 0)
            for (int k = 0; k < 300; ++k) text.push_back(static_cast<uint8_t>(random()));
    }
    text.insert(text.end(), 5000, 0);  // a long run: overlapping copies at distance 1
    const Bytes packed = adcEncode(text);
    ASSERT_LT(packed.size(), text.size());
    Bytes out(text.size());
    auto produced = decodeAdc(packed, out);
    ASSERT_TRUE(produced.ok()) << produced.error().message;
    EXPECT_EQ(produced.value(), text.size());
    EXPECT_EQ(out, text);
}

TEST(AdcDecoder, DamagedStreamsEndInErrors) {
    struct Case {
        const char* name;
        Bytes in;
    };
    const Case cases[] = {
        {"a match before the start", {0x80, 'a', 0x00, 0x05}},
        {"a literal run past the input", {0x85, 'a', 'b'}},
        {"a three-byte code cut off", {0x80, 'a', 0x40, 0x00}},
        {"a two-byte code cut off", {0x80, 'a', 0x04}},
    };
    for (const auto& c : cases) {
        Bytes out(64);
        auto produced = decodeAdc(c.in, out);
        EXPECT_FALSE(produced.ok()) << c.name;
    }
    // Output full: decoding stops there without writing past it.
    Bytes small(2);
    auto produced = decodeAdc(Bytes{0x83, 'a', 'b', 'c', 'd'}, small);
    EXPECT_FALSE(produced.ok());
}

TEST(LzfseDecoder, DecodesTheReferenceEncodersVectors) {
    // text: "bvx2" blocks; small: an LZVN block; random: literals that barely compress.
    for (const std::string name : {"text", "small", "random"}) {
        const Bytes expected = unpacked(name + ".bin");
        const Bytes packed = vector(name + ".lzfse");
        ASSERT_FALSE(expected.empty()) << name;
        Bytes out(expected.size());
        auto produced = decodeLzfse(packed, out);
        ASSERT_TRUE(produced.ok()) << name << ": " << produced.error().message;
        EXPECT_EQ(produced.value(), expected.size()) << name;
        EXPECT_EQ(out, expected) << name;
        // Through the shared entry point too, as UDIF calls it.
        Bytes again(expected.size());
        auto shared = decompressInto(Compression::Lzfse, packed, again);
        ASSERT_TRUE(shared.ok()) << name;
        EXPECT_EQ(again, expected) << name;
    }
}

TEST(LzfseDecoder, DamagedVectorsEndInErrorsOrWrongBytesNeverACrash) {
    const Bytes packed = vector("text.lzfse");
    const Bytes expected = unpacked("text.bin");
    // Cut anywhere: always an error.
    for (size_t cut : {size_t{3}, size_t{20}, size_t{100}, packed.size() / 2, packed.size() - 4}) {
        Bytes out(expected.size());
        EXPECT_FALSE(decodeLzfse(std::span(packed).first(cut), out).ok()) << cut;
    }
    // Flipped bytes: an error, or bytes that differ; the buffers are never left.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        Bytes copy = packed;
        copy[random() % copy.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        Bytes out(expected.size());
        (void)decodeLzfse(copy, out);
    }
    // A block larger than the output is refused before anything is written.
    Bytes tiny(100);
    EXPECT_FALSE(decodeLzfse(packed, tiny).ok());
}

TEST(LzmaDecoder, DecodesXzAndLzmaAloneStreams) {
    const Bytes expected = unpacked("text.bin");
    for (const std::string name : {"text.xz", "text.lzma"}) {
        Bytes out(expected.size());
        auto produced = decompressInto(Compression::Lzma, vector(name), out);
        ASSERT_TRUE(produced.ok()) << name << ": " << produced.error().message;
        EXPECT_EQ(out, expected) << name;
        Bytes cut(expected.size());
        const Bytes packed = vector(name);
        EXPECT_FALSE(decompressInto(Compression::Lzma, std::span(packed).first(packed.size() / 2), cut).ok())
            << name;
    }
}

// A file of no bytes is decoded into an output with no storage: a literal run of none, a
// stored block of none, must not copy from or to it (the fuzzer found the first).
TEST(LzfseDecoder, StreamsIntoAnEmptyOutputCopyNothing) {
    std::span<uint8_t> none;
    // LZVN: a match with no literals before it, then the end of the stream.
    const std::vector<uint8_t> lzvn = {0x08, 0x10, 0x06, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(decodeLzvn(lzvn, none));
    const std::vector<uint8_t> end = {0x06, 0, 0, 0, 0, 0, 0, 0};
    auto empty = decodeLzvn(end, none);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.value(), 0u);
    // LZFSE: a stored block of no bytes, then the end mark.
    const std::vector<uint8_t> lzfse = {'b', 'v', 'x', '-', 0, 0, 0, 0, 'b', 'v', 'x', '$'};
    auto stored = decodeLzfse(lzfse, none);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored.value(), 0u);
}

}  // namespace
}  // namespace prendle
