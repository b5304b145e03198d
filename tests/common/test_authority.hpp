// A certificate authority made for one test or benchmark run, and a server
// certificate it issued, both with fresh P-256 keys (OpenSSL). They live in
// memory; the write functions put them in PEM files for programs that load
// them (a client's SSL_CERT_FILE, a server's certificate and key flags).
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testing {

class TestAuthority {
 public:
  // serverNames are DNS names or IP addresses; the first is also the
  // certificate's common name. Throws when OpenSSL fails.
  explicit TestAuthority(const std::vector<std::string>& serverNames = {"localhost", "127.0.0.1"});
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  X509* certificate() const;  // the authority's own
  X509* serverCertificate() const;
  EVP_PKEY* serverKey() const;

  // PEM files; each throws when the file cannot be written.
  void writeCertificate(const std::filesystem::path& file) const;
  void writeServerCertificate(const std::filesystem::path& file) const;
  void writeServerKey(const std::filesystem::path& file) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace tarnwick::testing
