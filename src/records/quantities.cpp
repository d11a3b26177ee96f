/*
 * Holds the constant table that turns a decoded reply into named record values and chart numbers,
 * and hands it out whole or by name. Its rows carry plain function pointers, which text_of and
 * plotted_as make from small lambdas that run only when the reply holds the matching values type.
 * A reply of another service gives nullopt, so a caller can run the text function of every row
 * over a reply without checking its service first. The rows last as long as the program, so
 * pointers and spans into them stay valid.
 */
#include "records/quantities.h"

#include <array>
#include <variant>

namespace qvt::poll {

namespace {

template <typename T>
const T* values(const DecodedReply& reply) {
    // get_if gives null instead of throwing when the variant holds another service's values. The
    // pointer leads into `reply` and is good only as long as that is.
    return std::get_if<T>(&reply.values);
}

// Always holds a value, which is why the rows below dereference the result unchecked. The
// parameter is unsigned: a negative argument would wrap to a huge number.
std::optional<std::string> number(std::uint64_t value) {
    return std::to_string(value);
}

// F is a lambda without captures, called through a default-made one.
template <typename T, typename F>
constexpr auto text_of(F) {
    // Quantity stores a bare function pointer, and only a lambda without captures converts to one.
    // So the argument is unnamed, and its type alone carries the code in.
    return [](const DecodedReply& reply) -> std::optional<std::string> {
        const T* v = values<T>(reply);
        return v ? std::optional<std::string>(F{}(*v)) : std::nullopt;
    };
}

// The sign comes from the direction flag: a rate of 12.5 is plotted as 12.5 when the flow is
// positive and as -12.5 otherwise.
std::optional<double> signed_flow(const DecodedReply& reply) {
    const auto* v = values<Service100Values>(reply);
    if (!v) return std::nullopt;
    const double lph = flow_rate_value(*v);
    return flow_is_positive(*v) ? lph : -lph;
}

// F is a lambda without captures, called through a default-made one.
template <typename T, typename F>
constexpr auto plotted_as(F) {
    return [](const DecodedReply& reply) -> std::optional<double> {
        const T* v = values<T>(reply);
        // No value is nullopt and not 0, since 0 would be a real reading.
        return v ? std::optional<double>(F{}(*v)) : std::nullopt;
    };
}

// Seconds in an hour. The duration rows divide by it and also give 1 / kHour as chart_scale; the
// two must agree, so that a value of 5400 s and a limit of 5400 s both land at 1.5.
constexpr double kHour = 3600.0;

// A new row also becomes a csv column and a jsonl key, at its place in this order. Rows that stop
// after the text function keep a null `plotted`, so it must be checked before it is called.
const std::array kQuantities = {
    Quantity{"flow_l_h", 100, true,
             text_of<Service100Values>([](const Service100Values& v) { return flow_rate_text(v); }),
             "direction", ChartPanel::flow, signed_flow},
    Quantity{"direction", 100, true, text_of<Service100Values>([](const Service100Values& v) {
                 // flow_l_h names this row in its `sign` field, so the name and the text "-1" must
                 // not change on their own.
                 return std::string(flow_is_positive(v) ? "1" : "-1");
             })},
    Quantity{
        "volume_pos_l",
        101,
        true,
        text_of<Service101Values>([](const Service101Values& v) { return pos_volume_text(v); }),
        {},
        ChartPanel::volume,
        plotted_as<Service101Values>(
            [](const Service101Values& v) { return pos_volume_value(v); })},
    Quantity{
        "volume_neg_l",
        101,
        true,
        text_of<Service101Values>([](const Service101Values& v) { return neg_volume_text(v); }),
        {},
        ChartPanel::volume,
        plotted_as<Service101Values>(
            [](const Service101Values& v) { return neg_volume_value(v); })},
    Quantity{
        "volume_total_l",
        101,
        true,
        text_of<Service101Values>([](const Service101Values& v) { return total_volume_text(v); }),
        {},
        ChartPanel::volume,
        plotted_as<Service101Values>(
            [](const Service101Values& v) { return pos_volume_value(v) - neg_volume_value(v); })},
    Quantity{
        "temperature_c",
        99,
        true,
        text_of<Service99Values>([](const Service99Values& v) { return *number(v.temperature); }),
        {},
        ChartPanel::temperature,
        plotted_as<Service99Values>(
            [](const Service99Values& v) { return static_cast<double>(v.temperature); })},
    Quantity{"density_kg_m3",
             99,
             true,
             text_of<Service99Values>([](const Service99Values& v) { return *number(v.density); }),
             {},
             ChartPanel::density,
             plotted_as<Service99Values>(
                 [](const Service99Values& v) { return static_cast<double>(v.density); })},
    Quantity{"interval_s",
             11,
             true,
             text_of<Service11Values>([](const Service11Values& v) { return *number(v.din); }),
             {},
             ChartPanel::durations,
             plotted_as<Service11Values>(
                 [](const Service11Values& v) { return static_cast<double>(v.din) / kHour; }),
             1 / kHour},
    Quantity{"operating_time_s",
             11,
             true,
             text_of<Service11Values>([](const Service11Values& v) { return *number(v.dpr); }),
             {},
             ChartPanel::durations,
             plotted_as<Service11Values>(
                 [](const Service11Values& v) { return static_cast<double>(v.dpr) / kHour; }),
             1 / kHour},
    Quantity{"power_failure_s",
             11,
             true,
             text_of<Service11Values>([](const Service11Values& v) { return *number(v.dvn); }),
             {},
             ChartPanel::durations,
             plotted_as<Service11Values>(
                 [](const Service11Values& v) { return static_cast<double>(v.dvn) / kHour; }),
             1 / kHour},
    Quantity{"errors_s",
             11,
             true,
             text_of<Service11Values>([](const Service11Values& v) { return *number(v.dpo); }),
             {},
             ChartPanel::durations,
             plotted_as<Service11Values>(
                 [](const Service11Values& v) { return static_cast<double>(v.dpo) / kHour; }),
             1 / kHour},
    Quantity{"software_version", 1, false, text_of<Service1Values>([](const Service1Values& v) {
                 // Not numeric: the version is a quoted string in JSON, and a dot in it is not
                 // turned into a decimal comma in csv.
                 return software_version_text(v);
             })},
    Quantity{"sku", 0, true,
             text_of<Service0Values>([](const Service0Values& v) { return *number(v.sku); })},
    Quantity{"adr", 0, true,
             text_of<Service0Values>([](const Service0Values& v) { return *number(v.adr); })},
    Quantity{"cw2", 252, true,
             text_of<Service252Values>([](const Service252Values& v) { return *number(v.cw2); })},
    Quantity{"universal_address", 252, true,
             text_of<Service252Values>([](const Service252Values& v) {
                 return std::string(universal_address_active(v) ? "1" : "0");
             })},
};

}  // namespace

std::span<const Quantity> quantities() {
    return kQuantities;
}

const Quantity* find_quantity(std::string_view name) {
    for (const Quantity& q : kQuantities) {
        // The match is exact, case included. The names in the table are all different, so the
        // first hit is the only one.
        if (q.name == name) return &q;
    }
    return nullptr;
}

}  // namespace qvt::poll
