// The scan: which meters answer on a line. Service 1 (software version) goes to each address of
// the Sku and Adr ranges in turn, one reply window each; a meter counts as found when a reply of
// service 1 from that very pair came back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "polling/cycle_record.h"
#include "polling/poll_plan.h"

namespace qvt::poll {

struct ScanHit {
    std::uint8_t sku = 0;
    std::uint8_t adr = 0;
    std::string software_version;
    CycleRecord record;
};

// Time a scan of `addresses` addresses is expected to take: a reply window and the few
// milliseconds a request and its read take, each.
std::chrono::milliseconds expected_scan_time(std::size_t addresses,
                                             std::chrono::milliseconds window);

// "scanning 100 addresses (Sku 1, Adr 1-100) on /dev/ttyUSB0: about 10.2 s"
std::string scan_plan_text(const std::string& port, ByteRange sku, ByteRange adr,
                           std::chrono::milliseconds expected);

// "scan: 37 of 100 addresses, 2 meters found, about 6 s left"
std::string scan_progress_text(std::size_t done, std::size_t total, std::size_t found,
                               std::chrono::milliseconds left);

// Whether the cycle found the meter it asked: its reply answers the request (outcome ok, so
// of service 1 and from the pair that was asked) with a software version.
bool answers_scan(const CycleRecord& record);

struct ScanEnvironment {
    // One request cycle of `service` with these fields (Sku, Adr set to the address).
    std::function<CycleRecord(std::uint8_t service, const FieldTexts& fields)> cycle;
    // A meter found, as soon as it is found.
    std::function<void(const ScanHit&)> found;
    // After each address: how many are done. The caller decides whether to show it.
    std::function<void(std::size_t done, std::size_t found)> progress;
    std::function<bool()> stop_requested;
    // A cycle whose port failed ends the scan (the line is gone).
    std::function<bool(const CycleRecord&)> port_failed;
};

struct ScanResult {
    std::vector<ScanHit> hits;
    std::size_t scanned = 0;
    bool stopped = false;      // ended by a stop request
    bool port_failed = false;  // ended by a failure of the port
};

// Sku-major: 1:1, 1:2, ..., 2:1, ...
ScanResult run_scan(ByteRange sku, ByteRange adr, const FieldTexts& fields,
                    const ScanEnvironment& env);

}  // namespace qvt::poll
