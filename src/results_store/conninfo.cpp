/*
 * Splits key=value connection strings into words, and finds, compares and lower-cases the scheme
 * at the front of a URI. read_words makes one pass over the text and takes a keyword as it stands;
 * known_keyword is the separate check against the table. uri_scheme only looks at the shape of the
 * text, with_lower_case_scheme builds on it, and server_scheme judges a scheme already cut out.
 * The functions share nothing but the constant table, so they can be called in any order.
 */
#include "conninfo.h"

#include <algorithm>
#include <array>

namespace qvt::results::conninfo {

namespace {

// isspace() in the "C" locale, which libpq's reading uses.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// libpq's connection parameters (PQconninfoOptions), those of later versions too: a name
// written for a newer libpq is still a server's name, and this one says what it lacks.
constexpr std::array<std::string_view, 50> kKeywords = {
    "application_name",
    "channel_binding",
    "client_encoding",
    "connect_timeout",
    "dbname",
    "fallback_application_name",
    "gssdelegation",
    "gssencmode",
    "gsslib",
    "host",
    "hostaddr",
    "keepalives",
    "keepalives_count",
    "keepalives_idle",
    "keepalives_interval",
    "krbsrvname",
    "load_balance_hosts",
    "max_protocol_version",
    "min_protocol_version",
    "oauth_client_id",
    "oauth_client_secret",
    "oauth_issuer",
    "oauth_scope",
    "options",
    "passfile",
    "password",
    "port",
    "replication",
    "require_auth",
    "requirepeer",
    "scram_client_key",
    "scram_server_key",
    "service",
    "ssl_max_protocol_version",
    "ssl_min_protocol_version",
    "sslcert",
    "sslcertmode",
    "sslcompression",
    "sslcrl",
    "sslcrldir",
    "sslkey",
    "sslkeylogfile",
    "sslmode",
    "sslnegotiation",
    "sslpassword",
    "sslrootcert",
    "sslsni",
    "target_session_attrs",
    "tcp_user_timeout",
    "user",
};

}  // namespace

Reading read_words(std::string_view text) {
    Reading reading;
    std::size_t i = 0;
    const auto skip_blanks = [&] {
        while (i < text.size() && blank(text[i])) ++i;
    };
    const auto stop = [&] {
        reading.whole = false;
        return reading;
    };
    for (skip_blanks(); i < text.size(); skip_blanks()) {
        Word word;
        while (i < text.size() && text[i] != '=' && !blank(text[i])) word.keyword += text[i++];
        skip_blanks();
        // The keyword just read is dropped here: it has no value to keep, so words holds only the
        // pairs before it.
        if (i == text.size() || text[i] != '=') return stop();
        ++i;
        // Blanks after '=' never mean an empty value: "a= b=c" is one word, a with the value
        // "b=c".
        skip_blanks();
        if (i < text.size() && text[i] == '\'') {
            for (++i;;) {
                if (i < text.size() && text[i] == '\'') {
                    ++i;
                    break;
                }
                // Stepping over the backslash puts the next character past the quote test above,
                // so 'it\'s' gives it's.
                if (i < text.size() && text[i] == '\\') ++i;
                if (i == text.size()) {  // the quote is never closed
                    // Pushed before stop(), which returns a copy of the reading as it is at that
                    // moment.
                    reading.words.push_back(std::move(word));
                    return stop();
                }
                word.value += text[i++];
            }
        } else {
            for (; i < text.size() && !blank(text[i]); ++i) {
                // A lone backslash at the end of the text is dropped, and the word is still kept.
                if (text[i] == '\\' && ++i == text.size()) break;
                word.value += text[i];
            }
        }
        reading.words.push_back(std::move(word));
    }
    return reading;
}

bool known_keyword(std::string_view keyword) {
    // The binary search needs kKeywords in ascending byte order, where '_' sorts before the
    // lower-case letters; a name added out of order could make others unfindable. Case counts.
    return std::binary_search(kKeywords.begin(), kKeywords.end(), keyword);
}

std::optional<std::string_view> uri_scheme(std::string_view text) {
    if (text.empty() || !letter(text.front())) return std::nullopt;
    std::size_t end = 1;
    while (end < text.size() && (letter(text[end]) || (text[end] >= '0' && text[end] <= '9') ||
                                 text[end] == '+' || text[end] == '-' || text[end] == '.'))
        ++end;
    if (end < 2 || text.substr(end, 3) != "://") return std::nullopt;
    // A view into the caller's text, valid only as long as that text is.
    return text.substr(0, end);
}

bool server_scheme(std::string_view scheme) {
    std::string lowered(scheme);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    return lowered == "postgresql" || lowered == "postgres";
}

std::string with_lower_case_scheme(std::string_view text) {
    std::string result(text);
    // Only the scheme's own characters change: names and passwords later in the URI keep their
    // case.
    if (const auto scheme = uri_scheme(text))
        std::transform(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(scheme->size()),
                       result.begin(), lower);
    return result;
}

}  // namespace qvt::results::conninfo
