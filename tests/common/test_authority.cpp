#include "common/test_authority.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "common/temp_dir.hpp"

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

// Signs with ECDSA until both halves of the signature take their full 32
// bytes. Wine's certificate chain check (what the Windows agent's tests run
// on) refuses a P-256 signature whose r or s is shorter, which about one
// signature in 128 is; Windows itself and OpenSSL take them all.
void sign(X509* cert, EVP_PKEY* key, const char* what) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    check(X509_sign(cert, key, EVP_sha256()) > 0, what);
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    check(parsed != nullptr, what);
    const bool full = BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == 32;
    ECDSA_SIG_free(parsed);
    if (full) return;
  }
  check(false, what);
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

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "file");
  bool ok = cert != nullptr ? PEM_write_X509(file, cert) == 1
                            : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "write");
}

}  // namespace

struct TestAuthority::Impl {
  TempDir folder;
  Key key;
  Cert cert;
  std::string authorityPath;
  long serial = 1;
};

TestAuthority::TestAuthority() : impl_(std::make_unique<Impl>()) {
  impl_->key.reset(EVP_EC_gen("P-256"));
  check(impl_->key != nullptr, "key");
  impl_->cert = makeCertificate(impl_->key.get(), "tarnwick test authority", nullptr, impl_->serial++);
  X509* cert = impl_->cert.get();
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(cert, impl_->key.get(), "sign authority");
  impl_->authorityPath = (impl_->folder.path() / "authority.pem").string();
  writePem(impl_->authorityPath, cert, nullptr);
}

TestAuthority::~TestAuthority() = default;

const std::string& TestAuthority::authorityFile() const { return impl_->authorityPath; }

IssuedCertificate TestAuthority::issue(const std::vector<std::string>& names, const std::string& commonName) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  const long serial = impl_->serial++;
  std::string subject = !commonName.empty() ? commonName : names.empty() ? "server" : names.front();
  Cert cert = makeCertificate(key.get(), subject, impl_->cert.get(), serial);
  std::string alt;
  for (const std::string& name : names) {
    if (!alt.empty()) alt += ",";
    bool address = !name.empty() && name.find_first_not_of("0123456789.:") == std::string::npos;
    alt += (address ? "IP:" : "DNS:") + name;
  }
  X509* authority = impl_->cert.get();
  addExtension(cert.get(), authority, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), authority, NID_authority_key_identifier, "keyid:always");
  addExtension(cert.get(), authority, NID_ext_key_usage, "serverAuth");
  if (!alt.empty()) addExtension(cert.get(), authority, NID_subject_alt_name, alt);
  sign(cert.get(), impl_->key.get(), "sign server");

  const std::string stem = (impl_->folder.path() / ("server-" + std::to_string(serial))).string();
  IssuedCertificate issued{stem + ".pem", stem + ".key"};
  writePem(issued.CertificateFile, cert.get(), nullptr);
  writePem(issued.KeyFile, nullptr, key.get());
  return issued;
}

std::string servedCommonName(unsigned short port) {
  namespace asio = boost::asio;
  asio::io_context context;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(context, tls);
  bool shaken = false;
  stream.lowest_layer().async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                      [&](boost::system::error_code ec) {
                                        if (ec) return;
                                        stream.async_handshake(asio::ssl::stream_base::client,
                                                               [&](boost::system::error_code e) { shaken = !e; });
                                      });
  context.run_for(std::chrono::seconds(5));
  if (!shaken) return "";
  X509* peer = SSL_get1_peer_certificate(stream.native_handle());
  if (peer == nullptr) return "";
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  X509_free(peer);
  return name;
}

TlsExchange tlsExchange(unsigned short port, std::string_view request, std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  using error_code = boost::system::error_code;
  asio::io_context context;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(context, tls);
  TlsExchange result;
  const std::string text(request);
  char buffer[4096];
  std::function<void()> readMore = [&] {
    stream.async_read_some(asio::buffer(buffer), [&](error_code ec, std::size_t n) {
      result.Answer.append(buffer, n);
      if (ec) {
        result.Ended = true;
        return;
      }
      readMore();
    });
  };
  const auto started = std::chrono::steady_clock::now();
  stream.lowest_layer().async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, [&](error_code ec) {
    if (ec) return;
    stream.async_handshake(asio::ssl::stream_base::client, [&](error_code e) {
      if (e) return;
      result.Shaken = true;
      asio::async_write(stream, asio::buffer(text), [](error_code, std::size_t) {});
      readMore();
    });
  });
  while (!result.Ended && std::chrono::steady_clock::now() - started < timeout) {
    context.run_one_for(std::chrono::milliseconds(50));
  }
  result.Took = std::chrono::steady_clock::now() - started;
  return result;
}

}  // namespace tarnwick::testing
