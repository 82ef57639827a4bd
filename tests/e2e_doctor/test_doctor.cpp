// `kestrix-cli doctor` end to end: the real binary, the simulated platform and TWS on loopback, a real
// private keyring. A healthy set-up passes every check; each broken one fails its own check with a fix and
// exit status 1, and doctor itself neither logs in (unless asked) nor rewrites the file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e_warm/warm_support.hpp"
#include "tests/support/dxtrade_e2e.hpp"
#include "tests/support/keyring.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testsupport::lock_keyring;

// A TCP listener on a loopback address of its own (127.x.y.z), so the usual gateway ports can be taken
// without meeting another test or program on 127.0.0.1. The kernel completes connections to it.
class OwnLoopbackListener {
public:
    // Tries up to 50 random loopback addresses with the given port until one can be bound and
    // listened on. If none works, fd_ stays -1, so a test has to check ok() before it relies on
    // the listener.
    explicit OwnLoopbackListener(int port) {
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
            host_ = "127." + std::to_string(random() % 200 + 20) + "." + std::to_string(random() % 250 + 1) + "." +
                    std::to_string(random() % 250 + 2);
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) {
                fd_ = fd;
            } else {
                ::close(fd);
            }
        }
    }
    ~OwnLoopbackListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    // host() holds the last address tried even when every attempt failed, so only ok() tells
    // whether something listens there.
    bool ok() const { return fd_ >= 0; }
    const std::string& host() const { return host_; }

private:
    int fd_ = -1;
    std::string host_;
};

class Doctor : public DxTradeE2e {
protected:
    // The file's whole text (the cases write DXtrade, TWS and broken ones), with its mode.
    void write_config(const std::string& text, std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                            std::filesystem::perms::owner_write) {
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the mode changes and before doctor reads it. Opening it
        // truncates the file, so a test can write several configurations in turn.
        std::ofstream(config_) << text;
        // Set explicitly, because a new file's mode depends on the umask and an existing file
        // keeps its old one.
        std::filesystem::permissions(config_, mode);
    }

    RunResult doctor(std::vector<std::string> extra = {}, Env env = {}) {
        std::vector<std::string> args = {"doctor"};
        args.insert(args.end(), extra.begin(), extra.end());
        // env is a copy, so this adds to whatever the test itself wants unset. It keeps a NO_COLOR
        // in the shell that runs the tests from deciding how the output looks.
        env.unset.push_back("NO_COLOR");
        return run(args, env, std::chrono::seconds(120));
    }
};

// The platform at `base_url` with account D1001.
std::string dxtrade_config(const std::string& base_url) {
    // The e2e:: is needed: unqualified, the name would find only this one-argument function, which
    // hides the shared two-argument one outside the unnamed namespace.
    return e2e::dxtrade_config(base_url, "[account]\nid = \"D1001\"\n");
}

std::size_t requests_to(const testsupport::DxTradeSimulator& sim, const std::string& path) {
    return sim.http_requests(path).size();
}

// One simulator serves both runs and its record keeps growing, so the login count tells them
// apart: 0 after the plain run, 1 after the run with --login.
TEST_F(Doctor, HealthyDxtradeSetUpPassesEveryCheckWithoutLoggingIn) {
    testsupport::DxTradeSimulator sim(testsupport::source_path("sim/dxtrade/scenarios/test_requests.json"));
    store("username", "demo");
    store("password", "demo-password");
    write_config(dxtrade_config(sim.base_url() + "/"));

    RunResult r = doctor();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : {"ok   config: ", "ok   config-keys: ", "ok   keyring: ", "ok   keyring-username: ",
                             "ok   keyring-password: ", "ok   dxtrade-resolve: ", "ok   dxtrade-tcp: ",
                             "ok   dxtrade-login-page: HTTP 200 with its CSRF token", "ok   session: ",
                             "ok   timezone: "})
        EXPECT_THAT(r.out, HasSubstr(line));
    EXPECT_THAT(r.out, Not(HasSubstr("FAIL")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("demo-password")));
    EXPECT_EQ(requests_to(sim, "/api/auth/login"), 0u);
    EXPECT_GE(requests_to(sim, "/"), 1u);

    RunResult login = doctor({"--login"});
    EXPECT_EQ(login.status, 0) << login.out;
    EXPECT_THAT(login.out, HasSubstr("ok   dxtrade-login: "));
    EXPECT_EQ(requests_to(sim, "/api/auth/login"), 1u);
    EXPECT_THAT(login.out + login.err, Not(HasSubstr("demo-password")));
}

// The TLS check verifies the platform's certificate as the connect does: trusted, it passes and the login
// page is fetched over it; signed by nobody this machine trusts, it fails with the fix.
TEST_F(Doctor, TlsCheckPassesOnlyForACertificateThisMachineTrusts) {
    const std::filesystem::path dir = config_.parent_path();
    const auto cert = testsupport::make_test_certificate(dir);
    const auto other = testsupport::make_test_certificate(dir, "other");
    testsupport::DxTradeSimulator sim(testsupport::source_path("sim/dxtrade/scenarios/test_requests.json"),
                                      {"--tls", "--cert", cert.cert, "--key", cert.key});
    store("username", "demo");
    store("password", "demo-password");
    write_config(dxtrade_config(sim.base_url("https") + "/"));

    // SSL_CERT_FILE makes the generated certificate the trusted one, and SSL_CERT_DIR is unset so
    // that a directory from the surrounding environment adds no others. The second run changes
    // nothing but the trust file, so the different result comes from trust alone.
    RunResult trusted = doctor({}, Env{{{"SSL_CERT_FILE", cert.cert}}, {"SSL_CERT_DIR"}});
    EXPECT_EQ(trusted.status, 0) << trusted.out;
    EXPECT_THAT(trusted.out, HasSubstr("ok   dxtrade-tls: the certificate is valid for the host\n"));
    EXPECT_THAT(trusted.out, HasSubstr("ok   dxtrade-login-page: HTTP 200 with its CSRF token\n"));

    RunResult untrusted = doctor({}, Env{{{"SSL_CERT_FILE", other.cert}}, {"SSL_CERT_DIR"}});
    EXPECT_EQ(untrusted.status, 1) << untrusted.out;
    EXPECT_THAT(untrusted.out, HasSubstr("FAIL dxtrade-tls: 127.0.0.1:" + std::to_string(sim.port())));
    EXPECT_THAT(untrusted.out, HasSubstr("The platform's certificate is not trusted here"));
    // A failed TLS check ends the platform's chain: the login page check is not listed at all,
    // neither passed nor failed.
    EXPECT_THAT(untrusted.out, Not(HasSubstr("dxtrade-login-page")));
}

TEST_F(Doctor, JsonIsOneDocumentWithEachChecksNameResultAndHint) {
    testsupport::ReservedPort closed;
    store("username", "demo");
    store("password", "demo-password");
    write_config(dxtrade_config("http://" + closed.address() + "/"));
    RunResult r = doctor({"--json"});
    EXPECT_EQ(r.status, 1);
    // parse throws unless the text is exactly one JSON value, so a stray line before or after the
    // document fails the test.
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["ok"], false);
    ASSERT_TRUE(doc["checks"].is_array());
    bool failed_tcp = false;
    for (const auto& check : doc["checks"]) {
        ASSERT_TRUE(check["name"].is_string()) << check;
        ASSERT_TRUE(check["detail"].is_string()) << check;
        if (check["result"] == "ok") {
            EXPECT_TRUE(check["hint"].is_null()) << check;
        } else {
            // There are just two results. A pass carries a null hint and a failure a non-empty
            // one, so a script can expect a hint exactly when something is wrong.
            ASSERT_EQ(check["result"], "fail") << check;
            EXPECT_TRUE(check["hint"].is_string() && !check["hint"].get<std::string>().empty()) << check;
            failed_tcp = failed_tcp || check["name"] == "dxtrade-tcp";
        }
    }
    EXPECT_TRUE(failed_tcp) << r.out;
}

struct Broken {
    const char* name;
    // Prepares the keyring, the simulators and the file; returns the configuration text.
    std::function<std::string(std::vector<std::shared_ptr<void>>& keep)> set_up;
    const char* failing_line;  // the start of the FAIL line
    const char* fix;           // part of its fix
};

// The simulator goes into keep because it must still be answering when doctor runs, after set_up
// has returned; shared_ptr<void> still destroys it as its real type. extra lands at the end of the
// text, so the callers that pass it start with a table header of their own.
std::string with_platform(std::vector<std::shared_ptr<void>>& keep, const std::string& extra = "") {
    auto sim = std::make_shared<testsupport::DxTradeSimulator>(
        testsupport::source_path("sim/dxtrade/scenarios/test_requests.json"));
    keep.push_back(sim);
    return dxtrade_config(sim->base_url() + "/") + extra;
}

// A TWS configuration whose base URL does not resolve: doctor checks no platform for it (the shared
// ibkr_config's base URL would not show that), `extra` added to its [broker] table.
std::string ibkr_config(const std::string& address, const std::string& extra = "") {
    return "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\ngateway_address = \"" + address +
           "\"\n" + extra;
}

TEST_F(Doctor, EachBrokenSetUpFailsItsCheckWithTheFix) {
    // Stores both entries, so the keyring checks pass and the fault under test is the one that
    // shows.
    const auto both = [] {
        store("username", "demo");
        store("password", "demo-password");
    };
    const Broken cases[] = {
        {"unknown key",
         [&](auto& keep) {
             both();
             return with_platform(keep, "[session]\nidle_minuts = 5\n");
         },
         "FAIL config-keys: unknown key `session.idle_minuts`, did you mean `session.idle_minutes`?", "Rename"},
        {"unknown table",
         [&](auto& keep) {
             both();
             return with_platform(keep, "[brokers]\nbase_url = \"x\"\n");
         },
         "FAIL config-keys: unknown key `brokers`, did you mean `broker`?", "Rename"},
        {"password entry missing",
         [&](auto& keep) {
             // Only the user name is stored. This works because the loop clears both entries
             // before each row; otherwise the password from the row before would still be there.
             store("username", "demo");
             return with_platform(keep);
         },
         "FAIL keyring-password: no \"password\" entry", "secret-tool store --label='kestrix password'"},
        {"base URL does not resolve",
         [&](auto&) {
             both();
             // The .invalid domain is reserved and never resolves, so the row does not depend on
             // the machine's network.
             return dxtrade_config("https://no-such-host.invalid/");
         },
         "FAIL dxtrade-resolve: no-such-host.invalid does not resolve", "DNS"},
        {"base URL refuses",
         [&](auto& keep) {
             both();
             auto port = std::make_shared<testsupport::ReservedPort>();
             keep.push_back(port);
             return dxtrade_config("http://" + port->address() + "/");
         },
         "FAIL dxtrade-tcp: ", "Nothing listens there"},
        {"login page without its token",
         [&](auto& keep) {
             both();
             auto sim = std::make_shared<testsupport::DxTradeSimulator>(nlohmann::json{{"csrf_token", nullptr}});
             keep.push_back(sim);
             return dxtrade_config(sim->base_url() + "/");
         },
         "FAIL dxtrade-login-page: HTTP 200 without a CSRF token", "base_url"},
        {"client id in use",
         [&](auto& keep) {
             // The simulator refuses id 77 and the configuration asks for the same 77. No
             // credentials are stored, since this row goes through the gateway and not the
             // platform's login.
             auto tws = std::make_shared<TwsSim>(nlohmann::json{{"client_ids_in_use", {77}}});
             keep.push_back(tws);
             return ibkr_config(tws->address(), "client_id = 77\n");
         },
         "FAIL client-id: client id 77 refused", "Another program is connected as client 77"},
        // Last: the keyring stays locked.
        {"keyring locked",
         [&](auto& keep) {
             both();
             // The entries go in before the lock, so the failure is that they cannot be read and
             // not that they are missing.
             lock_keyring();
             return with_platform(keep);
         },
         "FAIL keyring-username: the \"username\" entry cannot be read (locked?)", "Unlock the keyring"},
    };
    // The rows share one keyring and one file. Each pass first clears both entries, ignoring
    // errors because there may be none, then lets set_up prepare its fault before doctor starts.
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        (void)std::system("secret-tool clear service kestrix username username 2>/dev/null;"
                          "secret-tool clear service kestrix username password 2>/dev/null");
        // Declared inside the loop, so the row's simulators outlive the doctor run and are
        // released before the next row.
        std::vector<std::shared_ptr<void>> keep;
        write_config(c.set_up(keep));
        RunResult r = doctor();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.failing_line)) << r.out;
        const auto at = r.out.find(c.failing_line);
        if (at != std::string::npos) {
            // Cuts out the one line from the match to its newline, so the fix must stand on the
            // failing check's own line and not merely somewhere in the report.
            const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
            EXPECT_THAT(line, HasSubstr(" \u2014 ")) << line;
            EXPECT_THAT(line, HasSubstr(c.fix)) << line;
        }
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("demo-password")));
    }
}

TEST_F(Doctor, FileHoldingCredentialsReadableByOthersFailsAndIsLeftAsItWas) {
    testsupport::DxTradeSimulator sim(testsupport::source_path("sim/dxtrade/scenarios/test_requests.json"));
    const std::string with_credentials =
        "[broker]\nbase_url = \"" + sim.base_url() + "/\"\nusername = \"demo\"\npassword = \"demo-password\"\n";
    // Owner read and write (4 + 2) with read for group and others (4 each) gives the 0644 the
    // report must name.
    write_config(with_credentials, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                       std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    RunResult r = doctor();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("holds a user name or password and is readable by others (mode 0644) \u2014 Run "
                                 "chmod 600 "));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("demo-password")));
    // doctor moved nothing: the file is as it was and the keyring still empty.
    std::string after = testsupport::read_file(config_);
    EXPECT_EQ(after, with_credentials);
    // secret-tool exits non-zero when it finds no entry, so a zero here would mean the user name
    // had been moved into the keyring.
    EXPECT_NE(std::system("secret-tool lookup service kestrix username username >/dev/null 2>&1"), 0);
}

TEST_F(Doctor, GatewayChecksTellAHealthyTwsFromAnAbsentOneAndNameTheUsualPortsThatAnswer) {
    TwsSim tws(testsupport::source_path("sim/tws/demo.json"));
    write_config(ibkr_config(tws.address()));
    RunResult healthy = doctor();
    EXPECT_EQ(healthy.status, 0) << healthy.out;
    EXPECT_THAT(healthy.out, HasSubstr("ok   gateway-api: API server version 178"));
    EXPECT_THAT(healthy.out, HasSubstr("ok   client-id: client id 2001 is free"));
    // Only the API's opening went out: nothing that asks for, let alone changes, anything.
    EXPECT_TRUE(tws.records("placeOrder").empty());
    EXPECT_TRUE(tws.records("reqAccountSummary").empty());

    // A warm session for the file is found and asked how it is, not used; its own client id leaves the
    // configured one free.
    {
        // The session runs on the configuration just written, in the same directory. The block
        // ends the object's lifetime before the file is changed to point at another gateway.
        WarmSession session(config_.parent_path(), runner());
        ASSERT_EQ(session.start().status, 0);
        RunResult warm = session.run({"doctor"});
        EXPECT_EQ(warm.status, 0) << warm.out;
        const std::string running = "ok   session: pid " + std::to_string(session.pid().value_or(-1));
        EXPECT_THAT(warm.out, HasSubstr(running + " is running and connected"));
        EXPECT_THAT(warm.out, HasSubstr("ok   client-id: client id 2001 is free"));
    }

    // Plays a TWS on a usual port while the configuration names port 4002 of the same host. doctor
    // must fail the configured address and still find 7497 on that host.
    OwnLoopbackListener paper_tws(7497);
    ASSERT_TRUE(paper_tws.ok());
    write_config(ibkr_config(paper_tws.host() + ":4002"));
    RunResult absent = doctor();
    EXPECT_EQ(absent.status, 1) << absent.out;
    EXPECT_THAT(absent.out, HasSubstr("FAIL gateway: " + paper_tws.host() + ":4002: "));
    // The list is matched from the host up to the dash, so 7497 must be the only port named, and
    // the fix must hold the complete setting to copy.
    EXPECT_THAT(absent.out, HasSubstr("; answering on " + paper_tws.host() + ": 7497 \u2014 Set [broker] "
                                      "gateway_address = \"" + paper_tws.host() + ":7497\""));
}

}  // namespace
}  // namespace kestrix::e2e
