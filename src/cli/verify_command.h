// prendle-cli verify: reads every byte of the disk, computes its MD5 and SHA-1 and compares
// them with what the image stores (EWF's hash and digest sections), listing damaged chunks.
#pragma once

#include <string>

namespace prendle::cli {

struct VerifyOptions {
    std::string image;
    bool json = false;
};

// 0 when every chunk reads and the stored hashes match; 1 otherwise.
int runVerify(const VerifyOptions& options);

}  // namespace prendle::cli
