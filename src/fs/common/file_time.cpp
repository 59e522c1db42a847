#include "fs/common/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace prendle {

namespace {
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

timespec toTimespec(uint64_t fileTime) {
    timespec out{};
    if (fileTime == 0) {
        out.tv_nsec = UTIME_OMIT;
        return out;
    }
    out.tv_sec = static_cast<time_t>(static_cast<int64_t>(fileTime / kTicksPerSecond) -
                                     kSecondsFrom1601To1970);
    out.tv_nsec = static_cast<long>((fileTime % kTicksPerSecond) * 100);
    return out;
}
}  // namespace

void appendFileTimeIso8601(std::string& out, uint64_t fileTime) {
    if (fileTime == 0) return;
    // Days since 1601-01-01 to a civil date (proleptic Gregorian, 400-year eras), by hand:
    // listings print three times per entry and the C library's gmtime and printf were most
    // of a large listing's time.
    const uint64_t seconds = fileTime / kTicksPerSecond;
    const uint64_t fraction = fileTime % kTicksPerSecond;
    const uint64_t secondOfDay = seconds % 86400;
    // Shifted so that years begin on 1 March, which puts the leap day last.
    const uint64_t days = seconds / 86400 + 306;  // 1601-01-01 is day 306 from 1600-03-01
    const uint64_t era = days / 146097;
    const uint64_t dayOfEra = days % 146097;
    const uint64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const uint64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 = March
    const uint64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const uint64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const uint64_t year = 1600 + era * 400 + yearOfEra + (month <= 2 ? 1 : 0);

    char text[40];
    char* p = text;
    auto digits = [&p](uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        p += count;
    };
    if (year > 9999) {
        // Beyond four digits only in damaged times; printed whole rather than cut.
        const std::string whole = std::to_string(year);
        std::memcpy(p, whole.data(), whole.size());
        p += whole.size();
    } else {
        digits(year, 4);
    }
    *p++ = '-';
    digits(month, 2);
    *p++ = '-';
    digits(day, 2);
    *p++ = 'T';
    digits(secondOfDay / 3600, 2);
    *p++ = ':';
    digits(secondOfDay / 60 % 60, 2);
    *p++ = ':';
    digits(secondOfDay % 60, 2);
    if (fraction != 0) {
        *p++ = '.';
        digits(fraction, 7);
    }
    *p++ = 'Z';
    out.append(text, static_cast<size_t>(p - text));
}

std::string fileTimeIso8601(uint64_t fileTime) {
    std::string out;
    appendFileTimeIso8601(out, fileTime);
    return out;
}

Status restoreTimes(const std::string& path, uint64_t accessed, uint64_t modified) {
    timespec times[2] = {toTimespec(accessed), toTimespec(modified)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return ioError("cannot set the times of " + path + ": " + std::strerror(errno), errno);
    return {};
}

Status restoreTimes(const FileHandle& file, uint64_t accessed, uint64_t modified) {
    const timespec times[2] = {toTimespec(accessed), toTimespec(modified)};
    return file.setTimes(times);
}

}  // namespace prendle
