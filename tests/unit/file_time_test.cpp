// Listing times: the hand-made date conversion against the C library's over the whole
// range a FILETIME can name in four-digit years, and the texts of a few known instants.
#include "fs/common/file_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <random>

namespace prendle {
namespace {

constexpr uint64_t kTicks = 10000000;
constexpr int64_t k1601To1970 = 11644473600;

std::string viaLibrary(uint64_t fileTime) {
    const time_t t = static_cast<time_t>(static_cast<int64_t>(fileTime / kTicks) - k1601To1970);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string out = text;
    if (fileTime % kTicks != 0) {
        std::snprintf(text, sizeof text, ".%07llu",
                      static_cast<unsigned long long>(fileTime % kTicks));
        out += text;
    }
    return out + "Z";
}

uint64_t fileTimeOf(int64_t unixSeconds) {
    return static_cast<uint64_t>(unixSeconds + k1601To1970) * kTicks;
}

TEST(FileTime, KnownInstantsRead) {
    const struct {
        uint64_t fileTime;
        const char* text;
    } cases[] = {
        {0, ""},
        {1, "1601-01-01T00:00:00.0000001Z"},
        {fileTimeOf(0), "1970-01-01T00:00:00Z"},
        {fileTimeOf(951782400), "2000-02-29T00:00:00Z"},    // a leap day of a 400th year
        {fileTimeOf(-2203891200), "1900-03-01T00:00:00Z"},  // 1900 had no 29 February
        {fileTimeOf(1735689599) + 1234567, "2024-12-31T23:59:59.1234567Z"},
        {fileTimeOf(253402300799), "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(fileTimeIso8601(c.fileTime), c.text) << c.fileTime;
}

TEST(FileTime, EveryDayAndRandomInstantsAgreeWithTheCLibrary) {
    // Each day's start from 1601 to 2400, then random instants up to year 9999.
    for (uint64_t day = 0; day < 800 * 366; ++day) {
        const uint64_t fileTime = day * 86400 * kTicks + 1;
        ASSERT_EQ(fileTimeIso8601(fileTime), viaLibrary(fileTime)) << day;
    }
    std::mt19937_64 random(7);
    std::uniform_int_distribution<uint64_t> any(1, fileTimeOf(253402300799));
    for (int i = 0; i < 100000; ++i) {
        const uint64_t fileTime = any(random);
        ASSERT_EQ(fileTimeIso8601(fileTime), viaLibrary(fileTime)) << fileTime;
    }
}

}  // namespace
}  // namespace prendle
