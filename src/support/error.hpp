// Errors as values. An Error carries a message and, for wrapped errors, the
// error it wraps, so that "dial relay: <cause>" still answers is() for the
// cause's system code or sentinel identity.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // An error from a system call: "context: <system text>", or the system
  // text alone when context is empty.
  static Error fromErrno(int err, std::string_view context = {});
  static Error fromCode(std::error_code code, std::string_view context = {});

  // A distinct error that callers recognise by identity through wrapping.
  static Error sentinel(std::string message, std::error_code code = {});

  // "context: message", keeping this error inspectable as the cause.
  Error wrap(std::string_view context) const;

  const std::string& message() const noexcept { return message_; }
  // The system code of this error or of the nearest wrapped error that has one.
  std::error_code code() const noexcept;
  bool is(std::errc condition) const noexcept { return code() == condition; }
  // True when this error or one it wraps is the given sentinel.
  bool is(const Error& sentinel) const noexcept;

 private:
  std::string message_;
  std::error_code code_;
  std::uint64_t tag_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace tarnwick
