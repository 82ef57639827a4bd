// The command's side of the session: find it, hand it a command line, relay its answers.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "cli/session/protocol.hpp"
#include "cli/session/session.hpp"
#include "cli/session/socket.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix::cli::session {

namespace {

using Clock = std::chrono::steady_clock;

// A connection to the target's session that has said hello.
struct Link {
    // Owns the connection. The reader is given the descriptor's number alone, so it must not be
    // used once fd is closed.
    Fd fd;
    LineReader reader;
    // The object inside the hello line; stop() takes the session's pid from it.
    Json hello;
};

// A connection to the target's session socket, not greeted yet: nullopt when nobody of this user listens.
std::optional<Fd> connect_session(const Target& target) {
    auto socket = session_socket_path(target.config_path, target.broker(), false);
    if (!socket) return std::nullopt;
    return connect_to(*socket);
}

// The session on `fd`, when it answers its hello within a moment and names the same target.
std::optional<Link> greet(Fd fd, const Target& target) {
    Link link{std::move(fd), LineReader(-1), {}};
    link.reader = LineReader(link.fd.get());
    std::string line;
    if (link.reader.read_line(line, Clock::now() + std::chrono::seconds(2)) != LineReader::Status::Line)
        return std::nullopt;
    auto answer = parse_answer(line);
    if (!answer || answer->key != "hello" || !answer->value.is_object()) return std::nullopt;
    const Json& h = answer->value;
    if (h.value("config", "") != target.config_path || h.value("broker", "") != target.broker()) return std::nullopt;
    link.hello = h;
    return link;
}

// The session of the target, when one answers its hello within a moment and names the same target.
std::optional<Link> find(const Target& target) {
    auto fd = connect_session(target);
    if (!fd) return std::nullopt;
    return greet(std::move(*fd), target);
}

std::string none_running(const Target& target) {
    return fmt::format("No session running for {} ({})\n", escape_control(target.config_path), target.broker());
}

// Reads answers to the end: out/err bytes to the streams, questions to this terminal, status documents to
// `status_out`. The exit status the session sent, or 1 (with the reason) when the exchange broke off or
// the session stayed silent for `silence` (no limit: none). 0 once `stop` is set.
int relay(Link& link, Output io, Json* status_out = nullptr,
          std::optional<Clock::duration> silence = std::nullopt, const std::atomic<bool>* stop = nullptr) {
    std::string line;
    for (;;) {
        std::optional<Clock::time_point> deadline;
        if (silence) deadline = Clock::now() + *silence;
        LineReader::Status got = link.reader.read_line(line, deadline, stop);
        if (got == LineReader::Status::Stopped) return 0;
        if (got == LineReader::Status::TimedOut) {
            io.out.flush();
            io.err << fmt::format(
                "The session stopped answering ({:g} s without a word); what the command did is not known: check "
                "with --no-session\n",
                std::chrono::duration<double>(*silence).count());
            return 1;
        }
        if (got != LineReader::Status::Line) {
            io.out.flush();
            io.err << "The session ended before the command finished\n";
            return 1;
        }
        auto answer = parse_answer(line);
        if (!answer) {
            io.err << "The session sent an unreadable answer\n";
            return 1;
        }
        const Json& v = answer->value;
        if ((answer->key == "out" || answer->key == "err") && v.is_string()) {
            auto bytes = base64_decode(v.get_ref<const std::string&>());
            if (!bytes) {
                io.err << "The session sent an unreadable answer\n";
                return 1;
            }
            std::ostream& to = answer->key == "out" ? io.out : io.err;
            to.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
            to.flush();  // as it came: a stream's lines reach `| jq` and `| head` one by one
        } else if (answer->key == "prompt" && v.is_string()) {
            io.out.flush();
            io.err << v.get_ref<const std::string&>();
            io.err.flush();
            std::string typed;
            Json reply = std::getline(std::cin, typed) ? Json(typed) : Json(nullptr);
            if (!write_all(link.fd.get(), answer_line("answer", reply))) {
                io.err << "The session ended before the command finished\n";
                return 1;
            }
        } else if (answer->key == "alive") {
            // the session is still working on it
        } else if (answer->key == "status" && status_out != nullptr) {
            *status_out = v;
        } else if (answer->key == "exit" && v.is_number_integer()) {
            return v.get<int>();
        } else if (answer->key == "error" && v.is_string()) {
            io.err << fmt::format("Session: {}\n", escape_control(v.get_ref<const std::string&>()));
            return 1;
        } else {
            io.err << "The session sent an unreadable answer\n";
            return 1;
        }
    }
}

// Whether the process is there and not only waiting to be reaped.
bool running(pid_t pid) {
    // Signal 0 delivers nothing and just tests for the process. It succeeds for a zombie too,
    // which is why the state is read below.
    if (::kill(pid, 0) != 0) return false;
    std::string text;
    Fd stat(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (stat.get() >= 0) {
        char buffer[512];  // the state follows the command name, which is at most 16 characters
        ssize_t n = ::read(stat.get(), buffer, sizeof buffer);
        if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
    }
    // The last ")" is the one to find, since the command name may contain one itself: in "12 (a)
    // b) Z 1" the state is two characters after it. When the file cannot be read, the answer of
    // kill stands and the process counts as running.
    std::size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

std::string local_time(std::int64_t epoch_ms) { return format_local(epoch_ms, "%Y-%m-%d %H:%M:%S"); }

// Divisions round down: 119999 ms is "119 s ago" and 120000 ms is "2 min ago". A negative age
// shows as 0 ms.
std::string age(std::int64_t ms) {
    if (ms < 1000) return fmt::format("{} ms ago", ms < 0 ? 0 : ms);
    if (ms < 120'000) return fmt::format("{} s ago", ms / 1000);
    return fmt::format("{} min ago", ms / 60'000);
}

}  // namespace

std::string config_fingerprint(const Config& config) {
    const BrokerConfig& b = config.broker;
    auto optional_text = [](const auto& v) { return v ? fmt::format("={}", *v) : std::string("-"); };
    const std::string type(broker_type_key(b.broker_type)), gateway = optional_text(b.gateway_address),
        client = optional_text(b.client_id), session_client = optional_text(config.session.client_id),
        account = optional_text(config.account.id), live = config.account.allow_live ? "live" : "paper";
    return fmt::format("{:016x}",
                       hash_parts({type, b.base_url, gateway, client, session_client, account, live}));
}

bool serves(const Command& command) {
    return !std::holds_alternative<OrderHistoryArgs>(command) && !std::holds_alternative<ProbeHistoryArgs>(command);
}

bool only_reads(const Command& command) {
    if (const auto* locate = std::get_if<LocateArgs>(&command))
        return std::holds_alternative<LocateDestinationsArgs>(locate->action) ||
               std::holds_alternative<LocateListArgs>(locate->action);
    return std::holds_alternative<StatusArgs>(command) || std::holds_alternative<PositionsArgs>(command) ||
           std::holds_alternative<OrdersArgs>(command) || std::holds_alternative<AccountsArgs>(command) ||
           std::holds_alternative<LookupArgs>(command) || std::holds_alternative<QuoteArgs>(command) ||
           std::holds_alternative<WatchArgs>(command) || std::holds_alternative<EventsArgs>(command);
}

std::optional<int> run_remote(const Target& target, const Command& command, const std::vector<std::string>& args,
                              Output io, const std::atomic<bool>* stop) {
    // The request is made before the connect: the session, woken by it, finds the request there sooner.
    const std::string fingerprint = config_fingerprint(target.config);
    const auto silence = milliseconds_from_env("KESTRIX_SESSION_SILENCE_MS").value_or(answer_silence_limit);
    const std::string request = encode_request(RunRequest{target.config_path, target.broker(), fingerprint, args,
                                                          ::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1,
                                                          silence});
    auto fd = connect_session(target);
    if (!fd) return std::nullopt;
    // A command that only reads goes out with the connect, so that the session finds it as it accepts and
    // answers in one go instead of after a round trip for its hello. Whatever happens to it then, nothing
    // changes at the broker: the session runs no request whose target or settings differ from those its
    // hello names (and that hello is checked below as for any command), and one that answers too late to
    // be waited for at most runs it beside this command running by itself.
    const bool early = only_reads(command);
    // A request that did not go out whole was never taken: the session acts on complete lines only.
    if (early && !write_all(fd->get(), request)) return std::nullopt;
    auto link = greet(std::move(*fd), target);
    if (!link) return std::nullopt;
    if (link->hello.value("fingerprint", "") != fingerprint) {
        // Started before the file last changed: what it has connected (or allows) may not be what the file
        // says now. It runs nothing of this command (a request that went out with the connect it refuses for
        // its settings); the command runs by itself under the file as it is.
        io.err << fmt::format("The session for {} was started with other settings; running without it "
                              "(`session stop` ends it)\n",
                              escape_control(target.config_path));
        return std::nullopt;
    }
    if (!early && !write_all(link->fd.get(), request)) return std::nullopt;
    return relay(*link, io, nullptr, silence, stop);
}

int status(const Target& target, bool json, Output io) {
    auto link = find(target);
    if (!link || !write_all(link->fd.get(), encode_request(StatusRequest{}))) {
        io.err << none_running(target);
        return 1;
    }
    Json doc;
    // The session answers a status at once; one that does not is not waited for.
    int code = relay(*link, io, &doc, std::chrono::seconds(5));
    if (code != 0) return code;
    if (!doc.is_object()) {
        io.err << "The session sent an unreadable answer\n";
        return 1;
    }
    if (json) {
        io.out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
        return 0;
    }
    // The account and the last failure come from the broker: shown with control characters escaped.
    auto text = [&](const char* key) {
        const Json& v = doc.contains(key) ? doc[key] : Json();
        return escape_control(v.is_string() ? v.get<std::string>() : v.is_null() ? std::string("-") : v.dump());
    };
    auto number = [&](const char* key) -> std::optional<std::int64_t> {
        return doc.contains(key) && doc[key].is_number_integer() ? std::optional(doc[key].get<std::int64_t>())
                                                                 : std::nullopt;
    };
    std::string state = "live";
    if (auto since = number("reconnectingSince")) state = fmt::format("reconnecting since {}", local_time(*since));
    io.out << fmt::format("Session:         {} ({}), pid {}\n", text("config"), text("broker"), text("pid"));
    io.out << fmt::format("Socket:          {}\n", text("socket"));
    io.out << fmt::format("Broker:          {}\n", text("broker"));
    io.out << fmt::format("Account:         {}\n", text("account"));
    io.out << fmt::format("State:           {}\n", state);
    if (auto since = number("connectedSince")) io.out << fmt::format("Connected since: {}\n", local_time(*since));
    io.out << fmt::format("Last event:      {}\n",
                          number("lastEventAgeMs") ? age(*number("lastEventAgeMs")) : std::string("none yet"));
    io.out << fmt::format("Reconnects:      {}\n", text("reconnects"));
    if (!doc["lastFailure"].is_null()) io.out << fmt::format("Last failure:    {}\n", text("lastFailure"));
    io.out << fmt::format("Clients served:  {}\n", text("clientsServed"));
    return 0;
}

int stop(const Target& target, Output io) {
    auto link = find(target);
    if (!link || !write_all(link->fd.get(), encode_request(StopRequest{}))) {
        io.err << none_running(target);
        return 1;
    }
    int code = relay(*link, io);
    // The session answers once it has stopped everything; wait for the process itself to be gone.
    pid_t pid = link->hello.value("pid", 0);
    // Looks every 20 ms for at most 30 s, then returns the session's code in any case. A hello
    // without a pid gives 0, which skips the wait; kill would take 0 as the caller's whole process
    // group.
    auto limit = Clock::now() + std::chrono::seconds(30);
    while (pid > 0 && running(pid) && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (code == 0) io.err << "Session stopped\n";
    return code;
}

}  // namespace kestrix::cli::session
