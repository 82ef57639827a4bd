/*
 * Starts a program as a child process with a chosen environment, collects both of its outputs and
 * turns its end into a RunResult. TempHome builds the environment that ties a run to its own
 * directory and passes it to run_program. DemoTws writes the address of the simulator it starts
 * into that same home, so it has to exist before the runs that should reach it. A run that cannot
 * be set up throws std::runtime_error, while a child that fails or hangs is reported in the
 * result.
 */
#include "tests/e2e/e2e_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace kestrix::e2e {

std::filesystem::path cli_binary() { return KESTRIX_CLI_BIN; }

namespace {

// The map holds one entry per name, so an override replaces the inherited value instead of adding
// a second one. Unset names are erased before the set ones are applied: a name in both lists ends
// up set.
std::vector<std::string> build_environment(const Env& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : env.unset) vars.erase(name);
    for (const auto& [name, value] : env.set) vars[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // Close-on-exec keeps both pipe ends out of the child. The copies that dup2 makes on
        // descriptors 1 and 2 do not carry the flag, so those stay open there.
        if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    ~Pipe() { close_both(); }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        // The -1 makes a second call harmless: the destructor must not close a number that may
        // belong to another file by then.
        fd[i] = -1;
    }
    void close_both() {
        close_end(0);
        close_end(1);
    }
};

}  // namespace

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args, const Env& env,
                      std::chrono::milliseconds limit) {
    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into argv_text, which must not grow or go away before the spawn. The
    // same holds for envp and env_text.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = build_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number, so the message is built from rc and not from errno.
    int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_text[0] + ": " + std::strerror(rc));
    // While this process holds a write end, reading never reaches the end of the output and the
    // loop below would not finish.
    out.close_end(1);
    err.close_end(1);

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes are polled together: a child blocked on a full standard error would otherwise
    // hang a reader that waits for standard output.
    std::array<pollfd, 2> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The flag limits the kill to one. Afterwards the loop goes on draining what the child had
        // written until both pipes end.
        if (left.count() <= 0 && !result.timed_out) {
            ::kill(pid, SIGKILL);  // our own child, by its id
            result.timed_out = true;
        }
        int n = ::poll(fds.data(), fds.size(), result.timed_out ? 1000 : static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buf[8192];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips negative descriptors. The Pipe still owns the real one and closes it.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child killed at its limit by SIGKILL (9) gives 128 + 9 = 137.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    return result;
}

std::filesystem::path TempHome::config_path() const { return path() / ".config" / "kestrix" / "config.toml"; }

std::filesystem::path TempHome::write_config(const std::string& toml) const {
    return write_file(".config/kestrix/config.toml", toml);
}

std::filesystem::path TempHome::write_file(const std::string& relative, const std::string& text) const {
    auto p = path() / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    // Flushing here reports a failed open or write at once; an error during the destructor's own
    // flush would go unnoticed.
    if (!f.flush()) throw std::runtime_error("cannot write " + p.string());
    return p;
}

Env TempHome::env(const Env& extra) const {
    Env env;
    env.set["HOME"] = path().string();
    env.set["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (path() / "no-session-bus").string();
    // A caller can still turn the variable on through extra.set, because build_environment erases
    // first and sets afterwards.
    env.unset = {"KESTRIX_DEBUG"};
    for (const auto& [name, value] : extra.set) env.set[name] = value;
    for (const auto& name : extra.unset) {
        // Without this erase, a default such as HOME would come back, as set entries win over
        // unset ones.
        env.set.erase(name);
        env.unset.push_back(name);
    }
    return env;
}

RunResult TempHome::run(const std::vector<std::string>& args, const Env& extra,
                        std::chrono::milliseconds limit) const {
    return run_program(cli_binary(), args, env(extra), limit);
}

std::string ibkr_config(const std::string& gateway_address, const std::string& tables,
                        const std::string& broker_lines) {
    return "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://127.0.0.1:9\"\ngateway_address = \"" +
           gateway_address + "\"\n" + broker_lines + "\n" + tables;
}

DemoTws::DemoTws(const TempHome& home, const std::vector<std::string>& extra_args)
    : sim_(testsupport::source_path("sim/tws/demo.json"), extra_args) {
    home.write_config(ibkr_config(sim_.address(), "[account]\nid = \"DU1234567\"\nallow_live = false\n"));
}

std::vector<nlohmann::json> DemoTws::received(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : sim_.records(name)) out.push_back(r.value("named", nlohmann::json::object()));
    return out;
}

}  // namespace kestrix::e2e
