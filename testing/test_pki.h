// TestPki: a private certificate authority made at test time (EC P-256 keys, OpenSSL APIs), and
// server certificates it issues for the names and addresses a test chooses. Nothing is checked in.
//
//   auto pki = vevodaz::testing::TestPki::create();
//   pki.write_ca(home.path() / "ca.pem");                  // then SSL_CERT_FILE=that file
//   auto leaf = pki.issue({"localhost"}, {"127.0.0.1"});   // subjectAltName DNS:localhost, IP:127.0.0.1
//   server.use_tls(leaf.cert_pem, leaf.key_pem);
//
// Certificates are valid from an hour ago for thirty days. A failure inside OpenSSL throws (the
// test fails).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vevodaz::testing {

struct TestLeaf {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8, unencrypted
};

class TestPki {
 public:
  static TestPki create();

  // A server certificate (extended key usage serverAuth) signed by this authority.
  TestLeaf issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;

  const std::string& ca_pem() const { return ca_cert_pem_; }
  void write_ca(const std::filesystem::path& path) const;

 private:
  std::string ca_cert_pem_;
  std::string ca_key_pem_;
};

}  // namespace vevodaz::testing
