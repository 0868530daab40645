// One kind of failure for every room: the step that failed, the system's
// error number, the file or device it concerned, and the reason in words.
//
// A failure is a value, returned or kept as the last one, never thrown. Its
// text for the operator is made in one place, Text(): "<object>: <reason>",
// where the reason names the step first when there was one ("write: No
// space left on device") and is the words given, else the code's own text.
// A step done to the object itself is said as a command on it instead:
// "rename /…/COM3: Permission denied" (see StepOn).
// A failure with neither code nor words nor step is no failure: ok().
//
// To turn a function that answers `bool` and fills a `std::string& why`
// into one that answers a Failure: where it set `why = object + ": " +
// words`, return Failure{step, code, object, words}; the caller that
// showed `why` shows Text(), the one that tested the bool tests ok().
#pragma once

#include <string>
#include <utility>

namespace tallyport::platform {

// Refusals of our own, in Failure::code beside errno values.
constexpr int kNotRegularFile = -1;  // a FIFO, device, socket or folder
constexpr int kLinkRefused = -2;     // a symbolic link stands under the name
constexpr int kTooLarge = -3;        // longer than a settings file can be
constexpr int kUnsafeLink = -4;      // a link leads where another user can swap the file

struct Failure {
    Failure() = default;
    Failure(const char* failedStep, int errorCode, std::string concerned = {}, std::string why = {})
        : step(failedStep), code(errorCode), object(std::move(concerned)), words(std::move(why)) {}

    // The step of a longer task that failed, said before the reason:
    // "open", "write", "lock", "line settings". Null when the failure is the
    // task's own, as a port's that would not open.
    const char* step = nullptr;
    // The errno of the failing step, a refusal above, or 0 when only the
    // words say why.
    int code = 0;
    // The file, folder or device it concerned, as the operator named it;
    // empty when the caller names it.
    std::string object;
    // Why, in words, where the code does not say it ("not a terminal");
    // empty to let the code speak.
    std::string words;
    // The step names what it did to the object: "<step> <object>: …".
    bool stepOnObject = false;

    bool ok() const { return step == nullptr && code == 0 && words.empty(); }
    // The step and why: "write: No space left on device".
    std::string Reason() const;
    // The operator's text: "<object>: <reason>", the reason alone without
    // an object.
    std::string Text() const;
};

// The failure of `step` done to `object`, its text said as the command:
// "rename /…/COM3: Permission denied".
Failure StepOn(const char* step, int code, std::string object);

// The disk or the user's quota is full: what failed may succeed later.
bool IsOutOfSpace(const Failure& failure);

}  // namespace tallyport::platform
