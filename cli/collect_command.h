// `tallyport collect`: the collector's command line and its run, without a
// window or Qt (site/collector.h does the work).
#pragma once

namespace tallyport {

// argv[0] is the program, argv[1] "collect". Returns the exit status: 0
// after a close signal, 2 for a command line it refuses, 1 when the
// broker's settings cannot be used.
int RunCollect(int argc, char** argv);

}  // namespace tallyport
