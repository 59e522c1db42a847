// Files shipped with the program are found beside it (the build tree) or in
// ../share/prendle (the installed layout), and a missing one is named beside it.
#include "common/program_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace prendle {
namespace {

namespace fs = std::filesystem;

TEST(ProgramFiles, BesideTheProgramFirstThenShareThenTheNameBesideIt) {
    const std::string folder = programFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    const fs::path share = fs::path(folder) / ".." / "share" / "prendle";
    fs::create_directories(share);
    const std::string name = "program-files-test.txt";
    struct Removal {
        std::vector<fs::path> paths;
        ~Removal() {
            for (const auto& path : paths) fs::remove(path);
        }
    } removal{{share / name, fs::path(folder) / name}};

    EXPECT_EQ(findProgramFile(name), folder + name);  // neither: named beside the program

    std::ofstream(share / name) << "shared";
    EXPECT_EQ(findProgramFile(name), fs::weakly_canonical(share / name).string());

    std::ofstream(fs::path(folder) / name) << "beside";
    EXPECT_EQ(findProgramFile(name), fs::weakly_canonical(fs::path(folder) / name).string());
}

}  // namespace
}  // namespace prendle
