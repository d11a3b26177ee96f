#include "protocol/decode.h"
