// Replays a fuzz corpus through the fuzz entry point, for CTest under the sanitizers.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "btrfs_fuzz.h"
#include "container_fuzz.h"
#include "exfat_fuzz.h"
#include "ext_fuzz.h"
#include "apfs_fuzz.h"
#include "hfsplus_fuzz.h"
#include "lvm2_fuzz.h"
#include "ntfs_fuzz.h"
#include "partition_fuzz.h"
#include "volume_fuzz.h"
#include "xfs_fuzz.h"

// Takes a kind and a folder. It exits with 2 on bad arguments, with 1 when no regular file was
// replayed (so an empty corpus fails the test), and with 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: prendle_fuzz_replay KIND CORPUS_FOLDER\n";
        return 2;
    }
    size_t count = 0;
    // Only the folder's top level is read, and each regular file is one whole input.
    for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        const std::string kind = argv[1];
        // The container readers and the three decoders share one entry point.
        if (kind == "vdi" || kind == "vhd" || kind == "vmdk" || kind == "qcow2" || kind == "vhdx" ||
            kind == "ewf" || kind == "udif" || kind == "parallels" || kind == "adc" ||
            kind == "lzfse" || kind == "lzvn") {
            prendle::fuzz::fuzzContainer(kind, bytes.data(), bytes.size());
        } else if (kind == "partitions") {
            prendle::fuzz::fuzzPartitions(bytes.data(), bytes.size());
        } else if (kind == "exfat_entry_set") {
            prendle::fuzz::fuzzExFat(kind, bytes.data(), bytes.size());
        } else if (kind == "ext_structures") {
            prendle::fuzz::fuzzExt(kind, bytes.data(), bytes.size());
        } else if (kind.rfind("lvm2_", 0) == 0) {
            prendle::fuzz::fuzzLvm2(kind, bytes.data(), bytes.size());
        } else if (kind.rfind("btrfs_", 0) == 0) {
            prendle::fuzz::fuzzBtrfs(kind, bytes.data(), bytes.size());
        } else if (kind == "xfs_structures") {
            prendle::fuzz::fuzzXfs(kind, bytes.data(), bytes.size());
        } else if (kind.rfind("apfs_", 0) == 0) {
            prendle::fuzz::fuzzApfs(kind, bytes.data(), bytes.size());
        } else if (kind.rfind("hfsplus_", 0) == 0) {
            prendle::fuzz::fuzzHfsPlus(kind, bytes.data(), bytes.size());
        } else if (kind.rfind("volume_", 0) == 0) {
            // substr(7) drops the "volume_" prefix, so the volume target gets only what follows
            // it.
            prendle::fuzz::fuzzVolume(kind.substr(7), bytes.data(), bytes.size());
        } else {
            // Any kind not matched above goes to the NTFS target.
            prendle::fuzz::fuzzNtfs(kind, bytes.data(), bytes.size());
        }
        ++count;
    }
    std::cout << "replayed " << count << " inputs\n";
    return count > 0 ? 0 : 1;
}
