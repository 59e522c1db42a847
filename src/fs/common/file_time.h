// Windows FILETIMEs (100 ns ticks since 1601, UTC), the one time every entry carries:
// conversions from each file system's own form, text for listings, and restoring them on
// files written out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/file_handle.h"

namespace prendle {

inline constexpr uint64_t kFileTimeTicksPerSecond = 10000000;
inline constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

// Seconds and nanoseconds since 1970 (ext, XFS, Btrfs, APFS); 0 before 1601; nanoseconds
// of a second or more are damage and count as none.
uint64_t unixTimeToFileTime(int64_t seconds, uint64_t nanoseconds);
// A DOS date and time (FAT, exFAT, ZIP) taken as UTC wall-clock time (as Linux vfat does:
// the disk does not say which zone wrote it), with its 10 ms units (0-199; junk there
// leaves the two-second time); nullopt for a date or time no calendar has (31 February).
std::optional<uint64_t> dosTimeToFileTime(uint16_t date, uint16_t time, uint8_t tenMs = 0);
// Seconds since 1904 (HFS+); 0 stays unknown.
uint64_t hfsTimeToFileTime(uint32_t seconds);

// "2024-03-01T12:34:56Z", with ".1234567" before the Z when the ticks have a fraction;
// empty for 0.
std::string fileTimeIso8601(uint64_t fileTime);
void appendFileTimeIso8601(std::string& out, uint64_t fileTime);
// Sets last access and last write of a written file or folder; 0 keeps the current time.
Status restoreTimes(const std::string& path, uint64_t accessed, uint64_t modified);
// The same on a file still open, which costs no look-up of its path.
Status restoreTimes(const FileHandle& file, uint64_t accessed, uint64_t modified);

}  // namespace prendle
