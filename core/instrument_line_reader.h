// Bytes from the port become lines here, and nowhere else.
//
// The reader owns the receive buffer and the write position in it. It has
// two ways of reading, one per kind of reception:
//
//   Screened  what a measuring line may hold: 55 byte values. A byte outside
//             them drops the line so far (it is garbled) and ends the tick.
//             A line ends at LF, one CR before it is dropped, and it may
//             hold at most kMaxLineChars characters; a longer one is dropped
//             whole, up to its LF or up to a rejected byte.
//   Raw       a capture file's bytes as they come, every value; a line ends
//             at LF and keeps it. A line that would not fit the buffer with
//             its LF and a NUL is dropped whole, up to its LF.
//
// A finished line stays readable through Line() until the next byte is
// taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tallyport {

constexpr std::size_t kBufSize = 20000;
// A screened line keeps at most this many characters before its CR LF, so
// that it fits the buffer with its CR, LF and NUL. Records that grow the
// line (a timestamp in front) have lower limits of their own, which
// FormatRecord enforces.
constexpr std::size_t kMaxLineChars = kBufSize - 3;

class InstrumentLineReader {
public:
    // What the bytes taken by one call came to.
    enum class Outcome : std::uint8_t {
        kMore,      // every byte given was taken; the line goes on
        kLine,      // a line ended: Line() holds it
        kRejected,  // a screened byte was refused: the line so far is gone
        kDropped,   // the LF of a line too long to keep: nothing to file
    };

    InstrumentLineReader();

    // Takes bytes from `bytes` (at most `size`) up to and including the first
    // that ends something; `taken` says how many.
    Outcome Screened(const unsigned char* bytes, std::size_t size, std::size_t& taken);
    Outcome Raw(const unsigned char* bytes, std::size_t size, std::size_t& taken);

    // The line just ended: screened, its characters without CR LF; raw, all
    // of its bytes with the LF.
    std::string_view Line() const { return {buf_.get(), lineSize_}; }

    // Bytes of the line being received, so far.
    std::size_t Pending() const { return index_; }

    // Drops the line being received (the port was lost, a capture ended).
    void Reset();

private:
    std::unique_ptr<char[]> buf_;
    std::size_t index_ = 0;  // the next byte goes here
    std::size_t lineSize_ = 0;
    // The line being received has grown past what the buffer may hold.
    bool discarding_ = false;
};

}  // namespace tallyport
