// The real binary's standard output when it cannot be written: a full device is a failure with its reason;
// a reader that closed the pipe early ends the program quietly, as it ends shell tools (by SIGPIPE).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "tests/e2e/e2e_support.hpp"

namespace kestrix::e2e {
namespace {

namespace ts = kestrix::testsupport;

class OutputE2e : public ::testing::Test {
protected:
    OutputE2e() : sim(ts::source_path("sim/tws/demo.json")) {
        home.write_config(ibkr_config(sim.address(), "[account]\nallow_live = false\n"));
    }

    // kestrix-cli with the arguments, run by a shell (or another launcher) given as `launcher` + its arguments;
    // the binary and its arguments follow as "$0" "$@".
    RunResult run_through(std::vector<std::string> launcher, const std::vector<std::string>& args) const {
        const std::string program = launcher.front();
        launcher.erase(launcher.begin());
        launcher.push_back(cli_binary().string());
        launcher.insert(launcher.end(), args.begin(), args.end());
        return run_program(program, launcher, home.env());
    }

    TwsSim sim;
    TempHome home;
};

TEST_F(OutputE2e, FullDeviceIsAFailureWithItsReason) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"-b", "ibkr", "orders"}}) {
        SCOPED_TRACE(args.back());
        RunResult r = run_through({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full"}, args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.err, ::testing::EndsWith("\nFailed to write output: No space left on device\n"));
    }
}

// The version and the help are written before the program's initialisers (`--version` alone) or by the parser:
// a write that fails is the same failure with its reason, and nothing else is written to standard error.
TEST_F(OutputE2e, VersionAndHelpThatCannotBeWrittenAreFailures) {
    const struct {
        std::vector<std::string> args;
        const char* redirect;
        const char* reason;
    } cases[] = {
        {{"--version"}, "> /dev/full", "No space left on device"},
        {{"-V"}, ">&-", "Bad file descriptor"},
        {{"-V", "status"}, "> /dev/full", "No space left on device"},
        {{"--help"}, "> /dev/full", "No space left on device"},
        {{"--help"}, ">&-", "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.redirect);
        RunResult r = run_through({"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirect}, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Failed to write output: ") + c.reason + "\n");
    }
}

// The reader has gone before the report is written: with SIGPIPE at its default the program ends by it;
// when whoever started the program ignored SIGPIPE the write fails with EPIPE and the same quiet ending is
// taken. Either way standard error carries only what a normal run shows there.
TEST_F(OutputE2e, ReaderThatHasGoneEndsTheProgramQuietly) {
    RunResult normal = home.run({"status"});
    ASSERT_EQ(normal.status, 0) << normal.err;
    // A pipe whose reading end is closed before the program starts; Python ignores SIGPIPE itself and
    // restores it for the child only when asked to.
    const std::string closed_pipe =
        "import os, subprocess, sys\n"
        "r, w = os.pipe()\n"
        "os.close(r)\n"
        "p = subprocess.Popen(sys.argv[2:], stdout=w, restore_signals=(sys.argv[1] == 'default'))\n"
        "os.close(w)\n"
        "rc = p.wait()\n"
        "sys.exit(128 - rc if rc < 0 else rc)\n";
    for (std::string sigpipe : {"default", "ignored"}) {
        SCOPED_TRACE("SIGPIPE " + sigpipe);
        RunResult r = run_through({"/usr/bin/python3", "-c", closed_pipe, sigpipe}, {"status"});
        EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
        EXPECT_EQ(r.err, normal.err);
        // The version alone, written before the program's initialisers, ends the same way.
        r = run_through({"/usr/bin/python3", "-c", closed_pipe, sigpipe}, {"--version"});
        EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace kestrix::e2e
