// Stations publishing through a real mosquitto to a real collector: each
// station a `tallyport --headless` in its own home, fed by a simulator,
// the broker on 127.0.0.1 on a free port with a configuration of the
// test's own. The collector's tree must end up equal to every station's
// files, byte for byte, however the broker and the collector come and go.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "journal/entry.h"
#include "journal/journal_walk.h"
#include "journal/sent_place.h"
#include "platform/crypto.h"
#include "site/broker_messages.h"
#include "site/mqtt.h"
#include "tests/support/broker_rig.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"
#include "tests/support/tmpfs.h"

namespace tallyport {
namespace {

namespace fs = std::filesystem;
using testing::Broker;
using testing::FreePort;
using testing::HomeEnv;
using testing::Host;
using testing::kLong;
using testing::Listener;
using testing::Listening;
using testing::Passwords;
using testing::Process;
using testing::ReadFileBytes;
using testing::StartCollector;
using testing::TempDir;
using testing::TreeOf;
using testing::WaitFor;
using testing::WriteFileMade;

// A CA of the test's own and a server certificate it signed for 127.0.0.1
// and localhost; one for another name; and a CA that signed neither.
struct Certificates {
    explicit Certificates(const TempDir& dir)
        : ca(dir / "ca.pem"),
          otherCa(dir / "other-ca.pem"),
          cert(dir / "server.pem"),
          key(dir / "server.key"),
          elsewhereCert(dir / "elsewhere.pem"),
          elsewhereKey(dir / "elsewhere.key") {
        const std::string d = dir.path();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string caExt =
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign";
        auto run = [&](const std::string& command) {
            ASSERT_EQ(std::system(("openssl " + command + " >>" + d + "/openssl.log 2>&1").c_str()),
                      0)
                << command << "\n"
                << ReadFileBytes(d + "/openssl.log");
        };
        run("req -x509" + ec + caExt + " -days 2 -subj /CN=test-ca -keyout " + d + "/ca.key -out " +
            ca);
        run("req -x509" + ec + caExt + " -days 2 -subj /CN=other-ca -keyout " + d +
            "/other-ca.key -out " + otherCa);
        auto serverCert = [&](const std::string& names, const std::string& certFile,
                              const std::string& keyFile) {
            WriteFileMade(d + "/ext.cnf", "subjectAltName=" + names + "\n");
            run("req -new" + ec + " -subj /CN=broker -keyout " + keyFile + " -out " + d +
                "/server.csr");
            run("x509 -req -days 2 -in " + d + "/server.csr -CA " + ca + " -CAkey " + d +
                "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + certFile);
            ::chmod(keyFile.c_str(), 0644);  // mosquitto may read it as a user of its own
        };
        serverCert("IP:127.0.0.1,DNS:localhost", cert, key);
        serverCert("DNS:elsewhere.invalid", elsewhereCert, elsewhereKey);
    }
    std::string ca, otherCa, cert, key, elsewhereCert, elsewhereKey;
};

bool SameTrees(const std::vector<std::unique_ptr<Host>>& hosts, const std::string& central) {
    for (const auto& h : hosts) {
        const auto own = TreeOf(h->home / "Velmora");
        if (own.empty() || own != TreeOf(central + "/" + h->name)) return false;
    }
    return true;
}

// Where the central tree differs from the stations' own, for a failure's
// message: each file missing, extra or of other bytes, with both sizes, and
// each station's messages.
std::string TreeDifference(const std::vector<std::unique_ptr<Host>>& hosts,
                           const std::string& central) {
    std::string out;
    for (const auto& h : hosts) {
        const auto own = TreeOf(h->home / "Velmora");
        const auto copy = TreeOf(central + "/" + h->name);
        for (const auto& [file, bytes] : own) {
            const auto there = copy.find(file);
            if (there == copy.end() || there->second != bytes) {
                out += h->name + "/" + file + ": " + std::to_string(bytes.size()) + " bytes, " +
                       (there == copy.end() ? std::string("none")
                                            : std::to_string(there->second.size())) +
                       " in the central tree\n";
            }
        }
        for (const auto& [file, bytes] : copy) {
            if (own.count(file) == 0) out += h->name + "/" + file + ": only in the central tree\n";
        }
        out += h->name + " said:\n" + h->Said();
    }
    return out;
}

// The stations ended as a service manager ends them, their last entries
// and seals in the central tree too, and `tallyport verify` on each host's
// copy there, its seals checked against the key of the station that made
// them: the output of those that are not intact, or nothing.
std::string CentralCopiesNotIntact(std::vector<std::unique_ptr<Host>>& hosts,
                                   const std::string& central) {
    for (auto& h : hosts) h->station->End(SIGTERM);
    if (!WaitFor([&] { return SameTrees(hosts, central); }, kLong)) {
        return "the stations' last entries did not reach the central tree";
    }
    std::string failed;
    for (const auto& h : hosts) {
        const std::string out = central + "/" + h->name + ".verify";
        Process verify({TALLYPORT_BINARY, "verify", "--trust",
                        h->home / "config/tallyport/journal.pub", central + "/" + h->name},
                       {}, out, true);
        const int status = verify.Wait();
        if (status != 0) {
            failed += h->name + " (exit " + std::to_string(status) + "):\n" + ReadFileBytes(out);
        }
    }
    return failed;
}

std::vector<std::unique_ptr<Host>> ThreeHosts(const Broker& broker, int lines) {
    std::vector<std::unique_ptr<Host>> hosts;
    for (const char* name : {"hostA", "hostB", "hostC"}) {
        hosts.push_back(std::make_unique<Host>(name, broker.Url(), lines));
    }
    return hosts;
}

bool SimsDone(std::vector<std::unique_ptr<Host>>& hosts) {
    for (auto& h : hosts) {
        if (h->sim->Running()) return false;
    }
    return true;
}

// The broker killed mid-run and started again, a station stopped and
// started again: every record and entry reaches the central tree, once.
// A seq is read from a line's start; one past what a seq can hold is no
// seq, never a small one wrapped round.
TEST(Broker, ASeqIsReadWholeOrNotAtAll) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"{\"seq\":1,\"prev\":\"00\"}", 1},
        {"{\"seq\":18446744073709551615,", UINT64_MAX},
        {"{\"seq\":18446744073709551617,", 0},
        {"{\"prev\":\"00\",\"seq\":5}", 0},
    };
    for (const auto& [line, seq] : cases) EXPECT_EQ(SeqOfLine(line), seq) << line;
}

// A journal line reads the same from MQTT 5's properties and from the
// envelope a 3.1.1 broker carries it in, whatever its strings hold; an
// envelope cut short or without its line is none.
TEST(Broker, AJournalLineReadsTheSameInEitherForm) {
    const std::vector<JournalMessage> cases = {
        {R"({"seq":1,"prev":"00","event":"start"})", "journal/2024/COM_1/20240305.jsonl", "ab",
         "cd"},
        {R"({"seq":2,"note":"\",\"entry\":{\"seq\":9}"})", "a\"b\\\",\"entry\":{c", {}, {}},
        {R"({"seq":3,"x":"\u00e9\\"})", "journal/\xc3\xa9", "k", "s"},
    };
    for (const JournalMessage& m : cases) {
        SCOPED_TRACE(m.line);
        platform::MqttEvent v5;
        v5.payload = m.line;
        v5.properties = PropertiesOf(m);
        platform::MqttEvent v311;
        v311.payload = EnvelopeOf(m);
        for (const platform::MqttEvent* e : {&v5, &v311}) {
            const auto read = ReadJournalMessage(*e);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->line, m.line);
            EXPECT_EQ(read->file, m.file);
            EXPECT_EQ(read->key, m.sig.empty() ? "" : m.key);
            EXPECT_EQ(read->sig, m.sig);
        }
        platform::MqttEvent torn;
        torn.payload = v311.payload.substr(0, v311.payload.size() - 1);
        EXPECT_FALSE(ReadJournalMessage(torn));
    }
    platform::MqttEvent lineless;
    lineless.payload = R"({"file":"f","sig":"s"})";
    EXPECT_FALSE(ReadJournalMessage(lineless));
}

TEST(Broker, ThreeStationsReachTheCentralTreeThroughRestarts) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    auto hosts = ThreeHosts(broker, 1500);

    ASSERT_TRUE(WaitFor([&] { return hosts[0]->AckedSeq() > 2; }, kLong));
    broker.Kill();
    ASSERT_TRUE(WaitFor(
        [&] { return hosts[0]->Said().find("broker mqtt://") != std::string::npos; }, kLong));
    hosts[1]->station->End(SIGTERM);
    broker.Start();
    hosts[1]->StartStation();

    ASSERT_TRUE(WaitFor([&] { return SimsDone(hosts); }, kLong));
    ASSERT_TRUE(WaitFor([&] { return SameTrees(hosts, central); }, kLong))
        << ReadFileBytes(logs / "collect.err") << TreeDifference(hosts, central);
    EXPECT_EQ(CentralCopiesNotIntact(hosts, central), "");
}

// The hardest case: the collector away, everything acknowledged by a
// broker that is then killed before it saved anything. Broker and
// collector come back, the stations send nothing new, and the collector's
// request for what it lacks brings every record, once.
TEST(Broker, WhatABrokerLostIsAskedForAgainAndSentFromTheFiles) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFileBytes(logs / "collect.err").find("connected") != std::string::npos; },
        kLong));
    collector->End(SIGTERM);
    auto hosts = ThreeHosts(broker, 200);
    ASSERT_TRUE(WaitFor([&] { return SimsDone(hosts); }, kLong));
    for (auto& h : hosts) {
        ASSERT_TRUE(
            WaitFor([&] { return h->AckedSeq() > 0 && h->AckedSeq() == h->LastSeq(); }, kLong));
    }
    broker.Kill();
    broker.Start();
    collector = StartCollector(broker, central, logs);
    ASSERT_TRUE(WaitFor([&] { return SameTrees(hosts, central); }, kLong))
        << ReadFileBytes(logs / "collect.err");
    EXPECT_EQ(CentralCopiesNotIntact(hosts, central), "");
}

// A password written into the URL is refused without being repeated: it
// would otherwise stand in every message that names the broker.
TEST(Broker, AUrlWithAPasswordIsRefusedWithoutShowingIt) {
    TempDir logs;
    for (const char* url : {"mqtt://op:s3cr3t@127.0.0.1:1", "mqtt://op:s3cr3t@127.0.0.1"}) {
        SCOPED_TRACE(url);
        const std::string err = logs / "collect.err";
        ::unlink(err.c_str());
        Process collect({TALLYPORT_BINARY, "collect", "--broker", url, "--root", logs / "tree"}, {},
                        err);
        ASSERT_TRUE(WaitFor([&] { return !collect.Running(); }, kLong));
        const std::string said = ReadFileBytes(err);
        EXPECT_NE(said.find("no user or password"), std::string::npos) << said;
        EXPECT_EQ(said.find("s3cr3t"), std::string::npos) << said;
    }
}

// The collector's command line is refused in the words the station's is:
// getopt's, with the option named, then the usage, and exit status 2.
TEST(Broker, TheCollectorsWrongCommandLinesAreToldAsTheStationsAre) {
    TempDir logs;
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--broker"}, "option '--broker' requires an argument"},
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"--plain-password-ok=1"}, "option '--plain-password-ok' doesn't allow an argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const std::string err = logs / "collect.err";
        ::unlink(err.c_str());
        std::vector<std::string> args{TALLYPORT_BINARY, "collect"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process collect(args, {}, err);
        EXPECT_EQ(collect.Wait(), 2);
        const std::string said = ReadFileBytes(err);
        EXPECT_EQ(said.rfind("tallyport collect: " + c.error + "\nUsage: tallyport collect", 0), 0u)
            << said;
    }
}

// No broker at all: the reason on stderr, the records filed as always.
TEST(Broker, AnAbsentBrokerIsReportedAndFilingGoesOn) {
    TempDir unused;
    Broker broker(unused);  // never started: its port is free
    Host host("hostA", broker.Url(), 20);
    EXPECT_TRUE(WaitFor(
        [&] {
            return host.Said().find("cannot be reached: Connection refused") != std::string::npos;
        },
        kLong))
        << host.Said();
    EXPECT_TRUE(WaitFor([&] { return !host.sim->Running(); }, kLong));
    EXPECT_TRUE(WaitFor([&] { return host.Filed(); }, kLong));
}

// A password file that others may read is refused with its reason, and the
// station files without publishing.
TEST(Broker, APasswordFileOthersMayReadIsRefused) {
    TempDir home;
    WriteFileMade(home / "pw", "secret\n", 0644);
    WriteFileMade(
        home / "config/tallyport/KORVAL.ini",
        "[BROKER]\nURL=mqtt://127.0.0.1:1\nUSER=u\nPASSWORD FILE=" + (home / "pw") + "\n");
    Process station({TALLYPORT_BINARY, "--headless", "--slot", "1"}, HomeEnv(home),
                    home / "station.err");
    EXPECT_TRUE(WaitFor(
        [&] {
            return ReadFileBytes(home / "station.err").find("its mode is 0644") !=
                   std::string::npos;
        },
        kLong))
        << ReadFileBytes(home / "station.err");
}

// Files the instrument sends are filed under their own names and reach
// the central tree whole, as the day file's records do. The collector runs
// as its service unit runs it, on a settings file.
TEST(Broker, ACapturedFileReachesTheCentralTreeByteForByte) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    WriteFileMade(logs / "collect.ini",
                  "[COLLECT]\nBROKER=" + broker.Url() + "\nROOT=" + central.path() + "\n");
    Process collector({TALLYPORT_BINARY, "collect", "--config", logs / "collect.ini"}, {},
                      logs / "collect.err");
    std::vector<std::unique_ptr<Host>> hosts;
    hosts.push_back(std::make_unique<Host>("hostA", broker.Url(), 25, "", 10));
    ASSERT_TRUE(WaitFor([&] { return SimsDone(hosts); }, kLong));
    // Its capture ends after a second of silence.
    const auto captured = [&] {
        for (const auto& [file, bytes] : TreeOf(hosts[0]->home / "Velmora")) {
            if (file.find("/2_") != std::string::npos && !bytes.empty()) return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(captured, kLong)) << hosts[0]->Said();
    ASSERT_TRUE(WaitFor([&] { return SameTrees(hosts, central); }, kLong))
        << ReadFileBytes(logs / "collect.err");
    EXPECT_EQ(CentralCopiesNotIntact(hosts, central), "");
}

// An instrument that names a file and sends nothing for it leaves an
// empty file under that name, on the station and in the central tree.
TEST(Broker, AFileNamedAndNeverWrittenReachesTheCentralTreeEmpty) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    std::vector<std::unique_ptr<Host>> hosts;
    hosts.push_back(std::make_unique<Host>("hostA", broker.Url(), Host::kOwnPort, "", 10));
    Host& host = *hosts[0];
    ASSERT_TRUE(host.pty->AwaitOpened(std::chrono::seconds(10))) << host.Said();
    host.pty->Send("2_2612311200\r\n");
    // The capture ends after a second of silence, its file empty.
    const auto empty = [](const std::map<std::string, std::string>& tree) {
        for (const auto& [file, bytes] : tree) {
            if (file.find("/2_2612311200") != std::string::npos) return bytes.empty();
        }
        return false;
    };
    ASSERT_TRUE(WaitFor([&] { return empty(TreeOf(host.home / "Velmora")); }, kLong))
        << host.Said();
    ASSERT_TRUE(WaitFor([&] { return SameTrees(hosts, central); }, kLong))
        << ReadFileBytes(logs / "collect.err") << TreeDifference(hosts, central);
    EXPECT_TRUE(empty(TreeOf(central / "hostA")));
    EXPECT_EQ(CentralCopiesNotIntact(hosts, central), "");
}

// Over TLS to a broker that wants a user and password: the station checks
// the broker's certificate against its CA FILE and publishes, and the
// collector, given the same CA, gathers.
TEST(Broker, OverTlsWithAPasswordStationAndCollectorGetThrough) {
    TempDir brokerDir, central, logs;
    const Certificates certs(brokerDir);
    Broker broker(brokerDir, {certs.cert, certs.key, Passwords(brokerDir, "site", "s3cret")});
    broker.Start();
    WriteFileMade(logs / "pw", "s3cret\n", 0600);
    auto collector =
        StartCollector(broker, central, logs,
                       {"--ca-file", certs.ca, "--user", "site", "--password-file", logs / "pw"});
    std::vector<std::unique_ptr<Host>> hosts;
    hosts.push_back(std::make_unique<Host>(
        "hostA", broker.Url(), 100,
        "CA FILE=" + certs.ca + "\nUSER=site\nPASSWORD FILE=" + (logs / "pw") + "\n"));
    ASSERT_TRUE(WaitFor([&] { return SimsDone(hosts); }, kLong));
    ASSERT_TRUE(WaitFor([&] { return SameTrees(hosts, central); }, kLong))
        << ReadFileBytes(logs / "collect.err") << hosts[0]->Said();
    EXPECT_EQ(CentralCopiesNotIntact(hosts, central), "");
}

// A broker the station must not trust, or cannot log in to: the reason on
// stderr, and the records filed as always.
TEST(Broker, ARefusedConnectionIsReportedWithItsReasonAndFilingGoesOn) {
    TempDir brokerDir, logs;
    const Certificates certs(brokerDir);
    const std::string passwords = Passwords(brokerDir, "site", "s3cret");
    WriteFileMade(logs / "right", "s3cret\n", 0600);
    WriteFileMade(logs / "wrong", "guess\n", 0600);
    struct Case {
        const char* what;
        Listener listener;
        std::string broker;  // the station's [BROKER] lines besides URL
        std::string reason;  // after "<host:port>" where it is named
    };
    const Case cases[] = {
        {"a CA that did not sign the broker's certificate",
         {certs.cert, certs.key, ""},
         "CA FILE=" + certs.otherCa + "\n",
         " is refused: unable to get local issuer certificate"},
        {"a certificate for another name",
         {certs.elsewhereCert, certs.elsewhereKey, ""},
         "CA FILE=" + certs.ca + "\n",
         " is refused: IP address mismatch"},
        {"a wrong password",
         {certs.cert, certs.key, passwords},
         "CA FILE=" + certs.ca + "\nUSER=site\nPASSWORD FILE=" + (logs / "wrong") + "\n",
         "the broker refused the connection: "},
        {"no password", {"", "", passwords}, "", "the broker refused the connection: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Broker broker(dir, c.listener);
        broker.Start();
        Host host("hostA", broker.Url(), 20, c.broker);
        const std::string reason =
            c.reason[0] == ' ' ? "the certificate of " + broker.Where() + c.reason : c.reason;
        EXPECT_TRUE(WaitFor([&] { return host.Says(reason); }, kLong)) << host.Said();
        EXPECT_FALSE(host.Says("takes the records")) << host.Said();
        EXPECT_TRUE(WaitFor([&] { return host.Filed(); }, kLong));
    }
}

// A password that would go in plain text to a broker not on this machine
// is refused before anything is sent, by the station and the collector
// alike. The broker's name is one that cannot exist.
TEST(Broker, APlainPasswordToAnotherMachineIsRefusedBeforeAnythingIsSent) {
    TempDir home;
    WriteFileMade(home / "pw", "s3cret\n", 0600);
    WriteFileMade(
        home / "config/tallyport/KORVAL.ini",
        "[BROKER]\nURL=mqtt://broker.invalid\nUSER=u\nPASSWORD FILE=" + (home / "pw") + "\n");
    Process station({TALLYPORT_BINARY, "--headless", "--slot", "1"}, HomeEnv(home),
                    home / "station.err");
    const std::string why = "the password would go to broker.invalid unencrypted";
    EXPECT_TRUE(WaitFor(
        [&] {
            return ReadFileBytes(home / "station.err")
                       .find("nothing is published to a broker: " + why) != std::string::npos;
        },
        kLong))
        << ReadFileBytes(home / "station.err");

    Process collector({TALLYPORT_BINARY, "collect", "--broker", "mqtt://broker.invalid", "--root",
                       home / "central", "--user", "u", "--password-file", home / "pw"},
                      {}, home / "collect.err");
    EXPECT_EQ(collector.Wait(), 2);
    const std::string said = ReadFileBytes(home / "collect.err");
    EXPECT_NE(said.find(why), std::string::npos) << said;
    EXPECT_EQ(said.find("broker mqtt://"), std::string::npos) << "it tried to connect: " << said;
    station.End(SIGTERM);
    EXPECT_EQ(ReadFileBytes(home / "station.err").find("cannot be reached"), std::string::npos);
}

// The collector's settings that cannot be used as they stand end it with
// status 2, which its service unit does not restart, and the refusal names
// the setting as it was written, with the file, without the usage.
TEST(Broker, TheCollectorsUnusableSettingsAreBadUseInTheirOwnWords) {
    TempDir dir;
    const std::string ini = dir / "collect.ini";
    const std::string pw = dir / "pw";
    const std::string open = dir / "open.pw";
    WriteFileMade(open, "s3cret\n", 0644);
    const std::string section = "[COLLECT]\nROOT=" + (dir / "tree") + "\nUSER=u\n";
    const struct {
        const char* what;
        std::string ini;  // empty: none written
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {"mqtts:// without a CA FILE",
         section + "BROKER=mqtts://127.0.0.1:1\n",
         {"--config", ini},
         "the settings file " + ini + ": [COLLECT] BROKER=mqtts://127.0.0.1:1 needs CA FILE"},
        {"mqtts:// without --ca-file",
         "",
         {"--broker", "mqtts://127.0.0.1:1", "--root", dir / "tree"},
         "--broker mqtts://127.0.0.1:1 needs --ca-file"},
        {"a password file that is not there",
         section + "BROKER=mqtt://127.0.0.1:1\nPASSWORD FILE=" + pw + "\n",
         {"--config", ini},
         "the settings file " + ini + ": [COLLECT] PASSWORD FILE=" + pw +
             ": No such file or directory"},
        {"a password file others may read",
         section + "BROKER=mqtt://127.0.0.1:1\nPASSWORD FILE=" + open + "\n",
         {"--config", ini},
         "the settings file " + ini + ": [COLLECT] PASSWORD FILE=" + open + ": its mode is 0644"},
        {"no settings file", "", {"--config", ini}, "--config " + ini + ": cannot read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(ini.c_str());
        if (!c.ini.empty()) WriteFileMade(ini, c.ini);
        const std::string err = dir / "collect.err";
        ::unlink(err.c_str());
        std::vector<std::string> args{TALLYPORT_BINARY, "collect"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process collect(args, {}, err);
        EXPECT_EQ(collect.Wait(), 2);
        const std::string said = ReadFileBytes(err);
        EXPECT_EQ(said.rfind("tallyport collect: " + c.said, 0), 0u) << said;
        EXPECT_EQ(said.find("Usage:"), std::string::npos) << said;
        EXPECT_EQ(said.find("collect: broker "), std::string::npos)
            << "it tried to connect: " << said;
    }
}

// Where the station stands with its broker is on its stderr: connected,
// lost with the records that wait to be sent, back. The broker is frozen
// while three records are filed, so that none is acknowledged, then killed.
TEST(Broker, AStationSaysWhenItHasTheBrokerLosesItAndHasItBack) {
    TempDir brokerDir;
    Broker broker(brokerDir);
    broker.Start();
    Host host("hostA", broker.Url(), Host::kOwnPort);
    ASSERT_TRUE(host.pty->AwaitOpened(std::chrono::seconds(10))) << host.Said();
    const std::string connected = "broker " + broker.Url() + " connected: it takes the records";
    ASSERT_TRUE(WaitFor([&] { return host.Says(connected); }, kLong)) << host.Said();

    broker.Pause();
    host.pty->Send("1.23\r\n4.56\r\n7.89\r\n");
    const auto filedInJournal = [&] {
        JournalWalk walk(host.home / "Velmora", 1);
        JournalLine line;
        std::uint64_t records = 0;
        while (walk.Next(line)) {
            const auto entry = journal::ParseEntry(line.text.substr(0, line.text.size() - 1));
            if (entry && entry->TextOf("event") == "filed") records += entry->NumberOf("records");
        }
        return records;
    };
    ASSERT_TRUE(WaitFor([&] { return filedInJournal() == 3; }, kLong)) << host.Said();
    broker.Kill();
    const std::string lost = "3 records wait to be sent";
    ASSERT_TRUE(WaitFor([&] { return host.Says(lost); }, kLong)) << host.Said();
    broker.Start();
    const std::string back = "broker " + broker.Url() + " back: it takes the records again";
    ASSERT_TRUE(WaitFor([&] { return host.Says(back); }, kLong)) << host.Said();

    const std::string said = host.Said();
    EXPECT_LT(said.find(connected), said.find(lost)) << said;
    EXPECT_LT(said.find(lost), said.find(back)) << said;
    EXPECT_EQ(said.find(connected, said.find(connected) + 1), std::string::npos) << said;
}

// A client of the test's own on the broker, connected.
class TestClient {
public:
    explicit TestClient(const Broker& broker) : client_(OptionsOf(broker)) {}
    ~TestClient() { client_.Stop(0); }

    // Started, and `filter` subscribed to when given.
    bool Connect(const std::string& filter = {}) {
        if (!filter.empty()) client_.Subscribe(filter);
        if (!client_.Start().ok()) return false;
        return WaitFor([&] { return Took(platform::MqttEvent::Kind::kConnected); }, kLong);
    }
    void Record(const std::string& host, const std::string& file, const std::string& bytes) {
        RecordMessage m;
        m.file = file;
        m.bytes = bytes;
        m.seq = 1;
        m.port = 1;
        m.model = 1;
        client_.Publish("tallyport/" + host + "/COM1/records", FormatRecordMessage(m), false);
    }
    // Publishes a record once a second until the collector has written it
    // into `central`: its subscription is then surely in place.
    bool RecordUntilThere(const TempDir& central, const std::string& host,
                          const std::string& file) {
        auto last = std::chrono::steady_clock::time_point{};
        return WaitFor(
            [&] {
                if (fs::exists(central / (host + "/" + file))) return true;
                if (std::chrono::steady_clock::now() - last < std::chrono::seconds(1)) return false;
                last = std::chrono::steady_clock::now();
                Record(host, file, "1\r\n");
                return false;
            },
            kLong);
    }
    platform::MqttClient& client() { return client_; }
    // Whether an event of `kind` has come (on `topic`, for a message).
    bool Took(platform::MqttEvent::Kind kind, const std::string& topic = {}) {
        for (const platform::MqttEvent& e : client_.TakeEvents()) {
            if (e.kind == kind && (topic.empty() || e.topic == topic)) return true;
        }
        return false;
    }

private:
    static platform::MqttOptions OptionsOf(const Broker& broker) {
        platform::MqttOptions o;
        o.host = "127.0.0.1";
        o.port = std::stoi(broker.Url().substr(broker.Url().rfind(':') + 1));
        return o;
    }
    platform::MqttClient client_;
};

constexpr char kRecordDir[] = "TRV-410/2024/COM_1/";

// A station of the test's own on the broker: a key of its own, a chained
// journal for one port, and what it publishes as a station does, signed or
// not. Nothing is filed: what it sends is what the central tree must hold.
class TestStation {
public:
    TestStation(const Broker& broker, std::string host, int port = 1)
        : client_(broker), host_(std::move(host)), port_(port) {
        const platform::Failure made =
            key_.LoadOrCreate(keys_ / "journal.key", keys_ / "journal.pub");
        EXPECT_TRUE(made.ok()) << made.Text();
    }
    bool Connect(const std::string& filter = {}) { return client_.Connect(filter); }
    TestClient& client() { return client_; }
    const platform::SigningKey& key() const { return key_; }
    std::string PublicFile() const { return keys_ / "journal.pub"; }
    std::string Topic(const char* which) const {
        return "tallyport/" + host_ + "/COM" + std::to_string(port_) + "/" + which;
    }
    std::string JournalFile() const {
        return "journal/2024/COM_" + std::to_string(port_) + "/20240305.jsonl";
    }
    // The journal as the central tree must hold it, and a record file's bytes.
    const std::string& Journal() const { return journal_; }
    std::string Bytes(const std::string& file) const {
        const auto it = files_.find(file);
        return it == files_.end() ? std::string() : it->second;
    }

    // The next entry of the chain, without its LF; kept as sent.
    std::string Entry(const std::string& event, const std::string& file = {},
                      const std::string& bytes = {}) {
        journal::EntryLine line(++seq_, prev_, "2024-03-05T10:00:00.000+00:00", event);
        if (!file.empty()) {
            line.Text("file", file)
                .Number("offset", files_[file].size())
                .Number("records", 1)
                .Number("bytes", bytes.size())
                .Text("sha256", platform::Hex(platform::Sha256Of(bytes)));
            files_[file] += bytes;
        }
        std::string text = line.Finish();
        prev_ = platform::Hex(platform::Sha256Of(text));
        journal_ += text;
        lines_.push_back(text.substr(0, text.size() - 1));
        return lines_.back();
    }
    // Entry `seq` as it was made, published, signed or not; `file` names
    // another journal file for it than its own.
    void SendLine(std::uint64_t seq, bool sign = true, const std::string& file = {}) {
        JournalMessage m;
        m.line = lines_.at(seq - 1);
        m.file = file.empty() ? JournalFile() : file;
        if (sign) {
            m.key = key_.PublicHex();
            m.sig = key_.Sign(SignedText(Topic("journal"), m.file, m.line));
        }
        client_.client().Publish(Topic("journal"), m.line, false, PropertiesOf(m));
    }
    // The records of a write, as a station sends them before their line.
    void SendRecords(std::uint64_t seq, const std::string& file, const std::string& bytes,
                     std::uint64_t offset) {
        RecordMessage m;
        m.file = file;
        m.bytes = bytes;
        m.offset = offset;
        m.seq = seq;
        m.port = port_;
        m.model = ModelOfFile(file);
        client_.client().Publish(Topic("records"), FormatRecordMessage(m), false);
    }
    // A record filed and sent, its line signed.
    void File(const std::string& file, const std::string& bytes, bool sign = true) {
        const std::uint64_t offset = files_[file].size();
        Entry("filed", file, bytes);
        SendRecords(seq_, file, bytes, offset);
        SendLine(seq_, sign);
    }
    // Files a record once a second until the collector has it in
    // `central`: its subscription is then surely in place.
    bool FileUntilThere(const TempDir& central, const std::string& file) {
        auto last = std::chrono::steady_clock::time_point{};
        return WaitFor(
            [&] {
                if (fs::exists(central / (host_ + "/" + file))) return true;
                if (std::chrono::steady_clock::now() - last < std::chrono::seconds(1)) return false;
                last = std::chrono::steady_clock::now();
                // The same entry again until it is taken: a duplicate is
                // nothing new.
                if (until_.first != file) {
                    const std::uint64_t offset = files_[file].size();
                    Entry("filed", file, "1\r\n");
                    until_ = {file, {seq_, offset}};
                }
                SendRecords(until_.second.first, file, "1\r\n", until_.second.second);
                SendLine(until_.second.first);
                return false;
            },
            kLong);
    }
    std::uint64_t seq() const { return seq_; }

private:
    TempDir keys_;
    TestClient client_;
    std::string host_;
    int port_;
    platform::SigningKey key_;
    std::uint64_t seq_ = 0;
    std::string prev_ = journal::kChainStart;
    std::string journal_;
    std::vector<std::string> lines_;
    std::map<std::string, std::string> files_;
    // The entry FileUntilThere sends again: its file, seq and offset.
    std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>> until_;
};

// Whether a message on `topic` has come to `station`'s client.
bool Asked(TestStation& station, const char* which) {
    return station.client().Took(platform::MqttEvent::Kind::kMessage, station.Topic(which));
}

// The records of an entry reach the broker before any collector is
// subscribed, and are dropped; its line comes once one is. The line is
// taken only with its records: h1 is asked for the entry again and sends
// both; h2 no longer has the records and answers with the line alone,
// which is then taken as it stands.
TEST(Broker, AJournalLineWaitsForTheRecordsItAccountsFor) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    TestStation fence(broker, "h0"), h1(broker, "h1"), h2(broker, "h2");
    const std::string file = std::string(kRecordDir) + "20240305.csv";
    for (TestStation* s : {&h1, &h2}) {
        ASSERT_TRUE(s->Connect(s->Topic("resend")));
        s->Entry("filed", file, "1.23\r\n");
        s->SendRecords(1, file, "1.23\r\n", 0);
    }
    ASSERT_TRUE(fence.Connect());
    auto collector = StartCollector(broker, central, logs);
    ASSERT_TRUE(fence.FileUntilThere(central, file)) << ReadFileBytes(logs / "collect.err");
    h1.SendLine(1);
    h2.SendLine(1);
    const auto arrived = [&] {
        if (Asked(h1, "resend")) {
            h1.SendRecords(1, file, "1.23\r\n", 0);
            h1.SendLine(1);
        }
        if (Asked(h2, "resend")) h2.SendLine(1);
        return ReadFileBytes(central / ("h1/" + h1.JournalFile())) == h1.Journal() &&
               ReadFileBytes(central / ("h2/" + h2.JournalFile())) == h2.Journal();
    };
    ASSERT_TRUE(WaitFor(arrived, kLong)) << ReadFileBytes(logs / "collect.err");
    EXPECT_EQ(ReadFileBytes(central / ("h1/" + file)), "1.23\r\n");
    EXPECT_FALSE(fs::exists(central / ("h2/" + file)));
}

// Anyone on the broker can publish under a host's topics. What they send
// must stay where that kind of message belongs: a journal line one line of
// its own port's journal, records outside the journal, no file name that
// the operating system would read otherwise than it was checked. A record
// filed after them all shows they were taken in and left out.
TEST(Broker, MessagesThatWouldLandElsewhereAreLeftOut) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    TestStation h1(broker, "h1", 3);
    ASSERT_TRUE(h1.Connect());
    platform::MqttClient& client = h1.client().client();
    const std::string line1 = R"({"seq":1,"prev":"0","time":"t","event":"start"})";
    const std::string line2 = R"({"seq":2,"prev":"0","time":"t","event":"end"})";
    const std::string journalCom1 = "journal/2024/COM_1/20240305.jsonl";
    const auto record = [](const std::string& file, const std::string& bytes) {
        return R"({"port":1,"model":1,"seq":1,"time":"t","file":")" + file +
               R"(","offset":0,"bytes":")" + bytes + R"("})";
    };
    // Another port's journal, named on COM1's topic.
    client.Publish("tallyport/h1/COM1/journal", line1, false,
                   {{"file", "journal/2024/COM_2/20240305.jsonl"}});
    // Two lines in one message.
    client.Publish("tallyport/h1/COM1/journal", line1 + "\n" + line2, false,
                   {{"file", journalCom1}});
    // Records over the journal.
    client.Publish("tallyport/h1/COM1/records", record(journalCom1, "x\\n"), false);
    // A NUL inside a level: the path ends there for the system.
    client.Publish("tallyport/h1/COM1/records", record("..\\u0000/x.csv", "X"), false);
    const std::string fence = "TRV-410/2024/COM_3/20240305.csv";
    ASSERT_TRUE(h1.FileUntilThere(central, fence)) << ReadFileBytes(logs / "collect.err");
    const std::string said = ReadFileBytes(logs / "collect.err");
    EXPECT_FALSE(fs::exists(central / "h1/journal/2024/COM_1")) << said;
    EXPECT_FALSE(fs::exists(central / "h1/journal/2024/COM_2")) << said;
    EXPECT_EQ(said.find("cannot write"), std::string::npos) << said;
    EXPECT_NE(said.find("left out"), std::string::npos) << said;
}

// The collector says on SIGUSR1 (and once a minute) the hosts it has heard
// from, and the writes of records it took and the holes it asked for since
// it last said so.
TEST(Broker, TheCollectorSaysWhatItHasDoneWhenAsked) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    TestStation h1(broker, "h1"), h2(broker, "h2");
    ASSERT_TRUE(h1.Connect(h1.Topic("resend")));
    ASSERT_TRUE(h2.Connect());
    ASSERT_TRUE(h1.FileUntilThere(central, std::string(kRecordDir) + "fence.csv"))
        << ReadFileBytes(logs / "collect.err");
    const auto reports = [&] {
        const std::string said = ReadFileBytes(logs / "collect.err");
        std::vector<std::string> lines;
        for (std::size_t at = said.find("since the last report"); at != std::string::npos;
             at = said.find("since the last report", at + 1)) {
            const std::size_t start = said.rfind('\n', at) + 1;
            lines.push_back(said.substr(start, said.find('\n', at) - start));
        }
        return lines;
    };
    const auto askAndWait = [&](std::size_t count) {
        collector->Signal(SIGUSR1);
        return WaitFor([&] { return reports().size() == count; }, kLong);
    };
    ASSERT_TRUE(askAndWait(1)) << ReadFileBytes(logs / "collect.err");

    h1.File(std::string(kRecordDir) + "a.csv", "1\r\n");
    h2.File(std::string(kRecordDir) + "b.csv", "2\r\n");
    // A line past the end of h1's journal in the tree: the entry before it
    // is a hole, asked for.
    h1.Entry("start");
    h1.Entry("end");
    h1.SendLine(h1.seq());
    ASSERT_TRUE(WaitFor([&] { return Asked(h1, "resend"); }, kLong));
    ASSERT_TRUE(fs::exists(central / ("h2/" + std::string(kRecordDir) + "b.csv")));
    ASSERT_TRUE(askAndWait(2)) << ReadFileBytes(logs / "collect.err");
    const std::string second = reports()[1];
    EXPECT_EQ(second.rfind("tallyport collect: 2 hosts (h1, h2); since the last report 2 records "
                           "taken, ",
                           0),
              0u)
        << second;
    // Asked for again while it stays a hole, so once or more by now.
    EXPECT_EQ(second.find(", 0 holes"), std::string::npos) << second;
    ASSERT_TRUE(askAndWait(3)) << ReadFileBytes(logs / "collect.err");
    EXPECT_NE(reports()[2].find("since the last report 0 records taken"), std::string::npos)
        << reports()[2];
}

// The collector makes its tree as the umask allows, as a station makes its
// own: a site that keeps its records to one user keeps the copies so too,
// and one that shares them with a group shares the copies.
TEST(Broker, TheCollectorsTreeFollowsTheUmask) {
    TempDir brokerDir;
    Broker broker(brokerDir);
    broker.Start();
    for (const mode_t mask : {mode_t{077}, mode_t{022}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        TempDir central, logs;
        const mode_t before = ::umask(mask);
        auto collector = StartCollector(broker, central, logs);
        ::umask(before);
        TestStation h1(broker, "h1");
        ASSERT_TRUE(h1.Connect());
        ASSERT_TRUE(h1.FileUntilThere(central, std::string(kRecordDir) + "a.csv"))
            << ReadFileBytes(logs / "collect.err");
        const std::string journal = central / ("h1/" + h1.JournalFile());
        ASSERT_TRUE(WaitFor([&] { return fs::exists(journal); }, kLong))
            << ReadFileBytes(logs / "collect.err");
        const auto modeOf = [](const std::string& path) {
            struct stat st {};
            ::stat(path.c_str(), &st);
            return st.st_mode & 07777;
        };
        const mode_t folders = 0777 & ~mask, files = 0666 & ~mask;
        for (const char* folder : {"h1", "h1/TRV-410", "h1/TRV-410/2024", "h1/TRV-410/2024/COM_1",
                                   "h1/journal", "h1/journal/2024/COM_1"}) {
            EXPECT_EQ(modeOf(central / folder), folders) << folder;
        }
        EXPECT_EQ(modeOf(central / ("h1/" + std::string(kRecordDir) + "a.csv")), files);
        EXPECT_EQ(modeOf(journal), files);
        EXPECT_EQ(modeOf(central / "h1.pub"), files);
    }
}

// A FIFO planted where a record goes is refused at once, and the records
// after it are taken: the collector never waits for a reader.
TEST(Broker, AFifoInTheCollectorsTreeIsRefusedAtOnce) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    TestStation h1(broker, "h1");
    ASSERT_TRUE(h1.Connect());
    const std::string dir = std::string(kRecordDir);
    ASSERT_TRUE(h1.FileUntilThere(central, dir + "fence.csv"))
        << ReadFileBytes(logs / "collect.err");
    const std::string fifo = central / ("h1/" + dir + "fifo.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    h1.File(dir + "fifo.csv", "1\r\n");
    h1.File(dir + "after.csv", "2\r\n");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(central / ("h1/" + dir + "after.csv")); },
                        std::chrono::seconds(20)))
        << ReadFileBytes(logs / "collect.err");
    EXPECT_NE(ReadFileBytes(logs / "collect.err")
                  .find("cannot write " + fifo + ": open: not a regular file"),
              std::string::npos)
        << ReadFileBytes(logs / "collect.err");
}

// Where the umask shares the tree, another user may put a link in place of
// one of its folders: a station, which names its files, must not write
// through it into wherever the collector's user may write.
TEST(Broker, TheCollectorWritesThroughNoLinkInItsTree) {
    TempDir brokerDir, central, logs, elsewhere;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    TestStation h1(broker, "h1"), h2(broker, "h2");
    ASSERT_TRUE(h1.Connect());
    ASSERT_TRUE(h2.Connect());
    const std::string dir = std::string(kRecordDir);
    ASSERT_TRUE(h1.FileUntilThere(central, dir + "fence.csv"))
        << ReadFileBytes(logs / "collect.err");
    fs::create_directory_symlink(elsewhere.path(), central / "h2");
    fs::create_directories(central / "h1/TRV-410");
    fs::create_directory_symlink(elsewhere.path(), central / "h1/TRV-410/keys");
    h2.File(dir + "x.csv", "1\r\n");
    h1.File("TRV-410/keys/authorized_keys", "2\r\n");
    h1.File(dir + "after.csv", "3\r\n");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(central / ("h1/" + dir + "after.csv")); },
                        std::chrono::seconds(20)))
        << ReadFileBytes(logs / "collect.err");
    EXPECT_TRUE(WaitFor(
        [&] {
            return ReadFileBytes(logs / "collect.err").find("cannot write " + central / "h2/") !=
                   std::string::npos;
        },
        std::chrono::seconds(20)))
        << ReadFileBytes(logs / "collect.err");
    EXPECT_EQ(testing::ListFiles(elsewhere.path()), std::vector<std::string>{})
        << ReadFileBytes(logs / "collect.err");
}

// The station's journal file and record file, once it has filed something.
std::pair<std::string, std::string> FilesOf(const Host& host) {
    std::pair<std::string, std::string> files;
    for (const auto& [file, bytes] : TreeOf(host.home / "Velmora")) {
        (file.rfind("journal/", 0) == 0 ? files.first : files.second) = file;
    }
    return files;
}

bool CollectorConnected(const TempDir& logs) {
    return WaitFor(
        [&] { return ReadFileBytes(logs / "collect.err").find("connected") != std::string::npos; },
        kLong);
}

// Another client on the broker forges what it can while a station runs:
// lines with no chain (as `{"seq":N}`), lines chained to nothing the
// station wrote, lines signed with a key of its own, and records over
// those the tree holds. None of it is written, the station's own lines and
// records are, and the central tree ends as the station's own and
// verifies.
TEST(Broker, ForgedLinesAndRecordsFromAnotherClientAreRefused) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    ASSERT_TRUE(CollectorConnected(logs));
    std::vector<std::unique_ptr<Host>> hosts;
    hosts.push_back(std::make_unique<Host>("hostA", broker.Url(), 400));
    Host& host = *hosts.front();
    TestStation forger(broker, "hostA");
    ASSERT_TRUE(forger.Connect());
    platform::MqttClient& client = forger.client().client();
    ASSERT_TRUE(WaitFor([&] { return !FilesOf(host).second.empty(); }, kLong));
    const auto [journal, records] = FilesOf(host);
    std::uint64_t forged = 0;
    const auto forge = [&] {
        const std::string topic = forger.Topic("journal");
        for (std::uint64_t seq = 1; seq <= host.LastSeq() + 2; ++seq) {
            const std::string n = std::to_string(seq);
            client.Publish(topic, "{\"seq\":" + n + "}", false, {{"file", journal}});
            const std::string line = "{\"seq\":" + n + R"(,"prev":")" + journal::kChainStart +
                                     R"(","time":"t","event":"start"})";
            JournalMessage m{line, journal, forger.key().PublicHex(), {}};
            client.Publish(topic, line, false, PropertiesOf(m));
            m.sig = forger.key().Sign(SignedText(topic, journal, line));
            client.Publish(topic, line, false, PropertiesOf(m));
            forger.SendRecords(seq, records, "6.66\r\n", 0);
            ++forged;
        }
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            forge();
            return !host.sim->Running();
        },
        kLong));
    forge();
    EXPECT_EQ(CentralCopiesNotIntact(hosts, central), "") << TreeDifference(hosts, central);
    const std::string said = ReadFileBytes(logs / "collect.err");
    EXPECT_GT(forged, 0u);
    for (const char* why :
         {"a journal line that is no journal entry", "signed with another key than the host's",
          "records that are not those their journal line accounts for"}) {
        EXPECT_NE(said.find(why), std::string::npos) << why << "\n" << said;
    }
}

// What a forger can do with the station's own lines and a flood of its
// own: the station's unsigned lines named for another day file, and junk
// filling every place an entry's candidates wait in, sent before the
// station's lines. Neither lands, neither keeps the station's lines out,
// and a write far larger than any line is taken whole.
TEST(Broker, ForgedCandidatesNeitherLandNorKeepTheStationsLinesOut) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    TestStation h1(broker, "h1");
    ASSERT_TRUE(h1.Connect());
    const std::string dir = kRecordDir;
    ASSERT_TRUE(h1.FileUntilThere(central, dir + "a.csv")) << ReadFileBytes(logs / "collect.err");
    platform::MqttClient& client = h1.client().client();
    const std::string other = "journal/2024/COM_1/20240304.jsonl";
    std::string big;
    while (big.size() < (std::size_t{200} << 10)) big += "1234.5678,OK\r\n";
    const std::uint64_t first = h1.seq() + 1;
    for (int i = 0; i < 8; ++i) h1.Entry("polled");
    const std::uint64_t offset = h1.Bytes(dir + "b.csv").size();
    h1.Entry("filed", dir + "b.csv", big);
    for (std::uint64_t seq = first; seq <= h1.seq(); ++seq) {
        for (int junk = 0; junk < 6; ++junk) {
            const std::string line = "{\"seq\":" + std::to_string(seq) + R"(,"prev":")" +
                                     std::string(64, 'a' + static_cast<char>(junk)) +
                                     R"(","time":"2024-03-05T10:00:00.000+00:00","event":"x"})";
            client.Publish(h1.Topic("journal"), line, false, {{"file", h1.JournalFile()}});
        }
    }
    for (std::uint64_t seq = first; seq < h1.seq(); ++seq) h1.SendLine(seq, false, other);
    for (std::uint64_t seq = first; seq < h1.seq(); ++seq) h1.SendLine(seq, false);
    h1.SendRecords(h1.seq(), dir + "b.csv", big, offset);
    h1.SendLine(h1.seq());
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFileBytes(central / ("h1/" + h1.JournalFile())) == h1.Journal(); }, kLong))
        << ReadFileBytes(logs / "collect.err");
    EXPECT_EQ(ReadFileBytes(central / ("h1/" + dir + "b.csv")), big);
    EXPECT_FALSE(fs::exists(central / ("h1/" + other)));
    EXPECT_NE(ReadFileBytes(logs / "collect.err").find("named for another day file"),
              std::string::npos)
        << ReadFileBytes(logs / "collect.err");
}

// A site past one collector: each takes its share of the hosts by topic
// filter, all into one tree, and the tree is every station's.
TEST(Broker, TwoCollectorsOnDisjointFiltersFillOneTree) {
    TempDir brokerDir, central, logs1, logs2;
    Broker broker(brokerDir);
    broker.Start();
    auto first = StartCollector(broker, central, logs1, {"--topic", "tallyport/g1/#"});
    auto second = StartCollector(broker, central, logs2, {"--topic", "tallyport/g2/#"});
    ASSERT_TRUE(CollectorConnected(logs1));
    ASSERT_TRUE(CollectorConnected(logs2));
    std::vector<std::unique_ptr<Host>> hosts;
    hosts.push_back(std::make_unique<Host>("hostA", broker.Url(), 300, "", 1, "g1/"));
    hosts.push_back(std::make_unique<Host>("hostB", broker.Url(), 300, "", 1, "g2/"));
    hosts.push_back(std::make_unique<Host>("hostC", broker.Url(), 300, "", 1, "g2/"));
    ASSERT_TRUE(WaitFor([&] { return SimsDone(hosts); }, kLong));
    EXPECT_EQ(CentralCopiesNotIntact(hosts, central), "") << TreeDifference(hosts, central);
    const std::string one = ReadFileBytes(logs1 / "collect.err");
    const std::string two = ReadFileBytes(logs2 / "collect.err");
    EXPECT_NE(one.find("host hostA:"), std::string::npos) << one;
    EXPECT_EQ(one.find("host hostB:"), std::string::npos) << one;
    EXPECT_NE(two.find("host hostC:"), std::string::npos) << two;
    EXPECT_EQ(two.find("host hostA:"), std::string::npos) << two;
}

// A host's key: pinned at its first signed line and kept across restarts,
// or, where the site gives its keys, the one in the site's folder. A line
// signed with another, or by a host the site has no key for, is refused
// and nothing of it written.
TEST(Broker, OnlyTheHostsKeyIsTakenPinnedOrGivenByTheSite) {
    TempDir brokerDir;
    Broker broker(brokerDir);
    broker.Start();
    for (const bool pinned : {true, false}) {
        SCOPED_TRACE(pinned ? "pinned" : "the site's keys");
        TempDir central, logs, keys;
        TestStation h1(broker, "h1"), impostor(broker, "h1"), h2(broker, "h2");
        fs::copy_file(h1.PublicFile(), keys / "h1.pub");
        const std::vector<std::string> trust = {"--trust", keys.path()};
        auto collector =
            StartCollector(broker, central, logs, pinned ? std::vector<std::string>{} : trust);
        for (TestStation* s : {&h1, &impostor, &h2}) ASSERT_TRUE(s->Connect());
        const std::string dir = kRecordDir;
        ASSERT_TRUE(h1.FileUntilThere(central, dir + "a.csv"))
            << ReadFileBytes(logs / "collect.err");
        if (pinned) {
            // A host whose key cannot be kept beside it is not pinned, and
            // nothing of it is taken.
            TestStation unkept(broker, std::string(253, 'h'));
            ASSERT_TRUE(unkept.Connect());
            unkept.File(dir + "u.csv", "0\r\n");
            ASSERT_TRUE(WaitFor(
                [&] {
                    return ReadFileBytes(logs / "collect.err")
                               .find(unkept.Topic("journal") + ": its key") != std::string::npos;
                },
                kLong))
                << ReadFileBytes(logs / "collect.err");
            EXPECT_FALSE(fs::exists(central / std::string(253, 'h')));
            // The pin outlives the collector.
            collector->End(SIGTERM);
            std::string pin;
            ASSERT_TRUE(platform::PublicKeyOfFile(central / "h1.pub", pin).ok());
            EXPECT_EQ(pin, h1.key().PublicHex());
            collector = StartCollector(broker, central, logs);
            ASSERT_TRUE(h1.FileUntilThere(central, dir + "b.csv"));
        } else {
            h2.File(dir + "c.csv", "3\r\n");
        }
        // Past the tree's last line, so that it is no mere duplicate.
        for (int i = 0; i < 3; ++i) impostor.Entry("start");
        impostor.File(dir + "d.csv", "4\r\n");
        h1.File(dir + "e.csv", "5\r\n");
        ASSERT_TRUE(WaitFor([&] { return fs::exists(central / ("h1/" + dir + "e.csv")); }, kLong))
            << ReadFileBytes(logs / "collect.err");
        EXPECT_FALSE(fs::exists(central / ("h1/" + dir + "d.csv")));
        const std::string said = ReadFileBytes(logs / "collect.err");
        EXPECT_NE(said.find(pinned ? "host h1: pinned the key " + h1.key().PublicHex()
                                   : "host h1: takes the key " + h1.key().PublicHex()),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("signed with another key than the host's"), std::string::npos) << said;
        if (!pinned) {
            EXPECT_FALSE(fs::exists(central / "h2")) << said;
            EXPECT_NE(said.find("no key for the host in " + keys / "h2.pub"), std::string::npos)
                << said;
        }
    }
}

// The disk under the central tree fills while a station runs: the writes
// it cuts short are cut back, the collector waits, and once there is room
// the tree is the station's byte for byte and verifies.
TEST(Broker, AFullDiskUnderTheTreeIsWaitedOutAndTheTreeComesRight) {
    testing::SmallTmpfs disk(std::size_t{256} << 10);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of the test's own here: " << disk.error();
    TempDir brokerDir, logs;
    Broker broker(brokerDir);
    broker.Start();
    const std::string root = disk.path() + "/central";
    ASSERT_TRUE(fs::create_directory(root));
    auto collector = StartCollector(broker, root, logs);
    ASSERT_TRUE(CollectorConnected(logs));
    // A few pages left: some writes fit, one is cut short, the rest wait.
    const std::string filler = disk.FillUp();
    ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(fs::file_size(filler) - 8192)), 0);
    std::vector<std::unique_ptr<Host>> hosts;
    hosts.push_back(std::make_unique<Host>("hostA", broker.Url(), 300));
    ASSERT_TRUE(WaitFor(
        [&] {
            return ReadFileBytes(logs / "collect.err").find("No space left on device") !=
                   std::string::npos;
        },
        kLong))
        << ReadFileBytes(logs / "collect.err");
    ASSERT_TRUE(WaitFor([&] { return !hosts.front()->sim->Running(); }, kLong));
    fs::remove(filler);
    EXPECT_EQ(CentralCopiesNotIntact(hosts, root), "") << TreeDifference(hosts, root);
}

// A host's folder moved out of the tree while the collector runs (a
// monthly archive): the next write makes it anew at its place, and what
// went before is asked for again, so the tree holds the station's whole.
TEST(Broker, AHostFolderMovedAwayIsMadeAnewWhole) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    ASSERT_TRUE(CollectorConnected(logs));
    std::vector<std::unique_ptr<Host>> hosts;
    hosts.push_back(std::make_unique<Host>("hostA", broker.Url(), 1000));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(central / "hostA/journal"); }, kLong));
    fs::rename(central / "hostA", central / "hostA-archive");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(central / "hostA/journal"); }, kLong));
    ASSERT_TRUE(WaitFor([&] { return !hosts.front()->sim->Running(); }, kLong));
    EXPECT_EQ(CentralCopiesNotIntact(hosts, central), "") << TreeDifference(hosts, central);
}

}  // namespace
}  // namespace tallyport

namespace tallyport {
namespace {

// What a process has cost so far: CPU in clock ticks and resident kB.
struct Cost {
    long long ticks = 0;
    long long residentKb = 0;
};

Cost CostOf(pid_t pid) {
    Cost c;
    const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command's closing parenthesis; utime and stime
    // are the 12th and 13th of them.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i >= 12) c.ticks += std::stoll(field);
    }
    std::istringstream status(ReadFileBytes("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) c.residentKb = std::stoll(line.substr(6));
    }
    return c;
}

// Waits until `pid` has used no CPU for two seconds on end; its cost then.
std::optional<Cost> IdleCostOf(pid_t pid) {
    Cost last = CostOf(pid);
    auto since = std::chrono::steady_clock::now();
    const bool idle = WaitFor(
        [&] {
            const Cost now = CostOf(pid);
            if (now.ticks != last.ticks) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= std::chrono::seconds(2);
        },
        kLong);
    if (!idle) return std::nullopt;
    return CostOf(pid);
}

// A subscriber of the test's own that counts the records on the wire, by
// file and offset, and the journal lines, by seq.
class WireCount {
public:
    explicit WireCount(const Broker& broker) : client_(broker) {}
    bool Connect(const std::string& prefix) { return client_.Connect(prefix + "/#"); }
    void Take() {
        for (const platform::MqttEvent& e : client_.client().TakeEvents()) {
            if (e.kind != platform::MqttEvent::Kind::kMessage) continue;
            if (EndsWith(e.topic, "/records")) {
                if (const auto m = ParseRecordMessage(e.payload)) {
                    ++records[m->file + "@" + std::to_string(m->offset)];
                }
            } else if (EndsWith(e.topic, "/journal")) {
                ++entries[e.topic + "#" + std::to_string(SeqOfLine(e.payload))];
            } else if (EndsWith(e.topic, "/resend")) {
                ++requests;
            }
        }
    }
    // Each record or entry that went more than `most` times, with how often.
    std::string Repeated(int most = 1) const {
        std::string out;
        for (const auto* counts : {&records, &entries}) {
            for (const auto& [what, count] : *counts) {
                if (count > most) out += what + " " + std::to_string(count) + " times\n";
            }
        }
        return out;
    }
    std::map<std::string, int> records;
    std::map<std::string, int> entries;
    int requests = 0;

private:
    static bool EndsWith(const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }
    TestClient client_;
};

// Requests from another client of the broker: most name no port of the
// station, no seq it has or no seq at all, and the valid ones, spread
// among them, all ask for the same place. The station answers from there
// with one walk, and another at most every 5 s while they keep coming,
// keeps nothing for the rest, and is as idle and as small as before.
TEST(Broker, AFloodOfResendRequestsIsAnsweredOnceAndLeavesTheStationIdle) {
    TempDir brokerDir;
    Broker broker(brokerDir);
    broker.Start();
    Host host("flood", broker.Url(), 40);
    ASSERT_TRUE(WaitFor([&] { return !host.sim->Running(); }, kLong));
    ASSERT_TRUE(
        WaitFor([&] { return host.AckedSeq() > 0 && host.AckedSeq() == host.LastSeq(); }, kLong));
    const std::uint64_t last = host.LastSeq();
    const std::uint64_t from = last / 2;
    const auto before = IdleCostOf(host.station->pid());
    ASSERT_TRUE(before);

    WireCount wire(broker);
    ASSERT_TRUE(wire.Connect("tallyport/flood"));
    TestClient attacker(broker);
    ASSERT_TRUE(attacker.Connect());
    const std::string own = "tallyport/flood/COM1/resend";
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"tallyport/flood/COM100/resend", "1"},
        {"tallyport/flood/COM0/resend", "1"},
        {"tallyport/flood/COM2/resend", "1"},
        {"tallyport/flood/COM01/resend", "1"},
        {"tallyport/flood/COM4294967297/resend", "1"},
        {own, "18446744073709551617"},
        {own, std::to_string(last + 1)},
        {own, "99999999999999999999999"},
        {own, "-1"},
        {own, "0"},
        {own, ""},
        {own, "1x"},
        {own, " 1"},
        {own, std::string(4096, '7')},
    };
    constexpr int kRequests = 100000;
    int valid = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        if (i % 100 == 0) {
            attacker.client().Publish(own, std::to_string(from), false);
            ++valid;
        } else {
            const auto& [topic, payload] = hostile[i % hostile.size()];
            attacker.client().Publish("tallyport/flood/COM" + std::to_string(100 + i) + "/resend",
                                      "1", false);
            attacker.client().Publish(topic, payload, false);
        }
        if (i % 1000 == 0) wire.Take();
    }
    // The flood has been through the broker once the subscriber has it all.
    ASSERT_TRUE(WaitFor(
        [&] {
            wire.Take();
            return wire.requests >= 2 * kRequests - valid;
        },
        kLong))
        << wire.requests;
    const auto lasted = std::chrono::steady_clock::now() - began;
    const int walks =
        1 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(lasted).count() / 5);
    const auto after = IdleCostOf(host.station->pid());
    ASSERT_TRUE(after);
    wire.Take();

    std::map<std::string, int> expected;
    JournalWalk walk(host.home / "Velmora", 1);
    JournalLine line;
    while (walk.Next(line)) {
        if (line.seq >= from)
            expected["tallyport/flood/COM1/journal#" + std::to_string(line.seq)] = 1;
    }
    std::map<std::string, int> sent;
    for (const auto& [what, count] : wire.entries) sent[what] = 1;
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(wire.records.empty());
    EXPECT_EQ(wire.Repeated(walks), "") << "the flood lasted " << walks << " answers' time";
    std::printf("station before the flood: %lld ticks, %lld kB; after: %lld ticks, %lld kB\n",
                before->ticks, before->residentKb, after->ticks, after->residentKb);
    EXPECT_LE(after->residentKb, before->residentKb + 4096);
}

// Three stations on one host, a port each, one prefix, and a collector that
// comes when all is filed: each asks for its own port's entries and each
// record goes once more, from the station that filed it.
TEST(Broker, ThreeStationsOnOneHostAnswerOnlyForTheirOwnPorts) {
    TempDir brokerDir, central, logs, home;
    Broker broker(brokerDir);
    broker.Start();
    WriteFileMade(home / "config/tallyport/KORVAL.ini",
                  "[COM No]\nDISP1=1\nDISP2=2\nDISP3=3\n[MODEL No]\nDISP1=0\nDISP2=0\nDISP3=0\n"
                  "[BROKER]\nURL=" +
                      broker.Url() + "\nTOPIC PREFIX=tallyport/shared\n");
    std::vector<std::unique_ptr<Process>> sims, stations;
    for (int port = 1; port <= 3; ++port) {
        sims.push_back(std::make_unique<Process>(
            std::vector<std::string>{TALLYPORT_SIM, "--port", std::to_string(port), "--model", "1",
                                     "--rate", "200", "--count", "150"},
            HomeEnv(home), home / "sim.log"));
        ASSERT_TRUE(WaitFor(
            [&] {
                return fs::exists(home / ("config/tallyport/ports/COM" + std::to_string(port)));
            },
            std::chrono::seconds(10)));
    }
    for (int slot = 1; slot <= 3; ++slot) {
        stations.push_back(
            std::make_unique<Process>(std::vector<std::string>{TALLYPORT_BINARY, "--headless",
                                                               "--slot", std::to_string(slot)},
                                      HomeEnv(home), home / "station.err"));
    }
    const auto acked = [&] {
        for (int port = 1; port <= 3; ++port) {
            JournalWalk walk(home / "Velmora", port);
            JournalLine line;
            std::uint64_t lastSeq = 0;
            while (walk.Next(line)) lastSeq = line.seq;
            const auto place = LoadSentPlace(SentPlacePath(home / "state/tallyport", port));
            if (lastSeq == 0 || place.seq != lastSeq) return false;
        }
        return true;
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            for (auto& s : sims) {
                if (s->Running()) return false;
            }
            return acked();
        },
        kLong))
        << ReadFileBytes(home / "station.err");

    WireCount wire(broker);
    ASSERT_TRUE(wire.Connect("tallyport/shared"));
    auto collector = StartCollector(broker, central, logs);
    ASSERT_TRUE(WaitFor(
        [&] {
            wire.Take();
            return !TreeOf(home / "Velmora").empty() &&
                   TreeOf(home / "Velmora") == TreeOf(central / "shared");
        },
        kLong))
        << ReadFileBytes(logs / "collect.err");
    for (auto& s : stations) s->End(SIGTERM);
    wire.Take();
    EXPECT_FALSE(wire.records.empty());
    EXPECT_EQ(wire.Repeated(), "");
}

}  // namespace
}  // namespace tallyport
