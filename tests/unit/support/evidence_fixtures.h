// The fixtures of make_evidence_containers.sh: unpacking them, the sums they must read as,
// and a whole-disk read through a reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk/read_write_interface.h"
#include "support/image_builder.h"

namespace prendle::test {

// Unpacks tests/fixtures/containers/evidence/NAME.xz into `folder`; returns the path.
std::string unpackEvidence(const TempFolder& folder, const std::string& name);
// The manifest's line for NAME: SHA-256 of the disk and its sector count.
struct EvidenceSum {
    std::string sha256;
    uint64_t sectors = 0;
};
std::map<std::string, EvidenceSum> evidenceManifest();
// Every byte of the reader's disk, read in pieces of `piece` bytes; empty when a read fails.
std::vector<uint8_t> readWholeDisk(const readWriteInterface& reader, size_t piece = 1 << 20);
std::string sha256Of(const std::vector<uint8_t>& bytes);

}  // namespace prendle::test
