// Request frames: field texts to byte values, the three request shapes, the checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

using Frame = std::vector<std::uint8_t>;

// The six texts of the window's entry fields, as typed.
struct FieldTexts {
    std::string sku = "1";
    std::string adr = "1";
    std::string spc = "1";
    std::string apc = "1";
    std::string c = "17";
    std::string w = "0";
};

enum class Field { sku, adr, spc, apc, c, w };

// "Sku", "Adr", "SPC", "APC", "C", "W": how failure texts name a field.
std::string_view field_name(Field field);

// A field text that reads as a decimal integer. The value may lie outside 0..255
// (or be far too large for any machine integer); `decimal` is its canonical text.
struct FieldNumber {
    bool is_byte = false;   // 0 <= value <= 255
    std::uint8_t byte = 0;  // the value when is_byte
    std::string decimal;    // "-" for a negative non-zero value, then digits without leading zeros
};

// Converts a field text: blanks and tabs around an optional sign directly followed by
// one or more decimal digits 0-9. Anything else gives nullopt, including other white space
// (CR, LF, VT, FF, NBSP), digit-group underscores and digits of other scripts. Never throws
// (apart from std::bad_alloc).
std::optional<FieldNumber> parse_field_number(std::string_view text);

// A frame that cannot be built; what() is the description shown after "Ошибка отправки: ",
// one line naming the field: `Sku: «abc» не является целым десятичным числом` or
// `Sku: значение 256 вне диапазона 0..255`. Control characters in the quoted text are
// written as escapes (\n, \t, \xNN) so the description stays one line.
class BuildError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Sum of the bytes modulo 256.
std::uint8_t calculate_checksum(std::span<const std::uint8_t> data);

// Each builder returns the whole frame or throws BuildError; it reads only the texts
// its shape needs, in the order Sku, Adr, SPC, APC, C, W.
Frame build_service0_request(const FieldTexts& texts);
Frame build_general_request(std::uint8_t service_num, const FieldTexts& texts);
Frame build_service252_request(const FieldTexts& texts);

// Picks the builder by the service number alone.
Frame build_request(std::uint8_t service_num, const FieldTexts& texts);

}  // namespace qvt
