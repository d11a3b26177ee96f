// The site's shared results store on a PostgreSQL server, named as libpq names a server.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "results_store/results_store.h"

namespace qvt::results {

// Whether a store's name names a server rather than a file: a libpq connection URI
// ("postgresql://..." or "postgres://...") or a libpq service ("service=NAME"). Anything else
// is a file's name.
bool names_server(std::string_view name);

// Whether this build can reach a server (libpq linked in).
bool server_support_built();

// Refuses, with StoreError and the reason, a server name that holds a password: a password is
// kept in libpq's password file, PGPASSWORD or the service file, never on a command line, in a
// setting or a log.
void refuse_password_in(const std::string& server);

// Connects to the server and returns its store: the tables are created on an empty database
// and migrated on an older one (in one transaction); a database of a newer schema, or one that
// is not a results store, is refused with the reason. Runs left open there are other stands'
// and stay as they are. A connection that cannot be made throws StoreError with libpq's reason;
// a stop request ends a connection attempt or a statement under way with StoreError.
// Without server support in the build, throws StoreError saying so.
std::unique_ptr<ResultsStore> open_server_store(const std::string& server,
                                                std::stop_token stop = {});

}  // namespace qvt::results
