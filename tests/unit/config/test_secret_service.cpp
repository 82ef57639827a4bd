// Failure classification of the Secret Service client on a session bus that has no Secret Service
// provider at all (a bare dbus-daemon with no activatable services).

#include "core/config/secret_service.hpp"

#include <dbus/dbus.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/unit/config/config_test_support.hpp"

namespace kestrix {
namespace {

// A private bus daemon with no service directories; stopped (by its pid) on destruction.
class BareBus {
public:
    explicit BareBus(const test::TempDir& dir) {
        const std::string conf = dir.file("bus.conf");
        std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:dir=" << dir.path().string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
        FILE* p = ::popen(("dbus-daemon --config-file=" + conf + " --fork --print-address=1 --print-pid=1").c_str(),
                          "r");
        if (p == nullptr) return;
        char line[1024];
        if (std::fgets(line, sizeof line, p)) address_ = std::string(line, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
        ::pclose(p);
    }
    ~BareBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }
    bool running() const { return pid_ > 0 && !address_.empty(); }

private:
    std::string address_;
    pid_t pid_ = 0;
};

TEST(SecretService, BusWithoutProviderIsNoStorageAccess) {
    test::TempDir dir;
    BareBus bus(dir);
    ASSERT_TRUE(bus.running());
    dbus_shutdown();  // forget any bus address read earlier in this process
    {
        test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
        auto service = SecretService::connect();
        ASSERT_FALSE(service);
        EXPECT_EQ(service.error().kind, SecretErrorKind::NoStorageAccess) << service.error().message;
        EXPECT_NE(service.error().message.find("org.freedesktop.secrets"), std::string::npos) << service.error().message;
        EXPECT_TRUE(service.error().message.starts_with("Couldn't access platform secure storage: "))
            << service.error().message;
        dbus_shutdown();
    }
}

}  // namespace
}  // namespace kestrix
