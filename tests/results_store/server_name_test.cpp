// A server's name: told from a file's, and refused, without being repeated, when it holds a
// password; without libpq in the build, a server is refused with the reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "results_store/server_store.h"

namespace qvt::results {
namespace {

TEST(ServerName, APasswordInTheNameIsRefusedWithoutShowingIt) {
    const std::vector<std::string> with_password{
        "postgresql://stand:Hunter2Secret@db.example:5432/results",
        "postgres://stand:Hunter2Secret@db.example/results?sslmode=verify-full",
        "postgresql://stand@db.example/results?password=Hunter2Secret",
        "postgresql://stand@db.example/results?sslmode=require&password=Hunter2Secret",
        "host=db.example dbname=results password=Hunter2Secret",
    };
    for (const std::string& name : with_password) {
        SCOPED_TRACE(name);
        for (const auto& attempt : {std::function<void()>([&] { refuse_password_in(name); }),
                                    std::function<void()>([&] { open_server_store(name); })}) {
            try {
                attempt();
                ADD_FAILURE() << "taken";
            } catch (const StoreError& e) {
                const std::string text = e.what();
                EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
                EXPECT_NE(text.find("results server db.example/results: "), std::string::npos)
                    << text;
                EXPECT_NE(text.find("password file"), std::string::npos) << text;
                EXPECT_NE(text.find("PGPASSWORD"), std::string::npos) << text;
            }
        }
    }
    for (const std::string name : {"postgresql://stand@db.example/results?sslmode=verify-full",
                                   "service=results", "postgresql:///results"})
        EXPECT_NO_THROW(refuse_password_in(name)) << name;
    if (server_support_built()) {
        EXPECT_THROW(refuse_password_in("postgresql://[oops"), StoreError);  // libpq's reading
    } else {
        try {
            open_server_store("postgresql://stand@db.example/results");
            ADD_FAILURE() << "a build without libpq opened a server";
        } catch (const StoreError& e) {
            EXPECT_STREQ(e.what(),
                         "this build cannot reach a PostgreSQL server; results stay in "
                         "the stand's own store");
        }
    }

    EXPECT_TRUE(names_server("postgresql://db/results"));
    EXPECT_TRUE(names_server("postgres://db/results"));
    EXPECT_TRUE(names_server("service=results"));
    EXPECT_FALSE(names_server("results.sqlite"));
    EXPECT_FALSE(names_server("/home/stand/postgresql/results.sqlite"));
    EXPECT_FALSE(names_server("C:\\Users\\stand\\postgres://results.sqlite"));
}

}  // namespace
}  // namespace qvt::results
