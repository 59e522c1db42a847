/*
 * Turns one compressed piece into plain bytes in a caller-given buffer and returns how many bytes
 * were produced. decompressInto picks the decoder by method: zlib, bzip2 and LZMA each run a
 * one-shot stream over the whole input into the whole output, zstd runs a loop in place, and Adc
 * and Lzfse go to the decoders from apple_compression.h. Apart from ZlibWhole, a full output
 * counts as success even if the stream has not ended yet, so clusters cut from a longer stream
 * still decode. Damaged or failing streams give a corrupt error that carries the library status
 * and the count decoded so far.
 */
#include "disk/decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <climits>
#include <string>

#include "disk/apple_compression.h"

#ifdef PRENDLE_HAVE_ZSTD
#include <zstd.h>
#endif

namespace prendle {

namespace {

// A negative windowBits makes zlib read bare deflate and 15 makes it expect a zlib header. The
// whole input and output are given at once, so a single inflate call with Z_FINISH either ends the
// stream or stops on a full buffer.
Result<size_t> inflateInto(int windowBits, std::span<const uint8_t> in, std::span<uint8_t> out,
                           bool whole = false) {
    // zlib's avail_in and avail_out are uInt, so a span larger than UINT_MAX cannot be handed over
    // in one call; it is refused here rather than cut short by the casts below.
    if (in.size() > UINT_MAX || out.size() > UINT_MAX)
        return corruptError("compressed piece of " + std::to_string(in.size()) +
                            " bytes is too large");
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) return ioError("zlib: cannot start inflate");
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&stream, Z_FINISH);
    size_t produced = out.size() - stream.avail_out;
    inflateEnd(&stream);
    // Z_BUF_ERROR with a full output is a stream longer than the cluster: keep the cluster,
    // unless the whole stream must fit (its checksum is then never reached).
    if (status == Z_STREAM_END || (!whole && status == Z_BUF_ERROR && stream.avail_out == 0))
        return produced;
    return corruptError(std::string("deflate data is damaged (zlib status ") +
                        std::to_string(status) + ", " + std::to_string(produced) + " of " +
                        std::to_string(out.size()) + " bytes decoded)");
}

// BZ2_bzDecompress may return BZ_OK after partial progress, so it is called in a loop until the
// stream ends, the output is full or the input runs out.
Result<size_t> bunzipInto(std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (in.size() > UINT_MAX || out.size() > UINT_MAX)
        return corruptError("compressed piece of " + std::to_string(in.size()) +
                            " bytes is too large");
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return ioError("bzip2: cannot start");
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    stream.avail_in = static_cast<unsigned>(in.size());
    stream.next_out = reinterpret_cast<char*>(out.data());
    stream.avail_out = static_cast<unsigned>(out.size());
    int status = BZ_OK;
    // If the input runs out first, status stays BZ_OK with room left in the output, and the test
    // below reports the piece as damaged.
    while (status == BZ_OK && stream.avail_out > 0 && stream.avail_in > 0)
        status = BZ2_bzDecompress(&stream);
    const size_t produced = out.size() - stream.avail_out;
    BZ2_bzDecompressEnd(&stream);
    if (status == BZ_STREAM_END || (status == BZ_OK && stream.avail_out == 0)) return produced;
    return corruptError("bzip2 data is damaged (status " + std::to_string(status) + ", " +
                        std::to_string(produced) + " of " + std::to_string(out.size()) +
                        " bytes decoded)");
}

// lzma_auto_decoder recognises both xz and LZMA-alone headers, so one path serves both kinds of
// stream.
Result<size_t> unlzmaInto(std::span<const uint8_t> in, std::span<uint8_t> out) {
    lzma_stream stream = LZMA_STREAM_INIT;
    // The memory limit keeps a hostile header from asking for a huge dictionary.
    if (lzma_auto_decoder(&stream, 256u << 20, 0) != LZMA_OK) return ioError("lzma: cannot start");
    stream.next_in = in.data();
    stream.avail_in = in.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret status = LZMA_OK;
    // Out of input before the stream ends gives LZMA_BUF_ERROR: a cut-off chunk.
    while (status == LZMA_OK && stream.avail_out > 0) status = lzma_code(&stream, LZMA_FINISH);
    const size_t produced = out.size() - stream.avail_out;
    lzma_end(&stream);
    if (status == LZMA_STREAM_END || (status == LZMA_OK && stream.avail_out == 0)) return produced;
    return corruptError("LZMA data is damaged (status " + std::to_string(int(status)) + ", " +
                        std::to_string(produced) + " of " + std::to_string(out.size()) +
                        " bytes decoded)");
}

}  // namespace

// Each case hands `in` and `out` unchanged to its decoder; the result is always a byte count no
// larger than out.size() or an error.
Result<size_t> decompressInto(Compression method, std::span<const uint8_t> in,
                              std::span<uint8_t> out) {
    switch (method) {
        case Compression::DeflateRaw:
            // -15 is raw deflate with a 32 KiB window; 15 below expects the two-byte zlib header
            // and the Adler-32 trailer.
            return inflateInto(-15, in, out);
        case Compression::Zlib:
            return inflateInto(15, in, out);
        case Compression::ZlibWhole:
            return inflateInto(15, in, out, /*whole=*/true);
        case Compression::Zstd: {
#ifdef PRENDLE_HAVE_ZSTD
            ZSTD_DCtx* context = ZSTD_createDCtx();
            if (!context) return ioError("zstd: cannot start a decoder");
            ZSTD_inBuffer input{in.data(), in.size(), 0};
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            // Starting at 1 rather than 0 means empty input or output skips the loop and returns 0
            // bytes instead of an error.
            size_t status = 1;
            // One frame per cluster; what follows it is padding to the next sector.
            while (output.pos < output.size && input.pos < input.size) {
                const size_t inBefore = input.pos, outBefore = output.pos;
                status = ZSTD_decompressStream(context, &output, &input);
                // A return of 0 means the frame is fully decoded and flushed, so decoding stops
                // there and any sector padding left in the input is never read.
                if (ZSTD_isError(status) || status == 0) break;
                // A pass that neither consumes input nor produces output would repeat forever, so
                // it ends the loop.
                if (input.pos == inBefore && output.pos == outBefore) break;
            }
            ZSTD_freeDCtx(context);
            if (ZSTD_isError(status))
                return corruptError(std::string("zstd data is damaged: ") +
                                    ZSTD_getErrorName(status));
            // A frame that is cut off before it ends still returns the bytes decoded up to that
            // point.
            return output.pos;
#else
            (void)in;
            (void)out;
            return unsupportedError("zstd-compressed clusters: this build has no zstd library");
#endif
        }
        case Compression::Bzip2:
            return bunzipInto(in, out);
        case Compression::Lzma:
            return unlzmaInto(in, out);
        case Compression::Adc:
            return decodeAdc(in, out);
        case Compression::Lzfse:
            return decodeLzfse(in, out);
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return unsupportedError("unknown compression");
}

}  // namespace prendle
