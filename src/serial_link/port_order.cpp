#include "serial_link/port_order.h"
