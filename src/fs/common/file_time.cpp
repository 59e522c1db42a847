/*
 * Converts the timestamps of several on-disk formats into one count of 100 ns ticks since 1601,
 * turns such counts into ISO 8601 text, and puts them back on output files. The conversions share
 * the civil-date arithmetic of daysFromCivil, while the text side does its own in formatDate and
 * caches its last two results per thread. Both restoreTimes overloads go through toTimespec, which
 * turns a count of 0 into a request to leave that time alone.
 */
#include "fs/common/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace prendle {

namespace {
constexpr uint64_t kTicksPerSecond = kFileTimeTicksPerSecond;

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    // The year is shifted to begin on 1 March, so the leap day ends it; 719468 is the day count
    // from 0000-03-01 to 1970-01-01. Example: 1970-01-01 gives year 1969, era 4, yearOfEra 369,
    // dayOfYear 306, dayOfEra 135080, and 4 * 146097 + 135080 - 719468 = 0.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// Expects month 1 to 12, as kDays is indexed by month - 1; 2000 gives February 29 days, 2100 gives
// 28.
unsigned daysInMonth(unsigned year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
    return kDays[month - 1];
}

timespec toTimespec(uint64_t fileTime) {
    timespec out{};
    // UTIME_OMIT makes utimensat leave this time as it is; tv_sec is then ignored.
    if (fileTime == 0) {
        out.tv_nsec = UTIME_OMIT;
        return out;
    }
    // Negative seconds for times before 1970; each leftover tick is 100 ns.
    out.tv_sec = static_cast<time_t>(static_cast<int64_t>(fileTime / kTicksPerSecond) -
                                     kSecondsFrom1601To1970);
    out.tv_nsec = static_cast<long>((fileTime % kTicksPerSecond) * 100);
    return out;
}
}  // namespace

uint64_t unixTimeToFileTime(int64_t seconds, uint64_t nanoseconds) {
    if (nanoseconds >= 1000000000) nanoseconds = 0;
    if (seconds < -kSecondsFrom1601To1970) return 0;
    const uint64_t since1601 = static_cast<uint64_t>(seconds + kSecondsFrom1601To1970);
    // Past the year 30828 FILETIMEs overflow; such a time is damage.
    if (since1601 > UINT64_MAX / kTicksPerSecond - 1) return 0;
    // The check above keeps the product at least 10 000 000 below UINT64_MAX, so up to 9 999 999
    // ticks of nanoseconds cannot wrap. Example: 0 s gives 11644473600 * 10000000 =
    // 116444736000000000.
    return since1601 * kTicksPerSecond + nanoseconds / 100;
}

std::optional<uint64_t> dosTimeToFileTime(uint16_t date, uint16_t time, uint8_t tenMs) {
    // The date holds years since 1980 in bits 9 to 15 (1980 to 2107), the month in bits 5 to 8 and
    // the day in bits 0 to 4; the time holds the hour in bits 11 to 15, the minute in 5 to 10 and
    // half the second in 0 to 4.
    const unsigned year = 1980 + (date >> 9);
    const unsigned month = (date >> 5) & 0x0F;
    const unsigned day = date & 0x1F;
    const unsigned hour = time >> 11;
    const unsigned minute = (time >> 5) & 0x3F;
    const unsigned second = (time & 0x1F) * 2u;
    // The month is checked before daysInMonth indexes by it; a seconds field of 30 or 31 gives 60
    // or 62 and is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    if (tenMs > 199) tenMs = 0;
    const int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                            second + kSecondsFrom1601To1970;
    // Each 10 ms unit is 100 000 ticks, so 199 add 1.99 s to the even second.
    return static_cast<uint64_t>(seconds) * kTicksPerSecond + uint64_t{tenMs} * 100000;
}

uint64_t hfsTimeToFileTime(uint32_t seconds) {
    constexpr uint64_t kSecondsFrom1601To1904 = 9561628800;
    if (seconds == 0) return 0;
    return (kSecondsFrom1601To1904 + seconds) * kTicksPerSecond;
}

namespace {
// A civil date from days since 1601-01-01 (proleptic Gregorian, 400-year eras), by hand:
// listings print three times per entry and the C library's gmtime and printf were most
// of a large listing's time. Writes "YYYY-MM-DD" (more year digits in damaged times).
size_t formatDate(char* text, uint64_t daysSince1601) {
    // Shifted so that years begin on 1 March, which puts the leap day last.
    const uint64_t days = daysSince1601 + 306;  // 1601-01-01 is day 306 from 1600-03-01
    const uint64_t era = days / 146097;
    const uint64_t dayOfEra = days % 146097;
    // Takes out the leap days so far, one per 1460 days, none per 36524, one more at 146096,
    // giving a year from 0 to 399.
    const uint64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const uint64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 = March
    const uint64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const uint64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // Example: daysSince1601 0 gives days 306, era 0, yearOfEra 0, dayOfYear 306, monthIndex 10,
    // day 1, month 1 and year 1601.
    const uint64_t year = 1600 + era * 400 + yearOfEra + (month <= 2 ? 1 : 0);
    char* p = text;
    // Writes the last count digits of value, zero-padded, right to left, then moves p past them.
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
    return static_cast<size_t>(p - text);
}
}  // namespace

void appendFileTimeIso8601(std::string& out, uint64_t fileTime) {
    if (fileTime == 0) return;
    // Entries listed one after another mostly share their times, or at least their day;
    // an entry's times often take turns between two values (made, then changed).
    thread_local uint64_t lastTime = 0, lastDay = UINT64_MAX, otherTime = 0;
    // Per thread, so concurrent listings share no cache. 48 bytes hold the longest text: the
    // largest count falls near the year 60 000, and five year digits, the time, seven fraction
    // digits and Z make 29 characters.
    thread_local char lastText[48], otherText[48];
    thread_local size_t lastSize = 0, dateSize = 0, otherSize = 0;
    if (fileTime == lastTime) {
        out.append(lastText, lastSize);
        return;
    }
    if (fileTime == otherTime) {
        out.append(otherText, otherSize);
        return;
    }
    // The text being replaced becomes the second entry; lastSize is 0 only before the first text.
    if (lastSize != 0) {
        std::memcpy(otherText, lastText, lastSize);
        otherSize = lastSize;
        otherTime = lastTime;
    }
    const uint64_t seconds = fileTime / kTicksPerSecond;
    const uint64_t fraction = fileTime % kTicksPerSecond;
    const uint64_t secondOfDay = seconds % 86400;
    // On the same day the date already at the front of lastText is kept and only the time after
    // dateSize is rewritten. UINT64_MAX is a day no count reaches, so the first call formats the
    // date.
    if (seconds / 86400 != lastDay) {
        lastDay = seconds / 86400;
        dateSize = formatDate(lastText, lastDay);
    }
    char* p = lastText + dateSize;
    auto digits = [&p](uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        p += count;
    };
    *p++ = 'T';
    digits(secondOfDay / 3600, 2);
    *p++ = ':';
    digits(secondOfDay / 60 % 60, 2);
    *p++ = ':';
    digits(secondOfDay % 60, 2);
    // All seven tick digits, zeros kept: 5 ticks print .0000005.
    if (fraction != 0) {
        *p++ = '.';
        digits(fraction, 7);
    }
    *p++ = 'Z';
    lastTime = fileTime;
    lastSize = static_cast<size_t>(p - lastText);
    out.append(lastText, lastSize);
}

std::string fileTimeIso8601(uint64_t fileTime) {
    std::string out;
    appendFileTimeIso8601(out, fileTime);
    return out;
}

// AT_SYMLINK_NOFOLLOW sets the times of a link itself; times[0] is access and times[1]
// modification.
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
