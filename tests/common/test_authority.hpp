// A certificate authority made for one test, and server certificates it
// issues, all kept as PEM files in a folder of its own: the authority's
// certificate for SSL_CERT_FILE, and each server's certificate and key for
// a server to load.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct IssuedCertificate {
  std::string CertificateFile;  // PEM: the server's certificate
  std::string KeyFile;          // PEM: its private key
};

class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // A PEM file holding the authority's certificate.
  const std::string& authorityFile() const;

  // A server certificate for these names (host names, or IP addresses
  // written as such), with commonName as its subject's common name. Each
  // call writes new files.
  IssuedCertificate issue(const std::vector<std::string>& names, const std::string& commonName = "");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The subject's common name of the certificate a TLS server on
// 127.0.0.1:port shows (not verified), or "" when no handshake was made.
std::string servedCommonName(unsigned short port);

}  // namespace tarnwick::testing
