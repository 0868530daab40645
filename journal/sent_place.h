// How far the broker has taken each port's journal, kept across restarts
// in a small file per port in the state folder: the seq of the last entry
// it acknowledged, and where that entry ends. The journal itself is the
// queue; this is only the place in it.
#pragma once

#include <string>

#include "journal/journal_walk.h"
#include "platform/failure.h"

namespace tallyport {

// <state dir>/broker/COM<n>.sent
std::string SentPlacePath(const std::string& stateDir, int port);
// Nothing read (seq 0) when the file is missing or not one of ours.
JournalPlace LoadSentPlace(const std::string& path);
// Replaces the file whole; a failure names the file or folder.
platform::Failure SaveSentPlace(const std::string& path, const JournalPlace& place);

}  // namespace tallyport
