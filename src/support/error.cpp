#include "support/error.hpp"

#include <atomic>

namespace tarnwick {

Error Error::fromErrno(int err, std::string_view context) {
  return fromCode(std::error_code(err, std::generic_category()), context);
}

Error Error::fromCode(std::error_code code, std::string_view context) {
  std::string text = code.message();
  if (context.empty()) return Error(std::move(text), code);
  std::string message(context);
  message += ": ";
  message += text;
  return Error(std::move(message), code);
}

Error Error::sentinel(std::string message, std::error_code code) {
  static std::atomic<std::uint64_t> next{1};
  Error e(std::move(message), code);
  e.tag_ = next.fetch_add(1);
  return e;
}

Error Error::wrap(std::string_view context) const {
  std::string message(context);
  message += ": ";
  message += message_;
  Error wrapped(std::move(message));
  wrapped.cause_ = std::make_shared<const Error>(*this);
  return wrapped;
}

std::error_code Error::code() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::is(const Error& sentinel) const noexcept {
  if (sentinel.tag_ == 0) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->tag_ == sentinel.tag_) return true;
  }
  return false;
}

}  // namespace tarnwick
