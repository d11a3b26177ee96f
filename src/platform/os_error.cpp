#include "platform/os_error.h"

#ifndef _WIN32
#include <locale.h>
#include <string.h>
#endif

#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "platform/text_conversion.h"
#endif

namespace qvt {

#ifdef _WIN32

namespace {

std::wstring format_message(DWORD code, DWORD language) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length > 0 && buffer != nullptr) text.assign(buffer, length);
    if (buffer != nullptr) ::LocalFree(buffer);
    return text;
}

}  // namespace

std::string win32_error_text(unsigned long code) {
    // English, as on every other machine; a Windows without the English texts (a
    // localised installation without its language pack) gives them in its own language.
    std::wstring text = format_message(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (text.empty()) text = format_message(code, 0);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) {
        // A code the system has no text for still tells what failed.
        return "Системная ошибка " + std::to_string(code);
    }
    return to_utf8(text);
}

// On Windows errno holds the C run-time's codes, not Win32 error numbers, so the generic
// category is the one that reads them; the C run-time's texts are English whatever the
// system's language.
std::string errno_text(int error) {
    return std::generic_category().message(error);
}

#else

// std::system_category().message() and strerror() answer in the language of the process
// locale, which the window's toolkit takes from the environment at start-up. The "C"
// locale's texts are the C library's own English ones, whatever the desktop's language.
std::string errno_text(int error) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale == static_cast<locale_t>(0)) return std::system_category().message(error);
    return ::strerror_l(error, c_locale);
}

#endif

std::string error_code_text(const std::error_code& error) {
    if (error.category() == std::generic_category()) return errno_text(error.value());
    if (error.category() == std::system_category()) {
#ifdef _WIN32
        return win32_error_text(static_cast<unsigned long>(error.value()));
#else
        return errno_text(error.value());
#endif
    }
    return error.message();
}

std::string exception_text(const std::exception& failure) {
    std::string text = failure.what();
    const auto* system = dynamic_cast<const std::system_error*>(&failure);
    if (system == nullptr) return text;
    // what() is "{what_arg}: {message}", or the message alone.
    const std::string localised = system->code().message();
    if (!text.ends_with(localised)) return text;
    text.resize(text.size() - localised.size());
    return text + error_code_text(system->code());
}

}  // namespace qvt
