// The modes of qvt_bench, one figure or one robustness run each.
#pragma once

#include "harness.h"

namespace qvt::bench {

int mode_reply_window(const Options& opt);
int mode_responsiveness(const Options& opt);
int mode_long_session(const Options& opt);
int mode_soak(const Options& opt);
int mode_device_gone(const Options& opt);
int mode_log_removed(const Options& opt);
int mode_log_full(const Options& opt);
int mode_close_in_flight(const Options& opt);
int mode_paint_census(const Options& opt);
int mode_undo_check(const Options& opt);

}  // namespace qvt::bench
