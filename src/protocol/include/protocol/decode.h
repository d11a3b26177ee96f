// Decoding of a reply: once into values, then into the lines the operator reads. The window
// shows the lines; qvt-poll writes its records and plots from the same values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qvt {

// Receives each decoded line, in order. A sink that throws ends the decoding at that
// line; the exception passes to the caller of parse_response.
using LineSink = std::function<void(const std::string&)>;

// Names and units of the quantities as the decoded lines give them; the poller's chart
// labels its panels with the same words.
namespace quantity {
inline constexpr std::string_view flow = "Расход";
inline constexpr std::string_view flow_unit = "л/час";
inline constexpr std::string_view volume = "Объем";
inline constexpr std::string_view pos_volume = "Положительный";
inline constexpr std::string_view neg_volume = "Отрицательный";
inline constexpr std::string_view total_volume = "Суммарный";
inline constexpr std::string_view volume_unit = "л";
inline constexpr std::string_view temperature = "Температура";
inline constexpr std::string_view temperature_unit = "°C";
inline constexpr std::string_view density = "Плотность";
inline constexpr std::string_view density_unit = "кг/м³";
}  // namespace quantity

// The values of each service's payload, as the reply carries them (counts unscaled).
struct Service0Values {
    std::uint8_t sku = 0;
    std::uint8_t adr = 0;
};
struct Service1Values {
    std::array<std::uint8_t, 6> supported_services{};  // positions 6 to 11
};
struct Service2Values {};  // the reset confirmation carries no payload
struct Service11Values {
    std::uint64_t din = 0;  // seconds each
    std::uint64_t dpr = 0;
    std::uint64_t dvn = 0;
    std::uint64_t dpo = 0;
};
struct Service99Values {
    std::uint64_t temperature = 0;  // °C
    std::uint64_t density = 0;      // kg/m³
};
struct Service100Values {
    std::uint64_t flow_rate = 0;  // counts of 0.1 l/h
    std::uint8_t direction = 0;   // 43 '+' is positive, anything else negative
};
struct Service101Values {
    std::uint64_t pos_volume = 0;  // counts of 0.01 l
    std::uint64_t neg_volume = 0;
};
struct Service252Values {
    std::uint8_t cw2 = 0;
};
struct UnknownService {};

// What the service number selected: the values of a listed service, an unknown service, or
// std::monostate when the reply is too short for its service decoder.
using ServiceValues =
    std::variant<std::monostate, Service0Values, Service1Values, Service2Values, Service11Values,
                 Service99Values, Service100Values, Service101Values, Service252Values,
                 UnknownService>;

struct ReplyHeader {
    std::uint8_t spc = 0;
    std::uint8_t apc = 0;
    std::uint8_t sku = 0;
    std::uint8_t adr = 0;
    std::uint8_t service_num = 0;
};

// One reply decoded. No header means fewer than 5 bytes.
struct DecodedReply {
    std::optional<ReplyHeader> header;
    ServiceValues values;
};

DecodedReply decode_reply(std::span<const std::uint8_t> response);

// The lines of a decoded reply, header lines first.
void issue_reply_lines(const DecodedReply& reply, const LineSink& sink);

// decode_reply, then issue_reply_lines.
void parse_response(std::span<const std::uint8_t> response, const LineSink& sink);

// The service decoders, one for each reply's parser the service table names: nullopt when
// the data is shorter than the service's minimum.
std::optional<Service0Values> parse_service0_response(std::span<const std::uint8_t> data);
std::optional<Service1Values> parse_service1_response(std::span<const std::uint8_t> data);
std::optional<Service11Values> parse_service11_response(std::span<const std::uint8_t> data);
std::optional<Service99Values> parse_service99_response(std::span<const std::uint8_t> data);
std::optional<Service100Values> parse_service100_response(std::span<const std::uint8_t> data);
std::optional<Service101Values> parse_service101_response(std::span<const std::uint8_t> data);
std::optional<Service252Values> parse_service252_response(std::span<const std::uint8_t> data);

// Values as text, the same for every presentation.
std::string flow_rate_text(const Service100Values& v);  // "1234.5", never signed
bool flow_is_positive(const Service100Values& v);
std::string pos_volume_text(const Service101Values& v);    // "1234567.89"
std::string neg_volume_text(const Service101Values& v);    // "10.00"
std::string total_volume_text(const Service101Values& v);  // "-1.25"
std::string software_version_text(const Service1Values& v);  // "217.00.3.14"
bool universal_address_active(const Service252Values& v);

// The same quantities as numbers in their units (l/h, l), for charts; the texts above are
// exact, these are the nearest doubles.
double flow_rate_value(const Service100Values& v);  // never signed
double pos_volume_value(const Service101Values& v);
double neg_volume_value(const Service101Values& v);

// Little-endian unsigned value of the run; an empty run gives 0. Bytes from index 8 on
// lie beyond 64 bits and add nothing.
std::uint64_t bytes_to_int(std::span<const std::uint8_t> bytes);

// "23:59:59", "1 day, 0:00:00", "49710 days, 6:28:15".
std::string format_duration(std::uint64_t seconds);

// count / 10^decimals as fixed-point text, from the integer alone: format_fixed(12345, 1)
// == "1234.5", format_fixed(5, 2) == "0.05"; decimals <= 0 gives the plain integer.
std::string format_fixed(std::uint64_t count, int decimals);

// (pos - neg) / 10^decimals, with a minus sign only before a negative difference.
std::string format_fixed_difference(std::uint64_t pos, std::uint64_t neg, int decimals);

}  // namespace qvt
