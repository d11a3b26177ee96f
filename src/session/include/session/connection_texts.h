// Texts of a refused or failed connection, as plain functions: the window shows them in its
// dialogs, qvt-poll on its error output.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "serial_link/serial_port.h"

namespace qvt {

// "Ошибка подключения: {error}", with the Linux permission hint when the system refused
// access (`access_denied`: the failure's code is EACCES).
std::string port_error_dialog_text(bool is_linux, std::string_view error, bool access_denied);

// Whether the system refused access to the port (EACCES; ERROR_ACCESS_DENIED on Windows).
bool access_denied(const PortError& error);

// The window's wording of the serial facility's own failures ("Порт закрыт", ...).
std::string serial_failure_text(const SerialFailure& failure);

// What the window says of a caught failure: the serial facility's own in its wording, any
// other as exception_text gives it.
std::string window_failure_text(const std::exception& failure);

// "Не удалось подключиться: {error}".
std::string connect_failure_dialog_text(std::string_view error);

// The messages of a connection's life, shown and logged.
inline constexpr std::string_view connected_message = "Подключение установлено";
inline constexpr std::string_view disconnected_message = "Подключение закрыто";
// "Ошибка при закрытии порта: {error}".
std::string close_failure_message(std::string_view error);

}  // namespace qvt
