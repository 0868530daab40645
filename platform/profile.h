// An INI settings file shared by several processes.
//
// Reading: a section is a line "[name]", a key a line "name=value" below
// it. Section and key names match without regard to letter case; blanks
// around a name or a value are not part of it, blanks inside count. The
// first matching section and key win.
//
// Writing sets one key and keeps every other byte of the file: comments,
// unknown sections and keys, their order, the file's line ends. A new key
// goes after the last line of its section, a new section at the end. Writers
// take an flock on "<file>.lock" beside the file, read it afresh, and replace
// it with a flushed temporary file through rename, so concurrent writers
// never lose each other's keys and a crash never leaves a torn file; a
// temporary file that a writer killed mid-write left is removed by the next
// writer. A settings file that is a link stays one: the file it leads to is
// replaced, but only where no other user could have swapped it for a link to
// one of ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tallyport::platform {

struct ProfileKey {
    std::string section;
    std::string key;
};

// The values of chosen keys, found in one pass over a file's text however
// long it is.
class ProfileValues {
public:
    ProfileValues() = default;
    ProfileValues(std::string_view text, std::vector<ProfileKey> keys);

    // Whether `key` of `section` was among the keys looked for.
    bool Covers(std::string_view section, std::string_view key) const;
    // Its value; none when the text lacks it or it was not looked for.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;

private:
    std::vector<ProfileKey> keys_;
    std::vector<std::optional<std::string>> values_;
};

// The text functions, on a file's whole contents.
std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key);
std::string SetProfileValue(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value);
// Leading blanks, an optional sign, decimal digits up to the first other
// character; no digits read as 0, an empty value as `fallback`. Values past
// the 32-bit range stop at its ends.
std::int32_t ParseProfileInt(std::string_view value, std::int32_t fallback);

// Settings are a few hundred bytes; past this a file is not taken for them.
constexpr std::size_t kMaxProfileBytes = std::size_t{1} << 20;

// The file functions. Reading never waits: a FIFO or anything else that is
// not a regular file is refused, and so is a file past kMaxProfileBytes. A
// missing file reads as empty text.
Failure ReadProfileText(const std::string& path, std::string& text);
// Creates the file and its folder as needed. On failure the old file is
// unchanged. Through a link it writes only to a file of this user's (or
// root's) in a folder no other user can write, and only when every link on
// the way stands in such a folder: else kUnsafeLink.
Failure WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                           std::string_view value);

}  // namespace tallyport::platform
