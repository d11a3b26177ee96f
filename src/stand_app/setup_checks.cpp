/*
 * Judges a list of meters before a run: findings that forbid the start go to blocking, those the
 * operator may accept go to warnings. One pass over the meters fills maps by address, serial and
 * version, and the checks between meters then read those maps. Serials are compared in cleaned
 * form.
 */
#include "stand_app/setup_checks.h"

#include <algorithm>
#include <map>

#include "verification/model.h"

namespace qvt::stand_app {

std::string clean_serial(const std::string& typed) {
    return verify::clean_serial(typed);
}

SetupProblems check_setup(const std::vector<SetupMeter>& meters) {
    SetupProblems p;
    std::map<std::string, std::vector<std::string>> by_serial;
    std::map<std::string, int> by_address;
    std::map<std::string, std::vector<std::string>> by_version;
    int under_test = 0;
    for (const SetupMeter& m : meters) {
        // Testing for exactly 2 reports a repeated address once: three equal entries give one
        // message.
        if (++by_address[m.address] == 2) {
            p.blocking.push_back("Счётчик " + m.address + " указан дважды.");
        }
        // The reference counts for repeated addresses, but needs no serial and no matching
        // version.
        if (m.reference) continue;
        ++under_test;
        const std::string serial = clean_serial(m.serial);
        if (serial.empty()) {
            p.blocking.push_back("Не введён заводской номер счётчика " + m.address + ".");
        } else {
            by_serial[serial].push_back(m.address);
        }
        if (!m.software_version.empty()) by_version[m.software_version].push_back(m.address);
    }
    if (under_test == 0) p.blocking.push_back("Нет ни одного поверяемого счётчика.");
    for (const auto& [serial, addresses] : by_serial) {
        if (addresses.size() < 2) continue;
        std::string list;
        for (const std::string& a : addresses) list += (list.empty() ? "" : ", ") + a;
        p.blocking.push_back("Заводской номер " + serial +
                             " введён у нескольких счётчиков: " + list + ".");
    }
    // On a tie max_element() keeps the first in map order: with "1.2" and "1.3" on one meter each,
    // "1.2" is the norm and the other meter is named.
    if (by_version.size() > 1) {
        // The version most meters have is taken as the batch's; the others are named.
        const auto common = std::max_element(
            by_version.begin(), by_version.end(),
            [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        for (const auto& [version, addresses] : by_version) {
            if (version == common->first) continue;
            for (const std::string& a : addresses) {
                p.warnings.push_back("Версия ПО счётчика " + a + " (" + version +
                                     ") отличается от остальных (" + common->first + ").");
            }
        }
    }
    return p;
}

}  // namespace qvt::stand_app
