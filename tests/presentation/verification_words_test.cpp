// The verification's reasons and verdicts in words: each reason code as the procedure builds
// it, in English and in Russian; figures written for the language, names and the system's
// own words kept; nothing of the engine's English or its codes in a Russian text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "presentation/verification_words.h"
#include "verification/arithmetic.h"

namespace {

using namespace qvt::poll;
using namespace qvt::verify;

// Makes the innermost link of a cause chain: what happened on the line. An empty detail is left
// out altogether rather than stored as an empty word, so exchange("no_reply") stands for an
// outcome with nothing more to say, while a given detail can show, as in "no reply (nothing
// arrived ...)".
Reason exchange(std::string outcome, std::string detail = {}) {
    Reason r(ReasonCode::exchange);
    r.word("outcome", std::move(outcome));
    if (!detail.empty()) r.word("detail", std::move(detail));
    return r;
}

// Names whose failure it was and hangs the cause beneath it. The role is a key that gets
// translated ("meter" gives "счётчик", "reference" gives "эталон"), while the address must come
// out in both languages just as it was passed in.
Reason device(std::string who, std::string address, Reason cause) {
    return Reason(ReasonCode::device)
        .word("who", std::move(who))
        .word("address", std::move(address))
        .because(std::move(cause));
}

// One reason with the full text expected in each language. The texts are compared whole, so
// punctuation, spacing and the decimal sign count too.
struct Case {
    Reason reason;
    std::string english;
    std::string russian;
};

// The shared table behind two tests: one compares the texts, the other searches the Russian for
// Latin letters. A new row goes through both, so if its Russian text rightly keeps a name or a
// command with small Latin letters, that string must also join the kept list in
// NoEnglishInARussianReason.
std::vector<Case> cases() {
    // Used by the two register_fault rows. Both pairs of readings must count as faults there,
    // because the result is dereferenced without a check. In the second pair the register moves
    // 99.00 - 12.34 = 86.66 L between seconds 10 and 70, far over the 11.02 L named in the text;
    // changing the point or the readings can change that figure.
    const PlanPoint point{300, 5, 10, 1, 1, 2.0, 0};
    // Chains are built from the outside in, and the text mostly reads in that order, joined by
    // colons; valve_may_be_open instead puts its cause first. Figures are rounded for display:
    // 1750.26 becomes 1750.3, 17.856 becomes 17.86 and 120.4 s becomes 120. Russian takes a
    // decimal comma and a true minus sign, so -1.62 is expected as −1,62. An exchange detail may
    // be dropped in Russian, as with "a reply", but the system's own port error text stays.
    return {
        {device("meter", "/dev/pts/3@1:2",
                Reason(ReasonCode::start_reading)
                    .because(Reason(ReasonCode::no_registers)
                                 .because(exchange("no_reply", "nothing arrived within the 100 ms "
                                                               "reply window")))),
         "meter /dev/pts/3@1:2: start reading: no registers (service 101): no reply (nothing "
         "arrived within the 100 ms reply window)",
         "счётчик /dev/pts/3@1:2: показание в начале: нет показаний регистров (сервис 101): "
         "ответ не получен"},
        {device("meter", "COM5@1:4",
                Reason(ReasonCode::end_reading)
                    .because(Reason(ReasonCode::no_registers)
                                 .because(exchange("port_error", "Input/output error")))),
         "meter COM5@1:4: end reading: no registers (service 101): port error: Input/output error",
         "счётчик COM5@1:4: показание в конце: нет показаний регистров (сервис 101): ошибка "
         "порта: Input/output error"},
        {Reason(ReasonCode::reference_lost)
             .because(Reason(ReasonCode::no_flow).because(exchange("bad_checksum", "a reply"))),
         "reference lost: no flow (service 100): wrong checksum (a reply)",
         "эталон потерян: нет расхода (сервис 100): неверная контрольная сумма"},
        // The figures the arithmetic writes, taken from it, so a change there shows.
        {*register_fault(point, {12.34, 10, 0.01, {}}, {12.30, 70, 0.01, {}}),
         "register went backwards: 12.34 L then 12.30 L",
         "регистр пошёл назад: 12,34 л, затем 12,30 л"},
        {*register_fault(point, {12.34, 10, 0.01, {}}, {99.0, 70, 0.01, {}}),
         "register jumped: 12.34 L then 99.00 L, more than the 11.02 L the flow allows in 60.0 s",
         "скачок регистра: 12,34 л, затем 99,00 л — больше 11,02 л, возможных при расходе за "
         "60,0 с"},
        {Reason(ReasonCode::mean_flow_outside)
             .with("mean_flow_l_h", 1750.26)
             .with("flow_l_h", 1800.5)
             .with("tolerance_percent", 2.5),
         "mean flow 1750.3 l/h outside 1800.5 l/h ± 2.5 %",
         "средний расход 1750,3 л/ч вне 1800,5 л/ч ± 2,5 %"},
        {Reason(ReasonCode::line_not_stopped)
             .with("seconds", 30)
             .with("zero_flow_l_h", 1)
             .with("shows_l_h", 812.5)
             .word("who", "meter")
             .word("address", "COM5@1:1"),
         "the line did not stop within 30 s: meter COM5@1:1 shows 812.5 l/h (at most 1 l/h counts "
         "as stopped)",
         "линия не остановилась за 30 с: счётчик COM5@1:1 показывает 812,5 л/ч (остановленной "
         "считается не более 1 л/ч)"},
        {Reason(ReasonCode::volume_not_passed).with("seconds", 120.4).with("volume_l", 20),
         "the volume did not pass in 120 s", "объём не прошёл за 120 с"},
        {Reason(ReasonCode::volume_not_passed)
             .with("seconds", 120.4)
             .with("volume_l", 20)
             .with("passed_l", 17.856),
         "the volume did not pass in 120 s: 17.86 of 20 L",
         "объём не прошёл за 120 с: 17,86 из 20 л"},
        {Reason(ReasonCode::point_not_passed)
             .with("point", 1)
             .with("flow_l_h", 1200)
             .with("run", 2)
             .with("runs", 3)
             .word("verdict", "inconclusive")
             .with("error_percent", -1.62)
             .with("uncertainty_percent", 0.39)
             .with("mpe_percent", 2)
             .with("decimals", 2),
         "point 1 (1200 l/h), run 2 of 3: inconclusive: E = -1.62 %, U = 0.39 %, MPE = ±2 %",
         "точка 1 (1200 л/ч), прогон 2 из 3: не определена: E = −1,62 %, U = 0,39 %, предел "
         "±2 %"},
        {Reason(ReasonCode::valve)
             .word("action", "close")
             .word("kind", "timed_out")
             .word("command", "/usr/local/bin/valve close")
             .with("limit_s", 60),
         "the valve command '/usr/local/bin/valve close' did not finish within 60 s",
         "команда крана «/usr/local/bin/valve close» не завершилась за 60 с"},
        {Reason(ReasonCode::valve)
             .word("action", "open")
             .word("kind", "exit_status")
             .word("command", "valve open 1800.5")
             .with("number", 3),
         "the valve command 'valve open 1800.5' failed: exit status 3",
         "команда крана «valve open 1800.5» не выполнена: код завершения 3"},
        {Reason(ReasonCode::valve_may_be_open).because(Reason(ReasonCode::stopped)),
         "stopped by request; the valve may still be open: close it by hand",
         "остановлена по запросу; кран может быть открыт: закройте его вручную"},
        {Reason(ReasonCode::point_void)
             .with("point", 1)
             .with("points", 2)
             .with("flow_l_h", 1800.5)
             .with("volume_l", 20)
             .with("run_again", 1)
             .because(Reason(ReasonCode::reference_lost)),
         "point 1 of 2 (1800.5 l/h, 20 L): void, reference lost; run again",
         "точка 1 из 2 (1800,5 л/ч, 20 л) не в счёт: эталон потерян; повтор"},
        {Reason(ReasonCode::serial_twice).word("serial", "SN-7"),
         "serial number SN-7 given to two meters", "заводской номер SN-7 указан у двух счётчиков"},
        {Reason(ReasonCode::run_aborted).because(Reason(ReasonCode::left_open)),
         "run aborted: the program ended without finishing the run (killed, or the power went)",
         "поверка прервана: программа завершилась, не закончив поверку (её сняли или "
         "отключилось питание)"},
        // What an older program stored: shown as it was.
        {decode_reason("register went backwards: 1 L then 0.5 L"),
         "register went backwards: 1 L then 0.5 L", "register went backwards: 1 L then 0.5 L"},
    };
}

// The round trip through encode_reason and decode_reason is compared in Russian because that
// wording has to be rebuilt from the code, words and figures: a stored form that kept just the
// English sentence would fail here. The row holding an older plain text takes the same trip and
// must come back unaltered.
TEST(VerificationWords, EachReasonInEnglishAndRussian) {
    for (const Case& c : cases()) {
        // All rows run inside one test, so the English text is what tells which of them failed.
        SCOPED_TRACE(c.english);
        EXPECT_EQ(reason_text(c.reason, Language::english), c.english);
        EXPECT_EQ(reason_text(c.reason, Language::russian), c.russian);
        // Stored and read back, it says the same.
        EXPECT_EQ(reason_text(decode_reason(encode_reason(c.reason)), Language::russian),
                  c.russian);
    }
}

// Every code worded in Russian has no English word of the engine's and none of its codes:
// what is left after the names, the figures and the system's words is Cyrillic.
TEST(VerificationWords, NoEnglishInARussianReason) {
    for (const Case& c : cases()) {
        // An unknown reason is stored text shown as it was, so English letters are right in its
        // Russian form and the search below would reject it.
        if (c.reason.code == ReasonCode::unknown) continue;
        // A copy of its own, since the loop below cuts pieces out of it.
        std::string text = reason_text(c.reason, Language::russian);
        // Strings that may stay in Latin letters. Each occurrence gives way to a single space,
        // which is shorter than what it replaces, so the inner loop comes to an end; the space
        // also keeps the neighbouring words apart.
        for (const std::string kept :
             {"/dev/pts/3@1:2", "COM5@1:4", "COM5@1:1", "Input/output error", "SN-7", "E =",
              "U =", "/usr/local/bin/valve close", "valve open 1800.5"})
            for (std::size_t at; (at = text.find(kept)) != std::string::npos;)
                text.replace(at, kept.size(), " ");
        // Works byte by byte: in UTF-8 Cyrillic letters consist of bytes above 0x7F and cannot
        // match a Latin letter. The underscore catches codes such as no_registers that slipped
        // through untranslated. Capitals are not searched for.
        EXPECT_EQ(text.find_first_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << text;
    }
}

// Whole-run verdicts and point verdicts are worded by separate functions, and the two cannot share
// a table: the first are in capitals, the second in small letters, and the Russian endings differ,
// "НЕ ОПРЕДЕЛЁН" against "не определена".
TEST(VerificationWords, OneWordForEachVerdict) {
    struct Words {
        qvt::verify::Verdict verdict;
        std::string english, russian;
    };
    using V = qvt::verify::Verdict;
    // The vector type is spelled out because a range-for cannot deduce an element type from nested
    // braces.
    for (const Words& w : std::vector<Words>{{V::pass, "PASS", "ГОДЕН"},
                                             {V::fail, "FAIL", "НЕ ГОДЕН"},
                                             {V::inconclusive, "INCONCLUSIVE", "НЕ ОПРЕДЕЛЁН"},
                                             {V::no_result, "NO RESULT", "НЕТ РЕЗУЛЬТАТА"},
                                             {V::aborted, "ABORTED", "ПРЕРВАНА"}}) {
        EXPECT_EQ(verdict_word(w.verdict, Language::english), w.english);
        EXPECT_EQ(verdict_word(w.verdict, Language::russian), w.russian);
    }
    // Small letters, because these words stand in the middle of a sentence, as in the
    // point_not_passed row above.
    EXPECT_EQ(point_verdict_word(PointVerdict::inconclusive, Language::russian), "не определена");
    EXPECT_EQ(point_verdict_word(PointVerdict::no_result, Language::english), "no result");
}

// Of the five links in this chain the short text keeps three: the device, the missing registers
// and the failed exchange. The outer run_aborted and the end_reading between device and registers
// are dropped, where the full text would name the stage, as the rows in cases() do.
TEST(VerificationWords, AShortReasonKeepsTheDeviceAndWhatHappened) {
    const Reason r = Reason(ReasonCode::run_aborted)
                         .because(device("reference", "COM1@1:9",
                                         Reason(ReasonCode::end_reading)
                                             .because(Reason(ReasonCode::no_registers)
                                                          .because(exchange("no_reply")))));
    EXPECT_EQ(short_reason_text(r, Language::russian),
              "эталон COM1@1:9: нет показаний регистров (сервис 101): ответ не получен");
}

}  // namespace
