// What one request cycle shows, as plain functions of its inputs: the header and raw lines of
// a request, and each read outcome. The window shows them through its message sink; qvt-poll
// writes them as its text records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/decode.h"
#include "session/raw_line.h"

namespace qvt {

// What a reply window found on the port.
struct ReadOutcome {
    enum class Kind { received, nothing_received, port_not_open, port_error, other_failure };
    Kind kind = Kind::nothing_received;
    std::vector<std::uint8_t> bytes;  // received: one or more
    std::string error;                // port_error, other_failure
};

// How long the meter is given to answer before its reply is taken: the reader task's window.
inline constexpr std::chrono::milliseconds reply_window{100};

// "\n--- Отправка запроса сервиса {service_num} ---"; it begins with a line break.
std::string request_header_message(std::uint8_t service_num);

// "Ошибка отправки: {error}".
std::string send_failure_message(std::string_view error);

// "Ошибка чтения: {error}": also the report of a failure while an outcome is shown.
std::string read_failure_message(std::string_view error);

// The one message line of an outcome that carries no reply ("Ответ не получен (таймаут)",
// "Порт не открыт", ...); empty for received.
std::string outcome_message(const ReadOutcome& outcome);

using RawSink = std::function<void(std::string_view prefix, std::span<const std::uint8_t> data)>;

// Shows a request about to be written: its header line, then the raw line of its frame.
void show_request(std::uint8_t service_num, std::span<const std::uint8_t> frame, const RawSink& raw,
                  const LineSink& line);

// Shows an outcome: received gives the raw line and then the lines of `reply`, which is the
// decoding of its bytes; every other kind gives its one message line.
void show_read_outcome(const ReadOutcome& outcome, const DecodedReply& reply, const RawSink& raw,
                       const LineSink& line);

// The same, decoding the bytes of a received outcome on the way.
void show_read_outcome(const ReadOutcome& outcome, const RawSink& raw, const LineSink& line);

}  // namespace qvt
