/*
 * Helpers over the evidence fixtures. One unpacks a compressed fixture into a temporary folder,
 * and one reads the manifest of expected sums. Two more read a whole disk through a reader and
 * hash the bytes, so a test can compare them with the manifest.
 */
#include "support/evidence_fixtures.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace prendle::test {

namespace {
const std::string kFolder = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/containers/evidence/";
}

std::string unpackEvidence(const TempFolder& folder, const std::string& name) {
    const std::string out = folder.path() + "/" + name;
    // The shell runs xz, with both paths in single quotes.
    const std::string command = "xz -dc '" + kFolder + name + ".xz' > '" + out + "'";
    // A failed xz gives an empty path instead of the output path.
    if (std::system(command.c_str()) != 0) return {};
    return out;
}

std::map<std::string, EvidenceSum> evidenceManifest() {
    std::map<std::string, EvidenceSum> out;
    std::ifstream in(kFolder + "manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        EvidenceSum sum;
        // A line without all three fields is skipped. A name listed twice keeps its last line.
        if (fields >> name >> sum.sha256 >> sum.sectors) out[name] = sum;
    }
    return out;
}

std::vector<uint8_t> readWholeDisk(const readWriteInterface& reader, size_t piece) {
    std::vector<uint8_t> out(reader.mappedBytes());
    // Reads in pieces of `piece` bytes; the last piece is whatever remains.
    for (uint64_t at = 0; at < out.size(); at += piece) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(piece, out.size() - at));
        // Any failed read discards everything read so far.
        if (!reader.readDiskAt(at, std::span<uint8_t>(out.data() + at, length))) return {};
    }
    return out;
}

std::string sha256Of(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        // Two lower-case hex digits per digest byte, where the third char holds snprintf's NUL.
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

}  // namespace prendle::test
