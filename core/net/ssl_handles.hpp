/*
 * Ties OpenSSL connection and context objects to unique_ptr, so each handle gives up its reference
 * through the matching free function.
 */
#pragma once
// Owning handles for OpenSSL objects.

#include <openssl/ssl.h>

#include <memory>

namespace kestrix::net {

struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};

using UniqueSsl = std::unique_ptr<SSL, SslFree>;
using UniqueSslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

}  // namespace kestrix::net
