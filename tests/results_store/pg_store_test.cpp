// The site's store on a real PostgreSQL server (Debian's PostgreSQL 15, started by this binary
// in a temporary folder, one server for the binary and a database of its own per test): what
// every store promises (store_behaviour_test.cpp), the schema made, migrated and refused, two
// stands writing at once, the server stopped under a writer, and a stop request ending a
// connection attempt.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "results_store/server_store.h"
#include "schema.h"
#include "store_behaviour.h"
#include "store_fixture.h"
#include "temporary_postgres.h"

namespace qvt::results {

namespace testing {

using qvt::testing::TemporaryPostgres;

namespace {

// The binary's one server, started when a test first needs it and stopped when the binary
// ends (or, should it be killed, with it).
TemporaryPostgres& shared_server() {
    static std::unique_ptr<TemporaryPostgres> server;
    static std::string failure;
    if (!server) {
        if (!failure.empty()) throw std::runtime_error(failure);
        try {
            server = std::make_unique<TemporaryPostgres>();
        } catch (const std::runtime_error& e) {
            failure = e.what();
            throw;
        }
    }
    return *server;
}

class PgPlace final : public StorePlace {
  public:
    std::unique_ptr<ResultsStore> open() override { return open_server_store(uri_); }
    std::unique_ptr<ResultsStore> open_again() override { return open_server_store(uri_); }
    std::string value(const std::string& sql) override {
        return TemporaryPostgres::value(uri_, sql);
    }

  private:
    std::string uri_ = shared_server().create_database();
};

StoreKind postgresql_kind() {
    return {"PostgreSQL", [] { return TemporaryPostgres::unavailable_reason(); },
            [] { return std::make_unique<PgPlace>(); }};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(PostgreSQL, StoreBehaviour, ::testing::Values(postgresql_kind()),
                         [](const auto& info) { return info.param.name; });

}  // namespace testing

namespace {

using qvt::testing::TemporaryPostgres;
using testing::at;
using testing::meter;
using testing::passed;
using testing::sample_run;
using testing::shared_server;
using Clock = std::chrono::steady_clock;

class PgStore : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = TemporaryPostgres::unavailable_reason()) GTEST_SKIP() << *reason;
        uri_ = shared_server().create_database();
    }
    std::string value(const std::string& sql) { return TemporaryPostgres::value(uri_, sql); }
    void execute(const std::string& sql) { TemporaryPostgres::execute(uri_, sql); }
    // The message a failing opening gives, or "" when it opens.
    std::string refusal(const std::string& uri) {
        try {
            open_server_store(uri);
        } catch (const StoreError& e) {
            return e.what();
        }
        return "";
    }
    std::string uri_;
};

TEST_F(PgStore, AFreshDatabaseIsMadeAtTheCurrentVersion) {
    open_server_store(uri_);
    EXPECT_EQ(value("SELECT version FROM schema_version"), std::to_string(schema::kVersion));
    EXPECT_EQ(value("SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                    "'public' AND table_name IN ('run', 'meter', 'point_result', 'reading', "
                    "'outbox', 'schema_version')"),
              "6");
    open_server_store(uri_);  // and taken as it is the next time
    EXPECT_EQ(value("SELECT count(*) FROM schema_version"), "1");
}

// libpq takes only a lower-case scheme; the store's name may have any, or be key=value words.
TEST_F(PgStore, IsNamedByAUriInAnyCaseOrByAConnectionString) {
    const auto rest = uri_.substr(std::string("postgresql://").size());  // USER@HOST:PORT/DB
    const auto at = rest.find('@'), colon = rest.find(':'), slash = rest.find('/');
    const std::string words = "user=" + rest.substr(0, at) +
                              " host = " + rest.substr(at + 1, colon - at - 1) +
                              " port=" + rest.substr(colon + 1, slash - colon - 1) + " dbname='" +
                              rest.substr(slash + 1) + "'";
    int runs = 0;
    for (const std::string& name : {"POSTGRESQL://" + rest, "Postgres://" + rest, words}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(names_server(name));
        open_server_store(name)->begin_run(
            sample_run("run-" + std::to_string(++runs), "2026-03-01T08:00:00.000Z"));
    }
    EXPECT_EQ(value("SELECT count(*) FROM run"), "3");
}

TEST_F(PgStore, AVersion1DatabaseIsMigratedWithItsDataKept) {
    std::string make = "BEGIN;";
    for (const auto statement : schema::kVersion1Statements) make += std::string(statement) + ";";
    make +=
        "INSERT INTO schema_version (version) VALUES (1);"
        "INSERT INTO run VALUES ('run-1', 'Stand 1', 'Ivanova', 'DN15', 'plan', 'standing', "
        "'simple', 'total', 'typed', '0.1.0', '2026-01-05T10:00:00.000Z', "
        "'2026-01-05T10:30:00.000Z', 'finished', '');"
        "INSERT INTO meter VALUES ('run-1', 1, 'A-100', '/dev/ttyUSB0', 1, 1, '2.14', '2.14', "
        "'pass', '');"
        "INSERT INTO point_result VALUES ('run-1', 1, 0, 1, 1200, 1, 1190, 20, 20.1, 0.5, 0.12, "
        "'pass', '');"
        "COMMIT;";
    execute(make);

    const auto store = open_server_store(uri_);
    EXPECT_EQ(value("SELECT version FROM schema_version"), "2");
    EXPECT_EQ(value("SELECT count(*) FROM outbox"), "0");
    const auto history = store->history("A-100");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].run.station, "Stand 1");
    EXPECT_EQ(history[0].meter.verdict, Verdict::Pass);
    ASSERT_EQ(history[0].points.size(), 1u);
    EXPECT_EQ(history[0].points[0].result.error_percent, 0.5);
}

TEST_F(PgStore, RefusesADatabaseItCannotKeepResultsIn) {
    const std::string label = "results server 127.0.0.1/" + uri_.substr(uri_.rfind('/') + 1);
    open_server_store(uri_);
    execute("UPDATE schema_version SET version = 3");
    std::string text = refusal(uri_);
    EXPECT_EQ(text, label +
                        ": its schema version is 3, newer than this program knows (2): use a "
                        "newer program");
    EXPECT_EQ(value("SELECT version FROM schema_version"), "3");  // left as it was

    const std::string other = shared_server().create_database();
    TemporaryPostgres::execute(other, "CREATE TABLE photos (x INTEGER)");
    text = refusal(other);
    EXPECT_NE(text.find(": it is not a results store (it holds other tables)"), std::string::npos)
        << text;
    EXPECT_EQ(TemporaryPostgres::value(other,
                                       "SELECT count(*) FROM information_schema.tables "
                                       "WHERE table_schema = 'public'"),
              "1");
}

// A stand's whole run: begun, two meters, `points` points, finished.
void write_run(ResultsStore& store, const std::string& run_id, const std::string& serial,
               int points) {
    store.begin_run(sample_run(run_id, "2026-03-01T08:00:00.000Z"));
    store.add_meters(run_id, {meter(1, serial, 1), meter(2, serial + "-b", 2)});
    for (int i = 0; i < points; ++i)
        store.store_point(run_id, {i,
                                   1,
                                   {passed(1, 100 + i, 0.1, 0.1), passed(2, 100 + i, 0.2, 0.1)},
                                   {{0, "start", 1.0 * i, at("2026-03-01T08:01:00.000Z")}}});
    store.finish_run(run_id, at("2026-03-01T09:00:00.000Z"),
                     {{1, Verdict::Pass, "", {}}, {2, Verdict::Pass, "", {}}});
}

// A stand's role as docs/verification.md describes it: no superuser, no owner of the tables;
// it reads, adds and updates results, and cannot drop or alter what it writes into.
TEST_F(PgStore, AStandRoleWithOnlyItsOwnRightsKeepsResultsAndNothingMore) {
    open_server_store(uri_);  // the tables made by their owner
    const std::string database = uri_.substr(uri_.rfind('/') + 1);
    const std::string role = "stand_" + database;
    execute("CREATE ROLE " + role + " LOGIN");
    execute("GRANT CONNECT ON DATABASE " + database + " TO " + role);
    execute("GRANT USAGE ON SCHEMA public TO " + role);
    execute("GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO " + role);
    std::string as_stand = uri_;
    as_stand.replace(as_stand.find("postgres@"), 9, role + "@");

    const auto store = open_server_store(as_stand);
    write_run(*store, "run-role", "R-1", 2);
    const auto history = store->history("R-1");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].points.size(), 2u);
    EXPECT_EQ(history[0].run.status, RunStatus::Finished);
    EXPECT_THROW(TemporaryPostgres::execute(as_stand, "DROP TABLE reading"), std::exception);
    EXPECT_THROW(TemporaryPostgres::execute(as_stand, "DELETE FROM point_result"),
                 std::exception);
    EXPECT_EQ(value("SELECT count(*) FROM point_result WHERE run_id = 'run-role'"), "4");
}

TEST_F(PgStore, TwoStandsWritingAtOnceKeepEveryRecordOnce) {
    constexpr int kPoints = 40;
    // Different runs: every one kept. The same runs (a record sent twice, from two
    // connections at once): each kept once. Both stands open an empty database at once too.
    std::vector<std::string> failures(2);
    {
        std::vector<std::jthread> stands;
        for (int stand = 0; stand < 2; ++stand)
            stands.emplace_back([&, stand] {
                try {
                    const auto store = open_server_store(uri_);
                    for (int run = 0; run < 3; ++run)
                        write_run(*store,
                                  "stand" + std::to_string(stand) + "-" + std::to_string(run),
                                  "S" + std::to_string(stand), kPoints);
                    for (int run = 0; run < 3; ++run)
                        write_run(*store, "shared-" + std::to_string(run), "SHARED", kPoints);
                } catch (const std::exception& e) {
                    failures[static_cast<std::size_t>(stand)] = e.what();
                }
            });
    }
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    EXPECT_EQ(value("SELECT count(*) FROM run"), "9");
    EXPECT_EQ(value("SELECT count(*) FROM run WHERE status = 'finished'"), "9");
    EXPECT_EQ(value("SELECT count(*) FROM point_result"), std::to_string(9 * 2 * kPoints));
    EXPECT_EQ(value("SELECT count(*) FROM reading"), std::to_string(9 * kPoints));
    EXPECT_EQ(value("SELECT count(*) FROM schema_version"), "1");
    const auto store = open_server_store(uri_);
    EXPECT_EQ(store->history("SHARED").size(), 3u);
    EXPECT_EQ(store->history("S0").size(), 3u);
    EXPECT_EQ(store->history("S1").size(), 3u);
}

TEST_F(PgStore, AServerStoppedUnderAWriterFailsItsWritePromptlyAndIsReachedAgainWhenBack) {
    TemporaryPostgres& server = shared_server();
    const auto store = open_server_store(uri_);
    store->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
    store->add_meters("run-1", {meter(1, "A-100", 1)});

    server.stop();
    struct StartAgain {
        TemporaryPostgres& server;
        ~StartAgain() { server.start(); }  // for the tests after this one, whatever happens
    } start_again{server};
    const auto before = Clock::now();
    try {
        store->store_point("run-1", {0, 1, {passed(1, 1200, 0.5, 0.1)}, {}});
        ADD_FAILURE() << "stored on a stopped server";
    } catch (const StoreError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.find("results server 127.0.0.1/"), 0u) << text;
        // What failed, and libpq's reason: the server ended the connection.
        EXPECT_NE(text.find(" failed: "), std::string::npos) << text;
        EXPECT_NE(text.find("connection"), std::string::npos) << text;
    }
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    // A new connection while it is down fails with libpq's reason.
    const std::string down = [&] {
        try {
            open_server_store(uri_);
        } catch (const StoreError& e) {
            return std::string(e.what());
        }
        return std::string();
    }();
    EXPECT_NE(down.find("connecting failed: "), std::string::npos) << down;
    EXPECT_NE(down.find("refused"), std::string::npos) << down;

    server.start();
    const auto again = open_server_store(uri_);
    again->store_point("run-1", {0, 1, {passed(1, 1200, 0.5, 0.1)}, {}});
    const auto history = again->history("A-100");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].points.size(), 1u);
}

// A listening socket that never answers: the connection is made by the system, and the
// server's greeting never comes.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no silent server");
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string uri(const std::string& parameters = "") const {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/results" + parameters;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// How an attempt to connect ended: its message and how long it took.
struct Attempt {
    std::string message;
    Clock::duration took;
};
Attempt connect_to(const std::string& uri, std::stop_token stop) {
    const auto start = Clock::now();
    try {
        open_server_store(uri, stop);
        return {"connected", Clock::now() - start};
    } catch (const StoreError& e) {
        return {e.what(), Clock::now() - start};
    }
}

TEST(ServerConnection, AStopRequestOrItsTimeoutEndsAnAttemptThatGetsNoAnswer) {
    using namespace std::chrono_literals;
    const SilentServer silent;

    // Its own limit: connect_timeout from the name.
    Attempt attempt = connect_to(silent.uri("?connect_timeout=1"), {});
    EXPECT_NE(attempt.message.find("no answer within 1 s"), std::string::npos) << attempt.message;
    EXPECT_LT(attempt.took, 5s);

    // A stop request ends it long before the default ten seconds; so too for an address that
    // swallows every packet.
    for (const auto& [uri, must_stop] :
         {std::pair{silent.uri(), true},
          std::pair{std::string("postgresql://postgres@10.255.255.1:5432/results"), false}}) {
        SCOPED_TRACE(uri);
        std::stop_source stop;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(300ms);
            stop.request_stop();
        });
        attempt = connect_to(uri, stop.get_token());
        EXPECT_LT(attempt.took, 3s);
        EXPECT_EQ(attempt.message.find("results server "), 0u) << attempt.message;
        if (must_stop) {
            EXPECT_NE(attempt.message.find("connecting failed: stopped"), std::string::npos)
                << attempt.message;
        } else if (attempt.message.find("stopped") == std::string::npos) {
            std::cout << "the attempt ended before the stop (" << attempt.message
                      << "): this network refuses the address at once\n";
        }
    }
}

}  // namespace
}  // namespace qvt::results
