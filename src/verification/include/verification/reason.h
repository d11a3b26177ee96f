// Why something happened in a verification, as data: a code, the figures and names it
// concerns, and what caused it. Nothing here is a sentence: presentation words a reason in
// the reader's language, and a store keeps it as a locale-free text (encode / decode) that
// reads back the same on every machine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::verify {

// Every kind of reason. The comment names its figures (a number, its unit in the name's
// suffix) and words (a text kept as given); "cause" marks a reason that nests another.
enum class ReasonCode {
    // A request to a meter: words outcome (the exchange's outcome word: "no_reply",
    // "port_error", ...) and detail (the line's or the system's own words, may be empty).
    exchange,
    no_value,  // the reply holds no value of the service asked
    // What a request was for; each has a cause (an exchange or no_value).
    no_flow,        // service 100
    no_registers,   // service 101
    no_version,     // service 1
    no_flow_while_checking_stopped,
    start_reading,  // cause
    end_reading,    // cause

    // A register at fault (the meter's own: it fails the point).
    register_not_a_number,
    register_backwards,  // start_l, end_l
    register_jumped,     // start_l, end_l, most_l, seconds

    // Why a run of a point is void (the bench's, not the meter's).
    typed_volume_not_positive,
    reference_lost,      // cause
    reference_register,  // cause: a register fault of the reference meter
    reference_no_volume,
    flow_time_not_positive,
    mean_flow_outside,  // mean_flow_l_h, flow_l_h, tolerance_percent
    // seconds, zero_flow_l_h; words who, address; shows_l_h (who's flow)
    line_not_stopped,
    flow_not_settled,  // flow_l_h, tolerance_percent, seconds; last_l_h when a flow was read
    no_meter_flow,
    no_meter_volume,
    volume_not_passed,  // seconds, volume_l; passed_l when known
    no_typed_volume,

    // A meter's result.
    version_not_read_start,
    version_not_read_end,
    version_changed,  // words start, end
    // One run of a point that did not pass: point (1-based), flow_l_h; run and runs when the
    // point is run more than once; words verdict (point_verdict_name); error_percent,
    // uncertainty_percent, mpe_percent and decimals when it has figures, else a cause.
    point_not_passed,
    not_measured,

    // A device said something: words who ("meter" or "reference"), address; cause.
    device,

    // How a run ended, or why it did not start.
    stopped,
    stopped_before_start,
    left_open,  // the program ended without finishing the run (killed, the power went)
    // The valve: words action ("open", "close"), kind (cannot_start, exit_status, signal,
    // timed_out, stopped, no_answer), command, system_text; number (status or signal),
    // limit_s.
    valve,
    valve_may_be_open,  // a close did not succeed: close it by hand
    store,              // words detail: the store's own words
    cannot_open_port,   // words port, detail (the system's words)
    port_failed,        // words port, detail (the system's words): it failed while in use
    cannot_make_folder,  // words folder, detail (the system's words, may be empty)
    no_meter,
    no_serial,           // words address
    serial_twice,        // words serial
    not_answering,       // words who, address; cause (the version's request)
    // A point's run voided: point (1-based), points, flow_l_h, volume_l; run_again (1 or 0);
    // cause.
    point_void,
    run_aborted,  // cause
    // Anything a newer program wrote that this one does not know; words text: as stored.
    unknown,
};

struct Reason {
    ReasonCode code = ReasonCode::unknown;
    std::map<std::string, double> figures;
    std::map<std::string, std::string> words;
    std::vector<Reason> causes;  // none, or the one reason this one nests

    Reason() = default;
    explicit Reason(ReasonCode c) : code(c) {}

    Reason& with(std::string name, double value) {
        figures[std::move(name)] = value;
        return *this;
    }
    Reason& word(std::string name, std::string value) {
        words[std::move(name)] = std::move(value);
        return *this;
    }
    Reason& because(Reason cause) {
        causes.assign(1, std::move(cause));
        return *this;
    }

    std::optional<double> figure(const std::string& name) const;
    std::string word_of(const std::string& name) const;  // "" when absent
    const Reason* cause() const { return causes.empty() ? nullptr : &causes.front(); }
    // The innermost reason this one nests (itself when none).
    const Reason& root() const;

    friend bool operator==(const Reason&, const Reason&) = default;
};

// The code's key in stored texts ("reference_lost"), and back.
std::string_view reason_key(ReasonCode code);
std::optional<ReasonCode> reason_code_of(std::string_view key);

// A reason as a store keeps it: one line of JSON, {"code":"...","figures":{...},
// "words":{...},"cause":{...}}, numbers written locale-free and exact.
std::string encode_reason(const Reason& reason);
// Reads encode_reason's text back. Any other text (what an older program stored, a sentence)
// is a Reason of code `unknown` with the text in its word "text", kept as it was.
Reason decode_reason(std::string_view text);

// Several reasons (a meter's) as one stored text, a JSON array, and back.
std::string encode_reasons(const std::vector<Reason>& reasons);
std::vector<Reason> decode_reasons(std::string_view text);

}  // namespace qvt::verify
