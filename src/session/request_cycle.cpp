/*
 * Words a request and its outcome and passes them to two sinks, one for raw bytes and one for text
 * lines. A received outcome goes to the raw sink and then through issue_reply_lines; the other
 * kinds become one line from outcome_message. The sinks are called directly, in the order shown,
 * and nothing is stored.
 */
#include "session/request_cycle.h"

namespace qvt {

std::string request_header_message(std::uint8_t service_num) {
    // to_string takes the number as an integer, so service 1 reads "1" and not the character with
    // code 1.
    return "\n--- Отправка запроса сервиса " + std::to_string(service_num) + " ---";
}

std::string send_failure_message(std::string_view error) {
    return "Ошибка отправки: " + std::string(error);
}

std::string read_failure_message(std::string_view error) {
    return "Ошибка чтения: " + std::string(error);
}

void show_request(std::uint8_t service_num, std::span<const std::uint8_t> frame, const RawSink& raw,
                  const LineSink& line) {
    line(request_header_message(service_num));
    raw(sent_prefix, frame);
}

std::string outcome_message(const ReadOutcome& outcome) {
    switch (outcome.kind) {
        case ReadOutcome::Kind::received:
            return {};
        case ReadOutcome::Kind::nothing_received:
            return "Ответ не получен (таймаут)";
        case ReadOutcome::Kind::port_not_open:
            return "Порт не открыт";
        case ReadOutcome::Kind::port_error:
            // Worded differently from read_failure_message, which serves other_failure below.
            return "Ошибка чтения из порта: " + outcome.error;
        case ReadOutcome::Kind::other_failure:
            return read_failure_message(outcome.error);
    }
    return {};
}

void show_read_outcome(const ReadOutcome& outcome, const DecodedReply& reply, const RawSink& raw,
                       const LineSink& line) {
    if (outcome.kind == ReadOutcome::Kind::received) {
        raw(received_prefix, outcome.bytes);
        issue_reply_lines(reply, line);
    } else {
        line(outcome_message(outcome));
    }
}

void show_read_outcome(const ReadOutcome& outcome, const RawSink& raw, const LineSink& line) {
    if (outcome.kind == ReadOutcome::Kind::received) {
        // Decoding happens only here, so the bytes shown raw and the decoded lines come from the
        // same outcome.
        show_read_outcome(outcome, decode_reply(outcome.bytes), raw, line);
    } else {
        // The empty reply only fills the parameter: the called overload doesn't read it for these
        // kinds.
        show_read_outcome(outcome, DecodedReply{}, raw, line);
    }
}

}  // namespace qvt
