// Whose key vouches for a host's journal lines at the collector.
//
// A site that provisions the keys names a folder of them, one a host,
// `<folder>/<host>.pub` (each a station's journal.pub): a host without its
// file there is heard from but nothing of it is taken. Without one, the
// first key a host signs a line with is pinned, in `<root>/<host>.pub`
// beside the host's folder of the tree, and a line signed with any other
// key is refused from then on, across restarts. Either way the operator is
// told which key a host has and where it came from.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "platform/tree_files.h"

namespace tallyport {

class HostKeys {
public:
    // `trustFolder` empty: keys are pinned.
    HostKeys(const platform::TreeFiles& tree, std::string trustFolder);

    struct Answer {
        std::string key;   // the host's key (hex); empty: none, `why` says
        std::string why;   // why the key offered cannot be taken
        std::string news;  // what was done, for the operator: a key taken or pinned
    };
    // The key `host`'s lines must be signed with, given a line signed with
    // `offered` whose signature that key verifies (`verifies`).
    Answer KeyFor(const std::string& host, const std::string& offered, bool verifies);
    // The key already known for `host`, or empty; `news` says where it was
    // found, the first time.
    std::string Known(const std::string& host, std::string* news);

    // Whether the site gives the keys: a host without one is never taken.
    bool Provisioned() const { return !trustFolder_.empty(); }
    // Where `host`'s key is, or would be pinned.
    std::string FileOf(const std::string& host) const;

    // Whether a host's name leaves room for its key beside its folder.
    static bool Keyable(const std::string& host);

private:
    struct Held {
        std::string key;
        std::string broken;  // why the host's key file cannot be taken
        std::chrono::steady_clock::time_point looked{};
    };
    void Look(const std::string& host, Held& held, std::string* news);

    const platform::TreeFiles& tree_;
    const std::string trustFolder_;
    std::map<std::string, Held> keys_;
};

}  // namespace tallyport
