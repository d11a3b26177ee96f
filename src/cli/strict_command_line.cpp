#include "cli/strict_command_line.h"

#include <algorithm>
#include <map>
#include <vector>

namespace qvt::cli {

namespace {

// The arguments as CLI11 is to read them, with what it reads more loosely refused first: a
// flag with a value ("--log=1", "--log="), read by CLI11 as the flag given; "-hx", read as -h
// and -x where the one short option stands alone. CLI11 takes "--name=" as a value still to
// come (the next argument); here it is an empty value or refused as missing. CLI11 takes the
// arguments last first.
std::vector<std::string> arguments_for(const CLI::App& app, std::span<const std::string_view> args,
                                       EmptyAfterEquals empty) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        out.emplace_back(arg);
        if (arg == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (!arg.starts_with("--")) {
            if (arg.size() > 2 && arg.starts_with("-")) {
                throw UsageError("unknown option '" + std::string(arg) + "'");
            }
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string name(arg.substr(0, eq));
        const CLI::Option* option = app.get_option_no_throw(name);
        if (option == nullptr) continue;
        const bool flag = option->get_expected_max() == 0;
        if (flag && eq != std::string_view::npos) refuse(name, "takes no value");
        if (!flag && eq == arg.size() - 1) {
            if (empty == EmptyAfterEquals::missing_value) refuse(name, "missing value");
            out.back() = name;
            out.emplace_back();
        } else if (!flag && eq == std::string_view::npos && i + 1 < args.size()) {
            out.emplace_back(args[++i]);
        }
    }
    return {out.rbegin(), out.rend()};
}

}  // namespace

void make_strict(CLI::App& app) {
    app.set_help_flag();
    app.allow_extras();
}

void parse_strictly(CLI::App& app, std::span<const std::string_view> args, EmptyAfterEquals empty) {
    try {
        app.parse(arguments_for(app, args, empty));
    } catch (const CLI::ArgumentMismatch& e) {
        // A value option last with no value: "NAME: 1 required ... missing".
        const std::string text = e.what();
        const std::string name = text.substr(0, text.find(':'));
        if (app.get_option_no_throw(name) != nullptr) refuse(name, "missing value");
        throw UsageError(text);
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    if (const auto extras = app.remaining(); !extras.empty()) {
        throw UsageError("unknown option '" + extras.front() + "'");
    }
}

void for_each_given(
    const CLI::App& app, std::span<const std::string_view> lists,
    const std::function<void(const std::string& name, const std::string& value)>& each) {
    std::vector<std::string> seen;
    std::map<const CLI::Option*, std::size_t> taken;  // the values of each option read so far
    for (const CLI::Option* option : app.parse_order()) {
        const std::string name = option->get_name();
        const bool list = std::find(lists.begin(), lists.end(), name) != lists.end();
        if (!list && std::find(seen.begin(), seen.end(), name) != seen.end()) {
            refuse(name, "given more than once");
        }
        seen.push_back(name);
        const std::size_t index = taken[option]++;
        const bool flag = option->get_expected_max() == 0;
        const auto& results = option->results();
        each(name, !flag && index < results.size() ? results[index] : std::string());
    }
}

void refuse_repeats(const CLI::App& app, std::span<const std::string_view> lists) {
    for_each_given(app, lists, [](const std::string&, const std::string&) {});
}

}  // namespace qvt::cli
