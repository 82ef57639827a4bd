#pragma once
// Trust anchors for TLS, shared by the HTTP and WebSocket clients.

#include <string>

namespace kestrix::net {

// A PEM file of trust anchors used instead of the system store. Meant for tests only: the program itself
// always trusts the system store (or what OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR name).
struct CaFile {
    std::string path;
    bool operator==(const CaFile&) const = default;
};

}  // namespace kestrix::net
