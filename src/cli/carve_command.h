// prendle-cli carve: finds files in a volume by their signatures and writes every hit.
#pragma once

#include <string>
#include <vector>

namespace prendle::cli {

struct CarveOptions {
    std::string image;
    std::vector<std::string> moreImages;  // further disks of the machine (LVM2 groups)
    int volume = -1;         // row of `prendle-cli volumes`; -1: the whole image
    std::string signatures;  // empty: FileSetting.txt beside the program
    std::string outFolder;
    bool json = false;  // one JSON object per hit instead of the closing line
    bool all = false;          // every sector, also those live files own
    bool keepDamaged = false;  // hits whose structure breaks are written too, as damaged
    std::string report;        // DFXML report path; empty: report.dfxml in the output folder
    std::string commandLine;   // for the report
};

int runCarve(const CarveOptions& options);

}  // namespace prendle::cli
