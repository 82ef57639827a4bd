/*
 * Checks the test support against real processes, sockets and files, mostly with small /bin/sh
 * scripts as children. Inner blocks end an object's life early, so that what its destructor did
 * can be seen from outside: a reaped PID, a deleted directory, a restored variable. The checks
 * rest on kernel answers such as errno values and wait statuses, and no test depends on another.
 */
#include "tests/support/support.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace ts = kestrix::testsupport;

TEST(ChildProcess, ReadsPortLineAndLaterLinesWithAddedEnvironment) {
    // The last echo writes no newline, so "tail" is returned only once the shell has exited and
    // the output ends.
    ts::ChildProcess child({"/bin/sh", "-c", "echo PORT 4242; echo \"$KX_PROBE\"; echo -n tail"},
                           {{"KX_PROBE", "a b=c"}});
    EXPECT_EQ(child.wait_for_port(), 4242);
    EXPECT_EQ(child.read_line(), "a b=c");
    EXPECT_EQ(child.read_line(), "tail");
    // The end of output was seen while "tail" was read, so this call returns without polling.
    EXPECT_EQ(child.read_line(), std::nullopt);
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status));
}

TEST(ChildProcess, RejectsOtherFirstLinesAndSilentChildren) {
    // Five digits, so the text passes the digit check, but 70000 is above 65535.
    ts::ChildProcess wrong({"/bin/sh", "-c", "echo PORT 70000"});
    EXPECT_THROW(wrong.wait_for_port(), std::runtime_error);
    // No output at all: read_line gives nullopt, and wait_for_port reaps the child to report exit
    // 3.
    ts::ChildProcess silent({"/bin/sh", "-c", "exit 3"});
    EXPECT_THROW(silent.wait_for_port(), std::runtime_error);
    // The shell blocks reading the input pipe that this object holds open, so the 50 ms pass
    // without a line; the destructor then kills it.
    ts::ChildProcess hanging({"/bin/sh", "-c", "read x"});
    EXPECT_THROW(hanging.read_line(std::chrono::milliseconds(50)), std::runtime_error);
}

TEST(ChildProcess, DestructionKillsAndReaps) {
    pid_t pid;
    {
        ts::ChildProcess child({"sleep", "30"});
        pid = child.pid();
        // Signal 0 delivers nothing and only checks that the process exists.
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped: no such child
}

TEST(ChildProcess, ClosingStdinEndsAPeerThatWatchesIt) {
    // cat runs until its input ends. Status 7 then shows that the shell went on to its last
    // command instead of being killed.
    ts::ChildProcess child({"/bin/sh", "-c", "echo PORT 1; cat >/dev/null; exit 7"});
    EXPECT_EQ(child.wait_for_port(), 1);
    child.close_stdin();
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(TempDirAndCertificate, CertificateCarriesTheAltNamesAndTheDirIsRemoved) {
    // Declared outside the block, because the path is still needed after dir has been destroyed.
    std::filesystem::path kept;
    {
        ts::TempDir dir;
        kept = dir.path();
        auto cert = ts::make_test_certificate(dir.path(), "peer", "DNS:example.test");
        ASSERT_TRUE(std::filesystem::exists(cert.key));
        std::string text_file = dir.file("text");
        // run_command leaves standard output inherited, so the shell redirects the certificate's
        // text into a file that the test can read.
        ASSERT_EQ(ts::run_command({"/bin/sh", "-c", "openssl x509 -noout -text -in '" + cert.cert + "' > '" +
                                                        text_file + "'"}),
                  0);
        std::string text = ts::read_file(text_file);
        EXPECT_NE(text.find("DNS:example.test"), std::string::npos);
        EXPECT_NE(text.find("CN = 127.0.0.1"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_EQ(ts::run_command({"/bin/sh", "-c", "exit 5"}), 5);
}

// A reserved port stays taken for the object's lifetime (so a parallel test cannot bind it) and refuses
// connections.
TEST(ReservedPort, HoldsThePortAndRefusesConnections) {
    // Tries one bind or connect on a new socket and returns 0 or its errno, which is taken before
    // close can change it.
    auto try_socket = [](int port, bool connect) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        int rc = connect ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                         : ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int err = rc == 0 ? 0 : errno;
        ::close(fd);
        return err;
    };
    ts::ReservedPort reserved;
    const int port = reserved.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(reserved.address(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(try_socket(port, false), EADDRINUSE);
    // The reserved socket is bound but never listens, so the kernel refuses the connection.
    EXPECT_EQ(try_socket(port, true), ECONNREFUSED);
}

// Every variable a ScopedEnv touched is back as it was afterwards: a value it had, or unset when it had
// none, also when one scope changes the same name twice.
TEST(ScopedEnv, RestoresEachVariableAsItWas) {
    // Keeps an unset variable (nullopt) apart from one set to an empty string.
    auto value = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    ::setenv("KX_SCOPED_SET", "before", 1);
    ::unsetenv("KX_SCOPED_UNSET");
    {
        // KX_SCOPED_SET is saved twice, as "before" and then as unset, since the first change
        // removed it. Undoing in reverse unsets it and then writes "before"; undoing in forward
        // order would leave it unset.
        ts::ScopedEnv env({{"KX_SCOPED_SET", std::nullopt},
                           {"KX_SCOPED_UNSET", "inside"},
                           {"KX_SCOPED_SET", "second"}});
        EXPECT_EQ(value("KX_SCOPED_SET"), "second");
        EXPECT_EQ(value("KX_SCOPED_UNSET"), "inside");
        {
            // The inner scope saves "inside", the outer scope's value, and so gives that back
            // rather than the state before both.
            ts::ScopedEnv inner("KX_SCOPED_UNSET", std::nullopt);
            EXPECT_EQ(value("KX_SCOPED_UNSET"), std::nullopt);
        }
        EXPECT_EQ(value("KX_SCOPED_UNSET"), "inside");
    }
    EXPECT_EQ(value("KX_SCOPED_SET"), "before");
    EXPECT_EQ(value("KX_SCOPED_UNSET"), std::nullopt);
    ::unsetenv("KX_SCOPED_SET");
}

// The input reaches the command's standard input byte for byte; a command that does not read it (a
// larger input than a pipe holds) neither blocks nor ends the test by SIGPIPE.
TEST(RunCommand, WritesTheInputToTheCommand) {
    // Quotes, a backslash, a dollar sign, a newline and bytes outside ASCII would show any shell
    // expansion or text conversion on the way.
    const std::string secret = "p\"w\\d $x 'q'\n\xe2\x9c\x93";
    ts::TempDir dir;
    // With sh -c the first word after the script becomes $0, so the path reaches the shell without
    // being pasted into the script.
    ASSERT_EQ(ts::run_command({"/bin/sh", "-c", "cat > \"$0\"", dir.file("got")}, secret), 0);
    EXPECT_EQ(ts::read_file(dir.file("got")), secret);
    // 1 << 22 is 4194304 bytes, more than the socket buffers. Once the shell exits the send fails,
    // the loop stops and the exit code 4 is still returned.
    EXPECT_EQ(ts::run_command({"/bin/sh", "-c", "exit 4"}, std::string(1 << 22, 'x')), 4);
}
