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
    // Times in a run share their day or repeat, as a listing's do: the text kept from the
    // time before must never show through.
    const uint64_t day = fileTimeOf(1735603200);  // 2024-12-31
    for (uint64_t fileTime : {day, day, day + 1, day + kTicks * 86399 + 5, day + kTicks * 86399,
                              day + kTicks * 86400, day, uint64_t{1}, uint64_t{1}, day + 7}) {
        ASSERT_EQ(fileTimeIso8601(fileTime), viaLibrary(fileTime)) << fileTime;
    }
}

}  // namespace
}  // namespace prendle

namespace prendle {
namespace {

// The conversions every file system shares: the calendar's own limits, and times a damaged
// field can name that no FILETIME holds.
TEST(FileTime, ConversionsFromEachFileSystemsForm) {
    const auto dos = [](unsigned year, unsigned month, unsigned day, unsigned hour = 0) {
        return dosTimeToFileTime(static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day),
                                 static_cast<uint16_t>(hour << 11));
    };
    EXPECT_EQ(fileTimeIso8601(dos(2024, 2, 29).value()), "2024-02-29T00:00:00Z");
    EXPECT_FALSE(dos(2023, 2, 29));  // no leap day that year
    EXPECT_FALSE(dos(2024, 2, 31));
    EXPECT_FALSE(dos(2024, 13, 1));
    EXPECT_FALSE(dos(2024, 1, 1, 24));
    EXPECT_FALSE(dosTimeToFileTime(0, 0));
    EXPECT_EQ(fileTimeIso8601(dosTimeToFileTime(0x0021, 0x0001, 150).value()),
              "1980-01-01T00:00:03.5000000Z");
    EXPECT_EQ(dosTimeToFileTime(0x0021, 0, 200), dosTimeToFileTime(0x0021, 0, 0));

    EXPECT_EQ(fileTimeIso8601(unixTimeToFileTime(0, 999999999)), "1970-01-01T00:00:00.9999999Z");
    EXPECT_EQ(unixTimeToFileTime(1, 1000000000), unixTimeToFileTime(1, 0));
    EXPECT_EQ(unixTimeToFileTime(-k1601To1970 - 1, 0), 0u);
    EXPECT_EQ(unixTimeToFileTime(INT64_MAX / 2, 0), 0u);
    EXPECT_EQ(fileTimeIso8601(hfsTimeToFileTime(2082844800u)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(hfsTimeToFileTime(0), 0u);
}

}  // namespace
}  // namespace prendle
