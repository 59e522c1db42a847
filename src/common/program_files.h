// Files that ship with the program (the default signature file, the user guide): found
// beside the program in the build tree, or under ../share/prendle/ once installed.
#pragma once

#include <string>

namespace prendle {

// The folder of the running program with a trailing slash; empty when it cannot be told.
std::string programFolder();
// The first of PROGRAM_FOLDER/NAME and PROGRAM_FOLDER/../share/prendle/NAME that exists;
// the first when neither does, so that a message names where the file was expected.
std::string findProgramFile(const std::string& name);

}  // namespace prendle
