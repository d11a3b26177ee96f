// Texts of a refused or failed connection, as plain functions: the window shows them in its
// dialogs, qvt-poll on its error output.
#pragma once

#include <string>
#include <string_view>

namespace qvt {

// "Ошибка подключения: {error}", with the Linux permission hint when the system refused access.
std::string port_error_dialog_text(bool is_linux, std::string_view error);

// "Не удалось подключиться: {error}".
std::string connect_failure_dialog_text(std::string_view error);

// The messages of a connection's life, shown and logged.
inline constexpr std::string_view connected_message = "Подключение установлено";
inline constexpr std::string_view disconnected_message = "Подключение закрыто";
// "Ошибка при закрытии порта: {error}".
std::string close_failure_message(std::string_view error);

}  // namespace qvt
