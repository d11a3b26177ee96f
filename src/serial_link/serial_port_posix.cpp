#include "serial_link/serial_port.h"
