// Texts of the connection dialogs. They live with the serial link, Qt-free, so that qvt-poll
// reports a refused port in the same words.
#pragma once

#include "serial_link/connection_texts.h"
