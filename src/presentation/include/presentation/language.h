// The language of what a run leaves for people to read (the chart and the report): every word
// of a document comes from one table per language, so no document mixes two. The records'
// column names and outcome words are data and stay as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "judgement/verdict.h"

namespace qvt::poll {

enum class Language { english, russian };

// "en" or "ru"; nullopt for anything else.
std::optional<Language> parse_language(std::string_view text);

// The language the user's locale asks for: the first of LC_ALL, LC_MESSAGES and LANG that is
// set and not empty decides, Russian for "ru_*", English otherwise. Each argument may be null.
Language language_of_locale(const char* lc_all, const char* lc_messages, const char* lang);

// Every word of the chart and the report in one language.
struct Wording {
    std::string_view html_lang;

    // The chart.
    std::string_view panel_title[6];  // by ChartPanel ("" for none)
    std::string_view panel_unit[6];
    std::string_view since_first;   // appended to the volume panel's title
    std::string_view service_one;   // "service", before one number
    std::string_view service_many;  // "services", before several
    std::string_view note_one;      // "Service", at the start of the chart's note
    std::string_view note_many;
    std::string_view nothing_to_chart;  // after the note's list of services
    std::string_view no_data;
    std::string_view failed_cycles;
    std::string_view limits;
    // The legend of a quantity's series ("" for a quantity the chart does not draw).
    std::string_view (*legend)(std::string_view quantity);

    // The verdicts.
    std::string_view pass;
    std::string_view fail;
    std::string_view incomplete;

    // The report.
    std::string_view report_title;
    std::string_view every_device;
    std::string (*devices_of)(std::size_t part, std::size_t whole);  // "2 of 4 devices"
    std::string_view not_to_the_end;  // after devices_of, for an incomplete run
    std::string_view stopped_early_note;
    std::string_view run_heading;
    std::string_view program, start, end, ports, devices, services, limits_row, minimum_ok, rounds,
        stopped_early;
    std::string_view none;
    std::string_view of_cycles;  // after "90%"
    std::string (*rounds_of_planned)(std::uint64_t done, std::uint64_t planned);
    std::string (*seconds_planned)(std::string_view seconds);
    std::string_view until_stopped;
    std::string_view yes_stopped, no;
    std::string_view port, device, device_pair, software_version, cycles, ok_percent, verdict;
    std::string_view not_polled_version;
    std::string_view ok_of_cycles;  // "20, ok 18 (90%)": the word before the ok count
    std::string_view quantity, samples, min, mean, max, std_dev, outside, worst;
    std::string_view chart_of;
    std::string_view failed_heading, no_failures;
    std::string_view time, service, outcome, error_or_reply;
    std::string (*first_failures)(std::size_t listed, std::uint64_t all);
    // A failed cycle in this language's words, from its outcome (a record's key); empty when
    // the record's own error text is shown instead.
    std::string_view (*outcome_text)(std::string_view outcome);

    // A device's reasons and how far its run got.
    const VerdictWords* verdict_words;
};

const Wording& wording(Language language);

// Every word of a meter's verification certificate in one language. The verdicts' words are
// verification_words.h's.
struct CertificateWording {
    std::string_view title;
    std::string_view meter_heading, serial, port, device_pair, software_version;
    std::string_view not_read;  // a software version that was not read
    std::string (*versions_changed)(std::string_view start, std::string_view end);

    std::string_view plan_heading, plan_name, plan_file, method, reg, decision,
        reference_uncertainty, zero_flow;
    std::string_view method_standing, method_flying;
    std::string_view register_total, register_positive;
    std::string_view decision_simple, decision_guarded;

    std::string_view reference_heading, reference_kind, reference_meter, reference_typed;

    std::string_view run_heading, station, operator_name, started, finished, status, program,
        run_id;
    std::string_view status_finished, status_aborted, status_running;

    std::string_view points_heading;
    std::string_view col_point, col_nominal_flow, col_mean_flow, col_v_ref, col_v_meter, col_error,
        col_uncertainty, col_mpe, col_verdict;
    std::string (*run_of)(int run, int runs);  // "run 1 of 2", after the point's number
    std::string_view not_measured;

    // What each meter verdict means, by verify::Verdict (pass, fail, inconclusive, no result,
    // aborted).
    std::string_view verdict_sentence[5];
    std::string (*points_passed)(std::size_t passed, std::size_t all);
    // Below the decision rule: the verdict was decided on E and U as the table states them.
    std::string_view stated_figures_note;

    std::string_view curve_heading, curve_flow_axis, curve_error_axis, curve_mpe_band, curve_point,
        curve_no_points;

    std::string_view signatures_heading, verified_by, checked_by, signature, date, name;

    std::string_view unit_l_h, unit_percent_k2;  // "l/h", "% (k = 2)"
};

const CertificateWording& certificate_wording(Language language);


}  // namespace qvt::poll
