/*
 * Runs a series of checks on the set-up and prints each result, with a hint for every failure,
 * ending with status 0 only when all passed. The configuration comes first because the broker and
 * session checks need its parsed settings: if it can't be loaded, or the broker override is
 * unknown, those two are skipped and the time zone is still checked. Every step adds its results
 * to one list, and nothing is printed until that list is complete. It then goes out either as a
 * JSON document or as one line per check.
 */
#include "cli/cmd_doctor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "cli/session/session.hpp"
#include "cli/session/socket.hpp"
#include "core/domain/checkup.hpp"
#include "core/config/config.hpp"
#include "core/config/config_file.hpp"
#include "core/config/config_keys.hpp"
#include "core/connectors/connectors.hpp"
#include "core/domain/json_codec.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix::cli {
namespace {

// The configuration file, read as the commands read it but without moving credentials anywhere.
struct ConfigFile {
    std::string path;
    std::optional<Config> config;  // absent when a check below failed
};

ConfigFile check_config_file(const Cli& cli, Checkups& out) {
    ConfigFile file;
    if (cli.config) {
        file.path = *cli.config;
    } else if (auto path = default_config_path()) {
        file.path = *path;
    } else {
        out.push_back(Checkup::failed("config", "HOME is not set", "Set HOME, or pass the file with --config PATH."));
        return file;
    }
    // Only messages use the escaped form; the file itself is opened by the raw path.
    const std::string shown = escape_control(file.path);
    struct stat st {};
    // The NUL test has to come first: c_str() ends at the first NUL for stat, which would then
    // look at a shorter path than the one given.
    if (file.path.find('\0') != std::string::npos || ::stat(file.path.c_str(), &st) != 0) {
        out.push_back(Checkup::failed("config", fmt::format("{} not found", shown),
                                      fmt::format("Copy config.example.toml to {} and set [broker] base_url.", shown)));
        return file;
    }
    auto text = read_text_file(file.path);
    if (!text) {
        out.push_back(Checkup::failed("config", fmt::format("{} cannot be read: {}", shown, text.error()),
                                      fmt::format("Make {} a readable text file (chmod 600 {}).", shown, shown)));
        return file;
    }
    auto parsed = Config::parse(*text, file.path);
    if (!parsed) {
        out.push_back(Checkup::failed("config", escape_control(parsed.error().message()),
                                      "Correct the line the message names (config.example.toml shows every key)."));
        return file;
    }
    // The mask drops the file-type bits, so a regular file's 0100644 becomes 0644. Then 0644 & 077
    // is 044, which fails if the file holds credentials, while 0600 & 077 is 0 and passes. Without
    // credentials, 0644 passes too.
    const unsigned mode = st.st_mode & 07777;
    const bool holds_credentials = parsed->broker.username || parsed->broker.password;
    if (holds_credentials && (mode & 077) != 0) {
        out.push_back(Checkup::failed(
            "config",
            fmt::format("{} holds a user name or password and is readable by others (mode {:04o})", shown, mode),
            fmt::format("Run chmod 600 {} now; the next command moves the credentials into the keyring.", shown)));
    } else {
        out.push_back(Checkup::pass("config", fmt::format("{} (mode {:04o}{})", shown, mode,
                                                           holds_credentials ? ", still holds credentials" : "")));
    }

    // The text is searched separately because unknown keys don't make the parse above fail.
    std::vector<std::string> unknown;
    for (const auto& key : unknown_config_keys(*text))
        unknown.push_back(key.suggestion ? fmt::format("`{}`, did you mean `{}`?", key.key, *key.suggestion)
                                         : fmt::format("`{}`", key.key));
    if (unknown.empty())
        out.push_back(Checkup::pass("config-keys", "every key is known"));
    else
        out.push_back(Checkup::failed("config-keys", fmt::format("unknown key {}", fmt::join(unknown, "; ")),
                                      "Rename or remove it: the program ignores keys it does not know."));
    // Reached even when the mode or the keys failed above: the settings are usable, so the broker
    // and session checks still run.
    file.config = std::move(*parsed);
    return file;
}

// The warm session of this configuration: none (fine), running and connected, or running but cut off.
Checkup check_session(const Config& config, const std::string& config_path) {
    // Resolved as the other commands do it, so the same session is found however the path is
    // spelled; a path that can't be resolved is used as given.
    session::Target target{config, session::canonical_path(config_path).value_or(config_path)};
    // The status command writes into these local streams, which keeps its text out of the doctor's
    // own output. Any non-zero status counts as no session, and that is a pass.
    std::ostringstream out;
    std::ostringstream err;
    if (session::status(target, true, {out, err}) != 0)
        return Checkup::pass("session", "none running (each command connects by itself)");
    // With exceptions off, malformed text gives a discarded value, which is not an object, so one
    // test covers both bad JSON and JSON of another shape.
    Json doc = Json::parse(out.str(), nullptr, false);
    if (!doc.is_object())
        return Checkup::failed("session", "the session sent an unreadable answer",
                               "Restart it: kestrix-cli session stop, then kestrix-cli session start.");
    const std::string pid = doc.contains("pid") ? doc["pid"].dump() : "?";
    // A missing field and a null one both mean connected.
    if (doc.contains("reconnectingSince") && !doc["reconnectingSince"].is_null())
        return Checkup::failed("session",
                               fmt::format("pid {} is running but has lost the broker and is reconnecting", pid),
                               "Check that the broker answers (see the checks above), or restart the session.");
    return Checkup::pass("session", fmt::format("pid {} is running and connected", pid));
}

Checkup check_time_zone() {
    if (new_york_rules_available())
        return Checkup::pass("timezone", fmt::format("America/New_York from {}", kNewYorkZoneFile));
    return Checkup::failed("timezone", fmt::format("{} cannot be read", kNewYorkZoneFile),
                           "Install the time-zone database: sudo apt install tzdata.");
}

Checkups run_checks(const Cli& cli, const DoctorArgs& args) {
    Checkups out;
    ConfigFile file = check_config_file(cli, out);
    if (file.config) {
        Config& config = *file.config;
        if (cli.broker) {
            if (auto type = parse_broker_type(*cli.broker)) {
                config.broker.broker_type = *type;
            } else {
                out.push_back(Checkup::failed("broker",
                                              fmt::format("unknown broker type '{}'", escape_control(*cli.broker)),
                                              "Use -b dxtrade or -b ibkr (lower case)."));
                // Emptying the settings is what skips the broker and session checks below. It also
                // ends the life of what `config` refers to, so nothing may use that reference
                // after this.
                file.config.reset();
            }
        }
    }
    if (file.config) {
        const Config& config = *file.config;
        Checkups broker = broker_checkups(config, args.login);
        out.insert(out.end(), std::make_move_iterator(broker.begin()), std::make_move_iterator(broker.end()));
        out.push_back(check_session(config, file.path));
    }
    out.push_back(check_time_zone());
    return out;
}

// An empty NO_COLOR leaves colour on; only a non-empty value turns it off.
bool plain_output() {
    const char* no_color = std::getenv("NO_COLOR");
    return ::isatty(STDOUT_FILENO) != 1 || (no_color != nullptr && *no_color != '\0');
}

}  // namespace

int cmd_doctor(const Cli& cli, const DoctorArgs& args, Output io) {
    const Checkups checks = run_checks(cli, args);
    bool all_ok = true;
    for (const auto& c : checks) all_ok = all_ok && c.ok;

    if (args.json) {
        OrderedJson list = OrderedJson::array();
        for (const auto& c : checks) {
            // `hint` is present for passed checks too, as null, so each entry has the same four
            // keys.
            list.push_back({{"name", c.name},
                            {"result", c.ok ? "ok" : "fail"},
                            {"detail", c.detail},
                            {"hint", c.ok ? OrderedJson() : OrderedJson(c.fix)}});
        }
        OrderedJson doc{{"ok", all_ok}, {"checks", std::move(list)}};
        // The replace handler substitutes invalid UTF-8, which a path or message may contain; the
        // default handler would throw instead of printing the report.
        io.out << doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace) << "\n";
        return all_ok ? 0 : 1;
    }
    const bool plain = plain_output();
    for (const auto& c : checks) {
        // A check mark or a cross in colour on a terminal; plain words (lined up) elsewhere.
        const std::string_view mark = plain ? (c.ok ? "ok  " : "FAIL")
                                            : (c.ok ? "\x1b[32m\u2713\x1b[0m" : "\x1b[31m\u2717\x1b[0m");
        io.out << fmt::format("{} {}: {}", mark, c.name, c.detail);
        if (!c.ok) io.out << fmt::format(" \u2014 {}", c.fix);
        io.out << "\n";
    }
    return all_ok ? 0 : 1;
}

}  // namespace kestrix::cli
