// A file's name as the program keeps it (UTF-8) made into the system's: on Windows a
// std::filesystem::path built from a narrow string is read in the ANSI code page, so a
// Cyrillic folder ("Сертификаты поверки") would name another file, or none.
#pragma once

#include <filesystem>
#include <string_view>

namespace qvt {

inline std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace qvt
