#include "platform/crypto.hpp"

#include "platform/process_windows.hpp"

#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>
#include <limits>

namespace tarnwick::platform {
namespace {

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
