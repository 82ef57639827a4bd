#pragma once
// The loopback aiohttp peer of the network tests (peer.py beside this file), started per test.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.hpp"

namespace kestrix::net::test {

class Peer {
public:
    // Extra arguments go to peer.py: e.g. {"--cert", c, "--key", k} for TLS, {"--bad-accept"}.
    explicit Peer(std::vector<std::string> extra = {})
        : process_(argv(std::move(extra))), port_(process_.wait_for_port()) {}

    int port() const { return port_; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    static std::vector<std::string> argv(std::vector<std::string> extra) {
        std::vector<std::string> a{"/usr/bin/python3", testsupport::source_path("tests/unit/net/peer.py")};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    testsupport::ChildProcess process_;
    int port_;
};

// A TLS peer with a fresh self-signed certificate carrying `alt_names`.
struct TlsPeer {
    explicit TlsPeer(const std::string& alt_names = "IP:127.0.0.1,DNS:localhost")
        : cert(testsupport::make_test_certificate(dir.path(), "server", alt_names)),
          peer({"--cert", cert.cert, "--key", cert.key}) {}
    testsupport::TempDir dir;
    testsupport::TestCertificate cert;
    Peer peer;
};

// The two ways OpenSSL's variables can name a trust store holding the peer's certificate: SSL_CERT_FILE
// with the file, SSL_CERT_DIR with a hashed directory made from it.
inline std::vector<std::pair<std::string, std::string>> trust_variables(const TlsPeer& peer) {
    const std::string hashed = peer.dir.file("hashed");
    if (testsupport::run_command({"/bin/sh", "-c", "mkdir -p '" + hashed + "' && cp '" + peer.cert.cert + "' '" +
                                                       hashed + "/' && openssl rehash '" + hashed + "'"}) != 0) {
        throw std::runtime_error("openssl rehash failed");
    }
    return {{"SSL_CERT_FILE", peer.cert.cert}, {"SSL_CERT_DIR", hashed}};
}

}  // namespace kestrix::net::test
