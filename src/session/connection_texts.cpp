#include "session/connection_texts.h"

namespace qvt {

std::string port_error_dialog_text(bool is_linux, std::string_view error) {
    std::string text = "Ошибка подключения: ";
    text += error;
    // The hint names /dev/ttyUSB0 whatever port was chosen: it shows the form of the command.
    if (is_linux && error.find("Permission denied") != std::string_view::npos) {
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
