// A meter's verification certificate: one self-contained HTML page for A4 (no script, nothing
// fetched, the error curve inline) with the meter, the plan, the reference, each point's
// result, the meter's verdict in words, the error curve, the run and lines for signatures.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "presentation/language.h"
#include "verification/model.h"

namespace qvt::poll {

// What the certificate shows beyond the run: the id the store gave the run ("" for none).
struct CertificateExtras {
    std::string run_id;
};

// Every word of the page is in `language`; the texts of the run (serial, station, operator,
// plan name, ports) are shown as given, escaped. Times are local, with their offset from UTC.
std::string render_certificate(const verify::Run& run, const verify::MeterResult& meter,
                               Language language = Language::english,
                               const CertificateExtras& extras = {});

// "SERIAL_2026-12-16_14-05-30+0300.html" from the serial and the local time of `time`: a name
// every Linux and Windows file system takes whatever the serial holds. Only ASCII letters,
// digits, '-', '_' and '.' of the serial are kept, anything else becomes '_' (one for each
// character); a leading dot too (no hidden file, no ".."), and the serial part is cut at 64
// bytes.
// When the serial had to be changed, 8 hex digits of a hash of it follow, so that two
// serials that clean to the same text keep names of their own. A name whose stem is one of
// Windows' device names (CON, PRN, AUX, NUL, COM0-9, LPT0-9, any case) starts with '_'. An
// empty serial is "no-serial".
std::string certificate_file_name(std::string_view serial,
                                  std::chrono::system_clock::time_point time);

// Writes the meter's certificate into `directory` (which must exist) whole, under
// certificate_file_name of its serial and the run's start, with "-2", "-3", ... before the
// extension when that name is taken, and returns its path. Throws OutputError with the
// system's reason.
std::string write_certificate(const std::string& directory, const verify::Run& run,
                              const verify::MeterResult& meter,
                              Language language = Language::english,
                              const CertificateExtras& extras = {});

}  // namespace qvt::poll
