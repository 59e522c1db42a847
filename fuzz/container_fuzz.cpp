/*
 * Drives the disk-image readers and the three Apple decompressors with arbitrary bytes. Decoder
 * kinds are handled in memory by fuzzDecoder. Every other kind writes the input into an anonymous
 * memory file, opens it through its /proc/self/fd path with the reader that readerFor picks, and
 * reads at places derived from the mapped size, some of them running past the end. An unknown kind
 * gets a null reader, so only the file is made and closed.
 */
#include "container_fuzz.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "disk/apple_compression.h"
#include "disk/file_read_seek_ewf.h"
#include "disk/file_read_seek_parallels.h"
#include "disk/file_read_seek_qcow2.h"
#include "disk/file_read_seek_udif.h"
#include "disk/file_read_seek_vdi.h"
#include "disk/file_read_seek_vhd.h"
#include "disk/file_read_seek_vhdx.h"
#include "disk/file_read_seek_vmdk.h"

namespace prendle::fuzz {

namespace {

// Returns null for any kind it does not name, which makes fuzzContainer skip every read.
std::unique_ptr<readWriteInterface> readerFor(const std::string& kind) {
    if (kind == "vdi") return std::make_unique<FileReadSeekVdi>();
    if (kind == "vhd") return std::make_unique<FileReadSeekVHD>(/*checkExtension=*/false);
    if (kind == "vmdk") return std::make_unique<FileReadSeekVmdk>();
    if (kind == "qcow2") return std::make_unique<FileReadSeekQcow2>();
    if (kind == "vhdx") return std::make_unique<FileReadSeekVhdx>();
    if (kind == "ewf") return std::make_unique<FileReadSeekEwf>();
    if (kind == "udif") return std::make_unique<FileReadSeekUdif>();
    if (kind == "parallels") return std::make_unique<FileReadSeekParallels>();
    return nullptr;
}

}  // namespace

int fuzzDecoder(const std::string& kind, const uint8_t* data, size_t size) {
    // The output size comes from the input's first bytes, as a chunk's size would.
    if (size < 2) return 0;
    // Two big-endian bytes times 8, plus 1. For example, 0x01 0x00 gives 256 * 8 + 1 = 2049, so
    // sizes run from 1 to 65535 * 8 + 1 = 524281.
    const size_t outSize = (size_t{data[0]} << 8 | data[1]) * 8 + 1;
    std::vector<uint8_t> out(outSize);
    std::span<const uint8_t> in(data + 2, size - 2);
    if (kind == "adc") (void)decodeAdc(in, out);
    if (kind == "lzfse") (void)decodeLzfse(in, out);
    if (kind == "lzvn") (void)decodeLzvn(in, out);
    return 0;
}

int fuzzContainer(const std::string& kind, const uint8_t* data, size_t size) {
    if (kind == "adc" || kind == "lzfse" || kind == "lzvn") return fuzzDecoder(kind, data, size);
    // The readers open by name; an anonymous memory file keeps the fuzzer off the disk.
    int fd = ::memfd_create("prendle-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(fd, data + done, size - done);
        // A failed or empty write ends the loop, and the reader then sees whatever part was
        // written.
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    auto reader = readerFor(kind);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (reader && reader->open(path)) {
        (void)reader->info();
        const uint64_t mapped = reader->mappedBytes();
        std::vector<uint8_t> buffer(64 * 1024);
        // The start, the end and a few places between, plus a read across the end.
        const uint64_t places[] = {0, mapped / 3, mapped / 2, mapped > 4096 ? mapped - 4096 : 0,
                                   mapped > 700 ? mapped - 700 : 0};
        // With mapped 9000 the places are 0, 3000, 4500, 4904 and 8300, and the 64 KiB buffer runs
        // past the end from each of them.
        for (uint64_t place : places) (void)reader->readDiskAt(place, buffer);
        if (reader->seek(mapped / 5)) {
            (void)reader->read(buffer.data(), 1536);
            (void)reader->read(buffer.data(), 77);
        }
        reader->readerOrigin = mapped / 7;
        (void)reader->readAt(mapped, buffer);
    }
    ::close(fd);
    return 0;
}

}  // namespace prendle::fuzz
