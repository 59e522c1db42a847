// Bodyfile fields follow fls -m of The Sleuth Kit 4.x; the tests compare with it.
#include "analyst/listing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <thread>

#include "fs/common/file_time.h"

namespace prendle::analyst {

namespace {

struct EvpFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A digest whose context could not be made or initialised stays null: add then ignores bytes, and
// hex returns an empty string.
class Digest {
public:
    explicit Digest(const EVP_MD* kind) : context_(EVP_MD_CTX_new()) {
        if (context_ && EVP_DigestInit_ex(context_.get(), kind, nullptr) != 1) context_.reset();
    }
    void add(std::span<const uint8_t> bytes) {
        if (context_) EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!context_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return {};
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        // Each byte becomes two lower-case digits, high nibble first, so 0xA7 gives "a7".
        for (unsigned i = 0; i < length; ++i) {
            out += kHex[digest[i] >> 4];
            out += kHex[digest[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, EvpFree> context_;
};

// Only the digests asked for exist, so add feeds just those and finish leaves the others empty.
class Digests {
public:
    explicit Digests(const HashChoice& choice) {
        if (choice.md5) md5_.emplace(EVP_md5());
        if (choice.sha1) sha1_.emplace(EVP_sha1());
        if (choice.sha256) sha256_.emplace(EVP_sha256());
    }
    void add(std::span<const uint8_t> bytes) {
        for (auto* digest : {&md5_, &sha1_, &sha256_})
            if (*digest) (*digest)->add(bytes);
    }
    FileHashes finish() {
        FileHashes out;
        if (md5_) out.md5 = md5_->hex();
        if (sha1_) out.sha1 = sha1_->hex();
        if (sha256_) out.sha256 = sha256_->hex();
        return out;
    }

private:
    std::optional<Digest> md5_, sha1_, sha256_;
};

void appendNumber(std::string& out, uint64_t value) {
    // 24 characters hold any uint64_t, whose largest value has 20 digits.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

// Names are comma-separated and case-insensitive, and repeats are allowed. Empty names are
// skipped, so "md5,,SHA-1," gives md5 and sha1, but any unknown name fails the whole text.
Result<HashChoice> parseHashChoice(std::string_view text) {
    HashChoice choice;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string name(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "md5") {
            choice.md5 = true;
        } else if (name == "sha1" || name == "sha-1") {
            choice.sha1 = true;
        } else if (name == "sha256" || name == "sha-256") {
            choice.sha256 = true;
        } else if (!name.empty()) {
            return unsupportedError("unknown hash " + name + " (md5, sha1 and sha256 are offered)");
        }
    }
    // Text naming nothing, such as "" or ",", is refused.
    if (!choice.any()) return unsupportedError("no hash named (md5, sha1 and sha256 are offered)");
    return choice;
}

namespace {
// Digests of what read gives front to back, in pieces of 1 MiB, up to size or the end.
template <class Read>
FileHashes hashFront(const Read& read, uint64_t size, const HashChoice& choice) {
    FileHashes out;
    Digests digests(choice);
    // The buffer holds at most 1 MiB; for a size of 0 it is empty and the loop never runs, giving
    // the digests of no bytes.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
    for (uint64_t at = 0; at < size;) {
        auto got = read(at, std::span<uint8_t>(buffer));
        // A failed read returns only the failure, dropping the partial digests, so a file's hashes
        // are either whole or empty.
        if (!got) {
            out.failure = got.error().message;
            return out;
        }
        // A read that gives nothing ends the loop; this is how the unbounded size that
        // hashWrittenFile passes stops at the end of the file.
        if (got.value() == 0) break;
        digests.add(std::span<const uint8_t>(buffer.data(), got.value()));
        at += got.value();
    }
    return digests.finish();
}
}  // namespace

FileHashes hashBytes(std::span<const uint8_t> bytes, const HashChoice& choice) {
    Digests digests(choice);
    digests.add(bytes);
    return digests.finish();
}

FileHashes hashWrittenFile(const std::string& path, const HashChoice& choice) {
    FileHashes out;
    auto file = FileHandle::openRead(path);
    if (!file) {
        out.failure = file.error().message;
        return out;
    }
    return hashFront(
        [&](uint64_t at, std::span<uint8_t> to) { return file.value().readAt(at, to); },
        UINT64_MAX, choice);
}

uint64_t hashLimitFor(uint64_t volumeBytes) {
    constexpr uint64_t kAtLeast = uint64_t{4} << 30;
    // Multiplying by 4 above UINT64_MAX / 4 would overflow, so such volumes get no limit.
    // Otherwise a 100 GiB volume allows 400 GiB files, and a 1 GiB volume the 4 GiB floor.
    return volumeBytes > UINT64_MAX / 4 ? UINT64_MAX : std::max(kAtLeast, volumeBytes * 4);
}

namespace {
// One file's digests, read front to back in pieces of 1 MiB.
FileHashes hashEntry(fs::EntryReader& reader, fs::EntryId id, const HashChoice& choice,
                     uint64_t maxFileBytes) {
    FileHashes out;
    auto opened = reader.open(id);
    if (!opened) {
        out.failure = opened.error().message;
        return out;
    }
    const fs::OpenEntry& entry = *opened.value();
    // An oversized file is refused before any byte is read.
    if (entry.size() > maxFileBytes) {
        out.failure = std::to_string(entry.size()) + " bytes, more than the " +
                      std::to_string(maxFileBytes) +
                      " a file of this volume is hashed up to (a damaged size?); recover it to "
                      "read it whole";
        return out;
    }
    return hashFront([&](uint64_t at, std::span<uint8_t> to) { return entry.readAt(at, to); },
                     entry.size(), choice);
}
}  // namespace

std::vector<FileHashes> hashFiles(fs::EntryReader& reader, const std::vector<fs::EntryId>& files,
                                  const HashChoice& choice, Progress& progress, unsigned threads,
                                  uint64_t maxFileBytes) {
    std::vector<FileHashes> out(files.size());
    // hardware_concurrency may report 0, so the count is clamped to 1..8.
    if (threads == 0) threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    // There are never more threads than files, and always at least one: 3 files with 8 threads
    // gives 3.
    threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(files.size(), 1)));
    std::atomic<size_t> next{0}, done{0};
    std::atomic<bool> stopped{false};
    progress.progressRange(0, files.size());
    auto work = [&](bool reports) {
        for (;;) {
            // fetch_add gives each index to exactly one thread, and each thread writes only
            // out[index], so the results need no lock.
            const size_t index = next.fetch_add(1);
            if (index >= files.size()) return;
            // Only the calling thread asks progress whether to stop. Once it says so, every thread
            // marks each index it still takes as "stopped" without reading it.
            if (stopped.load() || (reports && !progress.checkpoint())) {
                stopped = true;
                out[index].failure = "stopped";
                continue;
            }
            out[index] = hashEntry(reader, files[index], choice, maxFileBytes);
            const size_t count = done.fetch_add(1) + 1;
            // done counts hashed files only; just the calling thread reports them.
            if (reports) progress.progressPos(count);
        }
    };
    std::vector<std::thread> helpers;
    // A thread that cannot be started throws std::system_error, which leaves helpers holding those
    // already started.
    try {
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, false);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those running share the work.
    }
    // The calling thread works as well, and is the one that reports, so progress runs on the
    // thread that owns it.
    work(true);
    for (std::thread& helper : helpers) helper.join();
    // The position is set to the full count even after a stop.
    progress.progressPos(files.size());
    return out;
}

std::string unixSecondsText(uint64_t fileTime) {
    if (fileTime == 0) return "0";
    // Signed ticks from 1970: a time before it is written -S.F, its distance back from 1970.
    constexpr uint64_t kEpochTicks = uint64_t{kSecondsFrom1601To1970} * kFileTimeTicksPerSecond;
    const bool before = fileTime < kEpochTicks;
    const uint64_t distance = before ? kEpochTicks - fileTime : fileTime - kEpochTicks;
    // The fraction is padded to seven digits and trailing zeros are dropped: 5000000 gives ".5",
    // and 1234 gives ".0001234". A whole second gives no point at all.
    const uint64_t fraction = distance % kFileTimeTicksPerSecond;
    std::string out = before ? "-" : "";
    out += std::to_string(distance / kFileTimeTicksPerSecond);
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        digits.insert(0, 7 - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    return out;
}

std::string isoTime(uint64_t fileTime) {
    return fileTimeIso8601(fileTime);
}

std::string modeText(const fs::EntryFacts& facts, const fs::MetadataFacts& metadata) {
    char type = facts.folder ? 'd' : facts.link ? 'l' : 'r';
    uint32_t permissions = 0777;
    // A nonzero mode overrides the type taken from facts only where its type bits are known; its
    // low twelve bits, special bits included, become the permissions.
    if (metadata.mode != 0) {
        switch (metadata.mode & 0xF000) {
            case 0x4000:
                type = 'd';
                break;
            case 0xA000:
                type = 'l';
                break;
            case 0x8000:
                type = 'r';
                break;
            case 0x2000:
                type = 'c';
                break;
            case 0x6000:
                type = 'b';
                break;
            case 0x1000:
                type = 'p';
                break;
            case 0xC000:
                type = 's';
                break;
            default:
                break;
        }
        permissions = metadata.mode & 07777;
    } else if ((facts.attributes & 1) != 0) {
        permissions = 0555;  // the DOS read-only flag, as fls shows it
    }
    // The prefix repeats one type letter, so the nine permission letters start at index 3.
    std::string out{type, '/', type};
    const char* letters = "rwxrwxrwx";
    for (int bit = 8; bit >= 0; --bit)
        out += (permissions >> bit & 1) != 0 ? letters[8 - bit] : '-';
    // setuid, setgid and sticky over the execute places, as ls shows them
    auto mark = [&](size_t at, uint32_t flag, char set, char unset) {
        if ((permissions & flag) != 0) out[at] = out[at] == 'x' ? set : unset;
    };
    // Indices 5, 8 and 11 are the owner, group and other execute places: mode 04755 gives
    // "r/rrwsr-xr-x", and 04644 gives 'S' at 5.
    mark(5, 04000, 's', 'S');
    mark(8, 02000, 's', 'S');
    mark(11, 01000, 't', 'T');
    return out;
}

namespace {
void appendSanitized(std::string& out, std::string_view text) {
    // Bytes of 0x80 and above pass unchanged, since the cast makes them compare as unsigned, so
    // UTF-8 names keep their characters.
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == '|') ? '^' : c;
}
}  // namespace

std::string bodyfileName(std::string_view path, bool deleted) {
    std::string out;
    // 11 leaves room for a leading '/' and the 10 characters of " (deleted)"; an empty path
    // becomes "/".
    out.reserve(path.size() + 11);
    if (path.empty() || path.front() != '/') out += '/';
    appendSanitized(out, path);
    if (deleted) out += " (deleted)";
    return out;
}

std::string readLinkTarget(fs::EntryReader& reader, fs::EntryId id) {
    // Only the start is read: a damaged link may claim any size.
    constexpr size_t kMaxTarget = 4096;
    auto opened = reader.open(id);
    if (!opened) return {};
    std::string target(kMaxTarget, '\0');
    auto read = opened.value()->readAt(
        0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(target.data()), target.size()));
    // A failed read gives an empty target, the same as a failed open.
    target.resize(read ? read.value() : 0);
    // The target is cut at its first NUL, which also drops the unread zeros of the 4096-byte
    // buffer.
    target.erase(std::find(target.begin(), target.end(), '\0'), target.end());
    return target;
}

void appendBodyfileLine(std::string& out, const fs::FileSystem& fileSystem, fs::EntryId id,
                        std::string_view path, const std::string& md5,
                        std::string_view linkTarget) {
    const fs::EntryFacts facts = fileSystem.facts(id);
    const fs::MetadataFacts metadata = fileSystem.metadata(id);
    // A file without an MD5 gets "0" in that field.
    out += md5.empty() ? std::string_view("0") : std::string_view(md5);
    out += '|';
    // As fls writes it: the path, the link's target, then the deleted mark.
    out += bodyfileName(path, false);
    if (facts.link && !linkTarget.empty()) {
        out += " -> ";
        appendSanitized(out, linkTarget);
    }
    if (facts.deleted) out += " (deleted)";
    out += '|';
    appendNumber(out, metadata.hasFileNumber ? metadata.fileNumber : id);
    out += '|';
    out += modeText(facts, metadata);
    out += '|';
    appendNumber(out, metadata.hasOwner ? metadata.userId : 0);
    out += '|';
    appendNumber(out, metadata.hasOwner ? metadata.groupId : 0);
    out += '|';
    appendNumber(out, facts.folder ? 0 : facts.size);
    // The creation time comes from the metadata where it has one, otherwise from the entry's
    // facts.
    const uint64_t created = metadata.created.value_or(facts.created);
    for (uint64_t time : {facts.accessed, facts.modified, metadata.changed, created}) {
        out += '|';
        out += unixSecondsText(time);
    }
    out += '\n';
}

void appendCsvField(std::string& out, std::string_view text) {
    // A field with none of comma, quote, CR or LF goes out bare. Otherwise it is quoted with inner
    // quotes doubled, so a"b,c becomes "a""b,c".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string csvHeader(const HashChoice& choice) {
    std::string out =
        "path,kind,deleted,size,created,modified,accessed,changed,record,file_number,mode,uid,gid";
    if (choice.md5) out += ",md5";
    if (choice.sha1) out += ",sha1";
    if (choice.sha256) out += ",sha256";
    // Rows end in CRLF, as RFC 4180 asks; the digest columns follow the order appendCsvRow writes
    // them in.
    return out + "\r\n";
}

void appendCsvRow(std::string& out, const fs::FileSystem& fileSystem, fs::EntryId id,
                  std::string_view path, const HashChoice& choice, const FileHashes* hashes) {
    const fs::EntryFacts facts = fileSystem.facts(id);
    const fs::MetadataFacts metadata = fileSystem.metadata(id);
    appendCsvField(out, path);
    out += facts.folder ? ",dir," : facts.link ? ",link," : ",file,";
    out += facts.deleted ? "true," : "false,";
    appendNumber(out, facts.folder ? 0 : facts.size);
    const uint64_t created = metadata.created.value_or(facts.created);
    // The times follow the header's order (created, modified, accessed, changed), not the
    // bodyfile's.
    for (uint64_t time : {created, facts.modified, facts.accessed, metadata.changed}) {
        out += ',';
        out += isoTime(time);
    }
    out += ',';
    appendNumber(out, id);
    out += ',';
    // Without a file number the field stays empty, where the bodyfile would fall back to the
    // record.
    if (metadata.hasFileNumber) appendNumber(out, metadata.fileNumber);
    out += ',';
    out += modeText(facts, metadata);
    out += ',';
    if (metadata.hasOwner) appendNumber(out, metadata.userId);
    out += ',';
    if (metadata.hasOwner) appendNumber(out, metadata.groupId);
    const std::string empty;
    // With no hashes given, chosen digest columns are still written, empty, so each row keeps the
    // header's column count.
    if (choice.md5) out += ',' + (hashes ? hashes->md5 : empty);
    if (choice.sha1) out += ',' + (hashes ? hashes->sha1 : empty);
    if (choice.sha256) out += ',' + (hashes ? hashes->sha256 : empty);
    out += "\r\n";
}

}  // namespace prendle::analyst
