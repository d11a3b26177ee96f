// How a message names the site's server: "results server HOST/DB".
#pragma once

#include <string>
#include <string_view>

namespace qvt::results {

inline std::string server_label(std::string_view host, std::string_view database) {
    return "results server " + std::string(host.empty() ? "localhost" : host) + "/" +
           std::string(database.empty() ? "(the user's database)" : database);
}

}  // namespace qvt::results
