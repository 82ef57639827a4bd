/*
 * Picks the certificate file and directory for verification: a given CA file alone, otherwise
 * environment values with OpenSSL's built-in defaults behind them.
 */
#include "core/net/trust.hpp"

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

namespace kestrix::net {
namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback ? fallback : "");
}

}  // namespace

TrustLocations trust_locations(const std::optional<CaFile>& ca_file) {
    if (ca_file) return TrustLocations{ca_file->path, ""};
    TrustLocations t;
    t.file = env_or(X509_get_default_cert_file_env(), "");
    t.dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    // With the error code, a missing directory yields false instead of throwing. An SSL_CERT_DIR
    // set to empty text also lands here.
    std::error_code ec;
    if (t.file.empty() && !std::filesystem::is_directory(t.dir, ec)) {
        t.file = X509_get_default_cert_file();
        t.dir.clear();
    }
    return t;
}

}  // namespace kestrix::net
