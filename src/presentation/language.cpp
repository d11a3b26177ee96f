/*
 * Supplies the fixed words of charts, stand reports and verification certificates in English and
 * Russian, and chooses the set for a language. Each language has one Wording and one
 * CertificateWording table; phrases that take numbers or names are captureless lambdas in those
 * tables, so word order and grammatical case can differ by language while the callers stay the
 * same. wording() and certificate_wording() hand out references to the tables, which last as long
 * as the program. Two small parsers turn an explicit code or the locale variables into the
 * Language that selects a table. The words are plain text, so a caller that writes markup must
 * escape them.
 */
#include "presentation/language.h"

#include <array>
#include <utility>
#include <vector>

#include "session/connection_texts.h"

namespace qvt::poll {

namespace {

using Names = std::array<std::pair<std::string_view, std::string_view>, 10>;

// A linear scan is enough for ten pairs. The result views a string literal, so it stays valid
// after the call; a quantity that is not in the table gives an empty view, not an error.
std::string_view look_up(const Names& names, std::string_view quantity) {
    for (const auto& [name, text] : names) {
        if (name == quantity) return text;
    }
    return {};
}

// The keys must match the quantity names exactly, because PlotCollector looks a legend up by
// q.name. A new quantity needs a pair here and in the Russian table, and a larger array size in
// Names.
constexpr Names kEnglishLegends = {{
    {"flow_l_h", "Flow"},
    {"volume_pos_l", "Forward"},
    {"volume_neg_l", "Reverse"},
    {"volume_total_l", "Total"},
    {"temperature_c", "Temperature"},
    {"density_kg_m3", "Density"},
    {"interval_s", "Interval"},
    {"operating_time_s", "Operating time"},
    {"power_failure_s", "Power failure"},
    {"errors_s", "Errors"},
}};

// The same keys as the English table. The three volume legends are masculine adjectives because
// they are read under the panel title "Объём".
constexpr Names kRussianLegends = {{
    {"flow_l_h", "Расход"},
    {"volume_pos_l", "Положительный"},
    {"volume_neg_l", "Отрицательный"},
    {"volume_total_l", "Суммарный"},
    {"temperature_c", "Температура"},
    {"density_kg_m3", "Плотность"},
    {"interval_s", "Длительность интервала"},
    {"operating_time_s", "Время работы"},
    {"power_failure_s", "Сбой питания"},
    {"errors_s", "Ошибки"},
}};

// After "из N": из 1 прибора, из 2 приборов (the genitive, singular only for 1, 21, ...).
std::string of_counted(std::uint64_t n, std::string_view one, std::string_view many) {
    // The last digit alone is not enough: 21 and 101 take the singular, but 11 and 111 end in 1
    // and still take the plural. 111 % 100 is 11, so the second test turns it away. Zero falls to
    // the plural as well.
    const bool singular = n % 10 == 1 && n % 100 != 11;
    // The number and its noun are joined here so that a caller cannot pair a count with the wrong
    // form: 21 gives "21 прибора", 5 gives "5 приборов".
    return std::to_string(n) + " " + std::string(singular ? one : many);
}

// The lambdas are matched to the members of VerdictWords by position, not by name, so their order
// must follow the declaration. Several have similar parameter lists, and two with the same
// signature could be swapped without a compile error. The table is defined before kRussian, which
// takes its address.
constexpr VerdictWords kRussianVerdictWords{
    [](std::uint64_t rounds, std::optional<std::uint64_t> planned) {
        // With a plan the noun follows the planned number, so that number decides its form: 3
        // rounds of 21 reads "после 3 из 21 раунда", and 3 of 20 reads "после 3 из 20 раундов".
        if (planned) {
            return "после " + std::to_string(rounds) + " из " +
                   of_counted(*planned, "раунда", "раундов");
        }
        // Without a plan the rounds done stand next to the noun and decide its form: "после 1
        // раунда", "после 5 раундов".
        return "после " + of_counted(rounds, "раунда", "раундов");
    },
    [](std::string_view elapsed, std::string_view planned) {
        // The leading comma lets this continue a phrase already begun. Both times arrive as text,
        // and only the unit is added: "30" and "60" give ", 30 из 60 с".
        return ", " + std::string(elapsed) + " из " + std::string(planned) + " с";
    },
    [](std::string_view quantity, std::string_view limits) {
        // For a quantity that has limits but no value to hold against them, which must read
        // differently from a value outside them.
        return std::string(quantity) + ": нет значения для проверки на " + std::string(limits);
    },
    [](std::string_view quantity, std::uint64_t outside, std::uint64_t of, std::string_view limits,
       std::string_view worst) {
        // The noun follows the total, not the number outside: 2 of 21 gives "2 из 21 отсчёта вне
        // ...". The limits and the worst value are already formatted, so any rounding was done by
        // the caller.
        return std::string(quantity) + ": " + std::to_string(outside) + " из " +
               of_counted(of, "отсчёта", "отсчётов") + " вне " + std::string(limits) + ", худшее " +
               std::string(worst);
    },
    [](std::string_view quantity, std::uint64_t outside, std::uint64_t of,
       std::string_view expected, std::string_view example) {
        // The counterpart for text values: there is no worst value to name, so one offending
        // example is quoted instead. The quotes keep an empty or blank example visible.
        return std::string(quantity) + ": " + std::to_string(outside) + " из " +
               of_counted(of, "отсчёта", "отсчётов") + " не " + std::string(expected) +
               ", например '" + std::string(example) + "'";
    },
    [](std::uint64_t ok, std::uint64_t cycles, std::string_view percent, std::string_view minimum) {
        // Both percentages arrive as text without a sign, and the "%" is added here: 90 of 100
        // against "95" reads "успешно 90 из 100 циклов (90%), меньше минимума 95%".
        return "успешно " + std::to_string(ok) + " из " + of_counted(cycles, "цикла", "циклов") +
               " (" + std::string(percent) + "%), меньше минимума " + std::string(minimum) + "%";
    },
    [](std::string_view progress) { return "его порт отказал " + std::string(progress); },
    [](std::string_view port, const OpenFailure& why) {
        // The system's own words are the default and are kept when neither branch below has
        // something more exact to say.
        std::string reason = why.system_text;
        // A known facility is tested first, so its specific text wins even when the failing step
        // was the line settings.
        if (why.facility) {
            reason = serial_failure_text(SerialFailure(*why.facility, why.facility_value));
        } else if (why.step == PortStep::line_settings) {
            // The system text is added after a colon only when there is one; otherwise the
            // sentence would end in a dangling ": ". The line parameters are fixed words here, so
            // they must be changed together with the settings the port is really given.
            reason = "порт не принял параметры линии (4800 бод, 8N1)" +
                     (why.system_text.empty() ? std::string() : ": " + why.system_text);
        }
        // The port name comes first and the chosen reason last, so a long system message cannot
        // push the port out of sight.
        return "не удалось открыть порт " + std::string(port) + ": " + reason;
    },
};

// The panel_title and panel_unit entries are read by index with the numeric value of a ChartPanel,
// so their order must follow that enum; the first slot is empty. Words that begin with a space,
// comma or colon are glued straight onto the text before them, and that leading character must be
// kept. outcome_text is null on purpose: render_report tests it and then shows the error text of
// the record, which is already English.
const Wording kEnglish{
    .html_lang = "en",
    .panel_title = {"", "Flow", "Volume", "Temperature", "Density", "Operating time"},
    .panel_unit = {"", "l/h", "l", "°C", "kg/m³", "h"},
    .since_first = ", change since the first reading",
    .service_one = "service",
    .service_many = "services",
    .note_one = "Service",
    .note_many = "Services",
    .nothing_to_chart = ": nothing to chart (no numeric values)",
    .no_data = "no data",
    .failed_cycles = "failed cycles",
    .limits = "limits",
    .legend = [](std::string_view q) { return look_up(kEnglishLegends, q); },
    .pass = "PASS",
    .fail = "FAIL",
    .incomplete = "INCOMPLETE",
    .report_title = "Test stand report",
    .every_device = "every device",
    .devices_of =
        [](std::size_t part, std::size_t whole) {
            // For a run where 2 of 8 devices failed this gives "2 of 8 devices"; render_report
            // puts the verdict word before it.
            return std::to_string(part) + " of " + std::to_string(whole) + " devices";
        },
    .not_to_the_end = " not polled to the end",
    .stopped_early_note = " (the run was stopped before its planned end)",
    .run_heading = "Run",
    .program = "Program",
    .start = "Start",
    .end = "End",
    .ports = "Ports",
    .devices = "Devices",
    .services = "Services",
    .limits_row = "Limits",
    .minimum_ok = "Minimum ok",
    .rounds = "Rounds",
    .stopped_early = "Stopped early",
    .none = "none",
    .of_cycles = "% of cycles",
    .rounds_of_planned =
        [](std::uint64_t done, std::uint64_t planned) {
            // Gives "40 of 100 planned". The row name already says "Rounds", so the noun is not
            // repeated.
            return std::to_string(done) + " of " + std::to_string(planned) + " planned";
        },
    .seconds_planned =
        [](std::string_view seconds) { return " (" + std::string(seconds) + " s planned)"; },
    .until_stopped = " (until stopped)",
    .yes_stopped = "yes, before its planned end",
    .no = "no",
    .port = "Port",
    .device = "Device",
    .device_pair = "Sku:Adr",
    .software_version = "Software version",
    .cycles = "Cycles",
    .ok_percent = "ok %",
    .verdict = "Verdict",
    .not_polled_version = "not polled (service 1)",
    .ok_of_cycles = "ok",
    .quantity = "Quantity",
    .samples = "Samples",
    .min = "Min",
    .mean = "Mean",
    .max = "Max",
    .std_dev = "Std dev",
    .outside = "Outside",
    .worst = "Worst",
    .chart_of = "Chart of ",
    .failed_heading = "Failed cycles",
    .no_failures = "None.",
    .time = "Time",
    .service = "Service",
    .outcome = "Outcome",
    .error_or_reply = "Error or reply",
    .first_failures =
        [](std::size_t listed, std::uint64_t all) {
            // The two counts have different types because one is the size of the kept list and the
            // other a running total. render_report asks for this sentence only when the total
            // exceeds the list.
            return "The first " + std::to_string(listed) + " of " + std::to_string(all) +
                   " failed cycles are listed; the records hold them all.";
        },
    .outcome_text = nullptr,
    .verdict_words = &english_verdict_words(),
};

// Has the same layout as kEnglish, including the index order of the panel arrays and the leading
// spaces and punctuation. It differs in two ways: counted nouns go through of_counted, and
// outcome_text is set, because the error text in the records is English.
const Wording kRussian{
    .html_lang = "ru",
    .panel_title = {"", "Расход", "Объём", "Температура", "Плотность", "Время работы"},
    .panel_unit = {"", "л/ч", "л", "°C", "кг/м³", "ч"},
    .since_first = ", изменение с первого показания",
    .service_one = "сервис",
    .service_many = "сервисы",
    .note_one = "Сервис",
    .note_many = "Сервисы",
    .nothing_to_chart = ": нечего показать на графике (нет числовых значений)",
    .no_data = "нет данных",
    .failed_cycles = "неудачные циклы",
    .limits = "допуск",
    .legend = [](std::string_view q) { return look_up(kRussianLegends, q); },
    .pass = "ГОДЕН",
    .fail = "НЕ ГОДЕН",
    .incomplete = "НЕ ЗАВЕРШЁН",
    .report_title = "Протокол испытаний на стенде",
    .every_device = "все приборы",
    .devices_of =
        [](std::size_t part, std::size_t whole) {
            // The noun agrees with the whole, which stands next to it: 1 of 21 gives "1 из 21
            // прибора", 1 of 8 gives "1 из 8 приборов".
            return std::to_string(part) + " из " + of_counted(whole, "прибора", "приборов");
        },
    .not_to_the_end = " опрошены не до конца",
    .stopped_early_note = " (прогон остановлен до запланированного конца)",
    .run_heading = "Прогон",
    .program = "Программа",
    .start = "Начало",
    .end = "Конец",
    .ports = "Порты",
    .devices = "Приборы",
    .services = "Сервисы",
    .limits_row = "Допуски",
    .minimum_ok = "Минимум успешных",
    .rounds = "Раунды",
    .stopped_early = "Остановлен досрочно",
    .none = "нет",
    .of_cycles = "% циклов",
    .rounds_of_planned =
        [](std::uint64_t done, std::uint64_t planned) {
            // No of_counted here: the row name carries the noun, and "запланированных" stands in
            // for it after the number.
            return std::to_string(done) + " из " + std::to_string(planned) + " запланированных";
        },
    .seconds_planned =
        [](std::string_view seconds) { return " (запланировано " + std::string(seconds) + " с)"; },
    .until_stopped = " (до остановки)",
    .yes_stopped = "да, до запланированного конца",
    .no = "нет",
    .port = "Порт",
    .device = "Прибор",
    .device_pair = "Адрес прибора",
    .software_version = "Версия ПО",
    .cycles = "Циклы",
    .ok_percent = "Успешно, %",
    .verdict = "Итог",
    .not_polled_version = "не запрошена (сервис 1)",
    .ok_of_cycles = "успешно",
    .quantity = "Величина",
    .samples = "Отсчёты",
    .min = "Мин.",
    .mean = "Среднее",
    .max = "Макс.",
    .std_dev = "Ст. откл.",
    .outside = "Вне допуска",
    .worst = "Худшее",
    .chart_of = "График ",
    .failed_heading = "Неудачные циклы",
    .no_failures = "Нет.",
    .time = "Время",
    .service = "Сервис",
    .outcome = "Исход",
    .error_or_reply = "Что случилось",
    .first_failures =
        [](std::size_t listed, std::uint64_t all) {
            // The phrase is inflected as a whole, adjective and noun together: a total of 121
            // gives "из 121 неудачного цикла", 120 gives "из 120 неудачных циклов".
            return "Показаны первые " + std::to_string(listed) + " из " +
                   of_counted(all, "неудачного цикла", "неудачных циклов") +
                   "; в записях есть все.";
        },
    .outcome_text = [](std::string_view outcome) -> std::string_view {
        // Static, so the pairs are built once at compile time; the views refer to literals and may
        // be returned. The array size is written out, so a new outcome needs both a pair and a
        // larger number.
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTexts = {{
            {"no_reply", "ответ не получен"},
            {"short_reply", "ответ короче кадра"},
            {"bad_checksum", "неверная контрольная сумма"},
            {"garbled", "нет целого кадра"},
            {"repeated_reply", "ответ пришёл дважды"},
            {"early_reply", "копия более раннего ответа"},
            {"other_service", "ответ другого сервиса"},
            {"other_device", "ответ другого прибора"},
            {"other_pc", "ответ другому компьютеру"},
            {"port_error", "ошибка порта"},
            {"read_error", "ошибка чтения"},
            {"send_error", "ошибка отправки"},
            {"port_not_open", "порт не открыт"},
            {"disconnected", "прибор отключён"},
        }};
        // The keys are the outcome codes as the records store them, compared exactly, case
        // included.
        for (const auto& [key, text] : kTexts) {
            if (key == outcome) return text;
        }
        // An outcome that is not in the table still gets a general wording, so the report cell is
        // not left blank. The lambda names its return type because this literal and the views
        // above would otherwise give two different types.
        return "неудачный цикл";
    },
    .verdict_words = &kRussianVerdictWords,
};

// The five verdict sentences stand in the order pass, fail, inconclusive, no result, aborted, and
// must keep it. The guarded rule has three outcomes: with a limit of 2 and U of 0.4, an error of
// 1.5 passes (1.9), 2.5 fails (2.1 is still above 2), and 1.8 is undecided, as 2.2 is above and
// 1.4 below. In the column title for U, the escape takes exactly four hex digits, so the 2 after
// it is an ordinary character.
const CertificateWording kEnglishCertificate{
    .title = "Meter verification certificate",
    .meter_heading = "Meter",
    .serial = "Serial number",
    .port = "Port",
    .device_pair = "Sku:Adr",
    .software_version = "Software version",
    .not_read = "not read",
    .versions_changed =
        [](std::string_view start, std::string_view end) {
            // Both versions are named because a change during the run means that no single version
            // describes the meter that was tested.
            return std::string(start) + " at the start, " + std::string(end) +
                   " at the end: changed during the run";
        },
    .plan_heading = "Plan",
    .plan_name = "Name",
    .plan_file = "Plan file",
    .method = "Method",
    .reg = "Register compared",
    .decision = "Decision rule",
    .reference_uncertainty = "Reference uncertainty",
    .zero_flow = "Line stopped at or below",
    .method_standing = "standing start and stop",
    .method_flying = "flying start and stop",
    .register_total = "total volume",
    .register_positive = "forward volume",
    .decision_simple = "simple acceptance: pass when |E| ≤ MPE, otherwise fail",
    .decision_guarded = "guarded acceptance: pass when |E| + U ≤ MPE, fail when |E| − U > MPE, "
                        "otherwise inconclusive",
    .reference_heading = "Reference",
    .reference_kind = "Kind",
    .reference_meter = "reference meter on the line",
    .reference_typed = "volumes typed by the operator (tank or scale)",
    .run_heading = "Run",
    .station = "Station",
    .operator_name = "Operator",
    .started = "Started",
    .finished = "Finished",
    .status = "Status",
    .program = "Program",
    .run_id = "Run id",
    .status_finished = "finished",
    .status_aborted = "aborted",
    .status_running = "not finished",
    .points_heading = "Results by point",
    .col_point = "Point",
    .col_nominal_flow = "Nominal flow, l/h",
    .col_mean_flow = "Mean flow, l/h",
    .col_v_ref = "V ref, L",
    .col_v_meter = "V meter, L",
    .col_error = "Error E, %",
    .col_uncertainty = "U (k\u00A0=\u00A02), %",  // kept on one line
    .col_mpe = "MPE, %",
    .col_verdict = "Verdict",
    .run_of = [](int run,
                 int runs) { return "run " + std::to_string(run) + " of " + std::to_string(runs); },
    .not_measured = "not measured",
    .verdict_sentence = {"the meter passed its verification",
                         "the meter did not pass its verification",
                         "its error lies within its uncertainty of the limit: not decided",
                         "the bench could not measure the meter: no verdict",
                         "the run was stopped: no verdict"},
    .points_passed =
        [](std::size_t passed, std::size_t all) {
            // The noun follows the total, not the number passed: "1 of 1 point passed", but "1 of
            // 3 points passed".
            return std::to_string(passed) + " of " + std::to_string(all) +
                   (all == 1 ? " point passed" : " points passed");
        },
    .stated_figures_note = "decided on E and U as the table states them; U rounded up",
    .curve_heading = "Error curve",
    .curve_flow_axis = "Flow, l/h",
    .curve_error_axis = "Error, %",
    .curve_mpe_band = "±MPE",
    .curve_point = "E ± U",
    .curve_no_points = "no point has an error figure",
    .signatures_heading = "Signatures",
    .verified_by = "Verified by",
    .checked_by = "Checked by",
    .signature = "signature",
    .date = "date",
    .name = "name",
    .unit_l_h = "l/h",
    .unit_percent_k2 = "% (k = 2)",
};

// Must fill the same members in the same meaning as the English table, above all the order of the
// five verdict sentences. The decision texts state the same inequalities and must change together
// with the English ones.
const CertificateWording kRussianCertificate{
    .title = "Протокол поверки счётчика",
    .meter_heading = "Счётчик",
    .serial = "Заводской номер",
    .port = "Порт",
    .device_pair = "Адрес прибора",
    .software_version = "Версия ПО",
    .not_read = "не прочитана",
    .versions_changed =
        [](std::string_view start, std::string_view end) {
            // The verb is feminine because it refers to "версия", which the row name supplies.
            return std::string(start) + " в начале, " + std::string(end) +
                   " в конце: изменилась во время прогона";
        },
    .plan_heading = "Методика",
    .plan_name = "Название",
    .plan_file = "Файл методики",
    .method = "Способ",
    .reg = "Сравниваемый регистр",
    .decision = "Правило решения",
    .reference_uncertainty = "Неопределённость эталона",
    .zero_flow = "Линия остановлена при расходе не выше",
    .method_standing = "с остановкой потока (старт-стоп)",
    .method_flying = "без остановки потока (на лету)",
    .register_total = "суммарный объём",
    .register_positive = "положительный объём",
    .decision_simple = "простое: годна при |E| ≤ предел, иначе не годна",
    .decision_guarded = "с защитной полосой: годна при |E| + U ≤ предел, не годна при |E| − U > "
                        "предел, иначе не определена",
    .reference_heading = "Эталон",
    .reference_kind = "Вид",
    .reference_meter = "эталонный счётчик на линии",
    .reference_typed = "объёмы, введённые оператором (мерник или весы)",
    .run_heading = "Прогон",
    .station = "Стенд",
    .operator_name = "Оператор",
    .started = "Начало",
    .finished = "Конец",
    .status = "Состояние",
    .program = "Программа",
    .run_id = "Номер прогона",
    .status_finished = "завершён",
    .status_aborted = "прерван",
    .status_running = "не завершён",
    .points_heading = "Результаты по точкам",
    .col_point = "Точка",
    .col_nominal_flow = "Расход номин., л/ч",
    .col_mean_flow = "Расход средний, л/ч",
    .col_v_ref = "Объём эталона, л",
    .col_v_meter = "Объём счётчика, л",
    .col_error = "Погрешность E, %",
    .col_uncertainty = "U (k\u00A0=\u00A02), %",  // kept on one line
    .col_mpe = "Предел, %",
    .col_verdict = "Итог",
    .run_of =
        [](int run, int runs) {
            // The number after "прогон" is an ordinal position, so the noun stays in the singular
            // for any count.
            return "прогон " + std::to_string(run) + " из " + std::to_string(runs);
        },
    .not_measured = "не измерена",
    .verdict_sentence = {"счётчик прошёл поверку",
                         "счётчик не прошёл поверку",
                         "погрешность в пределах неопределённости от предела: решение не принято",
                         "стенд не смог измерить счётчик: заключения нет",
                         "поверка остановлена: заключения нет"},
    .points_passed =
        [](std::size_t passed, std::size_t all) {
            // The count comes after a colon, so no noun has to agree with it and of_counted is not
            // needed: "годных точек: 2 из 3".
            return "годных точек: " + std::to_string(passed) + " из " + std::to_string(all);
        },
    .stated_figures_note = "решение принято по E и U, как они указаны в таблице; U округлена вверх",
    .curve_heading = "Кривая погрешности",
    .curve_flow_axis = "Расход, л/ч",
    .curve_error_axis = "Погрешность, %",
    .curve_mpe_band = "± предел",
    .curve_point = "E ± U",
    .curve_no_points = "ни у одной точки нет значения погрешности",
    .signatures_heading = "Подписи",
    .verified_by = "Поверитель",
    .checked_by = "Проверил",
    .signature = "подпись",
    .date = "дата",
    .name = "фамилия, инициалы",
    .unit_l_h = "л/ч",
    .unit_percent_k2 = "% (k = 2)",
};

}  // namespace

// The match is exact and case-sensitive: "RU", "ru_RU" and an empty string all give nullopt. The
// caller can thus tell an unknown choice from a request for English.
std::optional<Language> parse_language(std::string_view text) {
    if (text == "en") return Language::english;
    if (text == "ru") return Language::russian;
    return std::nullopt;
}

// Takes the values as arguments instead of reading the environment, so the result depends on
// nothing else. The order is the POSIX precedence: LC_ALL, then LC_MESSAGES, then LANG.
Language language_of_locale(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* value : {lc_all, lc_messages, lang}) {
        // An unset variable may be passed as null. An empty one counts as unset too, so the next
        // in line decides.
        if (value == nullptr || *value == '\0') continue;
        // The first variable that is set decides, whatever it holds: LC_ALL "C" with LANG
        // "ru_RU.UTF-8" gives English, because LANG is not reached.
        return std::string_view(value).starts_with("ru_") ? Language::russian : Language::english;
    }
    // Reached when all three are null or empty.
    return Language::english;
}


// Returns a reference, so nothing is copied and callers may keep it. A value other than russian
// gets the English table.
const Wording& wording(Language language) {
    return language == Language::russian ? kRussian : kEnglish;
}

// Selects by the same rule as wording(), so a certificate and a chart made for one language agree.
const CertificateWording& certificate_wording(Language language) {
    return language == Language::russian ? kRussianCertificate : kEnglishCertificate;
}

}  // namespace qvt::poll
