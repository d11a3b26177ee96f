#include "output/log_file.h"
