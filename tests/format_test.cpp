// Record layouts per model, with the clock at 5 March 2024, 14:07:09.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/format.h"
#include "core/instrument_line_reader.h"

namespace tallyport {
namespace {

constexpr char kPrefix[] = "24/03/05 14:07;09,";

struct FormatCase {
    int model;
    std::string line;                   // before its CR LF
    std::optional<std::string> record;  // before its CR LF; nullopt: refused
};

const LocalTime kMarch5{2024, 3, 5, 14, 7, 9};

// Runs FormatRecord as filing does, after what a batch already holds, and
// returns the record before its CR LF, or nullopt when the line was refused.
// Checks that the record ends in CR LF, that what the batch held stays as it
// was, and that a refused line adds nothing.
std::optional<std::string> Format(int model, const std::string& line,
                                  const LocalTime& at = kMarch5) {
    const std::string before = "earlier records\r\n";
    std::string out = before;
    const bool made = FormatRecord(FindModel(model), line, at, out);
    EXPECT_EQ(out.substr(0, before.size()), before) << "record of " << line;
    if (!made) {
        EXPECT_EQ(out, before) << "refused " << line;
        return std::nullopt;
    }
    const std::string record = out.substr(before.size());
    EXPECT_GE(record.size(), 2u);
    EXPECT_EQ(record.substr(record.size() - 2), "\r\n") << "record of " << line;
    return record.substr(0, record.size() - 2);
}

void ExpectCases(const std::vector<FormatCase>& cases) {
    for (const FormatCase& c : cases) {
        EXPECT_EQ(Format(c.model, c.line), c.record)
            << "model " << c.model << " line \"" << c.line << "\"";
    }
}

TEST(FormatRecord, WorkedExamples) {
    const std::string p = kPrefix;
    ExpectCases({
        {1, "000123 +0012.34", p + " +0012.34"},
        {1, " 00123 +0012.34", std::nullopt},
        {2, "12.345,0.012,OK", p + "12.345,0.012,OK"},
        {6, "12.345,0.012,OK", p + "12.345,0.012,OK"},
        {7, "12.345,0.012,OK", p + "12.345,0.012,OK"},
        {3, "0012,24.5,100.2,0.52,1.03,2.11,3.05,0.98",
         p + "100.2,0.52,1.03,2.11,3.05,0.98,0012,24.5"},
        {3, ",100.2,0.52,1.03,2.11,3.05,0.98", p + "100.2,0.52,1.03,2.11,3.05,0.98,"},
        {4, "00012+12.34KA1-0.012OK0", p + "00012,+12.34,KA,1,-0.012,OK,0"},
        {5, "00012+12.34KA1-0.012OK0", p + "00012,+12.34,KA,1,-0.012,OK,0"},
        {4, "00012+12.345A1-0.012OK", p + "00012,+12.345,A,1,-0.012,OK, "},
        {5, "00012+12.345A1-0.012OK", p + "00012,+12.345,A,1,-0.012,OK, "},
        {4, "00012+12.34K 1-0.012OK0", p + "00012,+12.34,K ,1,-0.012,OK,0"},
        {5, "00012+12.34K 1-0.012OK0", "00012+12.34K 1-0.012OK0"},
        {8, "0001+012.34567.89OK12.34mm 1.23", "0001,+012.34,567.89,OK,12.34,mm, 1.2,3"},
        {8, "0001+012.34567.89OK12.34mm", "0001,+012.34,567.89,OK,12.34,mm"},
        {8, "0001+012.34567.89OK12.34mm-1.23", "0001,+012.34,567.89,OK,12.34,mm"},
        {8, "-001+012.34567.89OK12.34mm 1.23", "-001+012.34567.89OK12.34mm 1.23"},
        {0, "anything, kept", "anything, kept"},
        {9, "2_3104070105,x", "2_3104070105,x"},
    });
}

TEST(FormatRecord, Model3SplitsAtTheSixthCommaFromTheEnd) {
    const std::string p = kPrefix;
    ExpectCases({
        // The head keeps its own commas.
        {3, "a,b,c,1,2,3,4,5,6", p + "1,2,3,4,5,6,a,b,c"},
        // Fewer than six commas: the whole line is the tail, nothing is lost.
        {3, "12.5,3", p + "12.5,3,"},
        {3, "7", p + "7,"},
        {3, ",1,2,3,4", p + ",1,2,3,4,"},
    });
}

TEST(FormatRecord, ShortLinesNeverReadPastTheLine) {
    const std::string p = kPrefix;
    ExpectCases({
        // Model 1 drops six characters; shorter lines leave the prefix.
        {1, "012345", p},
        {1, "012", p},
        // Column rework: missing positions are spaces.
        {4, "00012+12.34KA1-0.012OK", p + "00012,+12.34,KA,1,-0.012,OK, "},
        {4, "00012", p + "00012," + std::string(7, ' ') + ", , ," + std::string(6, ' ') + ",  , "},
        // Model 5 tests position 12 of the line only.
        {5, "00012+12.34K", "00012+12.34K"},
        // Model 8: position 26 at the CR is the short form; too short for four digits.
        {8, "0001+012.34567.89OK12.34m", "0001,+012.34,567.89,OK,12.34,m "},
        {8, "0001+012.34567.89OK12.34mm 1", "0001,+012.34,567.89,OK,12.34,mm, 1  , "},
        {8, "000", "000"},
    });
}

TEST(FormatRecord, StaleBytesOfALongerLineNeverShowThrough) {
    Format(4, "99999-99.99KA9-9.999XX9 and more after the layout");
    EXPECT_EQ(Format(4, "00012"), std::string(kPrefix) + "00012," + std::string(7, ' ') + ", , ," +
                                      std::string(6, ' ') + ",  , ");

    Format(8, "9999+999.99999.99XX99.99xx 9.99");
    EXPECT_EQ(Format(8, "0001+012.34"), "0001,+012.34,      ,  ,     ,  ");
}

TEST(FormatRecord, TimestampPrefix) {
    struct Case {
        int y, mo, d, h, mi, s;
        const char* prefix;
    };
    for (const Case& c : {Case{2000, 1, 2, 3, 4, 5, "00/01/02 03:04;05,"},
                          Case{2009, 12, 31, 23, 59, 59, "09/12/31 23:59;59,"},
                          Case{24, 3, 5, 14, 7, 9, "24/03/05 14:07;09,"}}) {
        const auto record = Format(2, "1", LocalTime{c.y, c.mo, c.d, c.h, c.mi, c.s});
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->substr(0, 18), c.prefix);
    }
}

TEST(FormatRecord, ModelOutsideTheTableKeepsTheLine) {
    EXPECT_EQ(Format(10, "12.5"), "12.5");
    EXPECT_EQ(Format(-1, " 1"), " 1");
}

TEST(FormatRecord, EmptyLinesAreNoRecords) {
    for (int model = 0; model < kModelCount; ++model) EXPECT_EQ(Format(model, ""), std::nullopt);
}

// Each model takes the longest line whose record still fits the buffers with
// its NUL, and refuses one character more. Lines kept as they are and the
// fixed layouts fit whatever reception keeps.
TEST(FormatRecord, EachModelsLongestLine) {
    struct Case {
        int model;
        std::string lead;  // the line's first characters; '1' fills the rest
        std::size_t longest;
        std::size_t recordChars;  // before CR LF
    };
    const Case cases[] = {
        {0, "", 19997, 19997},
        {9, "", 19997, 19997},
        {1, "", 19985, 18 + 19985 - 6},
        {2, "", 19979, 18 + 19979},
        {6, "", 19979, 18 + 19979},
        {7, "", 19979, 18 + 19979},
        {3, "1,,,,,,", 19979, 18 + 19979},  // six commas: "," takes the separator's place
        {3, "", 19978, 18 + 19978 + 1},     // none: "," comes on top
        {4, "", 19997, 47},
        {5, "000000000000A", 19997, 47},
        {5, "", 19997, 19997},  // unmarked: the line itself
        {8, "0001", 19997, 31},
    };
    for (const Case& c : cases) {
        auto line = [&c](std::size_t n) { return c.lead + std::string(n - c.lead.size(), '1'); };
        const auto record = Format(c.model, line(c.longest));
        ASSERT_TRUE(record.has_value()) << "model " << c.model << ", " << c.longest;
        EXPECT_EQ(record->size(), c.recordChars) << "model " << c.model;
        if (c.longest == kMaxLineChars) continue;  // longer lines end at reception
        EXPECT_EQ(Format(c.model, line(c.longest + 1)), std::nullopt) << "model " << c.model;
    }
}

// CR is an accepted character, so a CR inside a line is copied at its
// position like any other byte.
TEST(FormatRecord, CrInsideALineIsData) {
    const std::string p = kPrefix;
    ExpectCases({
        {4, "00012+12.34\rA1-0.012OK0", p + "00012,+12.34\r,A,1,-0.012,OK,0"},
        {5, "00012+12.34\rA1-0.012OK0", p + "00012,+12.34\r,A,1,-0.012,OK,0"},
        {8, "0001+012.34\r67.89OK12.34mm 1.23", "0001,+012.34,\r67.89,OK,12.34,mm, 1.2,3"},
        {8, "0001+012.34567.89OK12.34mm\r1.23", "0001,+012.34,567.89,OK,12.34,mm"},
    });
}

}  // namespace
}  // namespace tallyport
