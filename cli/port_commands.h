// The command line's port mapping: --list-ports, --map and --unmap, in
// words for a terminal or as JSON for a script. No toolkit.
#pragma once

#include <cstdio>

#include "cli/command_line.h"

namespace tallyport {

// Answers a kListPorts, kMap or kUnmap command line; the exit status.
int RunPortCommand(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace tallyport
