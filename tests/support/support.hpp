#pragma once
// Test support shared by the unit, end-to-end and fuzz tests: child processes (loopback peers and
// simulators, the real binary), temporary directories, scoped environment changes and self-signed TLS
// certificates.
//
// Peer convention: a peer binds 127.0.0.1 port 0 and, once listening, prints exactly one line
// "PORT <n>" on standard output; its diagnostics go to standard error (inherited, so they show in the test
// log). Its standard input is a pipe that stays open until the ChildProcess is destroyed: a peer that exits
// on end of input never outlives a crashed test.
//
// Failures throw std::runtime_error with a readable text; GoogleTest reports them as test failures.
//
//   kestrix::testsupport::TempDir dir;
//   auto cert = kestrix::testsupport::make_test_certificate(dir.path());
//   kestrix::testsupport::ChildProcess peer({"/usr/bin/python3", "peer.py", cert.cert, cert.key});
//   int port = peer.wait_for_port();
//   ... the peer is killed (SIGKILL) and reaped when `peer` goes out of scope.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrix::testsupport {

// A fresh private directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / name, as text.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Sets or removes environment variables of this process for the object's lifetime; on destruction each
// gets back the value it had (or is removed again when it had none). Changes the environment of the whole
// process: only for code that reads it on the test's own thread.
//
//   ScopedEnv home("HOME", dir.path().string());
//   ScopedEnv no_bus({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}});
class ScopedEnv {
public:
    // A name and its value for the scope; nullopt removes the variable.
    using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

    explicit ScopedEnv(const Changes& changes);
    ScopedEnv(const std::string& name, std::optional<std::string> value)
        : ScopedEnv(Changes{{name, std::move(value)}}) {}
    // Restores the variables, the last one changed first.
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    Changes saved_;  // each changed name with its value before the change, in the order changed
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// A child process started with posix_spawnp: argv[0] is looked up on PATH, the environment is this
// process's environment with `env` added (an entry replaces a variable of the same name). Its standard
// output is a pipe read by `read_line`; standard error is inherited.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv, EnvVars env = {});
    // Kills the child by its PID (SIGKILL, unless it has already been reaped) and waits for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of the child's standard output without its "\n"; nullopt at end of output (the child
    // closed it or exited). Throws when no full line arrives within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Reads the first line and returns n from "PORT <n>"; throws with the line (or the child's exit) when it
    // is anything else.
    int wait_for_port(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Closes the child's standard input (a peer that watches it exits).
    void close_stdin();

    // Waits for the child to exit and returns its wait status (as from waitpid).
    int wait();

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stdin_fd_ = -1;
    bool reaped_ = false;
    std::string pending_;  // bytes read past the last returned line
};

// A loopback TCP port held for the object's lifetime by a bound socket that does not listen: no other test
// (under `ctest -j`) can take it meanwhile, and a connect to it is refused.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs a command to completion (stdout and stderr inherited) and returns its exit code; -1 when it did not
// exit normally. Throws when it cannot be started.
int run_command(const std::vector<std::string>& argv);
// The same with `input` written to its standard input, which is then closed.
int run_command(const std::vector<std::string>& argv, const std::string& input);

struct TestCertificate {
    std::string cert;  // PEM certificate; self-signed, so it is also the CA file to trust
    std::string key;   // PEM private key (unencrypted)
};

// Makes a self-signed certificate with the openssl command into `dir` as <name>.pem / <name>.key, with
// CN 127.0.0.1 and the given subjectAltName (default: IP 127.0.0.1 and DNS localhost), valid for 30 days.
TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::string& name = "server",
                                      const std::string& subject_alt_name = "IP:127.0.0.1,DNS:localhost");

// The file's whole contents, byte for byte; "" when it cannot be read (or is empty).
std::string read_file(const std::filesystem::path& path);

// The absolute path of a file beside the test sources, from the KX_SOURCE_DIR compile definition that the
// kx_testsupport target gives its users: source_path("tests/unit/net/peer.py").
std::string source_path(const std::string& relative);

}  // namespace kestrix::testsupport
