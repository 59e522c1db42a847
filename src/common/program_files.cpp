/*
 * Finds the program's shipped files by resolving the running executable through /proc/self/exe, so
 * it relies on /proc being mounted.
 */
#include "common/program_files.h"

#include <filesystem>

namespace prendle {

std::string programFolder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return program.parent_path().string() + "/";
}

std::string findProgramFile(const std::string& name) {
    const std::string folder = programFolder();
    const std::string candidates[] = {folder + name, folder + "../share/prendle/" + name};
    for (const std::string& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            // A clean path reads better in the page's edit and in messages.
            const auto clean = std::filesystem::weakly_canonical(candidate, error);
            // weakly_canonical folds the ../share step; if that fails, the unresolved path is
            // returned, since the file does exist there.
            return error ? candidate : clean.string();
        }
    }
    return candidates[0];
}

}  // namespace prendle
