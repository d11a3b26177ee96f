// The stand window's jobs on worker threads, without Qt: finding the meters on the chosen
// ports (a scan) here, and a verification from verification_session. Each runs on a thread
// of its own, is stopped through its stop token, and tells its end through a callback on
// that thread.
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
#include "verification/reason.h"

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
    // A port that could not be opened or failed (cannot_open_port, port_failed), with the
    // system's words.
    std::vector<verify::Reason> failures;
    bool stopped = false;
};

// Scans each port in turn; a port that cannot be opened or fails is named in `failures` and
// the others are scanned all the same.
ScanEnd scan_ports(const ScanJob& job, std::stop_token stop);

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
