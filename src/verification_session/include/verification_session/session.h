// A verification as a front end runs it: the stand's store (and the site's server behind it),
// the ports, the valve, the run, the certificates; and a meter's history with where it came
// from. The front end gives its operator, the stop token and what the person chose.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "presentation/language.h"
#include "results_store/forwarding_store.h"
#include "results_store/sqlite_results_store.h"
#include "verification/reason.h"
#include "verification_run/operator.h"
#include "verification_run/procedure.h"

namespace qvt::verify {

// The stand's own store, and with a server the forwarding to it over that store: every write
// is committed on the stand first and sent in the background.
struct StandStores {
    std::string server;  // empty: the stand's own file alone
    std::string local_path;
    std::shared_ptr<results::SqliteResultsStore> local;
    std::shared_ptr<results::ForwardingResultsStore> forwarding;  // with a server

    // What a run writes to.
    std::shared_ptr<results::ResultsStore> store() const;
    // Runs found left open in the stand's file, marked aborted by this opening.
    const std::vector<std::string>& aborted_at_open() const { return local->runs_aborted_at_open(); }
};

// `database` is a file, or a server (results::names_server) whose results are kept first in
// the file `local_path`. Opens the file for writing; only the user's default store has its
// folders made (a file named by a person whose folder is missing is refused). Throws
// StoreError: a password in the server's name, an unknown scheme, a build without libpq, the
// file refused.
std::unique_ptr<StandStores> open_stand_stores(const std::string& database,
                                               const std::string& local_path);

// The history of a serial: with a server, from the server (every station) when it can be
// reached, else from the stand's own file, saying why; without, from the file. Blocks up to
// the server's connection time: run it off a window's thread. Throws StoreError when the file
// cannot be read (with the server's failure first when there was one).
results::HistoryAnswer read_history(const std::string& database, const std::string& local_path,
                                    const std::string& serial, std::stop_token stop);
// Each entry carries the certificate files this stand's store noted of it (HistoryEntry::
// certificates), also when the history came from the server.

struct VerificationJob {
    RunSetup setup;
    // The store written; none: the SQLite file `database` is opened for the run.
    std::shared_ptr<results::ResultsStore> store;
    std::string database;
    std::string certificates;  // folder, made when missing; empty: none written
    poll::Language certificate_language = poll::Language::russian;
    std::string valve;  // the valve's program; empty: the operator works it
};

struct Certificate {
    std::string serial;
    std::string path;        // empty when it could not be written
    std::string error;       // why not
    std::string note_error;  // written, but its place not noted in the store: why
};

struct VerificationEnd {
    std::optional<Reason> start_failure;       // nothing ran (a port, the database, the folder)
    std::vector<std::string> aborted_at_open;  // runs left open earlier, marked aborted now
    RunOutcome outcome;
    // One for every meter of a finished run, whatever its verdict (one without result says
    // so and why); none for a run that was stopped or cut short by the bench.
    std::vector<Certificate> certificates;
};

// Makes the certificates' folder, opens the database (unless the job has a store) and the
// ports, runs the verification with `person` and the valve (a program with the plan's time
// limit and `stop`, or the operator), and writes the certificates.
VerificationEnd run_verification_job(const VerificationJob& job, Operator& person,
                                     std::stop_token stop);

}  // namespace qvt::verify
