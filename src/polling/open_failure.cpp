/*
 * Sorts an exception from opening a port into separate parts, then words those parts as one
 * English reason, to which open_failure_text adds the port's name.
 */
#include "polling/open_failure.h"

#include "platform/os_error.h"

namespace qvt::poll {

OpenFailure open_failure_of(const std::exception& failure) {
    OpenFailure why;
    if (const auto* own = dynamic_cast<const SerialFailure*>(&failure)) {
        if (own->kind() == SerialFailure::Kind::settings_not_taken) {
            // No system text is kept here, so open_failure_reason ends its line settings sentence
            // without a colon.
            why.step = PortStep::line_settings;
        } else {
            why.facility = own->kind();
            why.facility_value = own->value();
        }
    } else if (const auto* system = dynamic_cast<const PortError*>(&failure)) {
        // Any step other than the line settings is folded into open, which gives the system's text
        // alone.
        why.step =
            system->step() == PortStep::line_settings ? PortStep::line_settings : PortStep::open;
        why.code = system->code();
        why.system_text = system->what();
    } else {
        why.system_text = exception_text(failure);
    }
    return why;
}

std::string open_failure_reason(const OpenFailure& failure) {
    // Tested before the step, which stays at open for these failures; the exception is rebuilt
    // only to reuse its own wording.
    if (failure.facility) return SerialFailure(*failure.facility, failure.facility_value).what();
    if (failure.step == PortStep::line_settings) {
        std::string text = "the port did not take the line settings (4800 baud, 8N1)";
        if (!failure.system_text.empty()) text += ": " + failure.system_text;
        return text;
    }
    return failure.system_text;
}

std::string open_failure_reason(const std::exception& failure) {
    return open_failure_reason(open_failure_of(failure));
}

std::string open_failure_text(std::string_view port, const OpenFailure& failure) {
    return "cannot open " + std::string(port) + ": " + open_failure_reason(failure);
}

}  // namespace qvt::poll
