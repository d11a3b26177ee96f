// A server's name as libpq reads it, without libpq: its key=value connection strings (the
// Windows build has no libpq and must still tell a server's name from a file's, and find a
// password in it) and the scheme of a URI.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::results::conninfo {

struct Word {
    std::string keyword;
    std::string value;
};

// A text read from its start as libpq reads a key=value connection string: keyword = value
// pairs apart by blanks (blanks around '=' too), a value single-quoted or bare, a backslash
// taking the next character as it is in either.
struct Reading {
    // The words read before the reading stopped; a word whose quoted value is never closed is
    // among them, with what of its value was read.
    std::vector<Word> words;
    // Whether the whole text was read; false where libpq refuses it as a connection string: a
    // word without '=' after it, a quote left open. An empty text is read whole, with no words.
    bool whole = true;
};
Reading read_words(std::string_view text);

// Whether libpq knows the keyword (a connection parameter of libpq 15 or later).
bool known_keyword(std::string_view keyword);

// The scheme of a URI the text starts with ("mysql" of "mysql://..."): a letter, then letters,
// digits, '+', '-' or '.', then "://". One letter is a Windows drive ("C://data" is a file),
// not a scheme. nullopt for any other text.
std::optional<std::string_view> uri_scheme(std::string_view text);

// Whether a URI's scheme is libpq's, in any letter case: "postgresql" or "postgres".
bool server_scheme(std::string_view scheme);

// The text with its URI scheme in lower case, as libpq takes it ("POSTGRESQL://db/x" is
// "postgresql://db/x"); any other text as it is.
std::string with_lower_case_scheme(std::string_view text);

}  // namespace qvt::results::conninfo
