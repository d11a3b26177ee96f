/*
 * Decodes the bytes of a device's reply into typed values and writes them out as Russian text
 * lines. decode_reply reads the header, chooses a parser by service number and stores its result
 * in a variant; issue_reply_lines visits that variant and sends the matching lines to the sink,
 * and parse_response runs the two in turn. The parsers check the length before they read, so they
 * can also be called on their own. Values stay raw integer counts until a text function places the
 * decimal point or a value function divides them into a double.
 */
#include "protocol/decode.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace qvt {

namespace {

std::string dec(std::uint64_t value) {
    return std::to_string(value);
}

// Minimum reply lengths of the service decoders (header included).
constexpr std::size_t kHeaderLength = 5;
// A parser refuses a shorter reply and accepts a longer one. Its minimum must stay above the
// highest position it reads without a further check.
constexpr std::size_t kMinService0 = 6;
constexpr std::size_t kMinService1 = 12;
// Four 4-byte counts from position 5: 5 + 16 = 21.
constexpr std::size_t kMinService11 = 21;
constexpr std::size_t kMinService99 = 9;
// Position 9, the direction byte, is the last one read.
constexpr std::size_t kMinService100 = 10;
// Two 6-byte counts from position 5: 5 + 12 = 17.
constexpr std::size_t kMinService101 = 17;
constexpr std::size_t kMinService252 = 7;

constexpr std::uint8_t kDirectionPositive = 43;  // '+'

// Decimal places of the counts: the flow rate counts 0.1 l/h, the volumes 0.01 l.
constexpr int kFlowDecimals = 1;
// Used by the text and the value functions alike, so printed and computed volumes keep the same
// scale.
constexpr int kVolumeDecimals = 2;

// Builds the power of ten first and divides once: 1234 with two decimals is 1234 / 100 = 12.34.
// Multiplying by 0.01 instead would add the error of a factor that a double cannot hold exactly.
// Counts of up to 6 bytes, as the volumes are, convert to double without loss.
double scaled(std::uint64_t count, int decimals) {
    double divisor = 1;
    for (int i = 0; i < decimals; ++i) divisor *= 10;
    return static_cast<double>(count) / divisor;
}
constexpr std::uint8_t kUniversalAddressBit = 1u << 5;

}  // namespace

// Reads the bytes as an unsigned number, lowest byte first: 0x10, 0x27 is 16 + 39 * 256 = 10000.
// An empty span gives 0.
std::uint64_t bytes_to_int(std::span<const std::uint8_t> bytes) {
    // Bytes from index 8 on would be shifted past 64 bits: they add nothing to the
    // value modulo 2^64 and are skipped rather than shifted (which would be undefined).
    std::uint64_t value = 0;
    const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
    // The cast comes before the shift because a byte would otherwise be promoted to int, too
    // narrow for the shifts of the later bytes.
    for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// Days are split off and named apart, and the hours are not padded: 90061 s is one day and 3661 s,
// so "1 day, 1:01:01", while 3600 s is "1:00:00".
std::string format_duration(std::uint64_t seconds) {
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t rest = seconds % 86400;
    char clock[32];
    // rest is below 86400, so the casts lose nothing and the clock text fits the buffer easily.
    std::snprintf(clock, sizeof clock, "%u:%02u:%02u", static_cast<unsigned>(rest / 3600),
                  static_cast<unsigned>(rest % 3600 / 60), static_cast<unsigned>(rest % 60));
    if (days == 0) return clock;
    if (days == 1) return std::string("1 day, ") + clock;
    return dec(days) + " days, " + clock;
}

// Places the decimal point in the digits themselves, without floating point, so no count is
// rounded: 1234 with two decimals is "12.34".
std::string format_fixed(std::uint64_t count, int decimals) {
    std::string digits = dec(count);
    if (decimals <= 0) return digits;
    const auto d = static_cast<std::size_t>(decimals);
    // At least one digit before the point: 5 with two decimals is "0.05".
    if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
    // After the padding there are at least d + 1 digits, so this position is 1 or more and the
    // subtraction cannot wrap.
    digits.insert(digits.size() - d, 1, '.');
    return digits;
}

// The counts are unsigned, so the smaller is taken from the larger and the minus is written by
// hand: 150 and 275 with two decimals give "-1.25".
std::string format_fixed_difference(std::uint64_t pos, std::uint64_t neg, int decimals) {
    if (pos >= neg) return format_fixed(pos - neg, decimals);  // equal counts give no "-0.00"
    return "-" + format_fixed(neg - pos, decimals);
}

namespace {

// Joins several lambdas into one callable with all their call operators, which lets std::visit
// choose by the type held.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string text(std::string_view s) {
    return std::string(s);
}

void issue_lines(const Service0Values& v, const LineSink& sink) {
    sink("  Идентифицировано устройство: Sku=" + dec(v.sku) + ", Adr=" + dec(v.adr));
}

void issue_lines(const Service1Values& v, const LineSink& sink) {
    std::string list = "[";
    for (std::size_t i = 0; i < v.supported_services.size(); ++i) {
        if (i != 0) list += ", ";
        list += dec(v.supported_services[i]);
    }
    list += "]";
    sink("  Поддерживаемые сервисы: " + list);
    sink("  Версия ПО: " + software_version_text(v));
}

// There are no values to show: the line rests on the service number alone.
void issue_lines(const Service2Values&, const LineSink& sink) {
    sink("  Сброс объема выполнен");
}

void issue_lines(const Service11Values& v, const LineSink& sink) {
    sink("  Время работы:");
    sink("    Длительность интервала: " + format_duration(v.din));
    sink("    Время работы: " + format_duration(v.dpr));
    sink("    Сбой питания: " + format_duration(v.dvn));
    sink("    Ошибки: " + format_duration(v.dpo));
}

void issue_lines(const Service99Values& v, const LineSink& sink) {
    sink("  Температура и плотность:");
    sink("    " + text(quantity::temperature) + ": " + dec(v.temperature) + " " +
         text(quantity::temperature_unit));
    sink("    " + text(quantity::density) + ": " + dec(v.density) + " " +
         text(quantity::density_unit));
}

void issue_lines(const Service100Values& v, const LineSink& sink) {
    sink("  Мгновенный расход:");
    sink("    " + text(quantity::flow) + ": " + flow_rate_text(v) + " " +
         text(quantity::flow_unit));
    sink(std::string("    Направление: ") +
         (flow_is_positive(v) ? "положительное" : "отрицательное"));
}

void issue_lines(const Service101Values& v, const LineSink& sink) {
    const std::string unit = " " + text(quantity::volume_unit);
    sink("  " + text(quantity::volume) + ":");
    sink("    " + text(quantity::pos_volume) + ": " + pos_volume_text(v) + unit);
    sink("    " + text(quantity::neg_volume) + ": " + neg_volume_text(v) + unit);
    sink("    " + text(quantity::total_volume) + ": " + total_volume_text(v) + unit);
}

void issue_lines(const Service252Values& v, const LineSink& sink) {
    sink(std::string("  Универсальный адрес: ") +
         (universal_address_active(v) ? "активен" : "заблокирован"));
    // cw2 is filled from one byte, so two hex digits and the terminator fit.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(v.cw2));
    sink(std::string("  CW2: 0x") + hex);
}

// Turns a parser's nullopt into monostate, which marks a known service whose reply was too short,
// as distinct from UnknownService.
template <typename Values>
ServiceValues or_too_short(const std::optional<Values>& values) {
    if (values) return *values;
    return std::monostate{};
}

}  // namespace

// Without a full header the reply comes back with header unset, and callers must test that first.
// With a header, the values tell the rest: monostate for a reply too short for its service,
// UnknownService for a number not listed here, else the parsed fields.
DecodedReply decode_reply(std::span<const std::uint8_t> response) {
    DecodedReply reply;
    if (response.size() < kHeaderLength) return reply;
    reply.header = ReplyHeader{response[0], response[1], response[2], response[3], response[4]};
    switch (reply.header->service_num) {
        case 0:
            reply.values = or_too_short(parse_service0_response(response));
            break;
        case 1:
            reply.values = or_too_short(parse_service1_response(response));
            break;
        case 2:
            reply.values = Service2Values{};  // nothing beyond the header is required
            break;
        case 11:
            reply.values = or_too_short(parse_service11_response(response));
            break;
        case 99:
            reply.values = or_too_short(parse_service99_response(response));
            break;
        case 100:
            reply.values = or_too_short(parse_service100_response(response));
            break;
        case 101:
            reply.values = or_too_short(parse_service101_response(response));
            break;
        case 252:
            reply.values = or_too_short(parse_service252_response(response));
            break;
        default:
            reply.values = UnknownService{};
            break;
    }
    return reply;
}

void issue_reply_lines(const DecodedReply& reply, const LineSink& sink) {
    if (!reply.header) {
        sink("Некорректная длина ответа");
        return;
    }
    const ReplyHeader& h = *reply.header;
    sink("Ответ сервиса " + dec(h.service_num) + ":");
    sink("  SPC: " + dec(h.spc) + ", APC: " + dec(h.apc));
    sink("  Sku: " + dec(h.sku) + ", Adr: " + dec(h.adr));
    // The first two lambdas match their types exactly and win over the generic one, which passes
    // the other types on to issue_lines. A new type in the variant therefore needs its own
    // issue_lines overload, or this does not compile.
    std::visit(Overloaded{
                   [](const std::monostate&) {},  // too short: the header lines alone
                   [&](const UnknownService&) {
                       sink("  Неизвестный сервис: " + dec(h.service_num));
                   },
                   [&](const auto& values) { issue_lines(values, sink); },
               },
               reply.values);
}

void parse_response(std::span<const std::uint8_t> response, const LineSink& sink) {
    issue_reply_lines(decode_reply(response), sink);
}

std::optional<Service0Values> parse_service0_response(std::span<const std::uint8_t> data) {
    if (data.size() < kMinService0) return std::nullopt;
    return Service0Values{data[2], data[3]};
}

// The copy starts at position 6 and takes as many bytes as the array holds. The minimum of 12
// covers an array of up to 6, so a larger one needs a larger minimum.
std::optional<Service1Values> parse_service1_response(std::span<const std::uint8_t> data) {
    if (data.size() < kMinService1) return std::nullopt;
    Service1Values v;
    std::copy_n(data.begin() + 6, v.supported_services.size(), v.supported_services.begin());
    return v;
}

std::optional<Service11Values> parse_service11_response(std::span<const std::uint8_t> data) {
    if (data.size() < kMinService11) return std::nullopt;
    return Service11Values{bytes_to_int(data.subspan(5, 4)), bytes_to_int(data.subspan(9, 4)),
                           bytes_to_int(data.subspan(13, 4)), bytes_to_int(data.subspan(17, 4))};
}

std::optional<Service99Values> parse_service99_response(std::span<const std::uint8_t> data) {
    if (data.size() < kMinService99) return std::nullopt;
    // Positions 7 to 9, of those present: two bytes in a 9-byte reply, three otherwise.
    const std::size_t density_end = std::min<std::size_t>(data.size(), 10);
    // The length check keeps density_end at 9 or more, so the density has at least two bytes and
    // the subtraction cannot wrap.
    return Service99Values{bytes_to_int(data.subspan(5, 2)),
                           bytes_to_int(data.subspan(7, density_end - 7))};
}

// Positions 5 to 8 hold the rate and position 9 its direction; the rate itself is unsigned.
std::optional<Service100Values> parse_service100_response(std::span<const std::uint8_t> data) {
    if (data.size() < kMinService100) return std::nullopt;
    return Service100Values{bytes_to_int(data.subspan(5, 4)), data[9]};
}

std::optional<Service101Values> parse_service101_response(std::span<const std::uint8_t> data) {
    if (data.size() < kMinService101) return std::nullopt;
    return Service101Values{bytes_to_int(data.subspan(5, 6)), bytes_to_int(data.subspan(11, 6))};
}

std::optional<Service252Values> parse_service252_response(std::span<const std::uint8_t> data) {
    if (data.size() < kMinService252) return std::nullopt;
    return Service252Values{data[5]};
}

// Gives the size of the flow only: a count of 1234 reads "123.4" whichever way it runs, and
// flow_is_positive tells the direction.
std::string flow_rate_text(const Service100Values& v) {
    return format_fixed(v.flow_rate, kFlowDecimals);
}

bool flow_is_positive(const Service100Values& v) {
    return v.direction == kDirectionPositive;
}

std::string pos_volume_text(const Service101Values& v) {
    return format_fixed(v.pos_volume, kVolumeDecimals);
}

std::string neg_volume_text(const Service101Values& v) {
    return format_fixed(v.neg_volume, kVolumeDecimals);
}

// Subtracts the raw counts before formatting, so the result is exact and may be negative.
std::string total_volume_text(const Service101Values& v) {
    return format_fixed_difference(v.pos_volume, v.neg_volume, kVolumeDecimals);
}

std::string software_version_text(const Service1Values& v) {
    // Three values run together, then "00" and the next two, each after a full stop.
    const auto& s = v.supported_services;
    // The numbers are not padded: 1, 0, 10, 2, 3 gives "1010.00.2.3".
    return dec(s[0]) + dec(s[1]) + dec(s[2]) + ".00." + dec(s[3]) + "." + dec(s[4]);
}

// Tests bit 5 (0x20) and ignores the others: 0x20 is active, 0xDF is not.
bool universal_address_active(const Service252Values& v) {
    return (v.cw2 & kUniversalAddressBit) != 0;
}

// For calculation, where flow_rate_text is for display. Like that text, it carries no direction.
double flow_rate_value(const Service100Values& v) {
    return scaled(v.flow_rate, kFlowDecimals);
}

double pos_volume_value(const Service101Values& v) {
    return scaled(v.pos_volume, kVolumeDecimals);
}

double neg_volume_value(const Service101Values& v) {
    return scaled(v.neg_volume, kVolumeDecimals);
}

}  // namespace qvt
