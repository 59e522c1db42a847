/*
 * Formats values from several file systems as display text: byte counts scaled to GB, MB or KB,
 * times as month/day/year with a 12-hour clock, packed DOS dates and times, attribute bits as runs
 * of short tokens per file system, and tick-based file times in the local time zone. Each function
 * works alone, but formatDosDateTime and formatFileTime both end in formatClockTime.
 */
#include "fs/common/display_format.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "fs/common/file_time.h"

namespace prendle {

// The count is divided by 2^30, 2^20 and 2^10, and the first unit that reaches 1 is used, so 1536
// gives "1.50 KB" and 1023 gives "1023 Bytes"; negative counts always take the Bytes branch.
std::string formatSizeText(int64_t byteCount) {
    const double x = static_cast<double>(byteCount);
    char text[64];
    if (x / 1073741824.0 >= 1) {
        std::snprintf(text, sizeof text, "%.2f GB", x / 1073741824.0);
    } else if (x / 1048576.0 >= 1) {
        std::snprintf(text, sizeof text, "%.2f MB", x / 1048576.0);
    } else if (x / 1024.0 >= 1) {
        std::snprintf(text, sizeof text, "%.2f KB", x / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%lld Bytes", static_cast<long long>(byteCount));
    }
    return text;
}

std::string formatClockTime(int year, int month, int day, int hour, int minute) {
    char text[64];
    if (hour <= 12) {
        std::snprintf(text, sizeof text, "%02d/%02d/%d  %02d:%02d AM", month, day, year, hour,
                      minute);
    } else {
        std::snprintf(text, sizeof text, "%02d/%02d/%d  %02d:%02d PM", month, day, year, hour - 12,
                      minute);
    }
    return text;
}

std::string formatDosDateTime(uint16_t date, uint16_t time) {
    // DOS dates pack the year since 1980 in bits 9-15, the month in 5-8 and the day in 0-4. Times
    // pack the hour in bits 11-15 and the minute in 5-10, and the two-second field in 0-4 is
    // dropped. For example, time 27424 is hour 13, minute 25, shown as 01:25 PM.
    return formatClockTime((date >> 9) + 1980, (date >> 5) & 0x0F, date & 0x1F, time >> 11,
                           (time >> 5) & 0x3F);
}

std::string formatDosDate(uint16_t date) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%d ", (date >> 5) & 0x0F, date & 0x1F,
                  (date >> 9) + 1980);
    return text;
}

std::string formatAttributeText(AttributeFlavour flavour, uint32_t flags) {
    using Token = std::pair<uint32_t, const char*>;
    static const Token kNtfs[] = {{0x0001, "-R"}, {0x0002, "-H"}, {0x0200, "-S"},
                                  {0x0020, "-A"}, {0x0800, "-C"}, {0x4000, "-E"}};
    static const Token kFat[] = {{0x01, "-R"}, {0x02, "-H"}, {0x04, "-S"}, {0x20, "-A"}};
    static const Token kExt[] = {{0x001, "-OE"}, {0x002, "-OW"}, {0x004, "-OR"},
                                 {0x008, "-GE"}, {0x010, "-GW"}, {0x020, "-GR"},
                                 {0x040, "-UE"}, {0x080, "-UW"}, {0x100, "-UR"}};
    static const Token kHfs[] = {{0x040, "-Owner:X"}, {0x080, "-Owner:W"}, {0x100, "-Owner:R"},
                                 {0x001, "-OX"},      {0x002, "-OW"},      {0x004, "-OR"},
                                 {0x008, "-GX"},      {0x010, "-GW"},      {0x020, "-GR"}};
    // Tokens come out in each table's order, not bit order, so NTFS flags 0x0221 give "-R-S-A".
    auto render = [flags](const auto& tokens) {
        std::string out;
        for (const auto& [bit, token] : tokens)
            if ((flags & bit) != 0) out += token;
        return out;
    };
    switch (flavour) {
        case AttributeFlavour::Ntfs:
            return render(kNtfs);
        case AttributeFlavour::Fat:
            return render(kFat);
        case AttributeFlavour::Ext:
            return render(kExt);
        case AttributeFlavour::HfsPlus:
            return render(kHfs);
    }
    // A flavour outside the four listed gives an empty text.
    return {};
}

std::string formatFileTime(uint64_t fileTime) {
    // A time of 0 gives an empty text, as does a time localtime_r cannot convert.
    if (fileTime == 0) return {};
    // The tick count becomes whole seconds moved to the Unix epoch; the part under a second is
    // dropped.
    const time_t seconds = static_cast<time_t>(static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) -
                                               kSecondsFrom1601To1970);
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    return formatClockTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                           local.tm_min);
}

}  // namespace prendle
