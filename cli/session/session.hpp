#pragma once
// The background session: one connection kept alive (kestrix::LiveConnection) serving the commands of the same
// user for the same configuration file and broker type through a Unix socket (cli/session/protocol.hpp).

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "core/broker/broker.hpp"
#include "core/config/config.hpp"
#include "core/broker/timings.hpp"
#include "core/connectors/connectors.hpp"
#include "core/live/live_connection.hpp"

namespace kestrix::cli::session {

// What a session is for: the configuration as loaded (broker override applied) and where it came from.
struct Target {
    Config config;
    std::string config_path;  // canonical
    std::string broker() const { return std::string(broker_type_key(config.broker.broker_type)); }
};

// 16 hex digits of a hash of every setting that changes what is connected or what may be sent: broker type,
// base URL, gateway, client ids, account, live guard. A session serves only commands that loaded a file
// with the same settings as the one it was started with. Credentials are no part of it.
std::string config_fingerprint(const Config& config);

// Whether a session serves `command`. order-history and probe-history never are: they may need another
// account, and their answers arrive on the stream as ordinary order updates, which would enter the
// session's picture; they connect by themselves instead.
bool serves(const Command& command);

// `session start`: refuses when a session for the target answers; prints the connect's progress, connects
// once (with the session's own TWS client id), then listens and prints where. Without `foreground` the
// session goes on in a detached child and this process exits once it is ready (0) or has failed (1).
int start(const Target& target, bool foreground, Output io, const ConnectFn& connect, const Timings& timings);

// `session status` and `session stop`. Exit status 1 with "No session running for ..." when none answers.
int status(const Target& target, bool json, Output io);
int stop(const Target& target, Output io);

// Whether `command` only reads (the reports, lookup, quote, watch, events, the locate destinations and
// list): running it twice changes nothing at the broker.
bool only_reads(const Command& command);

// Runs one command line (`args`, parsed as `command`) through the target's session: its exit status, or
// nullopt when no session answered as the target's (the caller then connects by itself). A command that
// only reads is sent with the connect, before the session's hello is read; any other is sent only once the
// hello has named the target and its settings, and once sent it is never sent again another way. Once
// `stop` is set (a stream command told to end) the link is closed, which tells the session to end the
// command, and the status is 0.
std::optional<int> run_remote(const Target& target, const Command& command, const std::vector<std::string>& args,
                              Output io, const std::atomic<bool>* stop = nullptr);

// A session served from another program's live connection (the trading terminal): while it runs, the
// commands of other shells for the same target go through that one connection instead of logging in beside
// it. It serves exactly what a started session serves, from its own thread; a `session stop` is refused
// (the terminal's connection ends with the terminal), it never idles out, and it takes no signal. Going
// away stops serving and removes the socket; the live connection stays its owner's.
class HostedSession {
public:
    // Listens on the target's session socket. The error (a line ending in "\n"): a session already
    // answers there ("A session is already running for ..."), or the socket cannot be made.
    static std::expected<std::unique_ptr<HostedSession>, std::string> start(LiveConnection& live, Target target,
                                                                           const Timings& timings);
    // Whether a session for the target answers now.
    static bool running_for(const Target& target);

    HostedSession(const HostedSession&) = delete;
    HostedSession& operator=(const HostedSession&) = delete;
    ~HostedSession();

    const std::string& socket() const { return socket_; }

private:
    HostedSession() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string socket_;
};

}  // namespace kestrix::cli::session
