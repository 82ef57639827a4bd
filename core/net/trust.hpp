#pragma once
// Trust anchors for TLS, shared by the HTTP and WebSocket clients.

#include <optional>
#include <string>

namespace kestrix::net {

// A PEM file of trust anchors used instead of the system store. Meant for tests only: the program itself
// always trusts the system store (or what OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR name).
struct CaFile {
    std::string path;
    bool operator==(const CaFile&) const = default;
};

// Where the clients look for trust anchors; an empty text means "none of this kind".
struct TrustLocations {
    std::string file;  // PEM bundle, read whole
    std::string dir;   // hashed certificate directory, looked up per certificate
};

// `ca_file` alone when given. Otherwise what OpenSSL's own defaults would trust: SSL_CERT_FILE when set,
// plus SSL_CERT_DIR or the system's hashed certificate directory. The system bundle file is not read (its
// certificates are the ones in the hashed directory, and parsing it costs tens of milliseconds); it is used
// only when the directory is missing.
TrustLocations trust_locations(const std::optional<CaFile>& ca_file);

}  // namespace kestrix::net
