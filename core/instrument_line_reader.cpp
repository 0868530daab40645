/*
 * Assembles port bytes into lines in one buffer; both ways of reading share it, the write position
 * and the discarding flag. A call stops after the byte that ends something, so the caller passes
 * the rest again, and a line split between calls goes on where it stopped. A finished line stays
 * in the buffer while the position returns to 0, so it must be used before more bytes are read.
 */
#include "core/instrument_line_reader.h"

#include <cstring>

namespace tallyport {
namespace {

// The 55 byte values screened reception lets through.
class AcceptedBytes {
public:
    constexpr AcceptedBytes() : table_() {
        const char* singles = "\n\r )>_ACDHKLMOPRSUVYacdehilmnrstuvwyz";
        for (const char* p = singles; *p != '\0'; ++p)
            table_[static_cast<unsigned char>(*p)] = true;
        for (int c = 0x2B; c <= 0x3C; ++c) table_[c] = true;  // + , - . / 0-9 : ; <
    }
    constexpr bool operator[](unsigned char byte) const { return table_[byte]; }

private:
    bool table_[256];
};

constexpr AcceptedBytes kAccepted;

}  // namespace

InstrumentLineReader::InstrumentLineReader() : buf_(new char[kBufSize]) {}

void InstrumentLineReader::Reset() {
    index_ = 0;
    discarding_ = false;
}

InstrumentLineReader::Outcome InstrumentLineReader::Screened(const unsigned char* bytes,
                                                             std::size_t size, std::size_t& taken) {
    for (taken = 0; taken < size;) {
        const unsigned char byte = bytes[taken++];
        // Tested before the discarding check, so a refused byte also ends the dropping of an
        // overlong line.
        if (!kAccepted[byte]) {
            Reset();
            return Outcome::kRejected;
        }
        if (discarding_) {
            if (byte != '\n') continue;
            Reset();
            return Outcome::kDropped;
        }
        if (byte == '\n') {
            lineSize_ = index_;
            // Only one CR goes: "12\r\r\n" gives "12\r", and a bare CR LF gives an empty line,
            // still reported as kLine.
            if (lineSize_ > 0 && buf_[lineSize_ - 1] == '\r') --lineSize_;
            index_ = 0;
            return Outcome::kLine;
        }
        // Room for the longest line's characters and the CR that may end
        // it; a byte beyond that makes the line too long for any record.
        if (index_ > kMaxLineChars || (index_ == kMaxLineChars && byte != '\r')) {
            discarding_ = true;
            index_ = 0;
            continue;
        }
        buf_[index_++] = static_cast<char>(byte);
    }
    return Outcome::kMore;
}

InstrumentLineReader::Outcome InstrumentLineReader::Raw(const unsigned char* bytes,
                                                        std::size_t size, std::size_t& taken) {
    for (taken = 0; taken < size;) {
        const unsigned char byte = bytes[taken++];
        if (discarding_) {
            // Unlike in Screened, the end of a dropped line is not reported: the loop goes on into
            // the next line.
            if (byte == '\n') Reset();
            continue;
        }
        if (byte == '\n') {
            buf_[index_] = '\n';
            lineSize_ = index_ + 1;
            index_ = 0;
            return Outcome::kLine;
        }
        // An LF never gets here, so after 19998 bytes it still fits at index 19998, leaving 19999
        // for a NUL.
        if (index_ >= kBufSize - 2) {
            discarding_ = true;
            index_ = 0;
            continue;
        }
        buf_[index_++] = static_cast<char>(byte);
    }
    return Outcome::kMore;
}

}  // namespace tallyport
