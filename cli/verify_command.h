// `tallyport verify`: the journal checked against the record files, from
// the command line. No Qt, no display: it runs before either is touched.
#pragma once

#include <cstdio>

namespace tallyport {

// Whether `argv` asks for the verify command.
bool IsVerifyCommand(int argc, char** argv);

// Runs `tallyport verify ...` (argv[1] is "verify"): the report on `out`,
// messages on `err`. 0 when everything is intact, 1 when anything is not,
// 2 on bad use.
int RunVerifyCommand(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace tallyport
