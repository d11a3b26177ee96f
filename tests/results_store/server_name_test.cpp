// A store's name: a server's told from a file's, a URI of another scheme refused, and a name
// that holds a password refused without being repeated; without libpq in the build, a server
// is refused with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "conninfo.h"
#include "results_store/server_store.h"
#include "results_store/sqlite_results_store.h"

namespace qvt::results {
namespace {

// Calls `attempt`, which must throw StoreError; its message.
std::string refusal(const std::function<void()>& attempt) {
    try {
        attempt();
    } catch (const StoreError& e) {
        return e.what();
    }
    ADD_FAILURE() << "taken";
    return {};
}

TEST(ServerName, IsAPostgresUriInAnyCaseOrALibpqConnectionString) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"postgresql://db/results", true},
        {"postgres://db/results", true},
        {"POSTGRESQL://db/results", true},
        {"PostgreS://db/results", true},
        {"service=results", true},
        {"host=db1 dbname=qvt", true},
        {"  dbname = qvt\thost=db1 ", true},
        {"host='db 1' dbname=q\\ vt", true},
        // libpq refuses the unknown keyword: a mistake it names, not a file made.
        {"hots=db1 dbname=qvt", true},
        // Not readable whole (a quote left open): a server's name all the same, whose
        // password must not become a file's name.
        {"host=db1 password='secret", true},
        {"results.sqlite", false},
        {"./results=old.sqlite", false},
        {"results=old.sqlite", false},
        {"/srv/qvt/run 2 host=x.sqlite", false},  // "/srv/qvt/run" has no '='
        {"/home/stand/postgresql/results.sqlite", false},
        {"C:\\Users\\stand\\postgres://results.sqlite", false},
        {"C:\\data\\results.sqlite", false},
        {"C:/data/results.sqlite", false},
        {"C://data/results.sqlite", false},
        {"HOST=db1", false},  // libpq's keywords are lower case
        {"", false},
        {"mysql://db/results", false},  // refused by refuse_unknown_scheme
    };
    for (const auto& [name, server] : cases) EXPECT_EQ(names_server(name), server) << name;
}

TEST(ServerName, AConnectionStringIsReadAsLibpqReadsIt) {
    using Words = std::vector<std::pair<std::string, std::string>>;
    const auto words_of = [](const conninfo::Reading& reading) {
        Words words;
        for (const conninfo::Word& w : reading.words) words.emplace_back(w.keyword, w.value);
        return words;
    };
    const std::vector<std::tuple<std::string, Words, bool>> cases{
        {"host=db1 dbname=qvt", {{"host", "db1"}, {"dbname", "qvt"}}, true},
        {" host = db1\t\tdbname=  qvt ", {{"host", "db1"}, {"dbname", "qvt"}}, true},
        {"password='it''s' user=a", {{"password", "it"}}, false},
        {R"(password='it\'s a \\ pass' user=a)",
         {{"password", "it's a \\ pass"}, {"user", "a"}},
         true},
        {R"(password=a\ b\'c user=x)", {{"password", "a b'c"}, {"user", "x"}}, true},
        {"host='db1'dbname=qvt", {{"host", "db1"}, {"dbname", "qvt"}}, true},
        {"host= dbname=qvt", {{"host", "dbname=qvt"}}, true},
        {"host=", {{"host", ""}}, true},
        {"host='db1", {{"host", "db1"}}, false},
        {R"(host='db1\)", {{"host", "db1"}}, false},
        {"host=db1 results.sqlite", {{"host", "db1"}}, false},
        {"results.sqlite", {}, false},
        {"", {}, true},
    };
    for (const auto& [text, words, whole] : cases) {
        SCOPED_TRACE(text);
        const conninfo::Reading reading = conninfo::read_words(text);
        EXPECT_EQ(words_of(reading), words);
        EXPECT_EQ(reading.whole, whole);
    }
}

TEST(ServerName, AUriOfAnotherSchemeIsRefusedNamingTheSchemeOnly) {
    for (const std::string name :
         {"postgressql://stand:Hunter2Secret@db.example/results",
          "mysql://stand:Hunter2Secret@db.example/results", "file:///var/lib/Hunter2Secret.sqlite",
          "sqlite3://Hunter2Secret", "Postgre-SQL.1+x://Hunter2Secret"}) {
        SCOPED_TRACE(name);
        const std::string scheme = name.substr(0, name.find("://") + 3);
        for (const auto& attempt : {std::function<void()>([&] { refuse_unknown_scheme(name); }),
                                    std::function<void()>([&] { SqliteResultsStore::open(name); }),
                                    std::function<void()>([&] {
                                        SqliteResultsStore::open(name, StoreAccess::History);
                                    })}) {
            const std::string text = refusal(attempt);
            EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
            EXPECT_NE(text.find("a " + scheme + " name is not a store this program can use"),
                      std::string::npos)
                << text;
        }
        EXPECT_FALSE(std::filesystem::exists(scheme.substr(0, scheme.size() - 3) + ":"));
    }
    for (const std::string name :
         {"postgresql://db/results", "POSTGRES://db/results", "results.sqlite",
          "C://data/results.sqlite", "C:\\data\\results.sqlite", "./mysql://x", "host=db1"})
        EXPECT_NO_THROW(refuse_unknown_scheme(name)) << name;
}

TEST(ServerName, APasswordInTheNameIsRefusedWithoutShowingIt) {
    const std::vector<std::string> with_password{
        "postgresql://stand:Hunter2Secret@db.example:5432/results",
        "postgres://stand:Hunter2Secret@db.example/results?sslmode=verify-full",
        "POSTGRESQL://stand:Hunter2Secret@db.example/results",
        "postgresql://stand@db.example/results?password=Hunter2Secret",
        "postgresql://stand@db.example/results?sslmode=require&password=Hunter2Secret",
        "postgresql://stand@db.example/results?pass%77ord=Hunter2Secret",
        "postgresql://stand@db.example/results?sslpassword=Hunter2Secret",
        "host=db.example dbname=results password=Hunter2Secret",
        "host = db.example dbname=results password = 'Hunter2 Secret'",
        "host=db.example dbname=results sslpassword=Hunter2Secret",
    };
    for (const std::string& name : with_password) {
        SCOPED_TRACE(name);
        for (const auto& attempt : {std::function<void()>([&] { refuse_password_in(name); }),
                                    std::function<void()>([&] { open_server_store(name); })}) {
            const std::string text = refusal(attempt);
            EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
            EXPECT_NE(text.find("results server db.example/results: "), std::string::npos) << text;
            EXPECT_NE(text.find("password file"), std::string::npos) << text;
            EXPECT_NE(text.find("PGPASSWORD"), std::string::npos) << text;
        }
        // Nor taken for a file: no file of that name is made, nor is it shown.
        const std::string text = refusal([&] { SqliteResultsStore::open(name); });
        EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
        EXPECT_FALSE(std::filesystem::exists(name));
    }
    // A connection string libpq cannot read: refused as such, or for its password, and never
    // repeated.
    const std::string unreadable = "host=db.example password='Hunter2Secret";
    EXPECT_EQ(refusal([&] { open_server_store(unreadable); }).find("Hunter2"), std::string::npos);

    for (const std::string name :
         {"postgresql://stand@db.example/results?sslmode=verify-full", "service=results",
          "postgresql:///results", "PostgreSQL://stand@db.example/results",
          "host=db.example dbname=results password=", "postgresql://stand:@db.example/results"})
        EXPECT_NO_THROW(refuse_password_in(name)) << name;
    if (server_support_built()) {
        EXPECT_THROW(refuse_password_in("postgresql://[oops"), StoreError);  // libpq's reading
    } else {
        for (const std::string name : {"postgresql://stand@db.example/results", "service=qvt",
                                       "host=db.example dbname=results"})
            EXPECT_EQ(refusal([&] { open_server_store(name); }),
                      "this build cannot reach a PostgreSQL server; results stay in the stand's "
                      "own store");
    }
}

}  // namespace
}  // namespace qvt::results
