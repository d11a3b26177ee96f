/*
 * Builds the Russian texts for connection failures and for closing the port, out of an exception
 * or an error string that the caller has already caught. window_failure_text chooses the wording
 * by the exception's dynamic type, and the dialog functions put a heading in front of the error
 * they are given. No state is kept between calls.
 */
#include "session/connection_texts.h"

#include "platform/os_error.h"

namespace qvt {

bool access_denied(const PortError& error) {
    // Compares with the portable condition, not with one system's error number, so the same test
    // serves Linux and Windows.
    return error.code() == std::errc::permission_denied;
}

std::string serial_failure_text(const SerialFailure& failure) {
    using Kind = SerialFailure::Kind;
    // Made before the switch, though only the speed, data bits and stop bits texts append it.
    const std::string value = std::to_string(failure.value());
    switch (failure.kind()) {
        case Kind::zero_in_name:
            return "Имя порта содержит нулевой символ";
        case Kind::name_not_utf8:
            return "Имя порта не в кодировке UTF-8";
        case Kind::baud_rate:
            return "Неподдерживаемая скорость порта: " + value;
        case Kind::data_bits:
            return "Неподдерживаемое число битов данных: " + value;
        case Kind::stop_bits:
            return "Неподдерживаемое число стоповых битов: " + value;
        case Kind::dsrdtr:
            return "Управление потоком DSR/DTR не поддерживается";
        case Kind::settings_not_taken:
            return "Порт не принял параметры линии";
        case Kind::closed:
            return "Порт закрыт";
        case Kind::write_stalled:
            return "Порт не принимает данные: истекло время ожидания записи";
        case Kind::not_responding:
            return "Порт не отвечает: драйвер не завершает операцию";
    }
    // Reached only when the kind matches none of the cases above; the exception's own text is then
    // used.
    return failure.what();
}

std::string window_failure_text(const std::exception& failure) {
    // The pointer form of the cast gives null for any other exception type, which then falls
    // through to exception_text.
    if (const auto* own = dynamic_cast<const SerialFailure*>(&failure)) {
        return serial_failure_text(*own);
    }
    return exception_text(failure);
}

std::string port_error_dialog_text(bool is_linux, std::string_view error, bool access_denied) {
    std::string text = "Ошибка подключения: ";
    text += error;
    // The hint names /dev/ttyUSB0 whatever port was chosen: it shows the form of the command.
    if (is_linux && access_denied) {
        text +=
            "\n\nНа Linux могут потребоваться права доступа.\n"
            "Попробуйте команду: sudo chmod 666 /dev/ttyUSB0";
    }
    return text;
}

std::string connect_failure_dialog_text(std::string_view error) {
    std::string text = "Не удалось подключиться: ";
    text += error;
    return text;
}

std::string close_failure_message(std::string_view error) {
    return "Ошибка при закрытии порта: " + std::string(error);
}

}  // namespace qvt
