// qvt-verify's command line: what it takes, what it refuses (with the option named), and the
// history's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal.h"
#include "verify_options.h"

namespace qvt::verify {
namespace {

// Taking the vector by value lets each test write its command line as a braced list. The views
// point into string literals, which outlive the call.
VerifyOptions parse(std::vector<std::string_view> args) {
    return parse_options(args);
}

TEST(VerifyOptions, TakesARunWithMetersAReferenceAndTheirSerials) {
    // Both spellings are mixed on purpose: an option with its value as the next argument, and one
    // joined to it by '='. In a device value a further '=' starts the serial, which may hold a
    // space.
    const VerifyOptions o =
        parse({"--plan", "p.toml", "--device", "/dev/ttyUSB0@1:1=SN 1", "--device=COM3@2:17",
               "--reference", "/dev/ttyUSB0@1:9", "--valve", "/usr/bin/relay", "--lang=ru"});
    EXPECT_EQ(o.plan, "p.toml");
    // This has to be an ASSERT: the lines below index both devices, and with fewer of them they
    // would read past the end of the vector.
    ASSERT_EQ(o.devices.size(), 2u);
    EXPECT_EQ(o.devices[0].address.port, "/dev/ttyUSB0");
    EXPECT_EQ(o.devices[0].serial, "SN 1");
    // The address is turned back into text, so port and both numbers are checked at once. Without
    // '=' after the address the serial stays empty.
    EXPECT_EQ(address_text(o.devices[1].address), "COM3@2:17");
    EXPECT_EQ(o.devices[1].serial, "");
    ASSERT_TRUE(o.reference);
    EXPECT_EQ(o.reference->adr, 9);
    EXPECT_EQ(o.valve, "/usr/bin/relay");
    // The word "typed" in place of an address sets a flag of its own.
    EXPECT_TRUE(
        parse({"--plan", "p", "--device", "P@1:1", "--reference", "typed"}).reference_typed);
    // A history request is accepted without plan, device or reference, which a verification run
    // must have.
    EXPECT_EQ(parse({"--history", "SN 1", "--db", "r.sqlite"}).history, "SN 1");
    const VerifyOptions sync =
        parse({"--sync", "--db", "service=site", "--local-db", "/var/lib/stand.sqlite"});
    EXPECT_TRUE(sync.sync);
    EXPECT_EQ(sync.db, "service=site");
    EXPECT_EQ(sync.local_db, "/var/lib/stand.sqlite");
    EXPECT_EQ(parse({"--history", "S", "--db", "postgresql://site/qvt"}).db,
              "postgresql://site/qvt");
    // A server in libpq's other forms: --local-db and --sync go with it.
    for (const std::string_view server : {"POSTGRESQL://site/qvt", "host=db1 dbname=qvt"})
        EXPECT_EQ(parse({"--sync", "--db", server, "--local-db", "own.sqlite"}).local_db,
                  "own.sqlite")
            << server;
}

TEST(VerifyOptions, RefusesWhatCannotBeUsedNamingTheOption) {
    // Each expected text is a fragment of the message, not the whole of it. Several rows break
    // more than one rule and so fix which is reported: "--lang de" also lacks a plan, yet the bad
    // value is what gets named. In "P@1:256" the last number is one more than a byte can hold.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
        {{"--device", "P@1:1", "--reference", "typed"}, "--plan: required"},
        {{"--plan", "p", "--reference", "typed"}, "--device: at least one"},
        {{"--plan", "p", "--device", "P@1:1"}, "--reference: required"},
        {{"--plan", "p", "--device", "P@1:256", "--reference", "typed"}, "--device: expected"},
        {{"--plan", "p", "--device", "1:1", "--reference", "typed"}, "--device: expected"},
        {{"--plan", "p", "--device", "P@1:1=", "--reference", "typed"}, "--device: empty serial"},
        {{"--plan", "p", "--device", "P@1:1", "--device", "P@1:1", "--reference", "typed"},
         "--device: P@1:1 given twice"},
        {{"--plan", "p", "--device", "P@1:1", "--reference", "P@1:1"}, "is the reference"},
        {{"--plan", "p", "--plan", "q"}, "--plan: given more than once"},
        {{"--plan"}, "--plan: missing value"},
        {{"--lang", "de"}, "--lang: expected en or ru"},
        {{"--reference", "somewhere"}, "--reference: expected"},
        {{"--history", "S", "--plan", "p"}, "--plan: not used with --history"},
        {{"--sync", "--db", "r.sqlite"}, "--sync: needs --db naming a server"},
        {{"--sync"}, "--sync: needs --db naming a server"},
        {{"--sync", "--db", "service=x", "--plan", "p"}, "--plan: not used with --sync"},
        {{"--sync", "--db", "service=x", "--history", "S"}, "--history: not used with --sync"},
        {{"--history", "S", "--local-db", "a"}, "--local-db: used only with --db naming a server"},
        {{"--history", "S", "--db", "postgressql://me:Hunter2@db/qvt"},
         "--db: results store: a postgressql:// name is not a store this program can use"},
        {{"--plan", "p", "--device", "P@1:1", "--reference", "typed", "--db", "file:///r.sqlite"},
         "--db: results store: a file:// name is not"},
        {{"--sync", "--db", "service=x", "--local-db", "postgresql://me:Hunter2@db/qvt"},
         "--local-db: names a server; the stand's own database is a file"},
        {{"--sync", "--db", "service=x", "--local-db", "mysql://me:Hunter2@db/qvt"},
         "--local-db: results store: a mysql:// name is not"},
        {{"--speed", "3"}, "unknown option '--speed'"},
        {{"--version=1"}, "--version: takes no value"},
        {{"stray"}, "unknown option 'stray'"},
        {{"--station", "a\tb"}, "--station: holds a control character"},
    };
    for (const auto& [args, expected] : cases) {
        try {
            parse(args);
            // ADD_FAILURE neither returns nor throws, so an accepted command line is reported and
            // the remaining rows still run. An exception of another type is not caught here and
            // ends the test.
            ADD_FAILURE() << "taken: " << expected;
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
            // Some rows carry a password inside a database URL. The message may name the scheme
            // but must not repeat the rest, since error text ends up on terminals and in logs.
            EXPECT_EQ(std::string(e.what()).find("Hunter2"), std::string::npos) << e.what();
        }
    }
}

TEST(VerifyOptions, TheHistoryShowsEachRunItsPointsAndAnAbortedRunAsSuch) {
    results::HistoryEntry done;
    done.run.run_id = "r1";
    done.run.station = "bench-1";
    done.run.operator_name = "Ann";
    done.run.plan_name = "DN15";
    done.run.method = "standing";
    done.run.decision_rule = "simple";
    done.run.reference = "P@1:9";
    done.run.status = results::RunStatus::Finished;
    done.meter.serial = "SN";
    done.meter.software_version_start = "1.2";
    done.meter.verdict = results::Verdict::Pass;
    results::PointResult r;
    r.nominal_flow_l_h = 1200;
    r.mpe_percent = 1;
    r.error_percent = 0.8123;
    // As a double 0.105 lies slightly below its decimal value, so ordinary rounding to two places
    // would print 0.10. The expected 0.11 therefore shows a deliberate rounding up, while the
    // error 0.8123 becomes +0.81.
    r.uncertainty_percent = 0.105;
    r.verdict = results::Verdict::Pass;
    done.points.push_back({0, 1, r});
    // The copy is made once the finished run is complete, so both entries share run id, meter and
    // plan, and differ just in what is changed below.
    results::HistoryEntry aborted = done;
    aborted.run.status = results::RunStatus::Aborted;
    aborted.run.end_reason = "stopped by request";
    // With no verdict stored, the text is expected to show ABORTED and then the end reason on its
    // own line.
    aborted.meter.verdict.reset();
    aborted.points.clear();
    const std::string text = history_text("SN", {done, aborted});
    EXPECT_NE(text.find("station bench-1, operator Ann, plan \"DN15\" (standing, simple, "
                        "reference P@1:9), run r1: finished"),
              std::string::npos)
        << text;
    // A record of an older program (E and U not yet stated) is stated when shown: U rounded
    // up, never down.
    EXPECT_NE(text.find("  point 1/1 1200 l/h: E = +0.81 %, U = 0.11 %, MPE = ±1 %: pass"),
              std::string::npos)
        << text;
    // Both entries have the id r1, so it is the status after the colon that tells this line from
    // the finished run's.
    EXPECT_NE(text.find("run r1: aborted (stopped by request)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("verdict: ABORTED\n    stopped by request\n"), std::string::npos) << text;
    // An empty history gives a full sentence naming the meter, not an empty string.
    EXPECT_EQ(history_text("X", {}), "no run of meter X is stored\n");
}

}  // namespace
}  // namespace qvt::verify
