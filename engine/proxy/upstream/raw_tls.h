// The raw client's TLS client configuration: TLS 1.2 and 1.3, no ALPN, no client certificate, peer
// verification on, trusted roots = the web PKI roots built into the program plus the system's
// ($SSL_CERT_FILE / $SSL_CERT_DIR when set, else OpenSSL's default file and directory).
//
//   auto ctx = raw_tls_context();                           // shared, built once per trust setting
//   if (auto bad = verify_names(ssl_handle, host)) ...      // name or IP checked in the handshake
//
// Internal to the raw client (includes Asio's SSL header).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

typedef struct ssl_st SSL;

namespace vevodaz::proxy::hyper_client {

// The built-in web PKI roots (PEM), taken from the ca-certificates bundle when the program was built.
extern const std::string_view kWebPkiRootsPem;

// The context for the current $SSL_CERT_FILE / $SSL_CERT_DIR; read anew on each call, built once
// per distinct setting ("[HyperClient] TLS root store: webpki + {n} native certs" at debug level,
// n the system certificates added; unreadable ones are skipped). Thread-safe.
std::shared_ptr<boost::asio::ssl::context> raw_tls_context();

// Prepares `ssl` for `host`: SNI for a DNS name, and the name or IP address the peer's certificate
// must carry (checked by OpenSSL during the handshake beside the chain). Returns the reason when
// `host` is not a valid server name ("invalid dns name").
std::optional<std::string> prepare_server_name(SSL* ssl, std::string_view host);

}  // namespace vevodaz::proxy::hyper_client
