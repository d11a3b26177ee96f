// Conversions between the program's UTF-8 texts and the UTF-16 texts of the Win32 calls.
#pragma once

#ifdef _WIN32
#include <optional>
#include <string>
#include <string_view>

namespace qvt {

// A text of the system's (UTF-16) as UTF-8, the encoding of every text of the program.
std::string to_utf8(std::wstring_view text);

// What to do with bytes that are not UTF-8: refuse the text, or put U+FFFD in their place.
enum class InvalidUtf8 { reject, replace };

// A UTF-8 text as UTF-16; nullopt when it is not UTF-8 and `invalid` is reject.
std::optional<std::wstring> to_wide(std::string_view text,
                                    InvalidUtf8 invalid = InvalidUtf8::reject);

}  // namespace qvt
#endif
