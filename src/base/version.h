#pragma once
// The release number, set once as the CMake project's VERSION, and the `--version` answer
// that every program gives the same way.
#include <string_view>

namespace vidmora {

std::string_view version();

// When "--version" is the one argument, prints "PROGRAM VERSION" on standard output and
// answers true: the caller then exits 0 without doing anything else.
bool printVersionIfAsked(std::string_view program, int argc, char** argv);

}  // namespace vidmora
