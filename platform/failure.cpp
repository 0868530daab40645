/*
 * Builds the operator's text for a Failure: CodeText puts the code into words, Reason() adds the
 * step, and Text() adds the object.
 */
#include "platform/failure.h"

#include <cerrno>
#include <cstring>

namespace tallyport::platform {
namespace {

const char* CodeText(int code) {
    switch (code) {
        case kNotRegularFile:
            return "not a regular file";
        case kLinkRefused:
            return "a link stands under this name; links are not followed here";
        case kTooLarge:
            return "larger than 1 MiB, too large for a settings file";
        case kUnsafeLink:
            return "the link leads to a file of another user or into a folder other users can "
                   "write; not followed";
        default:
            // The refusals above are negative, so they cannot collide with errno values, which are
            // positive and get the system's text.
            return std::strerror(code);
    }
}

}  // namespace

std::string Failure::Reason() const {
    if (ok()) return {};
    std::string reason = step != nullptr ? std::string(step) + ": " : std::string();
    // Given words replace the code's text entirely; the code then serves only callers that test
    // it.
    return reason + (words.empty() ? CodeText(code) : words);
}

std::string Failure::Text() const {
    // Reason() is bypassed here because it would put a colon between step and object: "rename: "
    // instead of "rename /…/COM3: ".
    if (stepOnObject && step != nullptr) {
        return std::string(step) + " " + object + ": " + (words.empty() ? CodeText(code) : words);
    }
    return object.empty() ? Reason() : object + ": " + Reason();
}

Failure StepOn(const char* step, int code, std::string object) {
    Failure failure(step, code, std::move(object));
    failure.stepOnObject = true;
    return failure;
}

bool IsOutOfSpace(const Failure& failure) {
    return failure.code == ENOSPC || failure.code == EDQUOT;
}

}  // namespace tallyport::platform
