#pragma once
// A background session of the real binary for one test: a private runtime directory for its socket, the
// start (detached, as a user starts it), and the end: `session stop`, else the session's process is
// killed by the id it printed.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.hpp"

namespace kestrix::e2e {

// A socket listening at `path` (whatever was there is removed first), for a stand-in of the session; -1
// when it cannot be made.
inline int listen_at(const std::string& path) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    return listener;
}

// The hello a stand-in for the session says first: `config` (ibkr) with `fingerprint`, pid 1.
inline std::string stand_in_hello(const std::string& config, const std::string& fingerprint) {
    return nlohmann::json{{"v", 3},
                          {"hello", {{"config", config}, {"broker", "ibkr"}, {"fingerprint", fingerprint}, {"pid", 1}}}}
               .dump() +
           "\n";
}

class WarmSession {
public:
    // How a run of the binary is made: the arguments and the environment entries to add.
    using Runner = std::function<RunResult(const std::vector<std::string>&, const Env&)>;

    // Runs in the home's environment; the runtime directory goes below the home.
    explicit WarmSession(const TempHome& home)
        : WarmSession(home.path(), [&home](const std::vector<std::string>& args, const Env& env) {
              return home.run(args, env, std::chrono::seconds(120));
          }) {}
    // `dir`: where the private runtime directory goes.
    WarmSession(const std::filesystem::path& dir, Runner runner) : dir_(dir), runner_(std::move(runner)) {
        std::filesystem::create_directories(runtime_dir());
        ::chmod(runtime_dir().c_str(), 0700);
        extra_.set["XDG_RUNTIME_DIR"] = runtime_dir().string();
    }
    ~WarmSession() { end(); }
    WarmSession(const WarmSession&) = delete;
    WarmSession& operator=(const WarmSession&) = delete;

    std::filesystem::path runtime_dir() const { return dir_ / "run"; }
    std::filesystem::path socket_dir() const { return runtime_dir() / "kestrix"; }

    // Runs kestrix-cli with the session's environment.
    RunResult run(const std::vector<std::string>& args, const Env& more = {}) const {
        Env env = extra_;
        for (const auto& [k, v] : more.set) env.set[k] = v;
        env.unset.insert(env.unset.end(), more.unset.begin(), more.unset.end());
        RunResult r = runner_(args, env);
        EXPECT_FALSE(r.timed_out) << args.back();
        return r;
    }

    // `session start`; remembers the session's process id from "Session listening on PATH (pid N)".
    RunResult start(const Env& more = {}) {
        RunResult r = run({"session", "start"}, more);
        std::smatch m;
        if (std::regex_search(r.out, m, std::regex(R"(^Session listening on (\S+) \(pid ([0-9]+)\)\n$)"))) {
            socket_ = m[1];
            pid_ = std::stoi(m[2]);
        }
        return r;
    }

    std::optional<pid_t> pid() const { return pid_; }
    const std::string& socket() const { return socket_; }

    // Whether the session's process is still there (a zombie left to a parent that does not reap counts as
    // gone).
    bool alive() const;
    // The state letter of the session's process in /proc/PID/stat ('T' stopped by a signal, 'Z' a zombie,
    // ...); 0 when there is none to read.
    char state() const;

    // Stops the session (`session stop`); kills what is left of it by its id.
    void end() {
        if (!pid_) return;
        if (alive()) run({"session", "stop"});
        if (alive()) ::kill(*pid_, SIGKILL);
        pid_.reset();
    }

private:
    std::filesystem::path dir_;
    Runner runner_;
    Env extra_;
    std::optional<pid_t> pid_;
    std::string socket_;
};

inline bool WarmSession::alive() const {
    return pid_ && ::kill(*pid_, 0) == 0 && state() != 'Z';
}

inline char WarmSession::state() const {
    if (!pid_) return 0;
    // "PID (COMMAND) STATE ...": the command may hold spaces and parentheses, so the last ')' ends it.
    std::string text = testsupport::read_file("/proc/" + std::to_string(*pid_) + "/stat");
    std::size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

}  // namespace kestrix::e2e
