// A WebSocket connection that carries a sealed session once the handshake
// has given it a Sealer: from then on every message written is sealed and
// every message read is opened, so the code above (the connection handler,
// the attach pump) reads and writes plain messages as before. Until then it
// passes everything through. A frame that does not open ends the connection:
// a close with status 1008 and the reason, which is also the read's error
// and the connection's end reason.
#pragma once

#include <memory>
#include <optional>

#include "net/websocket.hpp"
#include "protocol/seal.hpp"

namespace tarnwick {

class SealedConnection final : public WebSocketConnection {
 public:
  explicit SealedConnection(std::shared_ptr<WebSocketConnection> inner) : inner_(std::move(inner)) {}

  // Seals everything from the next read and the next write on.
  void startSealing(Sealer sealer) { sealer_.emplace(std::move(sealer)); }
  bool sealed() const { return sealer_.has_value(); }

  boost::asio::awaitable<Result<WebSocketMessage>> read() override;
  void setReadLimit(std::size_t bytes) override { inner_->setReadLimit(bytes); }
  boost::asio::awaitable<Result<>> write(MessageKind kind, ByteView data, Duration limit) override;
  boost::asio::awaitable<Result<>> ping(Duration limit) override { return inner_->ping(limit); }
  boost::asio::awaitable<Result<>> close(std::uint16_t status, std::string_view reason, Duration limit) override {
    setEndReason(reason);
    inner_->setEndReason(reason);
    return inner_->close(status, reason, limit);
  }
  void holdSegments(bool hold) override { inner_->holdSegments(hold); }
  bool messageWaiting() const override { return inner_->messageWaiting(); }
  // Whoever holds the transport itself (the relay) learns why it ended.
  void drop() override {
    if (!endReason().empty()) inner_->setEndReason(endReason());
    inner_->drop();
  }
  std::optional<std::uint16_t> peerCloseStatus() const override { return inner_->peerCloseStatus(); }

 private:
  std::shared_ptr<WebSocketConnection> inner_;
  std::optional<Sealer> sealer_;
};

}  // namespace tarnwick
