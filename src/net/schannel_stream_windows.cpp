#include "net/schannel_stream_windows.hpp"

#include <wincrypt.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>

namespace tarnwick::net {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Encrypted bytes asked of the socket at a time: one whole TLS record.
constexpr std::size_t kReceiveChunk = 16 * 1024 + 512;

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

boost::system::error_code codeOf(SECURITY_STATUS status) {
  return {static_cast<int>(status), boost::system::system_category()};
}

std::string statusText(SECURITY_STATUS status) {
  std::string text = codeOf(status).message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
  return text.empty() ? hex : text + " (" + hex + ")";
}

// The output tokens of an SSPI call, freed with it.
struct OutputToken {
  SecBuffer buffers[2]{{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 2, buffers};
  OutputToken() = default;
  OutputToken(const OutputToken&) = delete;
  OutputToken& operator=(const OutputToken&) = delete;
  ~OutputToken() {
    for (auto& b : buffers) {
      if (b.pvBuffer != nullptr) FreeContextBuffer(b.pvBuffer);
    }
  }
  std::string token() const {
    const auto& b = buffers[0];
    if (b.pvBuffer == nullptr || b.cbBuffer == 0) return {};
    return std::string(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
  }
};

// What the chain policy refused, in the words the other clients use.
std::string certificateText(DWORD error) {
  switch (static_cast<HRESULT>(error)) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case TRUST_E_CERT_SIGNATURE:
      return "tls: certificate verify failed: unknown authority";
    case CERT_E_CN_NO_MATCH:
      return "tls: certificate verify failed: hostname mismatch";
    case CERT_E_EXPIRED:
    case CERT_E_VALIDITYPERIODNESTING:
      return "tls: certificate verify failed: expired or not yet valid";
    case CERT_E_REVOKED:
      return "tls: certificate verify failed: revoked";
    case CERT_E_WRONG_USAGE:
      return "tls: certificate verify failed: not for server authentication";
    default:
      return "tls: certificate verify failed: " + statusText(static_cast<SECURITY_STATUS>(error));
  }
}

// The chain's own verdict, beside the policy's: some implementations of the
// SSL policy (wine's) pass a chain that ends without a trusted root.
DWORD chainErrorOf(DWORD status) {
  if (status & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC)) {
    return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  }
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  if (status & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CERT_E_REVOKED);
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
  return 0;
}

}  // namespace

SchannelStream::SchannelStream(const executor_type& executor) : next_(executor), writerWait_(executor) {}

SchannelStream::~SchannelStream() {
  if (haveContext_) DeleteSecurityContext(&context_);
  if (haveCredentials_) FreeCredentialsHandle(&credentials_);
}

asio::awaitable<Result<>> SchannelStream::handshake(const EndpointURL& url) {
  // TLS 1.2 and later. SCH_CREDENTIALS (which TLS 1.3 needs) where the
  // system takes it, else the older SCHANNEL_CRED with TLS 1.2.
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  TimeStamp expiry{};
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                     nullptr, &modern, nullptr, nullptr, &credentials_, &expiry);
  if (status != SEC_E_OK) {
    SCHANNEL_CRED legacy{};
    legacy.dwVersion = SCHANNEL_CRED_VERSION;
    legacy.dwFlags = flags;
    legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                       &legacy, nullptr, nullptr, &credentials_, &expiry);
  }
  if (status != SEC_E_OK) co_return fail(Error("tls: no credentials: " + statusText(status), codeOf(status)));
  haveCredentials_ = true;
  // Addresses get no SNI (the name check below still uses them).
  if (!url.HostIsIP) target_ = win::widen(url.Host);

  boost::system::error_code sent;
  status = co_await handshakeStep(true, sent);
  while (!sent && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
                   status == SEC_I_INCOMPLETE_CREDENTIALS)) {
    if (status != SEC_I_INCOMPLETE_CREDENTIALS && (received_.empty() || status == SEC_E_INCOMPLETE_MESSAGE)) {
      if (auto ec = co_await receive(); ec) {
        co_return fail(Error("tls: handshake: " + ec.message(), ec));
      }
    }
    status = co_await handshakeStep(false, sent);
  }
  if (sent) co_return fail(Error("tls: handshake: " + sent.message(), sent));
  if (status != SEC_E_OK) co_return fail(Error("tls: handshake refused: " + statusText(status), codeOf(status)));

  status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK) co_return fail(Error("tls: " + statusText(status), codeOf(status)));
  co_return checkCertificate(url);
}

asio::awaitable<SECURITY_STATUS> SchannelStream::handshakeStep(bool first, boost::system::error_code& sent) {
  SecBuffer input[2]{{static_cast<unsigned long>(received_.size()), SECBUFFER_TOKEN, received_.data()},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, input};
  OutputToken output;
  ULONG attributes = 0;
  TimeStamp expiry{};
  SECURITY_STATUS status = InitializeSecurityContextW(
      &credentials_, first ? nullptr : &context_, target_.empty() ? nullptr : target_.data(), kContextFlags, 0, 0,
      first ? nullptr : &inputDesc, 0, first ? &context_ : nullptr, &output.desc, &attributes, &expiry);
  if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) haveContext_ = true;
  if (status == SEC_E_INCOMPLETE_MESSAGE) co_return status;  // the input stays for more to join it
  // What the step did not take is the start of the next message.
  if (!first) {
    if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer > 0 && input[1].cbBuffer <= received_.size()) {
      received_.erase(0, received_.size() - input[1].cbBuffer);
    } else if (status != SEC_I_INCOMPLETE_CREDENTIALS) {
      received_.clear();
    }
  }
  // A token goes out on success and on failure alike (an alert then).
  std::string token = output.token();
  if (!token.empty()) sent = co_await writeAll(std::move(token));
  co_return status;
}

Result<> SchannelStream::checkCertificate(const EndpointURL& url) {
  PCCERT_CONTEXT certificate = nullptr;
  SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (status != SEC_E_OK || certificate == nullptr) {
    return fail(Error("tls: the server sent no certificate", codeOf(status)));
  }
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The intermediates the server sent are in the certificate's own store.
  BOOL built = CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chainPara, 0, nullptr,
                                       &chain);
  const DWORD buildError = GetLastError();
  CertFreeCertificateContext(certificate);
  if (!built || chain == nullptr) {
    return fail("tls: certificate verify failed: " + statusText(static_cast<SECURITY_STATUS>(buildError)));
  }
  std::wstring serverName = win::widen(url.Host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = serverName.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict);
  const DWORD policyError = checked ? verdict.dwError : GetLastError();
  const DWORD chainError = chainErrorOf(chain->TrustStatus.dwErrorStatus);
  CertFreeCertificateChain(chain);
  if (policyError != 0) return fail(certificateText(policyError));
  if (chainError != 0) return fail(certificateText(chainError));
  return {};
}

asio::awaitable<boost::system::error_code> SchannelStream::receive() {
  const std::size_t have = received_.size();
  received_.resize(have + kReceiveChunk);
  auto [ec, n] = co_await next_.async_read_some(asio::buffer(received_.data() + have, kReceiveChunk), kTuple);
  received_.resize(have + n);
  co_return ec;
}

asio::awaitable<boost::system::error_code> SchannelStream::writeAll(std::string bytes) {
  while (writing_) {
    writerWait_.expires_at(asio::steady_timer::time_point::max());
    auto [ignored] = co_await writerWait_.async_wait(kTuple);
    (void)ignored;
  }
  writing_ = true;
  auto [ec, n] = co_await asio::async_write(next_, asio::buffer(bytes), kTuple);
  (void)n;
  writing_ = false;
  writerWait_.cancel();
  co_return ec;
}

asio::awaitable<SchannelStream::Outcome> SchannelStream::readSome(std::vector<asio::mutable_buffer> target) {
  if (asio::buffer_size(target) == 0) co_return Outcome{};
  for (;;) {
    if (plainAt_ < plain_.size()) {
      const std::size_t n = asio::buffer_copy(target, asio::buffer(plain_.data() + plainAt_, plain_.size() - plainAt_));
      plainAt_ += n;
      if (plainAt_ == plain_.size()) {
        plain_.clear();
        plainAt_ = 0;
      }
      co_return Outcome{{}, n};
    }
    if (peerClosed_) co_return Outcome{asio::error::eof, 0};
    if (!haveContext_) co_return Outcome{asio::error::not_connected, 0};
    if (!received_.empty()) {
      SecBuffer buffers[4]{{static_cast<unsigned long>(received_.size()), SECBUFFER_DATA, received_.data()},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
      if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE || status == SEC_I_CONTEXT_EXPIRED) {
        // (The buffers point into received_, decrypted in place.)
        std::string extra;
        for (const auto& b : buffers) {
          if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
          if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        }
        received_ = std::move(extra);
        if (status == SEC_I_CONTEXT_EXPIRED) {
          peerClosed_ = true;
        } else if (status == SEC_I_RENEGOTIATE) {
          // A handshake message after the handshake: Schannel takes it (and
          // the bytes after it) through the context's next step.
          boost::system::error_code sent;
          SECURITY_STATUS step = co_await handshakeStep(false, sent);
          if (sent) co_return Outcome{sent, 0};
          if (step != SEC_E_OK && step != SEC_I_CONTINUE_NEEDED) co_return Outcome{codeOf(step), 0};
        }
        continue;
      }
      if (status != SEC_E_INCOMPLETE_MESSAGE) co_return Outcome{codeOf(status), 0};
    }
    if (auto ec = co_await receive(); ec) co_return Outcome{ec, 0};
  }
}

asio::awaitable<SchannelStream::Outcome> SchannelStream::writeSome(std::vector<asio::const_buffer> source) {
  if (!haveContext_ || sizes_.cbMaximumMessage == 0) co_return Outcome{asio::error::not_connected, 0};
  const std::size_t n = std::min<std::size_t>(asio::buffer_size(source), sizes_.cbMaximumMessage);
  if (n == 0) co_return Outcome{};
  std::string record(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
  asio::buffer_copy(asio::buffer(record.data() + sizes_.cbHeader, n), source);
  SecBuffer buffers[4]{{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                       {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                       {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
                       {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
  const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
  if (status != SEC_E_OK) co_return Outcome{codeOf(status), 0};
  record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
  if (auto ec = co_await writeAll(std::move(record)); ec) co_return Outcome{ec, 0};
  co_return Outcome{{}, n};
}

asio::awaitable<void> SchannelStream::shutdown() {
  if (!haveContext_) co_return;
  DWORD kind = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof kind, SECBUFFER_TOKEN, &kind};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  if (ApplyControlToken(&context_, &controlDesc) != SEC_E_OK) co_return;
  OutputToken output;
  ULONG attributes = 0;
  TimeStamp expiry{};
  SECURITY_STATUS status =
      InitializeSecurityContextW(&credentials_, &context_, target_.empty() ? nullptr : target_.data(), kContextFlags, 0,
                                 0, nullptr, 0, nullptr, &output.desc, &attributes, &expiry);
  std::string token = output.token();
  if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && !token.empty()) {
    auto ec = co_await writeAll(std::move(token));
    (void)ec;
  }
}

void teardown(boost::beast::role_type, SchannelStream& stream, boost::system::error_code& ec) {
  auto& socket = stream.next_layer().socket();
  socket.shutdown(asio::socket_base::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace tarnwick::net
