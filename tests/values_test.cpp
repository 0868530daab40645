// The readings a station publishes for tools: each model's records as
// JSON numbers and strings, the message a write makes, the setting that
// turns them off, and Node-RED taking them with the flow the docs give,
// through a real mosquitto from a real station.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "journal/journal_walk.h"
#include "site/broker_messages.h"
#include "site/broker_settings.h"
#include "site/mqtt.h"
#include "site/record_values.h"
#include "tests/support/broker_rig.h"
#include "tests/support/test_support.h"

namespace tallyport {
namespace {

using testing::Broker;
using testing::Host;
using testing::kLong;
using testing::Process;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFileMade;
namespace fs = std::filesystem;

// Each value is JSON text already, quotes included where it is a string, so it goes in as it
// stands. A reading without values gives "{}".
std::string ValuesText(const Reading& r) {
    std::string out = "{";
    for (const auto& [name, value] : r.values) {
        // A size of 1 means only the brace is there, so the first member gets no comma before it.
        if (out.size() > 1) out += ',';
        out += "\"" + name + "\":" + value;
    }
    return out + "}";
}

// A second and a fraction later than the 14:07:09 in the records below, so a reading that took the
// wrong one of the two times shows up in the comparison.
constexpr const char* kWrite = "2024-03-05T14:07:10.250+01:00";

// Each model's records as its layout makes them, the worked lines among
// them: what is a number goes as one, with its digits.
TEST(Values, EachModelsRecordsReadAsNumbersAndWords) {
    struct Case {
        int model;
        const char* record;
        const char* time;  // nullptr: the write's
        const char* values;
    };
    // Numbers lose a plus sign and leading zeros but keep their decimals: for model 2, "+0012.34"
    // becomes 12.34. An empty last field is null in models 4 and 6, while a model 2 record with
    // nothing after its time has no values. Text of models 6 and 9 without commas stays whole as
    // one string, f1.
    const Case cases[] = {
        {1, "   12.340", nullptr, R"({"f1":12.340})"},
        // A record of a model that adds no time keeps what looks like one.
        {1, "24/03/05 14:07;09,1", nullptr, R"({"f1":"24/03/05 14:07;09","f2":1})"},
        {2, "24/03/05 14:07;09, +0012.34", "2024-03-05T14:07:09.000+01:00", R"({"f1":12.34})"},
        {2, "24/03/05 14:07;09,", "2024-03-05T14:07:09.000+01:00", "{}"},
        {3, "24/03/05 14:07;09,12.345,0.012,OK", "2024-03-05T14:07:09.000+01:00",
         R"({"f1":12.345,"f2":0.012,"f3":"OK"})"},
        {4, "24/03/05 14:07;09,100.2,0.52,1.03,2.11,3.05,0.98,0012,24.5",
         "2024-03-05T14:07:09.000+01:00",
         R"({"f1":100.2,"f2":0.52,"f3":1.03,"f4":2.11,"f5":3.05,"f6":0.98,"f7":12,"f8":24.5})"},
        {4, "24/03/05 14:07;09,100.2,0.52,1.03,2.11,3.05,0.98,", "2024-03-05T14:07:09.000+01:00",
         R"({"f1":100.2,"f2":0.52,"f3":1.03,"f4":2.11,"f5":3.05,"f6":0.98,"f7":null})"},
        {5, "24/03/05 14:07;09,00012,+12.34,KA,1,-0.012,OK,0", "2024-03-05T14:07:09.000+01:00",
         R"({"f1":12,"f2":12.34,"f3":"KA","f4":1,"f5":-0.012,"f6":"OK","f7":0})"},
        {6, "24/03/05 14:07;09,00012,+12.345,A,1,-0.012,OK, ", "2024-03-05T14:07:09.000+01:00",
         R"({"f1":12,"f2":12.345,"f3":"A","f4":1,"f5":-0.012,"f6":"OK","f7":null})"},
        {5, "24/03/05 14:07;09,00012,+12.34,K ,1,-0.012,OK,0", "2024-03-05T14:07:09.000+01:00",
         R"({"f1":12,"f2":12.34,"f3":"K","f4":1,"f5":-0.012,"f6":"OK","f7":0})"},
        {6, "00012+12.34K 1-0.012OK0", nullptr, R"({"f1":"00012+12.34K 1-0.012OK0"})"},
        {7, "24/03/05 14:07;09,12.345,0.012,OK", "2024-03-05T14:07:09.000+01:00",
         R"({"f1":12.345,"f2":0.012,"f3":"OK"})"},
        {8, "24/03/05 14:07;09,12.345,0.012,OK", "2024-03-05T14:07:09.000+01:00",
         R"({"f1":12.345,"f2":0.012,"f3":"OK"})"},
        {9, "0001,+012.34,567.89,OK,12.34,mm, 1.2,3", nullptr,
         R"({"f1":1,"f2":12.34,"f3":567.89,"f4":"OK","f5":12.34,"f6":"mm","f7":1.2,"f8":3})"},
        {9, "0001,+012.34,567.89,OK,12.34,mm", nullptr,
         R"({"f1":1,"f2":12.34,"f3":567.89,"f4":"OK","f5":12.34,"f6":"mm"})"},
        {9, "-001+012.34567.89OK12.34mm 1.23", nullptr,
         R"({"f1":"-001+012.34567.89OK12.34mm 1.23"})"},
        {10, "3,0.300,0.600", nullptr, R"({"f1":3,"f2":0.300,"f3":0.600})"},
    };
    for (const Case& c : cases) {
        const Reading r = ReadingOf(c.model, c.record, kWrite);
        // Records whose layout yields no time of its own carry nullptr in the table and must get
        // the time of the write instead.
        EXPECT_EQ(r.time, c.time != nullptr ? c.time : kWrite) << c.model << " " << c.record;
        EXPECT_EQ(ValuesText(r), c.values) << c.model << " " << c.record;
    }
    // The century is the write's, and the one before when the record's
    // year is past the write's.
    EXPECT_EQ(ReadingOf(3, "99/12/31 23:59;59,1", "2100-01-01T00:00:01.000+00:00").time,
              "2099-12-31T23:59:59.000+00:00");
}

TEST(Values, AFieldIsMadeValidJsonByTextAlone) {
    // The rewriting works on digits, not on a parsed number, so "+001.230" keeps its last zero as
    // 1.230. JSON wants a digit before the point and after it, hence 0.5 for ".5" and 12 for
    // "12.". Text that only resembles a number, such as "1e" or "0x1F", becomes a quoted string,
    // and a field of blanks becomes null.
    const std::pair<const char*, const char*> cases[] = {
        {"+001.230", "1.230"},  {"-0.012", "-0.012"},
        {"00012", "12"},        {"000", "0"},
        {"-0012.50", "-12.50"}, {".5", "0.5"},
        {"-.5", "-0.5"},        {"12.", "12"},
        {"1e5", "1e5"},         {"+1.5E-03", "1.5E-03"},
        {" 7 ", "7"},           {"   ", "null"},
        {"+", R"("+")"},        {".", R"(".")"},
        {"1e", R"("1e")"},      {"12.3.4", R"("12.3.4")"},
        {"0x1F", R"("0x1F")"},  {"inf", R"("inf")"},
        {"1 2", R"("1 2")"},    {"say \"hi\"", R"("say \"hi\"")"},
    };
    for (const auto& [field, json] : cases) EXPECT_EQ(JsonValueOf(field), json) << field;
}

// A write of two records: each reading carries all that names it, its id
// the record's own offset in its file.
TEST(Values, AWritesMessageHoldsEachRecordWhole) {
    // The first record is 33 bytes long and its line end 2 more, so with the write at offset 100
    // the second record's id must end in @135. That record ends in a comma, which leaves an empty
    // second field and so a null f2.
    RecordMessage m;
    m.file = "TRL-260/2024/COM_2/20240305.csv";
    m.offset = 100;
    m.bytes = "24/03/05 14:07;09,12.345,0.012,OK\r\n24/03/05 14:07;10,+1.50,\r\n";
    m.time = kWrite;
    m.seq = 7;
    m.port = 2;
    m.model = 3;
    // The same members are expected at the head of the message and again in each record, so a
    // record still tells its origin when a tool splits the list.
    const std::string source = R"("host":"line1","port":2,"model":3,"model_name":"TRL-260")";
    EXPECT_EQ(
        FormatValuesMessage(m, "line1"),
        "{" + source + R"(,"seq":7,"time":"2024-03-05T14:07:10.250+01:00",)" +
            R"("file":"TRL-260/2024/COM_2/20240305.csv","offset":100,"records":[)" +
            R"({"id":"line1/TRL-260/2024/COM_2/20240305.csv@100",)" + source +
            R"(,"time":"2024-03-05T14:07:09.000+01:00","values":{"f1":12.345,"f2":0.012,"f3":"OK"}},)" +
            R"({"id":"line1/TRL-260/2024/COM_2/20240305.csv@135",)" + source +
            R"(,"time":"2024-03-05T14:07:10.000+01:00","values":{"f1":1.50,"f2":null}}]})");
    // The host is what follows the slash, and a prefix without a slash is the host as a whole.
    EXPECT_EQ(HostOfPrefix("tallyport/line1"), "line1");
    EXPECT_EQ(HostOfPrefix("line1"), "line1");
}

TEST(Values, TheSettingIsOnUnlessTurnedOff) {
    const std::string section = "[BROKER]\nURL=mqtt://127.0.0.1:1883\n";
    std::optional<BrokerSettings> s;
    // Asserted rather than expected, because the next line reads through the optional.
    ASSERT_TRUE(ReadBrokerSettings(section, s).ok());
    EXPECT_TRUE(s->values);
    ASSERT_TRUE(ReadBrokerSettings(section + "VALUES=0\n", s).ok());
    EXPECT_FALSE(s->values);
    ASSERT_TRUE(ReadBrokerSettings(section + "VALUES=1\n", s).ok());
    EXPECT_TRUE(s->values);
    // Words other than 0 and 1 are not taken as a guess at on or off: "yes" is refused, and the
    // message has to name the key so that a user can find the line.
    const platform::Failure refused = ReadBrokerSettings(section + "VALUES=yes\n", s);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.words.find("VALUES"), std::string::npos) << refused.words;
}

// The README shows the flow and the configuration the docs hold, as they
// are there: the flow shown is the one the test below runs.
TEST(Values, TheReadmeShowsTheDocsFlowAndConfigAsTheyAre) {
    const std::string readme = ReadFileBytes(std::string(TALLYPORT_SOURCE_DIR) + "/README.md");
    for (const char* doc : {"docs/node-red-flow.json", "docs/telegraf.conf"}) {
        std::istringstream lines(ReadFileBytes(std::string(TALLYPORT_SOURCE_DIR) + "/" + doc));
        std::string shown;
        for (std::string line; std::getline(lines, line);) {
            // The README is expected to hold each document indented by two spaces, with empty
            // lines left bare, so the text searched for is built the same way.
            shown += (line.empty() ? "" : "  ") + line + "\n";
        }
        // A document that can't be read comes back empty, and an empty text is found in any
        // README, so the length is checked before the search.
        ASSERT_GT(shown.size(), 100U) << doc;
        EXPECT_NE(readme.find(shown), std::string::npos) << doc << " is not in the README as it is";
    }
}

// What a client of the test's own hears below a filter.
class Listener {
public:
    // The filter is handed over before Connect starts the client. The broker must already be
    // running by then, since its port is read here.
    Listener(const Broker& broker, const std::string& filter) : client_(OptionsOf(broker)) {
        client_.Subscribe(filter);
    }
    ~Listener() { client_.Stop(0); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool Connect() {
        // The comma runs Take on each poll, which is what sets connected_, and then gives
        // connected_ as the result.
        return client_.Start().ok() && WaitFor([&] { return Take(), connected_; }, kLong);
    }
    void Publish(const std::string& topic, const std::string& payload) {
        client_.Publish(topic, payload, false);
    }
    // Counts since the listener was made, not since the last call: topics_ is never cleared, so a
    // later count includes the earlier messages. Take comes first to bring in what has arrived
    // meanwhile.
    std::size_t CountEndingIn(const std::string& suffix) {
        Take();
        std::size_t n = 0;
        for (const std::string& t : topics_) {
            // The length is compared first because the subtraction would wrap round for a topic
            // shorter than the suffix. The comparison adds 1 or 0.
            n += t.size() >= suffix.size() && t.substr(t.size() - suffix.size()) == suffix;
        }
        return n;
    }

private:
    static platform::MqttOptions OptionsOf(const Broker& broker) {
        platform::MqttOptions o;
        const std::string where = broker.Where();
        o.host = "127.0.0.1";
        o.port = std::stoi(where.substr(where.find(':') + 1));
        return o;
    }
    // Both Connect and CountEndingIn come through here, so a message that arrives while the
    // connection is still being awaited is kept and counted later.
    void Take() {
        for (const platform::MqttEvent& e : client_.TakeEvents()) {
            if (e.kind == platform::MqttEvent::Kind::kConnected) connected_ = true;
            if (e.kind == platform::MqttEvent::Kind::kMessage) topics_.push_back(e.topic);
        }
    }
    platform::MqttClient client_;
    bool connected_ = false;
    std::vector<std::string> topics_;
};

TEST(Values, VALUES0SendsTheRecordsWithoutReadings) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    Listener listener(broker, "tallyport/#");
    // The listener is connected before the station is started, so the messages of the station's
    // first write are counted too.
    ASSERT_TRUE(listener.Connect());
    Host host("line1", broker.Url(), 10, "VALUES=0\n", 3);
    ASSERT_TRUE(WaitFor(
        [&] {
            // Acknowledged and last number are both 0 before anything is filed, so equality alone
            // would hold at once. The wait also asks for the simulator to have ended and for at
            // least one write.
            return !host.sim->Running() && host.LastSeq() != 0 && host.AckedSeq() == host.LastSeq();
        },
        kLong))
        << host.Said();
    // Shows that the listener does hear this station, without which a count of zero for the
    // readings would prove nothing.
    EXPECT_GT(listener.CountEndingIn("/records"), 0U);
    EXPECT_EQ(listener.CountEndingIn("/values"), 0U);
}

// The writes of records the station's journal accounts for.
std::size_t WritesOf(const Host& host) {
    // Walks the journal below the host's data root and adds 1 for each line that holds a "filed"
    // event, so other events leave the count as it is.
    JournalWalk walk(host.home / "Velmora", 1);
    JournalLine line;
    std::size_t writes = 0;
    while (walk.Next(line)) writes += line.text.find("\"event\":\"filed\"") != std::string::npos;
    return writes;
}

// One message a write, and each again when the station is asked to send
// again: a tool that missed some has them then.
TEST(Values, EachWriteGoesOnceAndAgainOnAResend) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    Listener listener(broker, "tallyport/#");
    ASSERT_TRUE(listener.Connect());
    Host host("line1", broker.Url(), 10, {}, 3);
    ASSERT_TRUE(WaitFor(
        [&] {
            return !host.sim->Running() && host.LastSeq() != 0 && host.AckedSeq() == host.LastSeq();
        },
        kLong))
        << host.Said();
    // Read only once the simulator has ended and the last write is acknowledged, so the number no
    // longer grows while messages are compared with it.
    const std::size_t writes = WritesOf(host);
    ASSERT_GT(writes, 0U);
    ASSERT_TRUE(WaitFor([&] { return listener.CountEndingIn("/values") >= writes; }, kLong));
    // The wait stops at enough messages; this line catches too many, such as a write published
    // twice.
    EXPECT_EQ(listener.CountEndingIn("/values"), writes);
    listener.Publish(TopicFor("tallyport/line1", 1, BrokerTopic::kResend), "1");
    // The listener's count runs on, so a full resend doubles it: 3 writes give 3 messages at first
    // and 6 in the end.
    EXPECT_TRUE(WaitFor([&] { return listener.CountEndingIn("/values") == 2 * writes; }, kLong))
        << listener.CountEndingIn("/values") << " of " << 2 * writes;
}

// The members of a JSON object as JSON.stringify writes it, each value's
// text as it stands (strings with their quotes, objects whole).
std::map<std::string, std::string> Members(std::string_view obj) {
    std::map<std::string, std::string> out;
    // Position 0 is the opening brace. In "{}" position 1 holds the closing one, not a quote, so
    // the loop below never starts and the map stays empty.
    std::size_t at = 1;
    // Takes the position of an opening quote and returns the one after the closing quote. A
    // backslash skips two characters, so an escaped quote doesn't end the string.
    auto skipString = [&](std::size_t from) {
        std::size_t i = from + 1;
        while (i < obj.size() && obj[i] != '"') i += obj[i] == '\\' ? 2 : 1;
        return i + 1;
    };
    while (at < obj.size() && obj[at] == '"') {
        const std::size_t keyEnd = skipString(at);
        // Both quotes are cut off. For {"f1":12} the key starts at 1 and keyEnd is 5, so two
        // characters from position 2 give f1; the value then starts at 6, past the colon, and ends
        // before the brace at 8. This relies on there being no blanks around the colon.
        const std::string key(obj.substr(at + 1, keyEnd - at - 2));
        const std::size_t from = keyEnd + 1;
        std::size_t i = from;
        int depth = 0;
        // A comma or closing brace ends the value only at depth 0, so a nested object such as
        // "values" is taken whole. Only braces are counted, which suits readings whose members are
        // plain values or objects.
        while (i < obj.size() && (depth > 0 || (obj[i] != ',' && obj[i] != '}'))) {
            if (obj[i] == '"') {
                // Strings are jumped over in one go, so a comma or brace inside one neither ends
                // the value nor changes the depth.
                i = skipString(i);
                continue;
            }
            depth += obj[i] == '{' ? 1 : obj[i] == '}' ? -1 : 0;
            ++i;
        }
        out[key] = std::string(obj.substr(from, i - from));
        at = i + 1;
    }
    return out;
}

// Keeps empty parts in the middle but drops one at the very end: "a,,b," gives "a", "" and "b".
// Text that ends in a line end therefore yields no extra record, and a caller that wants the last
// empty field must add a separator.
std::vector<std::string> Split(const std::string& text, const std::string& by) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find(by, at)) != std::string::npos; at = end + by.size()) {
        parts.push_back(text.substr(at, end - at));
    }
    if (at < text.size()) parts.push_back(text.substr(at));
    return parts;
}

// Takes off spaces only, at both ends; a text of nothing but spaces becomes empty.
std::string Trim(std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Node-RED, headless, with nothing but the flow: no editor, no HTTP.
class NodeRed {
public:
    // Starts from the flow in the docs and changes just the broker's host, its port and the output
    // file, so the rest runs as users get it. The files are written before the process starts,
    // since it reads them from its command line. dir is kept by reference and must outlive this
    // object.
    NodeRed(const TempDir& dir, const Broker& broker) : dir_(dir) {
        const std::string where = broker.Where();
        std::string flow =
            ReadFileBytes(std::string(TALLYPORT_SOURCE_DIR) + "/docs/node-red-flow.json");
        Replace(flow, "\"broker\": \"localhost\"", "\"broker\": \"127.0.0.1\"");
        Replace(flow, "\"port\": \"1883\"",
                "\"port\": \"" + where.substr(where.find(':') + 1) + "\"");
        Replace(flow, "/tmp/tallyport-readings.jsonl", Readings());
        WriteFileMade(dir / "node-red/flows.json", flow);
        WriteFileMade(dir / "node-red/settings.js",
                      "module.exports = {flowFile: 'flows.json', credentialSecret: false,\n"
                      "  httpAdminRoot: false, httpNodeRoot: false, uiHost: '127.0.0.1',\n"
                      "  telemetry: {enabled: false}, diagnostics: {enabled: false},\n"
                      "  logging: {console: {level: 'info'}}};\n");
        process_ = std::make_unique<Process>(
            std::vector<std::string>{
                testing::NodePath(),
                std::string(TALLYPORT_NODE_RED) + "/node_modules/node-red/red.js", "--userDir",
                dir / "node-red", "--settings", dir / "node-red/settings.js",
                dir / "node-red/flows.json"},
            std::map<std::string, std::string>{{"HOME", dir / "node-red"}}, dir / "node-red.log",
            true);
    }
    // A test declares this after its folder and broker, so it is destroyed first and the process
    // is told to end while both still exist.
    ~NodeRed() { process_->End(SIGTERM); }
    NodeRed(const NodeRed&) = delete;
    NodeRed& operator=(const NodeRed&) = delete;
    std::string Log() const { return ReadFileBytes(dir_ / "node-red.log"); }
    std::string Readings() const { return dir_ / "readings.jsonl"; }

private:
    // Text that is not in the flow fails the test, which catches a change to the document that
    // would leave the default broker or output path in place. The assertion leaves only this
    // function, so the constructor carries on after it.
    static void Replace(std::string& text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }
    const TempDir& dir_;
    std::unique_ptr<Process> process_;
};

// The filed records by id, as the values topic names them.
std::map<std::string, std::string> FiledRecords(const Host& host) {
    std::map<std::string, std::string> records;
    for (const auto& [file, bytes] : testing::TreeOf(host.home / "Velmora")) {
        // The journal lives below the same root but holds no records, so its files would add ids
        // that no reading has.
        if (file.rfind("journal/", 0) == 0) continue;
        std::size_t offset = 0;
        for (const std::string& r : Split(bytes, "\r\n")) {
            records[host.name + "/" + file + "@" + std::to_string(offset)] = r;
            // The 2 is the line end that Split took away. Offsets count bytes from the start of
            // the file: a first record of 33 bytes puts the second at 35, which must match the id
            // in the message.
            offset += r.size() + 2;
        }
    }
    return records;
}

// What Node-RED wrote for a field is what the record holds there: a
// number where the field is one, equal in value, else the field's text.
void ExpectField(const std::string& id, const std::string& field, const std::string& written) {
    char* end = nullptr;
    const double number = std::strtod(field.c_str(), &end);
    // An empty field has to be tested first: strtod takes nothing from it and end also points at
    // the terminator, so it would pass for a number.
    if (field.empty()) {
        EXPECT_EQ(written, "null") << id;
    } else if (*end == '\0') {
        ASSERT_FALSE(written.empty() || written[0] == '"') << id << ": " << written;
        // Compared as numbers because the texts may differ: the field "+12.34" is written as
        // 12.34, and "00012" as 12.
        EXPECT_EQ(std::strtod(written.c_str(), nullptr), number) << id << ": " << field;
    } else {
        EXPECT_EQ(written, "\"" + field + "\"") << id;
    }
}

TEST(Values, NodeRedsFlowTakesTheStationsReadingsAsNumbers) {
    // A machine without node skips the test, but once node is there a missing Node-RED counts as a
    // failure.
    if (testing::NodePath().empty()) GTEST_SKIP() << "no node: tools/install-deps.sh installs it";
    ASSERT_TRUE(fs::exists(std::string(TALLYPORT_NODE_RED) + "/node_modules/node-red/red.js"))
        << "Node-RED is not installed in " << TALLYPORT_NODE_RED << ": run tools/install-deps.sh";
    TempDir dir;
    Broker broker(dir);
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    NodeRed red(dir, broker);
    // The flow is subscribed once a reading of the test's own comes
    // through it: what the station sends from then on reaches it.
    Listener probe(broker, "tallyport/probe/#");
    ASSERT_TRUE(probe.Connect());
    auto sent = std::chrono::steady_clock::time_point{};
    ASSERT_TRUE(WaitFor(
        [&] {
            // A probe published before the flow has subscribed may never reach it, so one goes out
            // about every 250 ms until its reading shows in the file. Several can get through,
            // which is why the lines are filtered below.
            if (std::chrono::steady_clock::now() - sent > std::chrono::milliseconds(250)) {
                probe.Publish("tallyport/probe/COM1/values", R"({"records":[{"id":"probe"}]})");
                sent = std::chrono::steady_clock::now();
            }
            return ReadFileBytes(red.Readings()).find("probe") != std::string::npos;
        },
        kLong))
        << red.Log();

    // Model 5: numbers with signs and leading zeros, words, blank fields.
    Host host("line1", broker.Url(), 30, {}, 5);
    ASSERT_TRUE(WaitFor(
        [&] {
            return !host.sim->Running() && host.LastSeq() != 0 && host.AckedSeq() == host.LastSeq();
        },
        kLong))
        << host.Said();
    const std::map<std::string, std::string> filed = FiledRecords(host);
    // Fixes the number that the later comparisons build on; an empty tree would otherwise let them
    // pass without checking a single record.
    ASSERT_EQ(filed.size(), 30U);
    // Reads the file afresh on each call, so it can serve as a condition to wait on, and leaves
    // out the probe's own readings.
    auto stations = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : Split(ReadFileBytes(red.Readings()), "\n")) {
            if (line.find("\"id\":\"probe\"") == std::string::npos) lines.push_back(line);
        }
        return lines;
    };
    // The station's acknowledgement comes from the broker and doesn't say that Node-RED has
    // written its lines, so the file is awaited separately.
    ASSERT_TRUE(WaitFor([&] { return stations().size() >= filed.size(); }, kLong)) << red.Log();

    std::map<std::string, std::string> seen;
    for (const std::string& line : stations()) {
        const auto reading = Members(line);
        // Members leaves strings in their quotes, which the ids in filed don't have.
        const std::string id = reading.at("id").substr(1, reading.at("id").size() - 2);
        ASSERT_TRUE(filed.count(id)) << line;
        EXPECT_EQ(reading.at("host"), "\"line1\"");
        EXPECT_EQ(reading.at("port"), "1");
        EXPECT_EQ(reading.at("model"), "5");
        // Keyed by id, so a reading that arrives twice counts once in the final comparison.
        seen[id] = line;
        const std::string& record = filed.at(id);
        // "yy/mm/dd hh:mm;ss," as 20yy-mm-ddThh:mm:ss.000 and the offset.
        const std::string time = "\"20" + record.substr(0, 2) + "-" + record.substr(3, 2) + "-" +
                                 record.substr(6, 2) + "T" + record.substr(9, 5) + ":" +
                                 record.substr(15, 2) + ".000";
        // Only the part up to the milliseconds is compared, as the offset after it depends on the
        // time zone of the run. A record starting "24/03/05 14:07;09," must give
        // 2024-03-05T14:07:09.000 here.
        EXPECT_EQ(reading.at("time").substr(0, time.size()), time) << line;
        // The time and its comma take up the first 18 characters. The added comma keeps a blank
        // last field, which Split would otherwise drop: "OK," becomes "OK,," and yields "OK" and
        // an empty part.
        const std::vector<std::string> fields = Split(record.substr(18) + ",", ",");
        const auto values = Members(reading.at("values"));
        // Asserted before the loop, because at would throw for a field without a value.
        ASSERT_EQ(values.size(), fields.size()) << line;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Fields are counted from 0 here but named from f1. Padding is trimmed because the
            // reading carries none: "K " is published as "K", and a field of blanks as null.
            ExpectField(id, Trim(fields[i]), values.at("f" + std::to_string(i + 1)));
        }
    }
    // Each id was found among the filed records above, so equal sizes mean that none of them is
    // missing.
    EXPECT_EQ(seen.size(), filed.size());
}

}  // namespace
}  // namespace tallyport
