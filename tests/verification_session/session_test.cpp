// What both front ends do around a run: only the user's default store has its missing folders
// made; a file named by a person whose folder is missing is refused before anything runs, and
// nothing is made where it was not asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "results_store/default_location.h"
#include "results_store/server_store.h"
#include "verification_session/session.h"

namespace qvt::verify {
namespace {

// Nobody at the bench: every question goes unanswered.
struct Nobody final : Operator {
    bool ask_open(double, std::stop_token) override { return false; }
    bool ask_close(std::stop_token) override { return false; }
    std::optional<double> ask_reference_volume(int, double, std::stop_token) override {
        return std::nullopt;
    }
    std::optional<std::string> ask_serial(int, const std::string&, std::stop_token) override {
        return std::nullopt;
    }
    void progress(const Progress&) override {}
    void fault(const Reason&) override {}
};

void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

TEST(VerificationSession, OnlyTheDefaultStoreHasItsFolderMade) {
    const auto root =
        std::filesystem::temp_directory_path() /
        ("qvt-session-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(root);
#ifdef _WIN32
    const char* variable = "LOCALAPPDATA";
#else
    const char* variable = "XDG_DATA_HOME";
#endif
    const char* before = std::getenv(variable);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    set_environment(variable, (root / "data").string());
    const auto place = results::default_results_path();
    ASSERT_TRUE(place);

    VerificationJob job;
    job.database = (root / "elsewhere" / "results.sqlite").string();
    Nobody person;
    const VerificationEnd end = run_verification_job(job, person, std::stop_token());
    ASSERT_TRUE(end.start_failure);
    EXPECT_EQ(end.start_failure->code, ReasonCode::store);
    EXPECT_NE(end.start_failure->word_of("detail").find("does not exist"), std::string::npos)
        << end.start_failure->word_of("detail");
    EXPECT_FALSE(std::filesystem::exists(root / "elsewhere"));

    // The stand's own store beside a server (never reached here) is the default one, made.
    if (results::server_support_built()) {
        open_stand_stores("postgresql://127.0.0.1:1/qvt", *place).reset();
        EXPECT_TRUE(std::filesystem::exists(*place));
    }
    set_environment(variable, saved.value_or(""));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qvt::verify
