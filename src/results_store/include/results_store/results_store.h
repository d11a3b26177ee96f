// Where verification results are kept so that they outlive the run: an interface, so that the
// stand's embedded store (SQLite) and a shared server can both serve the verification tool and
// the window.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "results_store/records.h"

namespace qvt::results {

// A store's failure, with the text the operator reads: what could not be done and why.
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Every write is whole or absent: a kill or a power cut at any moment leaves whole records
// only. Records are named by the ids made at the stand (run id, meter number, point index and
// repeat, which reading), and writing a record that is already stored keeps the stored one:
// a record sent twice is stored once. Failures throw StoreError.
class ResultsStore {
  public:
    virtual ~ResultsStore() = default;

    // A new run, open; its status and end are those of an open run whatever `run` says.
    virtual void begin_run(const RunRecord& run) = 0;
    // The meters of an open run.
    virtual void add_meters(std::string_view run_id, const std::vector<MeterRecord>& meters) = 0;
    // One measurement of a point: the results of all its meters and the readings they came
    // from, in one transaction. The run must be open and the meters its own.
    virtual void store_point(std::string_view run_id, const PointRecord& point) = 0;
    // Ends an open run as finished, with each meter's verdict.
    virtual void finish_run(std::string_view run_id, TimePoint ended_at,
                            const std::vector<MeterOutcome>& outcomes) = 0;
    // Ends an open run as aborted, with the reason; its stored results stay as they are.
    virtual void abort_run(std::string_view run_id, TimePoint ended_at,
                           std::string_view reason) = 0;

    // Every run of the meter with this serial number, oldest first, open and aborted runs
    // included (as such).
    virtual std::vector<HistoryEntry> history(std::string_view serial) = 0;

    // Where a certificate of meter `meter_no` of a run was written, so that its history finds
    // the file without looking through folders. Kept by the stand's own store only (a file's
    // path means something on its stand alone); a store that keeps none does nothing.
    virtual void note_certificate(std::string_view run_id, int meter_no, std::string_view path) {
        (void)run_id;
        (void)meter_no;
        (void)path;
    }
};

}  // namespace qvt::results
