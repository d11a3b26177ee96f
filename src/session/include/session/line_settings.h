// The meter's line settings: 4800 baud, 8 data bits, 1 stop bit, read time-out 1 s, no
// parity. The three flow-control switches are passed, off, on Linux only; elsewhere the
// port facility's own default applies.
#pragma once

#include <string>

#include "platform/os_identity.h"
#include "serial_link/serial_port.h"

namespace qvt {

serial_settings meter_line_settings(OsKind os, std::string port);

}  // namespace qvt
