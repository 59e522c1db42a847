/*
 * Implements the verify command. It opens the image and streams the whole disk through a
 * two-buffer pipeline, so one 16 MiB piece is read on another thread while the previous one feeds
 * an MD5 and a SHA-1 digest. It then compares both digests with the hashes an EWF image stores and
 * collects that image's bad chunks and the reader's warnings. The result is printed either as one
 * JSON object or as labelled lines, and the exit code is 0 only when no read failed, no stored
 * hash differs and no chunk is bad.
 */
#include "cli/verify_command.h"

#include <openssl/evp.h>

#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/commands.h"
#include "cli/console_progress.h"
#include "common/page_buffer.h"
#include "disk/byte_source.h"
#include "disk/file_read_seek_ewf.h"
#include "disk/image_kind.h"

namespace prendle::cli {

namespace {

// Wraps an OpenSSL message-digest context. If the context cannot be allocated, add does nothing
// and hex returns an empty string.
class Digest {
public:
    // The unique_ptr frees the context with EVP_MD_CTX_free when the Digest is destroyed.
    explicit Digest(const EVP_MD* method) : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (context_) EVP_DigestInit_ex(context_.get(), method, nullptr);
    }
    void add(std::span<const uint8_t> bytes) {
        if (context_) EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    }
    // Finalises the digest, so it belongs after the last add. Each byte becomes two lowercase hex
    // digits, high nibble first, e.g. 0x3A gives "3a"; a failed final step gives "".
    std::string hex() {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!context_ || EVP_DigestFinal_ex(context_.get(), value, &length) != 1) return {};
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += digits[value[i] >> 4];
            out += digits[value[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

}  // namespace

int runVerify(const VerifyOptions& options) {
    auto opened = openImage(options.image);
    if (!opened) return fail(opened.error().message);
    const std::shared_ptr<const readWriteInterface> shared = std::move(opened.value());
    const readWriteInterface& reader = *shared;
    // The disk is read as every other command reads it, through its byte source.
    const ContainerSource disk(shared);
    // Only an EWF image stores hashes; for every other kind both stored strings stay empty and
    // count as matching below.
    const auto* ewf = dynamic_cast<const FileReadSeekEwf*>(&reader);
    const std::string storedMd5 = ewf ? ewf->storedMd5() : "";
    const std::string storedSha1 = ewf ? ewf->storedSha1() : "";

    const uint64_t total = disk.size();
    // Large reads let the reader decode their chunks on every core; the next piece is read
    // while this one is hashed.
    constexpr size_t kPiece = 16 * 1024 * 1024;
    PageBuffer buffers[2] = {PageBuffer(kPiece), PageBuffer(kPiece)};
    Digest md5(EVP_md5()), sha1(EVP_sha1());
    ConsoleProgress progress;
    progress.progressRange(0, total);
    progress.status("of " + std::to_string(total / 1048576) + " MB verified");
    // Reads one piece into the given buffer slot; the last piece is shorter, e.g. a 40 MiB disk
    // reads 16, 16 and 8 MiB at 0, 16 and 32 MiB.
    auto readPiece = [&](uint64_t at, int slot) {
        const auto length = static_cast<size_t>(std::min<uint64_t>(kPiece, total - at));
        return disk.readAt(at, std::span<uint8_t>(buffers[slot].data(), length));
    };
    std::string readError;
    std::future<Status> pending;
    // A zero-byte disk starts no read and skips the loop, so both digests cover empty input.
    if (total > 0) pending = std::async(std::launch::async, readPiece, 0, 0);
    // slot flips between 0 and 1 on every piece, so the piece being hashed and the piece being
    // read never share a buffer.
    for (uint64_t at = 0, slot = 0; at < total; at += kPiece, slot ^= 1) {
        const Status read = pending.get();
        const auto length = static_cast<size_t>(std::min<uint64_t>(kPiece, total - at));
        if (!read) {
            readError = read.error().message;
            break;
        }
        // The next read starts before hashing and writes into the other slot, leaving this slot's
        // bytes untouched while they are hashed.
        if (at + kPiece < total)
            pending = std::async(std::launch::async, readPiece, at + kPiece, int(slot ^ 1));
        std::span<const uint8_t> bytes(buffers[slot].data(), length);
        md5.add(bytes);
        sha1.add(bytes);
        progress.progressPos(at + length);
    }
    // Waits for any read still running before the buffers it writes into are destroyed.
    if (pending.valid()) (void)pending.get();
    progress.finishLine();
    if (!readError.empty()) return fail(readError);

    const std::string md5Text = md5.hex(), sha1Text = sha1.hex();
    const auto warnings = reader.readWarnings();
    const std::vector<uint64_t> bad = ewf ? ewf->badChunks() : std::vector<uint64_t>{};
    // An empty stored hash counts as a match, so kinds without stored hashes succeed when every
    // chunk reads.
    const bool md5Matches = storedMd5.empty() || storedMd5 == md5Text;
    const bool sha1Matches = storedSha1.empty() || storedSha1 == sha1Text;
    const bool success = md5Matches && sha1Matches && bad.empty();
    if (options.json) {
        nlohmann::json out = {{"kind", reader.info().kind},
                              {"md5_stored", storedMd5},
                              {"md5_computed", md5Text},
                              {"sha1_stored", storedSha1},
                              {"sha1_computed", sha1Text},
                              {"bad_chunks", bad},
                              {"warnings", warnings},
                              {"success", success}};
        std::cout << out.dump(2) << "\n";
        return success ? 0 : 1;
    }
    auto line = [](const char* label, const std::string& value) {
        std::cout << label << (value.empty() ? "N/A" : value) << "\n";
    };
    line("MD5 stored:      ", storedMd5);
    line("MD5 computed:    ", md5Text);
    // For EWF, the stored SHA-1 line is shown even when it is empty, as N/A.
    if (!storedSha1.empty() || ewf) line("SHA-1 stored:    ", storedSha1);
    line("SHA-1 computed:  ", sha1Text);
    for (const auto& warning : warnings) std::cout << "warning: " << warning << "\n";
    if (!ewf) std::cout << "note: a " << reader.info().kind << " image stores no hash of its disk\n";
    if (!md5Matches) std::cout << "MD5 mismatch\n";
    if (!sha1Matches) std::cout << "SHA-1 mismatch\n";
    std::cout << "verify: " << (success ? "SUCCESS" : "FAILURE") << "\n";
    return success ? 0 : 1;
}

}  // namespace prendle::cli
