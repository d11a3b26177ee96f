// Decoding of a reply into the lines the operator reads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace qvt {

// Receives each decoded line, in order. A sink that throws ends the decoding at that
// line; the exception passes to the caller of parse_response.
using LineSink = std::function<void(const std::string&)>;

void parse_response(std::span<const std::uint8_t> response, const LineSink& sink);

void parse_service0_response(std::span<const std::uint8_t> data, const LineSink& sink);
void parse_service1_response(std::span<const std::uint8_t> data, const LineSink& sink);
void parse_service11_response(std::span<const std::uint8_t> data, const LineSink& sink);
void parse_service99_response(std::span<const std::uint8_t> data, const LineSink& sink);
void parse_service100_response(std::span<const std::uint8_t> data, const LineSink& sink);
void parse_service101_response(std::span<const std::uint8_t> data, const LineSink& sink);
void parse_service252_response(std::span<const std::uint8_t> data, const LineSink& sink);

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
