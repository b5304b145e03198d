// A certificate authority made for one test, and server certificates it
// issues, all kept as PEM files in a folder of its own: the authority's
// certificate for SSL_CERT_FILE, and each server's certificate and key for
// a server to load.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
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

// Sends request over TLS to 127.0.0.1:port (the certificate not checked)
// and reads until the server ends the connection or the time is up.
struct TlsExchange {
  bool Shaken = false;  // the handshake was made
  std::string Answer;   // what arrived
  bool Ended = false;   // the server ended the connection
  std::chrono::steady_clock::duration Took{};  // until it ended, or the time was up
};
TlsExchange tlsExchange(unsigned short port, std::string_view request, std::chrono::milliseconds timeout);

}  // namespace tarnwick::testing
