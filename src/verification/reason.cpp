/*
 * Turns reasons into JSON text and back, so that a failure and its chain of causes can be kept as
 * a string. Encoding goes through to_json, which calls itself for the cause; decoding goes through
 * parsed and then from_json, which rejects a reason entirely if one part of it is malformed. Both
 * directions take the code names from one table. Text that can't be decoded isn't lost: it comes
 * back as an unknown reason that carries the text as a word.
 */
#include "verification/reason.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace qvt::verify {

namespace {

using Json = nlohmann::json;

// One row for each code, read in both directions by reason_key and reason_code_of. The strings go
// into the encoded text, so renaming one makes text written with the old name decode as an unknown
// reason. A new code needs a row here, or it is encoded as "unknown".
constexpr std::pair<ReasonCode, std::string_view> kKeys[] = {
    {ReasonCode::exchange, "exchange"},
    {ReasonCode::no_value, "no_value"},
    {ReasonCode::no_flow, "no_flow"},
    {ReasonCode::no_registers, "no_registers"},
    {ReasonCode::no_version, "no_version"},
    {ReasonCode::no_flow_while_checking_stopped, "no_flow_while_checking_stopped"},
    {ReasonCode::start_reading, "start_reading"},
    {ReasonCode::end_reading, "end_reading"},
    {ReasonCode::register_not_a_number, "register_not_a_number"},
    {ReasonCode::register_backwards, "register_backwards"},
    {ReasonCode::register_jumped, "register_jumped"},
    {ReasonCode::typed_volume_not_positive, "typed_volume_not_positive"},
    {ReasonCode::reference_lost, "reference_lost"},
    {ReasonCode::reference_register, "reference_register"},
    {ReasonCode::reference_no_volume, "reference_no_volume"},
    {ReasonCode::flow_time_not_positive, "flow_time_not_positive"},
    {ReasonCode::mean_flow_outside, "mean_flow_outside"},
    {ReasonCode::line_not_stopped, "line_not_stopped"},
    {ReasonCode::flow_not_settled, "flow_not_settled"},
    {ReasonCode::no_meter_flow, "no_meter_flow"},
    {ReasonCode::no_meter_volume, "no_meter_volume"},
    {ReasonCode::volume_not_passed, "volume_not_passed"},
    {ReasonCode::no_typed_volume, "no_typed_volume"},
    {ReasonCode::version_not_read_start, "version_not_read_start"},
    {ReasonCode::version_not_read_end, "version_not_read_end"},
    {ReasonCode::version_changed, "version_changed"},
    {ReasonCode::point_not_passed, "point_not_passed"},
    {ReasonCode::not_measured, "not_measured"},
    {ReasonCode::device, "device"},
    {ReasonCode::stopped, "stopped"},
    {ReasonCode::stopped_before_start, "stopped_before_start"},
    {ReasonCode::left_open, "left_open"},
    {ReasonCode::valve, "valve"},
    {ReasonCode::valve_may_be_open, "valve_may_be_open"},
    {ReasonCode::store, "store"},
    {ReasonCode::cannot_open_port, "cannot_open_port"},
    {ReasonCode::port_failed, "port_failed"},
    {ReasonCode::cannot_make_folder, "cannot_make_folder"},
    {ReasonCode::no_meter, "no_meter"},
    {ReasonCode::no_serial, "no_serial"},
    {ReasonCode::serial_twice, "serial_twice"},
    {ReasonCode::not_answering, "not_answering"},
    {ReasonCode::point_void, "point_void"},
    {ReasonCode::run_aborted, "run_aborted"},
    {ReasonCode::unknown, "unknown"},
};

// Bounds the recursion in from_json. The outermost reason is at depth 0, so eight nested causes
// are accepted and a ninth rejects the whole reason.
constexpr int kMostDepth = 8;

// Leaves out figures, words and cause when there are none; from_json takes a missing member as
// empty, so the short form reads back the same.
Json to_json(const Reason& reason) {
    Json j = Json::object();
    j["code"] = std::string(reason_key(reason.code));
    if (!reason.figures.empty()) {
        Json f = Json::object();
        for (const auto& [name, value] : reason.figures) f[name] = value;
        j["figures"] = std::move(f);
    }
    if (!reason.words.empty()) {
        Json w = Json::object();
        for (const auto& [name, value] : reason.words) w[name] = value;
        j["words"] = std::move(w);
    }
    if (const Reason* c = reason.cause()) j["cause"] = to_json(*c);
    return j;
}

// All or nothing: a wrong type, an unknown code or a bad cause at whatever depth gives nullopt,
// never a half-filled reason. Members with other names are ignored.
std::optional<Reason> from_json(const Json& j, int depth) {
    if (depth > kMostDepth || !j.is_object()) return std::nullopt;
    const auto code = j.find("code");
    if (code == j.end() || !code->is_string()) return std::nullopt;
    const auto known = reason_code_of(code->get<std::string>());
    if (!known) return std::nullopt;
    Reason r(*known);
    if (const auto f = j.find("figures"); f != j.end()) {
        if (!f->is_object()) return std::nullopt;
        for (const auto& [name, value] : f->items()) {
            // Integers count as numbers too, so a stored 3 is read as 3.0; a null or a quoted
            // number rejects the reason.
            if (!value.is_number()) return std::nullopt;
            r.figures[name] = value.get<double>();
        }
    }
    if (const auto w = j.find("words"); w != j.end()) {
        if (!w->is_object()) return std::nullopt;
        for (const auto& [name, value] : w->items()) {
            if (!value.is_string()) return std::nullopt;
            r.words[name] = value.get<std::string>();
        }
    }
    // A cause that is present must itself decode. Even "cause": null fails, since from_json wants
    // an object, and that failure passes up through each enclosing reason.
    if (const auto c = j.find("cause"); c != j.end()) {
        auto cause = from_json(*c, depth + 1);
        if (!cause) return std::nullopt;
        r.because(std::move(*cause));
    }
    return r;
}

Reason unknown_text(std::string_view text) {
    return Reason(ReasonCode::unknown).word("text", std::string(text));
}

std::optional<Json> parsed(std::string_view text) {
    // The last argument turns parse exceptions off, so bad text gives a discarded value, which
    // becomes nullopt. Plain sentences take this path in normal use.
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

}  // namespace

// The optional keeps a figure that is absent apart from one that is zero.
std::optional<double> Reason::figure(const std::string& name) const {
    const auto found = figures.find(name);
    if (found == figures.end()) return std::nullopt;
    return found->second;
}

// An absent word and an empty one both give an empty string; look in words itself where the
// difference matters.
std::string Reason::word_of(const std::string& name) const {
    const auto found = words.find(name);
    return found == words.end() ? std::string() : found->second;
}

// Follows the causes to the innermost one. Without a cause the result is this object itself, so
// the reference must not outlive the reason it was asked of.
const Reason& Reason::root() const {
    const Reason* r = this;
    while (const Reason* c = r->cause()) r = c;
    return *r;
}

std::string_view reason_key(ReasonCode code) {
    for (const auto& [c, key] : kKeys) {
        if (c == code) return key;
    }
    // Reached only by a code without a row in kKeys; the text then decodes as ReasonCode::unknown.
    return "unknown";
}

// The key "unknown" is a known one and gives ReasonCode::unknown; nullopt means that no row has
// the key.
std::optional<ReasonCode> reason_code_of(std::string_view key) {
    if (key.empty()) return std::nullopt;
    for (const auto& [c, k] : kKeys) {
        if (k == key) return c;
    }
    return std::nullopt;
}

std::string encode_reason(const Reason& reason) {
    return to_json(reason).dump();
}

// Tries JSON first, then the exact sentences below, and last keeps the text as an unknown reason,
// so it has an answer for whatever text it is given.
Reason decode_reason(std::string_view text) {
    if (const auto j = parsed(text)) {
        if (auto r = from_json(*j, 0)) return std::move(*r);
    }
    // How a run ended, as programs that kept reasons as sentences stored it: a stopped or
    // killed run stays an aborted one in their stores' histories.
    if (text == "stopped by request") return Reason(ReasonCode::stopped);
    if (text == "stopped before the start") return Reason(ReasonCode::stopped_before_start);
    if (text == "the program ended without finishing the run (killed, or the power went)") {
        return Reason(ReasonCode::left_open);
    }
    return unknown_text(text);
}

std::string encode_reasons(const std::vector<Reason>& reasons) {
    Json list = Json::array();
    for (const Reason& r : reasons) list.push_back(to_json(r));
    return list.dump();
}

// Empty text and "[]" both mean no reasons. A single object, as encode_reason writes it, is not an
// array and ends as one unknown reason.
std::vector<Reason> decode_reasons(std::string_view text) {
    if (text.empty()) return {};
    if (const auto j = parsed(text); j && j->is_array()) {
        std::vector<Reason> out;
        bool whole = true;
        for (const Json& item : *j) {
            auto r = from_json(item, 0);
            if (!r) {
                // One bad item discards the items already read. Of three reasons with a bad
                // second, the caller gets a single unknown reason holding the whole array's text,
                // not the first reason alone.
                whole = false;
                break;
            }
            out.push_back(std::move(*r));
        }
        if (whole) return out;
    }
    return {unknown_text(text)};
}

}  // namespace qvt::verify
