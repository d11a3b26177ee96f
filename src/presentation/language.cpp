#include "presentation/language.h"

#include <array>
#include <utility>
#include <vector>

#include "session/connection_texts.h"

namespace qvt::poll {

namespace {

using Names = std::array<std::pair<std::string_view, std::string_view>, 10>;

std::string_view look_up(const Names& names, std::string_view quantity) {
    for (const auto& [name, text] : names) {
        if (name == quantity) return text;
    }
    return {};
}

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
    const bool singular = n % 10 == 1 && n % 100 != 11;
    return std::to_string(n) + " " + std::string(singular ? one : many);
}

constexpr VerdictWords kRussianVerdictWords{
    [](std::uint64_t rounds, std::optional<std::uint64_t> planned) {
        if (planned) {
            return "после " + std::to_string(rounds) + " из " +
                   of_counted(*planned, "раунда", "раундов");
        }
        return "после " + of_counted(rounds, "раунда", "раундов");
    },
    [](std::string_view elapsed, std::string_view planned) {
        return ", " + std::string(elapsed) + " из " + std::string(planned) + " с";
    },
    [](std::string_view quantity, std::string_view limits) {
        return std::string(quantity) + ": нет значения для проверки на " + std::string(limits);
    },
    [](std::string_view quantity, std::uint64_t outside, std::uint64_t of, std::string_view limits,
       std::string_view worst) {
        return std::string(quantity) + ": " + std::to_string(outside) + " из " +
               of_counted(of, "отсчёта", "отсчётов") + " вне " + std::string(limits) + ", худшее " +
               std::string(worst);
    },
    [](std::string_view quantity, std::uint64_t outside, std::uint64_t of,
       std::string_view expected, std::string_view example) {
        return std::string(quantity) + ": " + std::to_string(outside) + " из " +
               of_counted(of, "отсчёта", "отсчётов") + " не " + std::string(expected) +
               ", например '" + std::string(example) + "'";
    },
    [](std::uint64_t ok, std::uint64_t cycles, std::string_view percent, std::string_view minimum) {
        return "успешно " + std::to_string(ok) + " из " + of_counted(cycles, "цикла", "циклов") +
               " (" + std::string(percent) + "%), меньше минимума " + std::string(minimum) + "%";
    },
    [](std::string_view progress) { return "его порт отказал " + std::string(progress); },
    [](std::string_view port, const OpenFailure& why) {
        std::string reason = why.system_text;
        if (why.facility) {
            reason = serial_failure_text(SerialFailure(*why.facility, why.facility_value));
        } else if (why.step == PortStep::line_settings) {
            reason = "порт не принял параметры линии (4800 бод, 8N1)" +
                     (why.system_text.empty() ? std::string() : ": " + why.system_text);
        }
        return "не удалось открыть порт " + std::string(port) + ": " + reason;
    },
};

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
            return "The first " + std::to_string(listed) + " of " + std::to_string(all) +
                   " failed cycles are listed; the records hold them all.";
        },
    .outcome_text = nullptr,
    .verdict_words = &english_verdict_words(),
};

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
            return "Показаны первые " + std::to_string(listed) + " из " +
                   of_counted(all, "неудачного цикла", "неудачных циклов") +
                   "; в записях есть все.";
        },
    .outcome_text = [](std::string_view outcome) -> std::string_view {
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
        for (const auto& [key, text] : kTexts) {
            if (key == outcome) return text;
        }
        return "неудачный цикл";
    },
    .verdict_words = &kRussianVerdictWords,
};

// The verification's reasons in Russian. In an English template "{}" stands for a figure
// (digits, sign and point only) and "{*}" for a reason of its own, translated in turn; the
// Russian template takes them in the same order. Anything else, or a template's text around a
// figure that is not a figure, is not translated: no English word reaches a Russian page.
struct ReasonTemplate {
    std::string_view english;
    std::string_view russian;
};

constexpr std::array<ReasonTemplate, 12> kReasonTemplates = {{
    {"register reading is not a number", "показание регистра — не число"},
    {"register went backwards: {} L then {} L", "регистр пошёл назад: {} л, затем {} л"},
    {"register jumped: {} L then {} L, more than the {} L the flow allows in {} s",
     "скачок регистра: {} л, затем {} л, больше {} л, возможных при расходе за {} с"},
    {"a reading is missing", "нет показания"},
    {"no reply to service {}", "нет ответа на сервис {}"},
    {"the typed reference volume is not above 0 L", "введённый объём эталона не больше 0 л"},
    {"reference lost: {*}", "эталон потерян: {*}"},
    {"the reference registered no volume", "эталон не зарегистрировал объёма"},
    {"the flow's time is not above 0 s", "время расхода не больше 0 с"},
    {"mean flow {} l/h outside {} l/h +- {} %", "средний расход {} л/ч вне {} л/ч ± {} %"},
    {"reference {*}", "эталон: {*}"},
    {"not measured", "не измерена"},
}};

// The stand window's messages: the procedure's faults and why a run ended or did not start.
// Besides "{}" and "{*}", "{s}" stands for a name (a port, a meter's address, a serial) or the
// system's own text, kept as it is; a "{*}" that is no known reason is kept as it is too (the
// window shows what happened rather than nothing). Tried before the reasons above.
constexpr std::array<ReasonTemplate, 34> kMessageTemplates = {{
    {"meter {s}@{}:{}: {*}", "счётчик {s}@{}:{}: {*}"},
    {"reference {s}@{}:{}: {*}", "эталон {s}@{}:{}: {*}"},
    {"meter {s}@{}:{} shows {} l/h", "счётчик {s}@{}:{} показывает {} л/ч"},
    {"reference {s}@{}:{} shows {} l/h", "эталон {s}@{}:{} показывает {} л/ч"},
    {"meter {s}@{}:{} does not answer (service 1): {*}",
     "счётчик {s}@{}:{} не отвечает (сервис 1): {*}"},
    {"reference {s}@{}:{} does not answer (service 1): {*}",
     "эталон {s}@{}:{} не отвечает (сервис 1): {*}"},
    {"reference {s}@{}:{} does not answer", "эталон {s}@{}:{} не отвечает"},
    {"no serial number for meter {s}@{}:{}", "нет заводского номера у счётчика {s}@{}:{}"},
    {"serial number {s} given to two meters", "заводской номер {s} указан у двух счётчиков"},
    {"start reading: {*}", "показание в начале: {*}"},
    {"end reading: {*}", "показание в конце: {*}"},
    {"no flow (service 100) while checking the line stopped: {*}",
     "нет расхода (сервис 100) при проверке остановки линии: {*}"},
    {"no flow (service 100) while checking the line stopped",
     "нет расхода (сервис 100) при проверке остановки линии"},
    {"no flow (service 100): {*}", "нет расхода (сервис 100): {*}"},
    {"no registers (service 101): {*}", "нет регистров (сервис 101): {*}"},
    {"software version not read at the end: {*}", "версия ПО не прочитана в конце: {*}"},
    {"run aborted: {*}", "поверка прервана: {*}"},
    {"the line did not stop within {} s: {*} (at most {} l/h counts as stopped)",
     "линия не остановилась за {} с: {*} (остановленной считается не более {} л/ч)"},
    {"the flow did not settle within {} l/h +- {} % in {} s: {*}",
     "расход не установился в пределах {} л/ч ± {} % за {} с: {*}"},
    {"{} l/h", "{} л/ч"},
    {"no flow was read", "расход не прочитан"},
    {"no meter answers with its flow", "ни один счётчик не сообщает расход"},
    {"reference lost while the volume passed: {*}", "эталон потерян, пока проходил объём: {*}"},
    {"no meter answers to measure the volume", "ни один счётчик не отвечает для измерения объёма"},
    {"the volume did not pass in {} s: {} of {} L", "объём не прошёл за {} с: {} из {} л"},
    {"the volume did not pass in {} s: ? of {} L", "объём не прошёл за {} с: ? из {} л"},
    {"no reference volume was typed", "объём по эталону не введён"},
    {"no meter to verify", "нет счётчиков для поверки"},
    {"stopped before the start", "остановлена до начала"},
    {"stopped by request", "остановлена по запросу"},
    {"close the valve: the run has stopped", "закройте кран: поверка остановлена"},
    {"port {s} is not open", "порт {s} не открыт"},
    {"port failed: {s}", "отказ порта: {s}"},
    {"the reply holds no value", "в ответе нет значения"},
}};

enum class Texts { reasons, messages };

bool is_figure(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789.+-") == std::string_view::npos;
}

std::optional<std::string> translate_reason(std::string_view text, int depth,
                                            Texts texts = Texts::reasons);

// `text` against one template: the Russian text, or nullopt when it does not match.
std::optional<std::string> apply_template(const ReasonTemplate& t, std::string_view text, int depth,
                                          Texts texts = Texts::reasons) {
    std::vector<std::string> captured;
    std::string_view pattern = t.english;
    while (!pattern.empty()) {
        const std::size_t hole = pattern.find('{');
        const std::string_view literal = pattern.substr(0, hole);
        if (!text.starts_with(literal)) return std::nullopt;
        text.remove_prefix(literal.size());
        if (hole == std::string_view::npos) break;
        pattern.remove_prefix(hole);
        const bool nested = pattern.starts_with("{*}");
        const bool name = pattern.starts_with("{s}");
        pattern.remove_prefix(nested || name ? 3 : 2);
        // The figure or reason runs to the template's next literal text, or to the end.
        const std::string_view next = pattern.substr(0, pattern.find('{'));
        const std::size_t end = next.empty() ? text.size() : text.find(next);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view part = text.substr(0, end);
        text.remove_prefix(end);
        if (nested) {
            auto inner = translate_reason(part, depth + 1, texts);
            if (!inner && texts == Texts::reasons) return std::nullopt;
            captured.push_back(inner ? std::move(*inner) : std::string(part));
        } else if (name) {
            if (part.empty()) return std::nullopt;
            captured.emplace_back(part);
        } else {
            if (!is_figure(part)) return std::nullopt;
            captured.emplace_back(part);
        }
    }
    if (!text.empty()) return std::nullopt;
    std::string out;
    std::string_view russian = t.russian;
    std::size_t next_capture = 0;
    while (!russian.empty()) {
        const std::size_t hole = russian.find('{');
        out += russian.substr(0, hole);
        if (hole == std::string_view::npos) break;
        russian.remove_prefix(hole);
        russian.remove_prefix(russian.starts_with("{*}") || russian.starts_with("{s}") ? 3 : 2);
        if (next_capture < captured.size()) out += captured[next_capture++];
    }
    return out;
}

std::optional<std::string> translate_reason(std::string_view text, int depth, Texts texts) {
    if (depth > 4) return std::nullopt;
    if (texts == Texts::messages) {
        for (const ReasonTemplate& t : kMessageTemplates) {
            if (auto out = apply_template(t, text, depth, texts)) return out;
        }
    }
    for (const ReasonTemplate& t : kReasonTemplates) {
        if (auto out = apply_template(t, text, depth, texts)) return out;
    }
    if (texts == Texts::messages) {
        // A failed exchange: its outcome's word, then what the line or the system said.
        const std::size_t colon = text.find(": ");
        const std::string_view word = text.substr(0, colon);
        if (!word.empty() &&
            word.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos) {
            const std::string_view russian = kRussian.outcome_text(word);
            if (russian != kRussian.outcome_text("")) {
                return std::string(russian) + (colon == std::string_view::npos
                                                   ? std::string()
                                                   : std::string(text.substr(colon)));
            }
        }
    }
    return std::nullopt;
}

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
    .decision_simple = "simple acceptance: |E| ≤ MPE",
    .decision_guarded = "guarded acceptance: |E| + U ≤ MPE passes, |E| − U > MPE fails",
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
    .point_pass = "pass",
    .point_fail = "fail",
    .point_inconclusive = "inconclusive",
    .point_no_result = "no result",
    .not_measured = "not measured",
    .verdict_pass_sentence = "the meter passed its verification",
    .verdict_fail_sentence = "the meter did not pass its verification",
    .points_passed =
        [](std::size_t passed, std::size_t all) {
            return std::to_string(passed) + " of " + std::to_string(all) +
                   (all == 1 ? " point passed" : " points passed");
        },
    .version_not_read_start = "the software version was not read at the start",
    .version_not_read_end = "the software version was not read at the end",
    .run_not_finished = "the run did not finish",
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
    .reason = [](std::string_view english) { return std::string(english); },
};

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
    .decision_simple = "простое: |E| ≤ предел",
    .decision_guarded =
        "с защитной полосой: годен при |E| + U ≤ предел, не годен при |E| − U > "
        "предел",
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
            return "прогон " + std::to_string(run) + " из " + std::to_string(runs);
        },
    .point_pass = "годна",
    .point_fail = "не годна",
    .point_inconclusive = "не решено",
    .point_no_result = "нет результата",
    .not_measured = "не измерена",
    .verdict_pass_sentence = "счётчик прошёл поверку",
    .verdict_fail_sentence = "счётчик не прошёл поверку",
    .points_passed =
        [](std::size_t passed, std::size_t all) {
            return "годных точек: " + std::to_string(passed) + " из " + std::to_string(all);
        },
    .version_not_read_start = "версия ПО не прочитана в начале",
    .version_not_read_end = "версия ПО не прочитана в конце",
    .run_not_finished = "прогон не завершён",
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
    .reason =
        [](std::string_view english) {
            if (auto russian = translate_reason(english, 0)) return *russian;
            return std::string("причина записана в журнале прогона");
        },
};

}  // namespace

std::optional<Language> parse_language(std::string_view text) {
    if (text == "en") return Language::english;
    if (text == "ru") return Language::russian;
    return std::nullopt;
}

Language language_of_locale(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* value : {lc_all, lc_messages, lang}) {
        if (value == nullptr || *value == '\0') continue;
        return std::string_view(value).starts_with("ru_") ? Language::russian : Language::english;
    }
    return Language::english;
}

std::string russian_procedure_message(std::string_view english) {
    if (auto russian = translate_reason(english, 0, Texts::messages)) return *russian;
    return std::string(english);
}

const Wording& wording(Language language) {
    return language == Language::russian ? kRussian : kEnglish;
}

const CertificateWording& certificate_wording(Language language) {
    return language == Language::russian ? kRussianCertificate : kEnglishCertificate;
}

}  // namespace qvt::poll
