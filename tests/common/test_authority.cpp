#include "common/test_authority.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace tarnwick::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  return cert;
}

void writePEM(const std::filesystem::path& file, const std::function<int(std::FILE*)>& write) {
  std::FILE* out = std::fopen(file.c_str(), "w");
  check(out != nullptr, "open file");
  const bool written = write(out) == 1;
  check(std::fclose(out) == 0 && written, "write file");
}

}  // namespace

struct TestAuthority::Keys {
  Key authorityKey, serverKey;
  Cert authority, server;
};

TestAuthority::TestAuthority(const std::vector<std::string>& names) : keys_(std::make_unique<Keys>()) {
  Keys& c = *keys_;
  c.authorityKey.reset(EVP_EC_gen("P-256"));
  c.serverKey.reset(EVP_EC_gen("P-256"));
  check(c.authorityKey && c.serverKey, "key");

  c.authority = makeCertificate(c.authorityKey.get(), "tarnwick test authority", nullptr, 1);
  addExtension(c.authority.get(), c.authority.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(c.authority.get(), c.authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(c.authority.get(), c.authorityKey.get(), EVP_sha256()) > 0, "sign authority");

  c.server = makeCertificate(c.serverKey.get(), names.empty() ? "server" : names.front(), c.authority.get(), 2);
  std::string alt;
  for (const std::string& name : names) {
    if (!alt.empty()) alt += ",";
    bool address = !name.empty() && name.find_first_not_of("0123456789.:") == std::string::npos;
    alt += (address ? "IP:" : "DNS:") + name;
  }
  addExtension(c.server.get(), c.authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(c.server.get(), c.authority.get(), NID_authority_key_identifier, "keyid:always");
  addExtension(c.server.get(), c.authority.get(), NID_ext_key_usage, "serverAuth");
  if (!alt.empty()) addExtension(c.server.get(), c.authority.get(), NID_subject_alt_name, alt);
  check(X509_sign(c.server.get(), c.authorityKey.get(), EVP_sha256()) > 0, "sign server");
}

TestAuthority::~TestAuthority() = default;

X509* TestAuthority::certificate() const { return keys_->authority.get(); }
X509* TestAuthority::serverCertificate() const { return keys_->server.get(); }
EVP_PKEY* TestAuthority::serverKey() const { return keys_->serverKey.get(); }

void TestAuthority::writeCertificate(const std::filesystem::path& file) const {
  writePEM(file, [this](std::FILE* out) { return PEM_write_X509(out, certificate()); });
}

void TestAuthority::writeServerCertificate(const std::filesystem::path& file) const {
  writePEM(file, [this](std::FILE* out) { return PEM_write_X509(out, serverCertificate()); });
}

void TestAuthority::writeServerKey(const std::filesystem::path& file) const {
  writePEM(file, [this](std::FILE* out) {
    return PEM_write_PrivateKey(out, serverKey(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace tarnwick::testing
