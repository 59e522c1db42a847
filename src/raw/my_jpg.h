// The carving engine: reads a volume in windows of several MiB, looks at the start of
// every 512-byte sector for a loaded start signature (one table look-up per key offset,
// whatever the number of signatures), and works out each hit's extent from the file's own
// structure where its signature names a structure rule, otherwise from an end signature
// (found at any byte), a size field or an approximate size.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/progress.h"
#include "disk/volume_view.h"
#include "raw/signature_file.h"

namespace prendle::raw {

// A stretch of the volume.
struct VolumeRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// One carved file: where it starts in the volume, its length, and its signature.
struct CarveHit {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint8_t typeId = 0;
    bool damaged = false;    // its structure breaks: kept only when asked for
    std::string extension;   // the type its structure shows; empty: the signature's
    std::string nameHint;    // the file's own date, member name or title
    std::string problem;     // why it is damaged
    // Where its bytes lie when not in one run (a split JPEG, a file read from free space
    // around live files): volume ranges in file order; empty means [offset, offset + size).
    std::vector<VolumeRange> pieces;
};

// The category damaged hits are listed under.
inline constexpr const char* kDamagedCategory = "Damaged";

struct CarveSummary {
    uint64_t hitsFound = 0;  // by this scan
    uint64_t bytesScanned = 0;
    bool stopped = false;
    std::vector<std::string> warnings;
};

// How far an end signature is looked for when the rule gives no approximate size.
inline constexpr uint64_t kDefaultSpanBytes = 64ull << 20;
// The length of a hit whose rule has neither end signature, size field nor approximate size.
inline constexpr uint64_t kUnsizedHitBytes = 1ull << 20;
inline constexpr uint64_t kDefaultWindowBytes = 8ull << 20;

class myJpg {
public:
    std::vector<SignatureEntry> signatureEntries;
    std::vector<CarveRule> carveRules;
    std::vector<CarveHit> hits;
    std::map<std::string, uint64_t> categoryCounts;
    // Bytes read at a time; a multiple of 512 (tests make it small to cross borders).
    uint64_t windowBytes = kDefaultWindowBytes;
    // Hits whose structure breaks are kept (in the "Damaged" category) rather than dropped.
    bool keepDamaged = false;
    // Where to carve: sorted volume ranges (the free space of a readable file system),
    // scanned as one run so a file around live files is read whole; empty: the whole volume.
    std::vector<VolumeRange> carveRanges;

    // Appends signatures, giving each the next typeId; refuses (adding none) past 256.
    Status addSignatures(const std::vector<LoadedSignature>& loaded);

    // Scans the whole view. Hits are appended to `hits`; onHit (may be empty) hears each
    // new hit's index as it is found. A stop through progress ends the scan early and
    // still turns waiting starts with an approximate size into hits.
    Result<CarveSummary> carveVolume(const VolumeView& view, Progress& progress,
                                     const std::function<void(size_t)>& onHit = {});

    // The hit's list text: its offset, a blank, a dot and the extension ("1048576 .jpg"),
    // with the file's own name or date after it where it has one.
    std::string hitText(size_t hitIndex) const;
    const CarveRule& ruleOf(const CarveHit& hit) const { return carveRules[hit.typeId]; }
    // The hit's type: what its structure showed, else its signature's extension.
    std::string hitExtension(const CarveHit& hit) const;
    // The category it is listed under: its signature's, or "Damaged".
    std::string hitCategory(const CarveHit& hit) const;
    // The volume ranges of a hit's bytes, in file order.
    std::vector<VolumeRange> hitPieces(const CarveHit& hit) const;
};

}  // namespace prendle::raw
