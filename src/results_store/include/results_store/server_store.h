// The site's shared results store on a PostgreSQL server, named as libpq names a server.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "results_store/results_store.h"

namespace qvt::results {

// Whether a store's name names a server rather than a file: a libpq connection URI
// ("postgresql://..." or "postgres://...", the scheme in any letter case), or a libpq
// key=value connection string: a text in which, read from its start by libpq's grammar, a
// keyword that libpq knows comes before its '=' ("host=db1 dbname=qvt", "service=NAME",
// "dbname = qvt"; "./results=old.sqlite" is a file, "./results" being no keyword). Anything
// else is a file's name, or refused by refuse_unknown_scheme.
bool names_server(std::string_view name);

// Refuses, with StoreError, a URI of any scheme but libpq's ("mysql://...", "file://...",
// "postgressql://..."): it is neither a server this program reaches nor a file it should make
// under that name. The message names the scheme only, as the rest may hold a password.
// A Windows drive ("C://data", one letter) is no scheme.
void refuse_unknown_scheme(std::string_view name);

// Whether this build can reach a server (libpq linked in).
bool server_support_built();

// Refuses, with StoreError and the reason, a server name that holds a password (password, or
// sslpassword of the client's key): a password is kept in libpq's password file, PGPASSWORD or
// the service file, never on a command line, in a setting or a log. The message does not
// repeat the name.
void refuse_password_in(const std::string& server);

// Connects to the server and returns its store (its URI's scheme handed to libpq in lower
// case, which is all libpq takes): the tables are created on an empty database
// and migrated on an older one (in one transaction); a database of a newer schema, or one that
// is not a results store, is refused with the reason. Runs left open there are other stands'
// and stay as they are. A connection that cannot be made throws StoreError with libpq's reason;
// a stop request ends a connection attempt or a statement under way with StoreError.
// Without server support in the build, throws StoreError saying so.
std::unique_ptr<ResultsStore> open_server_store(const std::string& server,
                                                std::stop_token stop = {});

}  // namespace qvt::results
