/*
 * Converts between UTF-16 wide strings and UTF-8 on Windows, calling the system converter twice
 * each way: first for the size, then to fill a string of that size.
 */
#include "platform/text_conversion.h"

#ifdef _WIN32
#include <windows.h>

namespace qvt {

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                          size, nullptr, nullptr);
    return result;
}

std::optional<std::wstring> to_wide(std::string_view text, InvalidUtf8 invalid) {
    // The converter fails on a length of 0, so empty text returns here; otherwise it would come
    // back as nullopt, the sign of a failure.
    if (text.empty()) return std::wstring();
    // Without the flag malformed bytes do not fail the call: they become U+FFFD.
    const DWORD flags = invalid == InvalidUtf8::reject ? MB_ERR_INVALID_CHARS : 0;
    const int size = ::MultiByteToWideChar(CP_UTF8, flags, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
    return wide;
}

}  // namespace qvt
#endif
