/*
 * Builds OpenSSL client contexts and ties a single TLS handle to the host it must reach.
 * raw_tls_context looks up a context by two environment values and calls build on a miss, which
 * fills the trust store from the embedded roots, then a file, then a directory. The mutex-guarded
 * map of contexts is the shared state. prepare_server_name works on one handle and must run before
 * its handshake, which uses the name settings made there.
 */
#include "engine/proxy/upstream/raw_tls.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "engine/core/log.h"

namespace vevodaz::proxy::hyper_client {
namespace {

namespace ssl = boost::asio::ssl;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Adds every certificate of a PEM text to `store`; returns how many were added. Certificates that
// fail to parse end the walk at that point (PEM gives no way past a broken block).
std::size_t add_pem(X509_STORE* store, std::string_view pem) {
  std::size_t added = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  // The loop ends on a failed read even at the normal end of the text, which leaves an entry in
  // the thread's OpenSSL error queue; a later SSL_get_error could take it for a failure of its own
  // call.
  ERR_clear_error();
  BIO_free(bio);
  return added;
}

std::size_t add_pem_file(X509_STORE* store, const std::string& path) {
  std::size_t added = 0;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    ERR_clear_error();
    return 0;
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return added;
}

std::shared_ptr<ssl::context> build(const std::string& cert_file, const std::string& cert_dir) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  add_pem(store, kWebPkiRootsPem);
  const std::string file = cert_file.empty() ? std::string(X509_get_default_cert_file()) : cert_file;
  const std::string dir = cert_dir.empty() ? std::string(X509_get_default_cert_dir()) : cert_dir;
  // Counts certificates from the file alone: the directory below is merely registered for lookup,
  // so it adds nothing to this number.
  std::size_t native_certs = add_pem_file(store, file);
  // Hashed directories are looked up when a chain is built.
  if (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) != 1) ERR_clear_error();
  log::get("proxy::hyper_client")->debug("[HyperClient] TLS root store: webpki + {} native certs", native_certs);
  return ctx;
}

bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    // The end of the text closes the last label as a dot does, and is tested first so that host[i]
    // is not read there. In "a-.b" the dot at i = 2 closes a label of 2 whose last character,
    // host[1], is '-', so the name is refused.
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

}  // namespace

std::shared_ptr<ssl::context> raw_tls_context() {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<ssl::context>> contexts;
  auto key = std::make_pair(env_or_empty("SSL_CERT_FILE"), env_or_empty("SSL_CERT_DIR"));
  std::lock_guard lock(mutex);
  // A new key yields a null slot, filled while the lock is held, so concurrent callers with the
  // same setting wait and share one context.
  auto& slot = contexts[key];
  if (!slot) slot = build(key.first, key.second);
  return slot;
}

std::optional<std::string> prepare_server_name(SSL* ssl, std::string_view host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    // An address is matched against the certificate's IP entries; no SNI is sent for it.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1) {
      ERR_clear_error();
      return "invalid ip address";
    }
    return std::nullopt;
  }
  if (!valid_dns_name(host)) return "invalid dns name";
  const std::string name(host);
  // With this flag "*.example.com" can still match, but "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    ERR_clear_error();
    return "invalid dns name";
  }
  return std::nullopt;
}

}  // namespace vevodaz::proxy::hyper_client
