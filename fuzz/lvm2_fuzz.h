// Entry points for fuzzing LVM2: "lvm2_pv" takes the first bytes of a whole-disk PV (label,
// PV header, metadata area and its text; the checksums are set right before the read, so the
// fuzzer gets past them) and lists and reads the logical volumes; "lvm2_text" parses metadata
// text and maps every LV's segments over PVs of zeros; "lvm2_thin" takes a thin pool's
// metadata LV (its blocks' checksums set before the read) and reads its first devices. The
// lvm2_thin seed is the used blocks of lvm-thin's pool_tmeta (extents 2-3 of its PV).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prendle::fuzz {

int fuzzLvm2(const std::string& kind, const uint8_t* data, size_t size);

}  // namespace prendle::fuzz
