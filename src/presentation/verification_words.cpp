/*
 * Turns verification outcomes, verdicts and nested reasons into English or Russian text.
 * reason_text picks a pattern for the reason's code, render hands it to a Renderer, and the
 * Renderer fills the holes from the reason's figures and words. A {cause} hole calls reason_text
 * again, so a chain of causes unfolds by recursion, in one language throughout. Exchange failures
 * skip the patterns and are put together from the outcome table. When a needed hole has no value,
 * the text falls back to the reason's key instead of showing a gap.
 */
#include "presentation/verification_words.h"

#include <cmath>
#include <utility>

#include "platform/figures.h"

namespace qvt::poll {

namespace {

using verify::Reason;
using verify::ReasonCode;

// One reason code with its pattern in both languages. reason_text searches the rows from the top
// and stops at the first match, so a second row for the same code would have no effect. Both
// patterns are filled from the same reason: a hole name misspelt in one of them makes that
// language alone fall back to the reason's key, unless the hole stands inside brackets, where the
// part just disappears.
struct Wordings {
    ReasonCode code;
    std::string_view english;
    std::string_view russian;
};

// "{name}" is a figure as short as it reads, or a word; "{name:N}" a figure with N decimals,
// "{name:d}" / "{name:+d}" with the reason's own "decimals" (the stated figures), signed with
// "+"; "{cause}" the nested reason, "{who}" meter or reference, "{outcome}" an exchange's
// outcome, "{verdict}" a point's verdict. "[...]" is left out unless everything it names is
// there; "[?name:...]" unless `name` is.
constexpr Wordings kWordings[] = {
    {ReasonCode::no_value, "the reply holds no value", "в ответе нет значения"},
    {ReasonCode::no_flow, "no flow (service 100)[: {cause}]", "нет расхода (сервис 100)[: {cause}]"},
    {ReasonCode::no_registers, "no registers (service 101)[: {cause}]",
     "нет показаний регистров (сервис 101)[: {cause}]"},
    {ReasonCode::no_version, "no software version (service 1)[: {cause}]",
     "нет версии ПО (сервис 1)[: {cause}]"},
    {ReasonCode::no_flow_while_checking_stopped,
     "no flow (service 100) while checking the line stopped[: {cause}]",
     "нет расхода (сервис 100) при проверке остановки линии[: {cause}]"},
    {ReasonCode::start_reading, "start reading: {cause}", "показание в начале: {cause}"},
    {ReasonCode::end_reading, "end reading: {cause}", "показание в конце: {cause}"},
    {ReasonCode::register_not_a_number, "register reading is not a number",
     "показание регистра — не число"},
    {ReasonCode::register_backwards, "register went backwards: {start_l:2} L then {end_l:2} L",
     "регистр пошёл назад: {start_l:2} л, затем {end_l:2} л"},
    {ReasonCode::register_jumped,
     "register jumped: {start_l:2} L then {end_l:2} L, more than the {most_l:2} L the flow "
     "allows in {seconds:1} s",
     "скачок регистра: {start_l:2} л, затем {end_l:2} л — больше {most_l:2} л, возможных при "
     "расходе за {seconds:1} с"},
    {ReasonCode::typed_volume_not_positive, "the typed reference volume is not above 0 L",
     "введённый объём по эталону не больше 0 л"},
    {ReasonCode::reference_lost, "reference lost[: {cause}]", "эталон потерян[: {cause}]"},
    {ReasonCode::reference_register, "reference register at fault: {cause}",
     "сбой регистра эталона: {cause}"},
    {ReasonCode::reference_no_volume, "the reference registered no volume",
     "эталон не зарегистрировал объёма"},
    {ReasonCode::flow_time_not_positive, "the flow's time is not above 0 s",
     "время расхода не больше 0 с"},
    {ReasonCode::mean_flow_outside,
     "mean flow {mean_flow_l_h:1} l/h outside {flow_l_h} l/h ± {tolerance_percent} %",
     "средний расход {mean_flow_l_h:1} л/ч вне {flow_l_h} л/ч ± {tolerance_percent} %"},
    {ReasonCode::line_not_stopped,
     "the line did not stop within {seconds} s: {who} {address} shows {shows_l_h:1} l/h (at "
     "most {zero_flow_l_h} l/h counts as stopped)",
     "линия не остановилась за {seconds} с: {who} {address} показывает {shows_l_h:1} л/ч "
     "(остановленной считается не более {zero_flow_l_h} л/ч)"},
    {ReasonCode::flow_not_settled,
     "the flow did not settle within {flow_l_h} l/h ± {tolerance_percent} % in {seconds} "
     "s[: last {last_l_h:1} l/h]",
     "расход не установился в пределах {flow_l_h} л/ч ± {tolerance_percent} % за {seconds} "
     "с[: последний {last_l_h:1} л/ч]"},
    {ReasonCode::no_meter_flow, "no meter answers with its flow",
     "ни один счётчик не сообщает расход"},
    {ReasonCode::no_meter_volume, "no meter answers to measure the volume",
     "ни один счётчик не отвечает для измерения объёма"},
    {ReasonCode::volume_not_passed,
     "the volume did not pass in {seconds:0} s[: {passed_l:2} of {volume_l} L]",
     "объём не прошёл за {seconds:0} с[: {passed_l:2} из {volume_l} л]"},
    {ReasonCode::no_typed_volume, "no reference volume was typed", "объём по эталону не введён"},
    {ReasonCode::version_not_read_start, "the software version was not read at the start",
     "версия ПО не прочитана в начале"},
    {ReasonCode::version_not_read_end, "the software version was not read at the end[: {cause}]",
     "версия ПО не прочитана в конце[: {cause}]"},
    {ReasonCode::version_changed, "software version changed: {start} at the start, {end} at the end",
     "версия ПО изменилась: {start} в начале, {end} в конце"},
    {ReasonCode::point_not_passed,
     "point {point} ({flow_l_h} l/h)[, run {run} of {runs}]: {verdict}[: E = {error_percent:+d} "
     "%, U = {uncertainty_percent:d} %, MPE = ±{mpe_percent} %][: {cause}]",
     "точка {point} ({flow_l_h} л/ч)[, прогон {run} из {runs}]: {verdict}[: E = "
     "{error_percent:+d} %, U = {uncertainty_percent:d} %, предел ±{mpe_percent} %][: {cause}]"},
    {ReasonCode::not_measured, "point {point} ({flow_l_h} l/h)[, run {run} of {runs}]: not measured",
     "точка {point} ({flow_l_h} л/ч)[, прогон {run} из {runs}]: не измерена"},
    {ReasonCode::device, "{who} {address}: {cause}", "{who} {address}: {cause}"},
    {ReasonCode::stopped, "stopped by request", "остановлена по запросу"},
    {ReasonCode::stopped_before_start, "stopped before the start", "остановлена до начала"},
    {ReasonCode::left_open,
     "the program ended without finishing the run (killed, or the power went)",
     "программа завершилась, не закончив поверку (её сняли или отключилось питание)"},
    {ReasonCode::valve_may_be_open, "[{cause}; ]the valve may still be open: close it by hand",
     "[{cause}; ]кран может быть открыт: закройте его вручную"},
    {ReasonCode::store, "the results store failed: {detail}", "сбой базы результатов: {detail}"},
    {ReasonCode::cannot_open_port, "cannot open {port}[: {detail}]",
     "не удалось открыть порт {port}[: {detail}]"},
    {ReasonCode::port_failed, "port {port} failed[: {detail}]", "сбой порта {port}[: {detail}]"},
    {ReasonCode::cannot_make_folder, "cannot make the folder {folder} for the certificates[: {detail}]",
     "не удалось создать папку {folder} для сертификатов[: {detail}]"},
    {ReasonCode::no_meter, "no meter to verify", "нет счётчиков для поверки"},
    {ReasonCode::no_serial, "no serial number for meter {address}",
     "нет заводского номера у счётчика {address}"},
    {ReasonCode::serial_twice, "serial number {serial} given to two meters",
     "заводской номер {serial} указан у двух счётчиков"},
    {ReasonCode::not_answering, "{who} {address} does not answer: {cause}",
     "{who} {address} не отвечает: {cause}"},
    {ReasonCode::point_void,
     "point {point} of {points} ({flow_l_h} l/h, {volume_l} L): void, {cause}[?run_again:; run "
     "again]",
     "точка {point} из {points} ({flow_l_h} л/ч, {volume_l} л) не в счёт: {cause}[?run_again:; "
     "повтор]"},
    {ReasonCode::run_aborted, "run aborted: {cause}", "поверка прервана: {cause}"},
    {ReasonCode::unknown, "{text}", "{text}"},
};

// A valve failure is one reason code with several kinds, so these rows are found by the reason's
// "kind" word instead of its code. The patterns follow the same hole and bracket rules as
// kWordings: with no command stored, "the valve command[ '{command}'] was stopped" reads "the
// valve command was stopped", since the bracket also takes away the space and the quotes.
struct ValveWordings {
    std::string_view kind;
    std::string_view english;
    std::string_view russian;
};

// The valve's failures, by kind; {action} is "open" or "close".
constexpr ValveWordings kValveWordings[] = {
    {"cannot_start", "the valve command[ '{command}'] cannot be run[: {system_text}]",
     "команду крана[ «{command}»] нельзя запустить[: {system_text}]"},
    {"exit_status", "the valve command[ '{command}'] failed: exit status {number}",
     "команда крана[ «{command}»] не выполнена: код завершения {number}"},
    {"signal", "the valve command[ '{command}'] was ended by signal {number}",
     "команда крана[ «{command}»] завершена сигналом {number}"},
    {"timed_out", "the valve command[ '{command}'] did not finish within {limit_s} s",
     "команда крана[ «{command}»] не завершилась за {limit_s} с"},
    {"stopped", "the valve command[ '{command}'] was stopped",
     "команда крана[ «{command}»] остановлена"},
    {"no_answer", "nobody answered to {action} the valve", "нет ответа оператора: кран не {action}"},
};

// Outcome key, then its English and Russian words, which are finished texts without holes. Keys
// are compared exactly, and detail_in_every_language spells some of them again, so a renamed key
// must change there too or its detail would be treated as an English-only account.
constexpr std::pair<std::string_view, std::pair<std::string_view, std::string_view>> kOutcomes[] =
    {
        {"no_reply", {"no reply", "ответ не получен"}},
        {"short_reply", {"reply too short", "ответ короче кадра"}},
        {"bad_checksum", {"wrong checksum", "неверная контрольная сумма"}},
        {"garbled", {"no whole frame", "нет целого кадра"}},
        {"repeated_reply", {"the reply came twice", "ответ пришёл дважды"}},
        {"early_reply", {"a copy of an earlier reply", "копия более раннего ответа"}},
        {"other_service", {"a reply of another service", "ответ другого сервиса"}},
        {"other_device", {"a reply of another device", "ответ другого прибора"}},
        {"other_pc", {"a reply to another PC", "ответ другому компьютеру"}},
        {"port_not_open", {"port not open", "порт не открыт"}},
        {"port_error", {"port error", "ошибка порта"}},
        {"read_error", {"read error", "ошибка чтения"}},
        {"send_error", {"send error", "ошибка отправки"}},
        {"disconnected", {"device disconnected", "прибор отключён"}},
};

// Outcomes whose detail is a name or the system's own words, shown in every language; the
// others' detail is the line's English account, for English readers.
bool detail_in_every_language(std::string_view outcome) {
    // The answer also sets the layout in exchange_text: these details follow a colon, the others
    // stand in parentheses.
    return outcome == "port_not_open" || outcome == "port_error" || outcome == "read_error" ||
           outcome == "send_error";
}

// Any other language counts as English, so a third one would need more than this test.
bool russian(Language language) {
    return language == Language::russian;
}

// Puts the outcome's words first, then the detail if there is one. For no_reply with detail "x"
// the English text is "no reply (x)" and the Russian one is the bare outcome words; for port_error
// both languages end in ": x".
std::string exchange_text(const Reason& r, Language language) {
    const std::string outcome = r.word_of("outcome");
    std::string text(outcome_words(outcome, language));
    const std::string detail = r.word_of("detail");
    if (detail.empty()) return text;
    if (detail_in_every_language(outcome)) return text + ": " + detail;
    return russian(language) ? text : text + " (" + detail + ")";
}

// Fills patterns from one reason. It keeps a reference to the reason, not a copy, so the reason
// must outlive it; render builds one on the stack for a single fill.
class Renderer {
  public:
    Renderer(const Reason& reason, Language language) : r_(reason), language_(language) {}

    // The template with its holes filled; nullopt when a hole has nothing to fill it.
    std::optional<std::string> fill(std::string_view pattern) const {
        // Consumes the pattern from the left: plain text up to the next opener is copied, then
        // that element is handled and cut off. Filled values go straight to the output and are not
        // scanned again, so a bracket or brace inside a detail stays as it is. For "cannot open
        // {port}[: {detail}]" with port COM3 and no detail the result is "cannot open COM3"; with
        // no port it is nullopt.
        std::string out;
        while (!pattern.empty()) {
            const std::size_t open = pattern.find_first_of("[{");
            // With no opener left, open is npos and substr takes the whole remainder, so the tail
            // is copied before the loop ends.
            out += pattern.substr(0, open);
            if (open == std::string_view::npos) break;
            pattern.remove_prefix(open);
            if (pattern.front() == '[') {
                // The part is cut off the pattern before it is filled, so that dropping it still
                // leaves the loop just after its closing bracket.
                const std::size_t close = matching(pattern);
                std::string_view inner = pattern.substr(1, close - 1);
                pattern.remove_prefix(close + 1);
                if (inner.starts_with("?")) {
                    // The name ends at the first colon and what follows is filled like any other
                    // part. With run_again set, "[?run_again:; run again]" adds "; run again"; the
                    // test is needed because that text has no hole whose absence could drop it.
                    const std::size_t colon = inner.find(':');
                    const std::string name(inner.substr(1, colon - 1));
                    // A figure counts as present whatever its value, zero included, while a word
                    // must not be empty.
                    if (!r_.figure(name) && r_.word_of(name).empty()) continue;
                    inner.remove_prefix(colon + 1);
                }
                // The recursion gives the part its own failure: a hole missing in here drops this
                // part alone, while one missing at the outer level ends that level's fill.
                if (auto part = fill(inner)) out += *part;
                continue;
            }
            // A hole ends at the first closing brace, so its name and format cannot contain one.
            const std::size_t close = pattern.find('}');
            auto value = hole(pattern.substr(1, close - 1));
            if (!value) return std::nullopt;
            out += *value;
            pattern.remove_prefix(close + 1);
        }
        return out;
    }

  private:
    // Index of the bracket that closes the one at the pattern's first character, found by counting
    // depth so that inner pairs are passed over: for "[a[b]c]" the depth goes 1, 2, 1, 0 and the
    // result is 6. The pattern must start with '['.
    static std::size_t matching(std::string_view pattern) {
        int depth = 0;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] == '[') ++depth;
            if (pattern[i] == ']' && --depth == 0) return i;
        }
        return pattern.size() - 1;
    }

    // Text for one hole, given without its braces: a name, or a name and a format after a colon.
    // The names tested first have rules of their own; the rest are looked up as a figure and then
    // as a word, so a figure wins if both exist. nullopt means there is nothing to show, and fill
    // decides how much text that removes.
    std::optional<std::string> hole(std::string_view spec) const {
        const std::size_t colon = spec.find(':');
        const std::string name(spec.substr(0, colon));
        if (name == "cause") {
            // reason_text gives a string even for a code without wording, so a cause that exists
            // fills the hole.
            if (const Reason* c = r_.cause()) return reason_text(*c, language_);
            return std::nullopt;
        }
        if (name == "who") {
            const std::string who = r_.word_of("who");
            if (who.empty()) return std::nullopt;
            // The stored word is itself the English wording. In Russian, whatever is not
            // "reference" is called a meter.
            if (!russian(language_)) return who;
            return std::string(who == "reference" ? "эталон" : "счётчик");
        }
        if (name == "verdict") {
            // The reason holds the verdict's name, not the enumerator, so it is matched back by
            // trying the names in turn. An unrecognised name leaves the hole unfilled.
            for (const auto v : {verify::PointVerdict::pass, verify::PointVerdict::fail,
                                 verify::PointVerdict::inconclusive,
                                 verify::PointVerdict::no_result}) {
                if (verify::point_verdict_name(v) == r_.word_of("verdict"))
                    return std::string(point_verdict_word(v, language_));
            }
            return std::nullopt;
        }
        // English needs no case here: the stored word fits after "to" as it is and is found by the
        // general lookup below.
        if (name == "action" && russian(language_)) {
            // After "кран не": the participle.
            const std::string action = r_.word_of("action");
            if (action.empty()) return std::nullopt;
            return std::string(action == "open" ? "открыт" : "закрыт");
        }
        if (const auto value = r_.figure(name)) {
            const std::string_view format = colon == std::string_view::npos
                                                ? std::string_view()
                                                : spec.substr(colon + 1);
            const bool sign = format.starts_with("+");
            const std::string_view digits = sign ? format.substr(1) : format;
            // -1 asks figure_text for the trimmed form and stays when the hole has no format.
            // "{error_percent:+d}" leaves "d" once the sign is cut and takes the reason's
            // "decimals", or 2 if that is absent; "{start_l:2}" gives 2.
            int decimals = -1;
            if (digits == "d") {
                decimals = static_cast<int>(r_.figure("decimals").value_or(2));
            } else if (!digits.empty()) {
                // One character is read, so a pattern can ask for 0 to 9 decimals.
                decimals = digits.front() - '0';
            }
            return figure_text(*value, decimals, language_, sign);
        }
        std::string word = r_.word_of(name);
        // An empty word is treated as absent, so that "[: {detail}]" goes together with its colon.
        if (word.empty()) return std::nullopt;
        return word;
    }

    const Reason& r_;
    Language language_;
};

// Fills the pattern of the chosen language, or builds the fallback text. An empty pattern means
// that reason_text found no wording. The parameter russian_text cannot be called just "russian",
// which would hide the function of that name used in the body.
std::string render(const Reason& r, std::string_view english, std::string_view russian_text,
                   Language language) {
    const Renderer renderer(r, language);
    const std::string_view pattern = russian(language) ? russian_text : english;
    if (!pattern.empty()) {
        if (auto text = renderer.fill(pattern)) return *text;
    }
    // A reason without the figures its wording needs (a newer or a damaged record): its
    // code, and what it nests.
    std::string text(reason_key(r.code));
    // The cause goes through reason_text and gets its own wording, so a fallback at this level
    // does not spread to the levels below.
    if (const Reason* c = r.cause()) text += ": " + reason_text(*c, language);
    return text;
}

}  // namespace

// The results are views of string literals and stay valid after the call. aborted leaves the
// switch and shares the final return, which also serves a value outside the enumeration.
std::string_view verdict_word(verify::Verdict verdict, Language language) {
    const bool ru = russian(language);
    switch (verdict) {
        case verify::Verdict::pass:
            return ru ? "ГОДЕН" : "PASS";
        case verify::Verdict::fail:
            return ru ? "НЕ ГОДЕН" : "FAIL";
        case verify::Verdict::inconclusive:
            return ru ? "НЕ ОПРЕДЕЛЁН" : "INCONCLUSIVE";
        case verify::Verdict::no_result:
            return ru ? "НЕТ РЕЗУЛЬТАТА" : "NO RESULT";
        case verify::Verdict::aborted:
            break;
    }
    return ru ? "ПРЕРВАНА" : "ABORTED";
}

// The Russian words are feminine to agree with "точка" in the point_not_passed wording, where
// {verdict} puts them; the forms in verdict_word would not fit there. The last return covers
// no_result and a value outside the enumeration.
std::string_view point_verdict_word(verify::PointVerdict verdict, Language language) {
    const bool ru = russian(language);
    switch (verdict) {
        case verify::PointVerdict::pass:
            return ru ? "годна" : "pass";
        case verify::PointVerdict::fail:
            return ru ? "не годна" : "fail";
        case verify::PointVerdict::inconclusive:
            return ru ? "не определена" : "inconclusive";
        case verify::PointVerdict::no_result:
            break;
    }
    return ru ? "нет результата" : "no result";
}

// An unlisted key, the empty one included, gets the general words, so exchange_text has a text to
// start from.
std::string_view outcome_words(std::string_view outcome, Language language) {
    for (const auto& [key, words] : kOutcomes) {
        if (key == outcome) return russian(language) ? words.second : words.first;
    }
    return russian(language) ? "неудачный обмен" : "failed exchange";
}

// A negative number of decimals asks for the trimmed form; otherwise sign chooses between the
// signed and the fixed form. The Russian conversion comes last and works on the finished text, so
// it receives the sign as well.
std::string figure_text(double value, int decimals, Language language, bool sign) {
    std::string text = decimals < 0   ? trimmed_figure(value, 6)
                       : sign         ? signed_figure(value, decimals)
                                      : fixed_figure(value, decimals);
    // The trimmed form is made without regard to sign, so the plus is put on here, for values
    // above zero; zero gets none.
    if (sign && decimals < 0 && value > 0) text = "+" + text;
    return russian(language) ? russian_figure(text) : text;
}

// Entry point of the translation and also its recursive step, since render and the {cause} hole
// come back here. A valve reason of unknown kind falls through to kWordings, finds no row there
// either, and ends in the last line as its key followed by any cause.
std::string reason_text(const Reason& reason, Language language) {
    if (reason.code == ReasonCode::exchange) return exchange_text(reason, language);
    if (reason.code == ReasonCode::valve) {
        const std::string kind = reason.word_of("kind");
        for (const ValveWordings& w : kValveWordings) {
            if (w.kind == kind) return render(reason, w.english, w.russian, language);
        }
    }
    for (const Wordings& w : kWordings) {
        if (w.code == reason.code) return render(reason, w.english, w.russian, language);
    }
    return render(reason, {}, {}, language);
}

// Walks down the causes past the layers that mainly say where or when something failed, and
// renders the first one that is more than that. A run_aborted holding a device (meter 5) holding
// an exchange with no_reply gives "meter 5: no reply", where reason_text gives "run aborted: meter
// 5: no reply".
std::string short_reason_text(const Reason& reason, Language language) {
    // The device a reason concerns stays with the shortest cause.
    const Reason* r = &reason;
    std::string prefix;
    for (;;) {
        if (r->code == ReasonCode::device || r->code == ReasonCode::not_answering) {
            const std::string who = r->word_of("who");
            // Assigned, not appended: with two device layers in the chain, the inner one replaces
            // the outer.
            prefix = std::string(russian(language) ? (who == "reference" ? "эталон" : "счётчик")
                                                   : who) +
                     " " + r->word_of("address") + ": ";
        }
        const bool wrapper = r->code == ReasonCode::device || r->code == ReasonCode::run_aborted ||
                             r->code == ReasonCode::start_reading ||
                             r->code == ReasonCode::end_reading;
        // A wrapper without a cause has nothing deeper to show, so it ends the walk and is
        // rendered itself.
        if (!wrapper || r->cause() == nullptr) break;
        r = r->cause();
    }
    return prefix + reason_text(*r, language);
}

}  // namespace qvt::poll
