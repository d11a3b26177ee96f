// A scripted line for the stand's tests: a meter at every pair that answers service 100 at
// once, and may fail as a pulled-out adapter does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "polling/poller.h"
#include "protocol/request.h"

namespace qvt::poll {

// A meter that answers every request of service 100 at once, from the pair asked; after
// `fail_after` writes the port fails as a pulled-out adapter does.
class AnsweringLink : public PollLink {
  public:
    explicit AnsweringLink(std::optional<int> fail_after = std::nullopt)
        : fail_after_(fail_after) {}

    void discard_input() override { waiting_.clear(); }
    void write_all(std::span<const std::uint8_t> request) override {
        if (fail_after_ && writes_++ >= *fail_after_) {
            throw PortError(std::make_error_code(std::errc::io_error), "Input/output error");
        }
        // The PC pair, then the device pair, of the request; the flow 0x2B.
        waiting_ = {request[2], request[3], request[0], request[1], 100, 7, 0, 0, 0, 0x2B};
        waiting_.push_back(calculate_checksum(waiting_));
    }
    std::vector<std::uint8_t> read_waiting() override { return std::exchange(waiting_, {}); }
    void close() override {}

  private:
    std::optional<int> fail_after_;
    int writes_ = 0;
    std::vector<std::uint8_t> waiting_;
};

}  // namespace qvt::poll
