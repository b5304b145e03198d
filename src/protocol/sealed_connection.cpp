#include "protocol/sealed_connection.hpp"

#include <chrono>

namespace tarnwick {
namespace {

// Time allowed for the close that tells the peer why its frame was refused.
constexpr std::chrono::seconds kRefusalCloseLimit{5};

}  // namespace

boost::asio::awaitable<Result<WebSocketMessage>> SealedConnection::read() {
  auto message = co_await inner_->read();
  if (!message) {
    // The transport's own reason (a time limit, a message over the limit)
    // is this connection's too.
    if (!inner_->endReason().empty()) setEndReason(inner_->endReason());
    co_return message;
  }
  if (!sealer_) co_return message;
  auto opened = sealer_->open(*message);
  if (opened) co_return opened;
  const std::string reason = opened.error().message();
  setEndReason(reason);
  inner_->setEndReason(reason);
  co_await inner_->close(kClosePolicyViolation, reason, kRefusalCloseLimit);
  inner_->drop();
  co_return fail(opened.error());
}

boost::asio::awaitable<Result<>> SealedConnection::write(MessageKind kind, ByteView data, Duration limit) {
  if (!sealer_) co_return co_await inner_->write(kind, data, limit);
  auto frame = sealer_->seal(kind, data);
  if (!frame) co_return fail(frame.error());
  co_return co_await inner_->write(MessageKind::Binary, *frame, limit);
}

}  // namespace tarnwick
