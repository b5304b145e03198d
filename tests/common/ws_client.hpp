// A small protocol client for end-to-end tests and benchmarks: one WebSocket
// connection to an agent on loopback, driven synchronously with a time limit
// on every wait. Output frames that arrive while waiting for something else
// are recorded per session; text messages are queued in arrival order.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/protocol.hpp"
#include "protocol/seal.hpp"
#include "net/beast_websocket.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;

struct ClientOptions {
  std::string Path = "/";
  // Extra request headers of the upgrade request (for example "Origin").
  std::vector<std::pair<std::string, std::string>> Headers;
  std::chrono::milliseconds Timeout{5000};

  ClientOptions& path(std::string value) {
    Path = std::move(value);
    return *this;
  }
  ClientOptions& header(std::string name, std::string value) {
    Headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// What a client has received of one session's output.
struct SessionOutput {
  std::string Data;                 // every chunk's bytes, in arrival order
  std::vector<std::uint32_t> Seqs;  // every chunk's sequence number, in arrival order
  std::uint32_t lastSeq() const { return Seqs.empty() ? 0 : Seqs.back(); }
};

class WsTestClient {
 public:
  // Connects to ws://127.0.0.1:port<path>. When the server refuses the
  // upgrade with an HTTP answer, *httpStatus gets its status.
  static Result<std::unique_ptr<WsTestClient>> connect(std::uint16_t port, const ClientOptions& options = {},
                                                       int* httpStatus = nullptr);
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Sending. Each returns once the message is written (or fails). Once
  // the connection is sealed these seal what they send.
  Result<> sendText(std::string_view text);
  Result<> sendBinary(ByteView data);
  // One message exactly as given, sealed or not.
  Result<> sendRaw(MessageKind kind, ByteView data);
  Result<> send(std::string_view type) { return sendText(encodeClientMessage(type)); }
  template <PayloadRecord P>
  Result<> send(std::string_view type, const P& payload) {
    return sendText(encodeClientMessage(type, payload));
  }
  Result<> sendInput(std::uint32_t sessionID, std::string_view bytes) {
    return sendBinary(encodeInput(sessionID, asBytes(bytes)));
  }

  // The next message of any kind, not yet recorded or queued. Fails with
  // "timeout" when none arrives in time, or with the read's error once the
  // connection has ended.
  Result<WebSocketMessage> receive(std::chrono::milliseconds timeout);

  // The next text message (queued ones first); output frames in between
  // are recorded.
  Result<ServerMessage> nextText(std::chrono::milliseconds timeout = 5s);
  // The next text message, which must have this type; its payload decoded.
  template <class P>
  Result<P> expect(std::string_view type, std::chrono::milliseconds timeout = 5s) {
    auto message = nextText(timeout);
    if (!message) return std::unexpected(message.error());
    if (message->Type != type) {
      return fail("expected \"" + std::string(type) + "\", got " + rawLast_);
    }
    return decodePayload<P>(message->Payload);
  }
  Result<> expectType(std::string_view type, std::chrono::milliseconds timeout = 5s);

  // Reads until the session's recorded output contains needle (searching
  // from byte `from`); text messages meanwhile are queued.
  bool waitForOutput(std::uint32_t sessionID, std::string_view needle, std::chrono::milliseconds timeout,
                     std::size_t from = 0);
  // Reads until the connection ends or the time is up; true when it ended.
  bool waitForEnd(std::chrono::milliseconds timeout);

  SessionOutput& output(std::uint32_t sessionID) { return outputs_[sessionID]; }
  std::deque<ServerMessage>& queuedTexts() { return texts_; }
  // The raw text of the last text message handed out.
  const std::string& lastText() const { return rawLast_; }

  // The protocol steps most tests need.
  Result<ServerInfoPayload> authenticate(ByteView secret, std::string_view deviceID = "e2e-client");
  // The same with a sealing offer: from the agent's "authOk" on (whose
  // proof is checked) every message is sealed and opened.
  Result<ServerInfoPayload> authenticateSealed(ByteView secret, std::string_view deviceID = "e2e-sealed");
  // Seals from now on (a test playing the agent, after its "authOk").
  void startSealing(Sealer sealer) { sealer_.emplace(std::move(sealer)); }
  // The connection's seal, to make frames by hand; null while not sealed.
  Sealer* sealer() { return sealer_ ? &*sealer_ : nullptr; }
  // "openSession" with a size and optional program; the new session's id.
  Result<std::uint32_t> openSession(std::int64_t cols = 80, std::int64_t rows = 24,
                                    std::optional<std::string> shell = std::nullopt,
                                    std::optional<std::string> cwd = std::nullopt);

  // Ending the connection: the closing handshake, or at once.
  Result<> close(std::uint16_t status = kCloseNormal);
  void drop();
  bool ended() const { return ended_; }
  // Why the connection ended, as the read reported it.
  const std::string& endReason() const { return endReason_; }
  std::optional<std::uint16_t> peerCloseStatus() const { return socket_->peerCloseStatus(); }
  const std::string& peerCloseReason() const { return socket_->peerCloseReason(); }

  boost::asio::io_context& context() { return context_; }
  PlainWebSocket& socket() { return *socket_; }

  // Runs the context until done() or the time is up; true when done().
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      if (context_.stopped()) context_.restart();
      context_.run_one_for(deadline - now);
    }
    return true;
  }

 private:
  WsTestClient() = default;
  // Starts a read when none is pending and waits for its result.
  std::optional<Result<WebSocketMessage>> readOne(std::chrono::milliseconds timeout);
  // Records an output frame, or queues a text message.
  void take(WebSocketMessage message);

  boost::asio::io_context context_{1};
  std::shared_ptr<PlainWebSocket> socket_;
  std::optional<Sealer> sealer_;
  bool readPending_ = false;
  std::optional<Result<WebSocketMessage>> readResult_;
  bool ended_ = false;
  std::string endReason_;
  std::map<std::uint32_t, SessionOutput> outputs_;
  std::deque<ServerMessage> texts_;
  std::deque<std::string> rawTexts_;
  std::string rawLast_;
};

// Sends raw bytes to 127.0.0.1:port and returns everything the server
// answers until it closes the connection or the time is up.
std::string rawExchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout = 5s);

// The secret of an agent running in legacy mode: APPDATA/tarnwick/secret.bin.
Bytes readLegacySecret(const std::string& appData);

}  // namespace tarnwick::testing
