// kestrix-tui: the full-screen trading terminal (run as `kestrix-cli tui [SYMBOL]`).
//
// Everything that can refuse the start is checked before the terminal is taken, so its message lands on a
// normal screen: the command line, the configuration, the hotkey bindings, the theme, a terminal on both
// ends, the warm session, the connect. Once taken, the terminal is given back on every way out (quit,
// Ctrl+C, signals, an exception) before anything more is printed.
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/session/session.hpp"
#include "cli/session/socket.hpp"
#include "core/connectors/connectors.hpp"
#include "core/live/live_connection.hpp"
#include "core/util/text.hpp"
#include "tui/app/app.hpp"
#include "tui/app/connection.hpp"
#include "tui/app/options.hpp"
#include "tui/app/signals.hpp"
#include "tui/app/terminal.hpp"
#include "tui/app/tmux.hpp"
#include "tui/input/hotkeys.hpp"
#include "tui/screen/screen.hpp"
#include "tui/screen/theme.hpp"

namespace {

using namespace kestrix;
using namespace kestrix::tui;

int run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");

    // 1. The command line, the configuration and what it asks of the terminal.
    auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::cerr << fmt::format("Error: {}\n", options.error());
        return 2;
    }
    Result<Config> loaded = load_config(options->config);
    if (!loaded) {
        std::cerr << fmt::format("Error loading config: {}\n", escape_control(loaded.error().to_string()));
        return 1;
    }
    Config& config = *loaded;
    if (options->broker) {
        std::optional<BrokerType> type = parse_broker_type(*options->broker);
        if (!type) {
            std::cerr << fmt::format("Unknown broker type '{}' (expected: dxtrade, ibkr)\n",
                                     escape_control(*options->broker));
            return 1;
        }
        config.broker.broker_type = *type;
    }
    auto hotkeys = load_hotkeys(config.hotkeys);
    if (!hotkeys) {
        std::cerr << fmt::format("Error in the hotkeys: {}\n", escape_control(hotkeys.error().message()));
        return 1;
    }
    auto theme = parse_theme(config.theme ? std::optional<std::string_view>(*config.theme) : std::nullopt);
    if (!theme) {
        std::cerr << fmt::format("Error loading config: {}\n", escape_control(theme.error().message()));
        return 1;
    }
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) {
        std::cerr << "The terminal needs a terminal: standard input and output must both be one\n";
        return 1;
    }

    // 2. Beside a warm session for the same configuration (see connection.hpp).
    std::optional<std::string> config_path = options->config;
    if (!config_path) config_path = default_config_path().value_or(std::string());
    cli::session::Target target{config, cli::session::canonical_path(*config_path).value_or(*config_path)};
    const BesideSession beside =
        beside_session(config.broker.broker_type, cli::session::HostedSession::running_for(target));
    if (beside == BesideSession::Refuse) {
        std::cerr << session_refusal(target.config_path);
        return 1;
    }

    // 3. The live connection, with the terminal's own client id.
    std::cerr << fmt::format("Connecting to {} ({})...\n", escape_control(config.broker.base_url),
                             broker_type_name(config.broker.broker_type));
    Config connect_config = config;
    connect_config.broker.client_id = terminal_client_id(config);
    auto live = LiveConnection::open([connect_config] { return open_broker(connect_config); });
    if (!live) {
        std::cerr << fmt::format("Connection failed: {}\n", escape_control_lines(live.error().to_string()));
        return 1;
    }
    auto lease = (*live)->follow();
    if (!lease) {
        std::cerr << fmt::format("Connection failed: {}\n", escape_control_lines(lease.error().to_string()));
        return 1;
    }
    std::unique_ptr<cli::session::HostedSession> hosted;
    std::optional<std::string> first_message;
    if (beside == BesideSession::Host) {
        auto started = cli::session::HostedSession::start(**live, target, Timings::defaults());
        if (started) hosted = std::move(*started);
        else {
            std::string why = started.error();
            while (!why.empty() && why.back() == '\n') why.pop_back();
            first_message = fmt::format("other shells' commands are not served: {}", why);
        }
    } else {
        first_message = "a warm session serves the other shells' commands; this terminal has its own client id";
    }
    if (auto warning = escape_time_warning()) first_message = *warning;

    // 4. The terminal taken: signals to the loop, raw keys, the screen; given back by the owners' ends.
    auto signals = SignalPipe::install();
    if (!signals) {
        std::cerr << fmt::format("Error: {}\n", signals.error().message());
        return 1;
    }
    auto modes = TerminalModes::take(STDIN_FILENO, STDOUT_FILENO);
    if (!modes) {
        std::cerr << fmt::format("Error: {}\n", modes.error().message());
        return 1;
    }
    ScreenOptions screen_options;
    screen_options.input_fd = STDIN_FILENO;
    screen_options.output_fd = STDOUT_FILENO;
    screen_options.theme = *theme;
    screen_options.no_color = no_color_requested();
    auto screen = Screen::open(screen_options);
    if (!screen) {
        (*modes)->give_back();
        std::cerr << fmt::format("Error: the screen cannot start: {}\n", screen.error().message());
        return 1;
    }
    // The connectors' progress lines (a reconnect's) would write over the screen: standard error goes to
    // nothing while it is up, and comes back before anything is printed.
    const int saved_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0 && saved_stderr >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    int status = 1;
    std::optional<std::string> fatal;
    std::optional<std::string> farewell;
    try {
        status = run_app(AppParts{.config = config,
                                  .hotkeys = std::move(*hotkeys),
                                  .symbol = options->symbol,
                                  .live = **live,
                                  .lease = std::move(*lease),
                                  .modes = **modes,
                                  .signals = **signals,
                                  .screen = **screen,
                                  .input_fd = STDIN_FILENO,
                                  .first_message = first_message,
                                  .farewell = &farewell});
    } catch (const std::exception& e) {
        fatal = e.what();
    }
    // 5. Given back before anything is printed, then the connection ends.
    (*screen)->close();
    (*modes)->give_back();
    if (saved_stderr >= 0) {
        ::dup2(saved_stderr, STDERR_FILENO);
        ::close(saved_stderr);
    }
    hosted.reset();
    (*live)->stop();
    if (fatal) {
        std::cerr << fmt::format("Error: {}\n", escape_control(*fatal));
        return 1;
    }
    if (farewell) std::cerr << escape_control(*farewell) << "\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
