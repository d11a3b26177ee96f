// The stand window's two jobs on worker threads, without Qt: finding the meters on the
// chosen ports (a scan), and a verification from opening the ports to the certificates.
// Each runs on a thread of its own, is stopped through its stop token, and tells its end
// through a callback on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "polling/poll_plan.h"
#include "results_store/forwarding_store.h"
#include "results_store/sqlite_results_store.h"
#include "verification_run/operator.h"
#include "verification_run/procedure.h"

namespace qvt::stand_app {

// --- the scan ----------------------------------------------------------------------------

struct FoundMeter {
    std::string port;
    std::uint8_t sku = 0;
    std::uint8_t adr = 0;
    std::string software_version;
};

struct ScanJob {
    std::vector<std::string> ports;
    poll::ByteRange sku{1, 1};
    poll::ByteRange adr{1, 16};
    // After each address: done and total over all ports.
    std::function<void(std::size_t done, std::size_t total)> progress;
    std::function<void(const FoundMeter&)> found;
};

struct ScanEnd {
    std::vector<FoundMeter> meters;
    std::vector<std::string> failures;  // "cannot open COM3: Access is denied."
    bool stopped = false;
};

// Scans each port in turn; a port that cannot be opened or fails is named in `failures` and
// the others are scanned all the same.
ScanEnd scan_ports(const ScanJob& job, std::stop_token stop);

// --- the verification --------------------------------------------------------------------

// --- the results, with the site's server ----------------------------------------------------

// When the results' setting names a server: the stand's own store, noting each write for the
// server, and the forwarding to it. The window keeps them while it is open, so that what the
// server has not got is sent whenever it can be reached, between runs too.
struct ServerResults {
    std::string server;
    std::string local_path;
    std::shared_ptr<results::SqliteResultsStore> local;
    std::shared_ptr<results::ForwardingResultsStore> forwarding;
};

// Opens them. Throws StoreError: a password in the server's name, the local store refused.
std::unique_ptr<ServerResults> open_server_results(const std::string& server,
                                                   const std::string& local_path);

// The history of a serial: with a server, from the server (every station) when it can be
// reached, else from the stand's own file, with the reason; without, from the file. Blocks up
// to the server's connection time: run it on a worker. Throws StoreError when the file cannot
// be read.
results::HistoryAnswer read_history(const std::string& database, const std::string& local_path,
                                    const std::string& serial, std::stop_token stop);

struct VerificationJob {
    verify::RunSetup setup;
    // The store written when set (the forwarding store of a server); otherwise the SQLite
    // file `database` is opened for the run.
    std::shared_ptr<results::ResultsStore> store;
    std::string database;      // the results' SQLite file
    std::string certificates;  // folder; made when missing
    std::string valve;         // the valve's program; empty: the operator works it
};

struct Certificate {
    std::string serial;
    std::string path;   // empty when it could not be written
    std::string error;  // why not
};

struct VerificationEnd {
    // Set when nothing ran (a port, the database, the folder).
    std::optional<verify::Reason> start_failure;
    std::vector<std::string> aborted_at_open;  // runs left open earlier, marked aborted now
    verify::RunOutcome outcome;
    std::vector<Certificate> certificates;  // one per meter of a finished run
};

// Opens the database and the ports, runs the verification with `person`, and writes a
// Russian certificate of each meter of a finished run into the folder.
VerificationEnd run_verification_job(const VerificationJob& job, verify::Operator& person,
                                     std::stop_token stop);

// A job on its own thread; stopping and joining when it goes.
class Worker {
  public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { stop(); }

    // `body` runs on the new thread with the worker's stop token.
    void start(std::function<void(std::stop_token)> body);
    bool running() const { return thread_.joinable(); }
    void request_stop() { thread_.request_stop(); }
    // Requests a stop and waits for the thread.
    void stop();
    // Requests a stop and lets the thread go without waiting: it must own all it uses.
    void abandon();

  private:
    std::jthread thread_;
};

}  // namespace qvt::stand_app
