// Fuzzes field-text conversion and the request builders. Input: the service number byte,
// then up to six texts (Sku, Adr, SPC, APC, C, W) separated by 0xFF, a byte that never
// occurs in UTF-8 text; missing texts keep their defaults.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/request.h"

namespace {

using qvt::Field;

// Aborting is what makes the fuzzer report the input as a crash and keep it for replay.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// An independent reading of a short text (at most 18 characters, so any number fits a
// long long): blanks and tabs trimmed, then an optional sign and digits only.
std::optional<long long> reference_value(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    // A character other than a blank is known to exist here, so the second search succeeds. For "
    // 12 " first is 1 and last is 2, giving a length of 2.
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    // from_chars takes a minus but no plus, so the plus is removed by hand. Without the second
    // check "+-5" would read as -5.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Stopping early means trailing characters: "12a" parses 12 but ends at the "a", so it is no
    // number.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Accepts one spelling per value: "0" and "-12" pass, while "", "+5", "007" and "-0" do not.
bool is_canonical_decimal(const std::string& s) {
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    if (digits.size() > 1 && digits.front() == '0') return false;
    return !(s.front() == '-' && digits == "0");
}

std::optional<qvt::FieldNumber> checked_number(const std::string& text) {
    const std::optional<qvt::FieldNumber> n = qvt::parse_field_number(text);
    if (n) {
        // Has to come first: front() and stoi below rely on a non-empty text of digits.
        check(is_canonical_decimal(n->decimal), "decimal text not canonical");
        // The length limit keeps stoi away from numbers too big for int. "256" is short enough but
        // above 255, so is_byte must be false.
        const bool small = n->decimal.size() <= 3 && n->decimal.front() != '-';
        check(n->is_byte == (small && std::stoi(n->decimal) <= 255), "is_byte");
        if (n->is_byte) check(std::to_string(n->byte) == n->decimal, "byte value");
    }
    // Longer texts get only the checks above, because a number that overflows long long would
    // count as no number in the reference.
    if (text.size() <= 18) {
        const std::optional<long long> ref = reference_value(text);
        check(n.has_value() == ref.has_value(), "number or not disagrees with reference");
        if (n) check(n->decimal == std::to_string(*ref), "value disagrees with reference");
    }
    return n;
}

const std::string& text_of(const qvt::FieldTexts& t, Field f) {
    // This order and the pointers below must match index for index, and a field absent from it
    // would give index 6, past the end.
    constexpr std::array order{Field::sku, Field::adr, Field::spc, Field::apc, Field::c, Field::w};
    const std::array<const std::string*, 6> texts{&t.sku, &t.adr, &t.spc, &t.apc, &t.c, &t.w};
    return *texts[static_cast<std::size_t>(std::find(order.begin(), order.end(), f) -
                                           order.begin())];
}

// A builder's outcome: the frame, or the text of its failure.
struct Outcome {
    std::optional<qvt::Frame> frame;
    std::string error;
    // Two outcomes are equal when the frames match or the failure texts match, which is what the
    // dispatch check relies on.
    bool operator==(const Outcome&) const = default;
};

template <typename Build>
Outcome run(Build build) {
    // Only BuildError counts as an expected failure; another exception type leaves the fuzz target
    // and ends the run.
    try {
        return {build(), {}};
    } catch (const qvt::BuildError& e) {
        return {std::nullopt, e.what()};
    }
}

// Runs one builder and checks its frame or its failure against the field numbers.
// `layout` holds the fixed bytes of the shape and nullopt where a field's value goes.
template <typename Build>
void check_build(const qvt::FieldTexts& texts, const std::vector<Field>& needed,
                 const std::vector<std::optional<std::uint8_t>>& layout, Build build) {
    // The failure due: the first text that is not a number, else the first number
    // outside 0..255; none when every needed text gives a byte.
    std::optional<std::string> not_a_number_prefix;
    std::optional<std::string> out_of_range_text;
    std::vector<qvt::FieldNumber> numbers;
    for (Field f : needed) {
        const std::optional<qvt::FieldNumber> n = checked_number(text_of(texts, f));
        if (!n) {
            // Only the part before the quoted text is predicted; what the builder prints between
            // the quotes is checked for control characters alone.
            not_a_number_prefix = std::string(qvt::field_name(f)) + ": «";
            break;
        }
        numbers.push_back(*n);
    }
    std::vector<std::uint8_t> values;
    if (!not_a_number_prefix) {
        // Range is looked at only once every needed text is a number. With SPC "300" and APC "x"
        // the failure due is APC's, although SPC comes first.
        for (std::size_t i = 0; i < numbers.size() && !out_of_range_text; ++i) {
            if (!numbers[i].is_byte) {
                out_of_range_text = std::string(qvt::field_name(needed[i])) + ": значение " +
                                    numbers[i].decimal + " вне диапазона 0..255";
            }
            values.push_back(numbers[i].byte);
        }
    }

    const Outcome outcome = run(build);
    if (outcome.frame) {
        const qvt::Frame& frame = *outcome.frame;
        // Must precede the byte comparison, since values holds every needed byte only when no
        // failure is due.
        check(!not_a_number_prefix && !out_of_range_text, "frame built where a failure was due");
        check(frame.size() == layout.size() + 1, "frame length");
        unsigned sum = 0;
        std::size_t next = 0;
        for (std::size_t i = 0; i < layout.size(); ++i) {
            // next moves on only at a gap in the layout, so the gaps must be as many as the needed
            // fields and in the same order. Service 0 with SPC 1 and APC 2 gives 0 0 1 2 0 and the
            // sum 3.
            check(frame[i] == (layout[i] ? *layout[i] : values[next++]), "frame byte");
            sum += frame[i];
        }
        // For fields 1 to 6 in the service 252 layout the sum is 1+2+3+4+252+5+6 = 273, so the
        // last byte is 17.
        check(frame.back() == sum % 256, "checksum");
        return;
    }
    const std::string& what = outcome.error;
    // Compared as unsigned, because where char is signed the bytes of Cyrillic UTF-8 are negative
    // and would pass for control characters.
    check(std::none_of(what.begin(), what.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
          "control character in failure text");
    if (not_a_number_prefix) {
        const std::string suffix = "» не является целым десятичным числом";
        // The length test comes first so that prefix and suffix cannot overlap and the subtraction
        // below cannot wrap.
        check(what.size() >= not_a_number_prefix->size() + suffix.size() &&
                  what.compare(0, not_a_number_prefix->size(), *not_a_number_prefix) == 0 &&
                  what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0,
              "not-a-number failure text");
    } else {
        // Also catches a builder that fails when no failure was due, since the optional is then
        // empty.
        check(out_of_range_text && what == *out_of_range_text, "out-of-range failure text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t service = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    qvt::FieldTexts texts;
    // The slot order is the order of the texts in the input.
    std::array<std::string*, 6> slots{&texts.sku, &texts.adr, &texts.spc,
                                      &texts.apc, &texts.c,   &texts.w};
    std::size_t pos = 0;
    // The bound includes rest.size(), so an empty piece after a last separator still sets its slot
    // to "". For "1", 0xFF, "2" pos goes 0, 2, 4 and the loop ends with two slots filled.
    for (std::size_t i = 0; i < slots.size() && pos <= rest.size(); ++i) {
        const std::size_t end = std::min(rest.find('\xFF', pos), rest.size());
        *slots[i] = std::string(rest.substr(pos, end - pos));
        pos = end + 1;
    }

    const std::vector<Field> identifiers{Field::sku, Field::adr, Field::spc, Field::apc};
    // Only SPC and APC are needed here, so a bad Sku or Adr text must not make this builder fail.
    check_build(texts, {Field::spc, Field::apc}, {0, 0, std::nullopt, std::nullopt, 0},
                [&] { return qvt::build_service0_request(texts); });
    // Called directly with every service number, including 0 and 252, which the dispatch sends to
    // other builders.
    check_build(texts, identifiers,
                {std::nullopt, std::nullopt, std::nullopt, std::nullopt, service},
                [&] { return qvt::build_general_request(service, texts); });
    check_build(
        texts, {Field::sku, Field::adr, Field::spc, Field::apc, Field::c, Field::w},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 252, std::nullopt, std::nullopt},
        [&] { return qvt::build_service252_request(texts); });

    // The dispatch picks the builder by the number alone.
    const Outcome direct = run([&] {
        if (service == 0) return qvt::build_service0_request(texts);
        if (service == 252) return qvt::build_service252_request(texts);
        return qvt::build_general_request(service, texts);
    });
    // Compares whole outcomes, so a bad text must produce the same failure through the dispatch as
    // through the builder itself.
    check(run([&] { return qvt::build_request(service, texts); }) == direct,
          "build_request dispatch");
    return 0;
}
