#include "site/host_keys.h"

#include <cerrno>

#include "platform/crypto.h"

namespace tallyport {
namespace {

constexpr char kSuffix[] = ".pub";
// A host whose key file is not there is looked for again at most this
// often: a flood of its lines costs no file system.
constexpr auto kLookEvery = std::chrono::seconds(10);

}  // namespace

HostKeys::HostKeys(const platform::TreeFiles& tree, std::string trustFolder)
    : tree_(tree), trustFolder_(std::move(trustFolder)) {}

bool HostKeys::Keyable(const std::string& host) {
    const std::size_t n = sizeof kSuffix - 1;
    return host.size() < n || host.compare(host.size() - n, n, kSuffix) != 0;
}

std::string HostKeys::FileOf(const std::string& host) const {
    return (trustFolder_.empty() ? tree_.Root() : trustFolder_) + "/" + host + kSuffix;
}

void HostKeys::Look(const std::string& host, Held& held, std::string* news) {
    const auto now = std::chrono::steady_clock::now();
    if (!held.key.empty() || (held.looked != std::chrono::steady_clock::time_point{} &&
                              now - held.looked < kLookEvery)) {
        return;
    }
    held.looked = now;
    std::string key;
    const platform::Failure read = platform::PublicKeyOfFile(FileOf(host), key);
    // Only a file that is not there leaves room for a key: one that cannot
    // be read is never replaced by whichever key comes next.
    if (!read.ok()) {
        if (read.code != ENOENT) held.broken = read.Text();
        return;
    }
    held.broken.clear();
    held.key = key;
    if (news != nullptr) *news = "takes the key " + key + " of " + FileOf(host);
}

std::string HostKeys::Known(const std::string& host, std::string* news) {
    Held& held = keys_[host];
    Look(host, held, news);
    return held.key;
}

HostKeys::Answer HostKeys::KeyFor(const std::string& host, const std::string& offered,
                                  bool verifies) {
    Answer a;
    Held& held = keys_[host];
    Look(host, held, &a.news);
    if (!held.broken.empty()) {
        a.why = "its key file cannot be taken: " + held.broken;
        return a;
    }
    if (held.key.empty() && trustFolder_.empty() && verifies && Keyable(host)) {
        // A pin that is not saved is no pin: after a restart another key
        // could take its place.
        const std::string pem = platform::PublicPemOfHex(offered);
        const platform::Failure saved = tree_.WriteAt(host + kSuffix, 0, pem, true);
        if (!saved.ok()) {
            a.why = "its key could not be pinned: " + saved.Text();
            held.looked = {};
            return a;
        }
        held.key = offered;
        a.news =
            "pinned the key " + offered + " its first signed line came with, in " + FileOf(host);
    }
    a.key = held.key;
    if (a.key.empty()) {
        a.why = trustFolder_.empty() ? "no key is known for the host"
                                     : "no key for the host in " + FileOf(host);
    } else if (offered != a.key) {
        a.why = "signed with another key than the host's " + a.key + " (" + FileOf(host) + ")";
    }
    return a;
}

}  // namespace tallyport
