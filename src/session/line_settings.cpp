/*
 * Starts from the defaults of serial_settings and sets the port name, plus three flow-control
 * switches on Linux; speed and bit counts are left as the type has them.
 */
#include "session/line_settings.h"

#include <utility>

namespace qvt {

serial_settings meter_line_settings(OsKind os, std::string port) {
    serial_settings settings;
    settings.port = std::move(port);
    if (os == OsKind::Linux) {
        settings.xonxoff = false;
        settings.rtscts = false;
        settings.dsrdtr = false;
    }
    return settings;
}

}  // namespace qvt
