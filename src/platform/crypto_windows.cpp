#include "platform/crypto.hpp"

#include "platform/process_windows.hpp"

#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>

namespace tarnwick::platform {
namespace {

// Statuses of ntstatus.h, which does not mix with windows.h.
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS kStatusInternalError = static_cast<NTSTATUS>(0xC00000E5);
constexpr NTSTATUS kStatusAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002);

// A failed CNG call as the system's text for its status.
Error statusError(NTSTATUS status, std::string_view context) {
  return win::lastError(::RtlNtStatusToDosError(status), context);
}

// The SHA-256 provider in HMAC mode, opened once for the process.
Result<BCRYPT_ALG_HANDLE> hmacProvider() {
  static BCRYPT_ALG_HANDLE provider = nullptr;
  static const NTSTATUS opened =
      ::BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!BCRYPT_SUCCESS(opened)) return fail(statusError(opened, "hmac"));
  return provider;
}

// A provider opened once for the process.
Result<BCRYPT_ALG_HANDLE> provider(LPCWSTR algorithm, std::string_view what, LPCWSTR chainMode = nullptr) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0);
  if (BCRYPT_SUCCESS(status) && chainMode != nullptr) {
    status = ::BCryptSetProperty(handle, BCRYPT_CHAINING_MODE,
                                 reinterpret_cast<PUCHAR>(const_cast<LPWSTR>(chainMode)),
                                 static_cast<ULONG>((std::wcslen(chainMode) + 1) * sizeof(wchar_t)), 0);
  }
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, what));
  return handle;
}

Result<BCRYPT_ALG_HANDLE> sha256Provider() {
  static const auto opened = provider(BCRYPT_SHA256_ALGORITHM, "sha256");
  return opened;
}
Result<BCRYPT_ALG_HANDLE> ecdhProvider() {
  static const auto opened = provider(BCRYPT_ECDH_P256_ALGORITHM, "p-256 key");
  return opened;
}
Result<BCRYPT_ALG_HANDLE> gcmProvider() {
  static const auto opened = provider(BCRYPT_AES_ALGORITHM, "aes-256-gcm", BCRYPT_CHAIN_MODE_GCM);
  return opened;
}

struct KeyCloser {
  void operator()(void* key) const { ::BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(key)); }
};
using KeyHandle = std::unique_ptr<void, KeyCloser>;
struct SecretCloser {
  void operator()(void* secret) const { ::BCryptDestroySecret(static_cast<BCRYPT_SECRET_HANDLE>(secret)); }
};

// CNG's blob of a P-256 public point: a header, then X and Y.
Bytes eccBlob(ULONG magic, ByteView publicPoint, ByteView privateScalar) {
  BCRYPT_ECCKEY_BLOB header{magic, static_cast<ULONG>(kP256ScalarSize)};
  const ByteView coordinates = publicPoint.subspan(1);
  Bytes blob(sizeof header + coordinates.size() + privateScalar.size());
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, coordinates.data(), coordinates.size());
  if (!privateScalar.empty()) {
    std::memcpy(blob.data() + sizeof header + coordinates.size(), privateScalar.data(), privateScalar.size());
  }
  return blob;
}

Result<KeyHandle> importPoint(ByteView publicPoint) {
  auto ecdh = ecdhProvider();
  if (!ecdh) return fail(ecdh.error());
  if (publicPoint.size() != kP256PublicKeySize || publicPoint[0] != 0x04) {
    return fail("the key is not an uncompressed p-256 point");
  }
  Bytes blob = eccBlob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, publicPoint, {});
  BCRYPT_KEY_HANDLE key = nullptr;
  // CNG checks that the point lies on the curve.
  NTSTATUS status = ::BCryptImportKeyPair(*ecdh, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                          static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "p-256 key"));
  return KeyHandle(key);
}

Result<Bytes> exportPoint(BCRYPT_KEY_HANDLE key) {
  std::uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kP256ScalarSize];
  ULONG length = 0;
  NTSTATUS status = ::BCryptExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof blob, &length, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "p-256 key"));
  if (length != sizeof blob) return fail("p-256 key: unexpected public key form");
  Bytes point{0x04};
  point.insert(point.end(), blob + sizeof(BCRYPT_ECCKEY_BLOB), blob + sizeof blob);
  return point;
}

}  // namespace

Result<Bytes> hmacSHA256(ByteView key, ByteView message) {
  auto provider = hmacProvider();
  if (!provider) return fail(provider.error());
  // CNG wants a non-null secret pointer even for an empty key.
  static UCHAR noKey = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = ::BCryptCreateHash(*provider, &hash, nullptr, 0,
                                       key.empty() ? &noKey : const_cast<PUCHAR>(key.data()),
                                       static_cast<ULONG>(key.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "hmac"));
  Bytes out(kSHA256Size);
  for (std::size_t done = 0; BCRYPT_SUCCESS(status) && done < message.size();) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(message.size() - done, 1u << 30));
    status = ::BCryptHashData(hash, const_cast<PUCHAR>(message.data() + done), chunk, 0);
    done += chunk;
  }
  if (BCRYPT_SUCCESS(status)) status = ::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  ::BCryptDestroyHash(hash);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "hmac"));
  return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the earlier ones were; volatile keeps
  // the compiler from stopping at the first difference.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

Result<Bytes> sha256(ByteView data) {
  auto sha = sha256Provider();
  if (!sha) return fail(sha.error());
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = ::BCryptCreateHash(*sha, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "sha256"));
  Bytes out(kSHA256Size);
  for (std::size_t done = 0; BCRYPT_SUCCESS(status) && done < data.size();) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, 1u << 30));
    status = ::BCryptHashData(hash, const_cast<PUCHAR>(data.data() + done), chunk, 0);
    done += chunk;
  }
  if (BCRYPT_SUCCESS(status)) status = ::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  ::BCryptDestroyHash(hash);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "sha256"));
  return out;
}

// RFC 5869's two steps over CNG's HMAC-SHA256: CNG's own HKDF provider is
// missing from older systems and from wine.
Result<Bytes> hkdfSHA256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  if (length > 255 * kSHA256Size) return fail("hkdf: output too long");
  const Bytes zeros(kSHA256Size, 0);
  auto prk = hmacSHA256(salt.empty() ? ByteView(zeros) : salt, ikm);  // extract
  if (!prk) return fail(prk.error().wrap("hkdf"));
  Bytes out, block;
  for (std::uint8_t i = 1; out.size() < length; ++i) {  // expand: T(i) = HMAC(PRK, T(i-1) | info | i)
    Bytes input = std::move(block);
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(i);
    auto next = hmacSHA256(*prk, input);
    if (!next) return fail(next.error().wrap("hkdf"));
    block = std::move(*next);
    out.insert(out.end(), block.begin(), block.begin() + std::min(block.size(), length - out.size()));
  }
  return out;
}

// ---- P256KeyPair

const Error& keyAgreementUnavailable() {
  static const Error sentinel = Error::sentinel("key agreement is not available on this system");
  return sentinel;
}

struct P256KeyPair::Impl {
  KeyHandle key;
  Bytes publicKey;
};

P256KeyPair::P256KeyPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
P256KeyPair::P256KeyPair(P256KeyPair&&) noexcept = default;
P256KeyPair& P256KeyPair::operator=(P256KeyPair&&) noexcept = default;
P256KeyPair::~P256KeyPair() = default;

Result<P256KeyPair> P256KeyPair::generate() {
  auto ecdh = ecdhProvider();
  if (!ecdh) return fail(ecdh.error());
  BCRYPT_KEY_HANDLE raw = nullptr;
  NTSTATUS status = ::BCryptGenerateKeyPair(*ecdh, &raw, 256, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "p-256 key"));
  KeyHandle key(raw);
  status = ::BCryptFinalizeKeyPair(raw, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "p-256 key"));
  auto point = exportPoint(raw);
  if (!point) return fail(point.error());
  return P256KeyPair(std::make_unique<Impl>(Impl{std::move(key), std::move(*point)}));
}

Result<P256KeyPair> P256KeyPair::fromKeys(ByteView privateScalar, ByteView publicPoint) {
  auto ecdh = ecdhProvider();
  if (!ecdh) return fail(ecdh.error());
  if (privateScalar.size() != kP256ScalarSize) return fail("p-256 key: the private scalar is not 32 bytes");
  if (publicPoint.size() != kP256PublicKeySize || publicPoint[0] != 0x04) {
    return fail("p-256 key: the key is not an uncompressed p-256 point");
  }
  Bytes blob = eccBlob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, publicPoint, privateScalar);
  BCRYPT_KEY_HANDLE raw = nullptr;
  NTSTATUS status = ::BCryptImportKeyPair(*ecdh, nullptr, BCRYPT_ECCPRIVATE_BLOB, &raw, blob.data(),
                                          static_cast<ULONG>(blob.size()), 0);
  std::fill(blob.begin(), blob.end(), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "p-256 key"));
  KeyHandle key(raw);
  auto point = exportPoint(raw);
  if (!point) return fail(point.error());
  return P256KeyPair(std::make_unique<Impl>(Impl{std::move(key), std::move(*point)}));
}

const Bytes& P256KeyPair::publicKey() const { return impl_->publicKey; }

Result<Bytes> P256KeyPair::agree(ByteView peerPublicKey) const {
  auto peer = importPoint(peerPublicKey);
  if (!peer) return fail(peer.error().wrap("key agreement"));
  BCRYPT_SECRET_HANDLE raw = nullptr;
  NTSTATUS status = ::BCryptSecretAgreement(impl_->key.get(), peer->get(), &raw, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "key agreement"));
  const std::unique_ptr<void, SecretCloser> secret(raw);
  Bytes out(32);
  ULONG length = 0;
  status = ::BCryptDeriveKey(raw, BCRYPT_KDF_RAW_SECRET, nullptr, out.data(), static_cast<ULONG>(out.size()),
                             &length, 0);
  // Wine before version 9 has the call only as a stub that answers this.
  if (status == kStatusInternalError || status == kStatusNotSupported || status == kStatusNotImplemented) {
    return fail(keyAgreementUnavailable());
  }
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "key agreement"));
  if (length != out.size()) return fail("key agreement: unexpected secret size");
  // CNG gives the raw secret least significant byte first.
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- AES256GCM

struct AES256GCM::Impl {
  KeyHandle key;
};

AES256GCM::AES256GCM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AES256GCM::AES256GCM(AES256GCM&&) noexcept = default;
AES256GCM& AES256GCM::operator=(AES256GCM&&) noexcept = default;
AES256GCM::~AES256GCM() = default;

Result<AES256GCM> AES256GCM::create(ByteView key) {
  if (key.size() != 32) return fail("aes-256-gcm: the key is not 32 bytes");
  auto gcm = gcmProvider();
  if (!gcm) return fail(gcm.error());
  BCRYPT_KEY_HANDLE raw = nullptr;
  NTSTATUS status = ::BCryptGenerateSymmetricKey(*gcm, &raw, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                                 static_cast<ULONG>(key.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "aes-256-gcm"));
  auto impl = std::make_unique<Impl>();
  impl->key.reset(raw);
  return AES256GCM(std::move(impl));
}

namespace {

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(ByteView nonce, ByteView aad, std::uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : const_cast<PUCHAR>(aad.data());
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kAESGCMTagSize);
  return info;
}

}  // namespace

Result<> AES256GCM::seal(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out) {
  if (nonce.size() != kAESGCMNonceSize || out.size() != plaintext.size() + kAESGCMTagSize) {
    return fail("aes-256-gcm: wrong nonce or output size");
  }
  auto info = gcmInfo(nonce, aad, out.data() + plaintext.size());
  ULONG written = 0;
  static UCHAR none = 0;
  NTSTATUS status = ::BCryptEncrypt(impl_->key.get(), plaintext.empty() ? &none : const_cast<PUCHAR>(plaintext.data()),
                                    static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                                    plaintext.empty() ? nullptr : out.data(), static_cast<ULONG>(plaintext.size()),
                                    &written, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "aes-256-gcm"));
  return {};
}

Result<> AES256GCM::open(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out) {
  if (nonce.size() != kAESGCMNonceSize || sealed.size() < kAESGCMTagSize ||
      out.size() != sealed.size() - kAESGCMTagSize) {
    return fail("aes-256-gcm: wrong nonce, input or output size");
  }
  const std::size_t n = out.size();
  std::uint8_t tag[kAESGCMTagSize];
  std::copy(sealed.end() - kAESGCMTagSize, sealed.end(), tag);
  auto info = gcmInfo(nonce, aad, tag);
  ULONG written = 0;
  static UCHAR none = 0;
  NTSTATUS status = ::BCryptDecrypt(impl_->key.get(), n == 0 ? &none : const_cast<PUCHAR>(sealed.data()),
                                    static_cast<ULONG>(n), &info, nullptr, 0, n == 0 ? nullptr : out.data(),
                                    static_cast<ULONG>(n), &written, 0);
  if (status == kStatusAuthTagMismatch) {
    std::fill(out.begin(), out.end(), 0);
    return fail("message authentication failed");
  }
  if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "aes-256-gcm"));
  return {};
}

Result<Bytes> secureRandom(std::size_t n) {
  Bytes out(n);
  for (std::size_t done = 0; done < n;) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - done, std::numeric_limits<ULONG>::max()));
    NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return fail(statusError(status, "random source"));
    done += chunk;
  }
  return out;
}

}  // namespace tarnwick::platform
