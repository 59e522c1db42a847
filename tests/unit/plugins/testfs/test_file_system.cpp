/*
 * Implements a flat test file system and a builder for its volumes. testFileSystem gives the host
 * a probe that accepts a head starting with the magic, and an open hook that wraps the volume view
 * in a TestFs. TestFs::parse fills files_ from the records in the first 4 KiB and has to run
 * before the other methods, because every id they take is an index into that list.
 * buildTestFsVolume writes the same layout, so a test can write files with it and read them back
 * through probe, parse and extract.
 */
#include "plugins/testfs/test_file_system.h"

#include <cstring>

#include "common/byte_reader.h"

namespace prendle::test {

namespace {

constexpr char kMagic[] = "PRENDLE-TESTFS";
// Sixty records starting at byte 64 end at byte 3904, inside the 4096-byte head that parse reads.
constexpr uint32_t kMaxFiles = 60;  // the records fit in the first 4 KiB

struct TestFile {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
};

class TestFs final : public fs::FileSystem {
public:
    explicit TestFs(VolumeView view) : view_(std::move(view)) {}

    // Reads the 4096-byte head once and rejects a count above kMaxFiles as corrupt. It then seeks
    // to each 64-byte record in turn, so file 2 is decoded from byte 64 + 128 = 192.
    Result<fs::ParseSummary> parse(fs::ParseMode, Progress&) override {
        std::vector<uint8_t> head(4096);
        if (Status read = view_.read(0, head); !read) return read.error();
        ByteReader reader(head);
        reader.seek(24);
        const uint32_t count = reader.le32();
        if (count > kMaxFiles) return corruptError("testfs: " + std::to_string(count) + " files");
        for (uint32_t i = 0; i < count; ++i) {
            reader.seek(64 + 64 * size_t{i});
            auto name = reader.bytes(40);
            TestFile file;
            file.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
            // Trailing NULs pad short names. An all-NUL name gives npos, and npos + 1 wraps to 0,
            // so that name becomes empty.
            file.name.erase(file.name.find_last_not_of('\0') + 1);
            file.offset = reader.le64();
            file.size = reader.le64();
            files_.push_back(std::move(file));
        }
        fs::ParseSummary summary;
        summary.entryCount = files_.size();
        return summary;
    }
    std::vector<fs::EntryId> topLevel() const override {
        std::vector<fs::EntryId> out;
        for (fs::EntryId id = 0; id < files_.size(); ++id) out.push_back(id);
        return out;
    }
    std::vector<fs::EntryId> children(fs::EntryId) const override { return {}; }
    uint64_t entryCount() const override { return files_.size(); }
    bool usable(fs::EntryId id) const override { return id < files_.size(); }
    bool isFolder(fs::EntryId) const override { return false; }
    bool isDeleted(fs::EntryId) const override { return false; }
    fs::EntryFacts facts(fs::EntryId id) const override {
        fs::EntryFacts out;
        out.name = files_[id].name;
        out.size = files_[id].size;
        return out;
    }
    EntryDisplayText displayText(fs::EntryId) const override { return {}; }
    // Reads at most 1 MiB from the file's recorded offset and writes it at the start of the
    // output. A 3 MiB file yields only its first 1048576 bytes.
    Status extract(fs::EntryId id, const FileHandle& out, Progress&) override {
        std::vector<uint8_t> bytes(
            static_cast<size_t>(std::min<uint64_t>(files_[id].size, 1 << 20)));
        if (Status read = view_.read(files_[id].offset, bytes); !read) return read.error();
        return out.writeAt(0, bytes);
    }

private:
    VolumeView view_;
    std::vector<TestFile> files_;
};

}  // namespace

// The probe compares the magic without its terminating NUL and reports the le64 at byte 16 with
// the kind. open returns a fresh TestFs whose parse has not yet run.
fs::FileSystemType testFileSystem() {
    fs::FileSystemType type;
    type.name = "testfs";
    type.volumeKinds = {kTestFsKind};
    type.kindNames = {{kTestFsKind, {"testfs"}}};
    type.probe = [](std::span<const uint8_t> head) -> std::optional<FileSystemProbe> {
        if (std::memcmp(head.data(), kMagic, sizeof kMagic - 1) != 0) return std::nullopt;
        ByteReader reader(head);
        reader.seek(16);
        return FileSystemProbe{kTestFsKind, reader.le64()};
    };
    type.treatAsItem = "TESTFS";
    type.treatAsName = "testfs";
    type.modes = {fs::ParseMode::Standard};
    type.parallelExtract = true;
    type.open = [](const VolumeView& view, const VolumeInfo&,
                   const fs::OpenOptions&) -> std::unique_ptr<fs::FileSystem> {
        return std::make_unique<TestFs>(view);
    };
    return type;
}

// Data is packed from byte 4096, and each file's slot is rounded up to 512 bytes: contents of 5
// and 600 bytes land at 4096 and 4608, and the next file at 5632. Names are cut to 40 bytes, and
// the zero-filled buffer supplies their padding. bytes must cover all of this data.
std::vector<uint8_t> buildTestFsVolume(
    uint64_t bytes, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<uint8_t> volume(bytes);
    std::memcpy(volume.data(), kMagic, sizeof kMagic - 1);
    auto put = [&](size_t at, uint64_t value, int width) {
        for (int i = 0; i < width; ++i) volume[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(16, bytes, 8);
    put(24, files.size(), 4);
    uint64_t data = 4096;
    for (size_t i = 0; i < files.size(); ++i) {
        const size_t at = 64 + 64 * i;
        std::memcpy(volume.data() + at, files[i].first.data(),
                    std::min<size_t>(files[i].first.size(), 40));
        put(at + 40, data, 8);
        put(at + 48, files[i].second.size(), 8);
        std::memcpy(volume.data() + data, files[i].second.data(), files[i].second.size());
        data += (files[i].second.size() + 511) / 512 * 512;
    }
    return volume;
}

}  // namespace prendle::test
