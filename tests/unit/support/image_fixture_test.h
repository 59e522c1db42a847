// A test suite over one unpacked fixture image and its truth (what the making tools
// recorded), parsed afresh by each test through a PatchedImage so that a test may damage
// bytes of its own without a copy of the volume.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/file_handle.h"
#include "fs/common/file_system.h"
#include "support/fixtures.h"
#include "support/image_builder.h"
#include "support/disk_view.h"
#include "support/patched_image.h"

namespace prendle::test {

using Patches = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

// A file's bytes in one read (fixture files run to 64 MiB; a byte-wise read is slow under
// the sanitizers).
inline std::vector<uint8_t> wholeFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    std::fseek(f, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
    return bytes;
}

// Derived names the suite, so each suite keeps its own image.
template <class Derived>
class ImageFixtureTest : public testing::Test {
protected:
    // From SetUpTestSuite: the xz fixtures under tests/fixtures.
    static void unpackSuite(const std::string& image, const std::string& truth) {
        folder_ = new TempFolder;
        image_ = folder_->path() + "/image.img";
        ASSERT_TRUE(unpackFixtureTo(image, image_));
        const auto text = unpackedFixture(truth);
        truth_ = new nlohmann::json(nlohmann::json::parse(text.begin(), text.end()));
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
        delete truth_;
        truth_ = nullptr;
    }

    // The image with the patches laid over it, parsed by a FileSystem of type FS; length,
    // when given, bounds the volume.
    template <class FS>
    std::unique_ptr<FS> openAs(fs::ParseMode mode, const Patches& patches, uint64_t length = 0) {
        reader_ = std::make_unique<PatchedImage>();
        EXPECT_TRUE(reader_->open(image_));
        for (const auto& [at, bytes] : patches) reader_->patch(at, bytes);
        VolumeView view = viewOf(*reader_);
        if (length != 0) view.length = length;
        auto fileSystem = std::make_unique<FS>(view, VolumeInfo{});
        Progress quiet;
        auto parsed = fileSystem->parse(mode, quiet);
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
        if (parsed) summary_ = parsed.value();
        return fileSystem;
    }
    static std::vector<uint8_t> extracted(fs::FileSystem& fileSystem, fs::EntryId id,
                                          Status& status) {
        TempFolder folder;
        const std::string path = folder.path() + "/out";
        auto out = FileHandle::createWrite(path);
        EXPECT_TRUE(out.ok());
        Progress quiet;
        status = fileSystem.extract(id, out.value(), quiet);
        out.value().close();
        return wholeFile(path);
    }
    std::string allWarnings() const {
        std::string out;
        for (const std::string& w : summary_.warnings) out += w + "\n";
        return out.empty() ? "no warnings" : out;
    }
    bool warned(const std::string& fragment) const {
        return std::any_of(summary_.warnings.begin(), summary_.warnings.end(),
                           [&](const std::string& w) { return w.find(fragment) != std::string::npos; });
    }

    inline static TempFolder* folder_ = nullptr;
    inline static std::string image_;
    inline static nlohmann::json* truth_ = nullptr;
    std::unique_ptr<PatchedImage> reader_;
    fs::ParseSummary summary_;
};

}  // namespace prendle::test
