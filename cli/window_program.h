// The window is a program of its own, so that `tallyport --headless` loads
// no toolkit: the station without a window needs a few hundred kilobytes of
// libraries, the window's toolkit some megabytes. `tallyport` becomes the
// window program in place (the same process, its command name kept), found
// beside it in a build folder or in the installation's libexec folder.
#pragma once

namespace tallyport {

// Becomes the window program. Returns only when it could not be started:
// says why on stderr and returns the exit status, 1.
int RunWindowProgram(char* programName);

}  // namespace tallyport
