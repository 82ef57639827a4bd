/*
 * Starts child processes, and holds the temporary directories, environment changes and loopback
 * ports that tests need, giving each back in a destructor. ChildProcess and both forms of
 * run_command start their programs through spawn, which merges the caller's variables into the
 * current environment. ChildProcess keeps the parent's ends of two pipes: output is gathered in
 * pending_ and handed out by line, and reaped_ records that the PID has been waited for. The
 * run_command pair waits in exit_code_of instead, and make_test_certificate is built on it. System
 * call failures are mostly turned into exceptions by throw_errno.
 */
#include "tests/support/support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kestrix::testsupport {
namespace {

// Reads errno, so it has to be called before anything else can change it; callers that must close
// descriptors first save errno or close on a path where it no longer matters.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The order vector keeps each name at its first position while the map holds its latest value.
// With A=1, B=2 inherited and B=3, C=4 added, the result is A=1, B=3, C=4, without a second B.
std::vector<std::string> merged_environment(const EnvVars& additions) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // Splits at the first '=', so a value may contain more of them: KX_PROBE=a b=c gives the
        // value "a b=c".
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        if (!vars.contains(name)) order.push_back(name);
        vars[name] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : additions) {
        if (!vars.contains(name)) order.push_back(name);
        vars[name] = value;
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (const auto& name : order) out.push_back(name + "=" + vars[name]);
    return out;
}

// The pointers lead into the caller's strings, which must stay alive and unchanged while the array
// is in use. The closing null is what ends an argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Spawns argv with the given stdin/stdout descriptors (-1: inherit). Returns the PID.
pid_t spawn(std::vector<std::string> argv, EnvVars env, int child_stdin, int child_stdout) {
    if (argv.empty()) throw std::runtime_error("spawn: empty argv");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (child_stdin >= 0) posix_spawn_file_actions_adddup2(&actions, child_stdin, STDIN_FILENO);
    if (child_stdout >= 0) posix_spawn_file_actions_adddup2(&actions, child_stdout, STDOUT_FILENO);
    // Both string vectors stay in scope until posix_spawnp returns, since envp and args only point
    // into them.
    auto env_strings = merged_environment(env);
    auto envp = c_strings(env_strings);
    auto args = c_strings(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawnp returns its error number instead of setting errno, so it is copied there
        // for throw_errno.
        errno = rc;
        throw_errno("cannot start " + argv[0]);
    }
    return pid;
}

}  // namespace

TempDir::TempDir() {
    // An empty TMPDIR counts as unset; otherwise the directory would be created under the root.
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kx-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so templ holds the real directory name
    // afterwards.
    if (!mkdtemp(templ.data())) throw_errno("mkdtemp " + templ);
    path_ = templ;
}

TempDir::~TempDir() {
    // With the error_code overload a file that cannot be removed does not throw out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const Changes& changes) {
    for (const auto& [name, value] : changes) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before the change, because setenv or unsetenv may invalidate the
        // pointer from getenv.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        if (rc != 0) throw_errno("setting " + name);
    }
}

ScopedEnv::~ScopedEnv() {
    // Newest first matters when a name occurs twice: its earliest saved value is then written last
    // and remains.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

ChildProcess::ChildProcess(std::vector<std::string> argv, EnvVars env) {
    int out[2];
    int in[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 stay
    // open there. A child that inherited the write end of its own input would never see it end.
    if (pipe2(out, O_CLOEXEC) != 0) throw_errno("pipe");
    if (pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw_errno("pipe");
    }
    try {
        pid_ = spawn(std::move(argv), std::move(env), in[0], out[1]);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so all four ends are
        // closed here.
        for (int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
        throw;
    }
    ::close(out[1]);
    ::close(in[0]);
    // The parent has just closed its copy of the output's write end; while it was open, read_line
    // could not see the end of output.
    stdout_fd_ = out[0];
    stdin_fd_ = in[1];
}

ChildProcess::~ChildProcess() {
    // A reaped PID may already belong to another process, and kill with -1 would signal far more
    // than one child.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

// Serves from pending_ first and polls only when it holds no newline. If one read brings "PORT
// 1\nab", the call returns "PORT 1" and "ab" waits for the next one.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (stdout_fd_ < 0) return std::nullopt;
        // Recomputed on each pass, so interrupted calls and partial lines do not extend the
        // deadline. Less than a full millisecond truncates to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("child " + std::to_string(pid_) + " wrote no full line within " +
                                     std::to_string(timeout.count()) + " ms (so far: \"" + pending_ + "\")");
        }
        pollfd p{stdout_fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        // A poll that timed out goes round again, where the deadline check throws.
        if (rc == 0) continue;
        char buf[4096];
        ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read from child");
        }
        if (n == 0) {
            ::close(stdout_fd_);
            stdout_fd_ = -1;
            // Text left without a final newline is returned as the last line; the call after that
            // gets nullopt.
            if (pending_.empty()) return std::nullopt;
            std::string line = std::move(pending_);
            pending_.clear();
            return line;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

int ChildProcess::wait_for_port(std::chrono::milliseconds timeout) {
    auto line = read_line(timeout);
    if (!line) {
        // Reaping here supplies the exit status for the message, and a later wait() on this object
        // will throw.
        int status = wait();
        throw std::runtime_error("child " + std::to_string(pid_) + " ended its output without a PORT line (" +
                                 (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                    : "signal " + std::to_string(WTERMSIG(status))) +
                                 ")");
    }
    if (line->rfind("PORT ", 0) == 0) {
        const std::string digits = line->substr(5);
        // At most five digits keeps stoi from overflowing. "70000" gets past this test and is
        // turned down by the range check below.
        if (!digits.empty() && digits.size() <= 5 &&
            digits.find_first_not_of("0123456789") == std::string::npos) {
            int port = std::stoi(digits);
            if (port > 0 && port < 65536) return port;
        }
    }
    throw std::runtime_error("child " + std::to_string(pid_) + " printed \"" + *line + "\" instead of PORT <n>");
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // Marks the descriptor as closed, so neither a second call nor the destructor closes a number
    // that may have been reused.
    stdin_fd_ = -1;
}

int ChildProcess::wait() {
    if (reaped_) throw std::runtime_error("child " + std::to_string(pid_) + " was already reaped");
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) throw_errno("waitpid");
    }
    reaped_ = true;
    return status;
}

ReservedPort::ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw_errno("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed sin_port asks the kernel for a free port, and getsockname writes the chosen one
    // back into a.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        int saved = errno;
        ::close(fd_);
        errno = saved;
        throw_errno("reserving a loopback port");
    }
    port_ = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort() {
    ::close(fd_);
}

namespace {

int exit_code_of(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_errno("waitpid");
    }
    // Exit codes run from 0 to 255, so -1 is distinct from each of them.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_command(const std::vector<std::string>& argv) { return exit_code_of(spawn(argv, {}, -1, -1)); }

int run_command(const std::vector<std::string>& argv, const std::string& input) {
    // A socket rather than a pipe: a command that exits without reading all of it makes the send fail
    // (MSG_NOSIGNAL) instead of ending this process with SIGPIPE.
    int in[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) throw_errno("socketpair");
    pid_t pid = -1;
    try {
        pid = spawn(argv, {}, in[0], -1);
    } catch (...) {
        ::close(in[0]);
        ::close(in[1]);
        throw;
    }
    ::close(in[0]);
    for (std::size_t sent = 0; sent < input.size();) {
        ssize_t n = ::send(in[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A command that has stopped reading is no error: the rest of the input is dropped and its
        // exit code still decides. The send can fail only because the parent closed its own in[0]
        // above.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Waiting comes after in[1] is closed; a command that reads to the end of input would
    // otherwise never finish.
    return exit_code_of(pid);
}

TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& subject_alt_name) {
    TestCertificate out{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
    // A P-256 key: as good as RSA for the tests and generated in milliseconds.
    int rc = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=" + subject_alt_name,
                          "-keyout", out.key, "-out", out.cert, "-days", "30"});
    if (rc != 0) throw std::runtime_error("openssl req failed with exit code " + std::to_string(rc));
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // For an unreadable file nothing is inserted, which sets only the stream's fail state, and
    // str() still returns "".
    text << in.rdbuf();
    return text.str();
}

std::string source_path(const std::string& relative) {
    return std::string(KX_SOURCE_DIR) + "/" + relative;
}

}  // namespace kestrix::testsupport
