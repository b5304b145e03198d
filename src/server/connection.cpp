#include "server/connection.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "pairing/pairing.hpp"
#include "platform/host.hpp"
#include "session/tmux.hpp"
#include "support/format.hpp"
#include "support/logger.hpp"

namespace tarnwick {

// ---- ConnectionWriter

std::shared_ptr<ConnectionWriter> ConnectionWriter::start(std::shared_ptr<WebSocketConnection> connection,
                                                          WebSocketConnection::Duration limit) {
  auto writer = std::make_shared<ConnectionWriter>(std::move(connection), limit);
  asio::co_spawn(ioContext(), drain(writer), asio::detached);
  return writer;
}

ConnectionWriter::ConnectionWriter(std::shared_ptr<WebSocketConnection> connection,
                                   WebSocketConnection::Duration limit)
    : connection_(std::move(connection)), limit_(limit) {}

asio::awaitable<void> ConnectionWriter::sendFrame(Bytes frame) {
  Pending pending;
  pending.kind = MessageKind::Binary;
  pending.binary = std::move(frame);
  return enqueue(std::move(pending));
}

asio::awaitable<void> ConnectionWriter::sendText(std::string text) {
  Pending pending;
  pending.kind = MessageKind::Text;
  pending.text = std::move(text);
  return enqueue(std::move(pending));
}

asio::awaitable<void> ConnectionWriter::enqueue(Pending pending) {
  if (stopped_ || failed_) co_return;
  if (!writing_ && queue_.empty()) {
    // Nothing is queued or being written: this message goes out from here,
    // which spares the hand-over to the draining coroutine and back. It is
    // still the only write in flight; later sends queue behind it.
    auto self = shared_from_this();
    writing_ = true;
    co_await writeOne(pending);
    writing_ = false;
    if (!queue_.empty()) notify();
    co_return;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &pending](auto handler) {
        pending.done.emplace(std::move(handler));
        queue_.push_back(std::move(pending));
        notify();
      },
      asio::use_awaitable);
}

asio::awaitable<void> ConnectionWriter::writeOne(const Pending& pending) {
  if (stopped_ || failed_ || !connection_) co_return;
  auto connection = connection_;
  ByteView data = pending.kind == MessageKind::Text ? asBytes(pending.text) : ByteView(pending.binary);
  auto written = co_await connection->write(pending.kind, data, limit_);
  if (!written) {
    // Close at once, without a closing handshake; the read loop then ends
    // as for any read failure.
    failed_ = true;
    connection->drop();
  }
}

void ConnectionWriter::notify() {
  if (!wake_) return;
  auto handler = std::move(*wake_);
  wake_.reset();
  asio::post(ioContext(), std::move(handler));
}

void ConnectionWriter::shutdown() {
  stopped_ = true;
  connection_.reset();
  notify();
}

asio::awaitable<void> ConnectionWriter::drain(std::shared_ptr<ConnectionWriter> self) {
  for (;;) {
    while (self->queue_.empty() || self->writing_) {
      if (self->stopped_ && self->queue_.empty()) co_return;
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&self](auto handler) { self->wake_.emplace(std::move(handler)); }, asio::use_awaitable);
    }
    Pending pending = std::move(self->queue_.front());
    self->queue_.pop_front();
    self->writing_ = true;
    co_await self->writeOne(pending);
    self->writing_ = false;
    asio::post(ioContext(), std::move(*pending.done));
  }
}

// ---- handleConnection

namespace {

// GCC 12 mishandles braced temporaries inside co_await expressions (they
// are destroyed twice), so payloads are named before they are awaited on.

asio::awaitable<void> reportExit(std::shared_ptr<ConnectionWriter> writer, std::uint32_t id, std::int32_t code) {
  ExitPayload payload;
  payload.SessionID = id;
  payload.Code = code;
  co_await writer->sendMessage(kTypeExit, payload);
}

asio::awaitable<void> runReadLoop(std::shared_ptr<Session> session) { co_await session->ReadLoop(); }

asio::awaitable<void> sendError(ConnectionWriter& writer, std::string message) {
  ServerErrorPayload payload;
  payload.Message = std::move(message);
  co_await writer.sendMessage(kTypeError, payload);
}

asio::awaitable<void> sendSessionOpened(ConnectionWriter& writer, std::uint32_t id) {
  SessionOpenedPayload payload;
  payload.SessionID = id;
  co_await writer.sendMessage(kTypeSessionOpened, payload);
}

class ConnectionHandler {
 public:
  ConnectionHandler(std::shared_ptr<WebSocketConnection> connection, ByteView secret, bool insecure,
                    std::string shell)
      : connection_(std::move(connection)),
        writer_(ConnectionWriter::start(connection_)),
        sender_(writer_),
        secret_(secret),
        authenticated_(insecure),
        shell_(std::move(shell)) {}

  asio::awaitable<void> run() {
    for (;;) {
      auto message = co_await connection_->read();
      if (!message) {
        if (!connection_->peerCloseStatus()) logger::print("ws read: " + message.error().message());
        break;
      }
      if (message->Kind == MessageKind::Binary) {
        co_await handleInput(asBytes(message->Data));
        continue;
      }
      auto envelope = decodeClientMessage(message->Data);
      if (!envelope) {
        std::string error(kBadJSON);
        co_await sendError(*writer_, std::move(error));
        continue;
      }
      if (!co_await handleMessage(*envelope)) break;
    }
    detachCurrent();
    finish();
  }

 private:
  // Ends the connection: the transport is closed and the writer released.
  void finish() {
    writer_->shutdown();
    connection_->drop();
  }

  void detachCurrent() {
    if (current_) current_->Detach(sender_);
  }

  void closeCurrent() {
    if (!current_) return;
    auto previous = std::move(current_);
    current_.reset();
    previous->Close();
  }

  asio::awaitable<void> handleInput(ByteView message) {
    if (!authenticated_) co_return;
    auto input = decodeInput(message);
    if (!input) co_return;
    std::shared_ptr<Session> target;
    if (current_ && current_->ID == input->SessionID) {
      target = current_;
    } else {
      target = registry.Get(input->SessionID);
    }
    if (!target) co_return;
    Bytes payload = std::move(input->Payload);
    auto written = co_await target->Write(std::move(payload));
    (void)written;  // input to a program that went away is lost, as typing into a closed terminal
  }

  // False when the connection is to end.
  asio::awaitable<bool> handleMessage(const ClientMessage& message) {
    const std::string& type = message.Type;
    if (type == kTypeAuth) co_return co_await handleAuth(message.Payload);
    if (type == kTypePing) {
      co_await writer_->sendMessage(kTypePong);
      co_return true;
    }
    if (type == kTypeResize) {
      handleResize(message.Payload);
      co_return true;
    }
    bool known = type == kTypeAttach || type == kTypeOpenSession || type == kTypeTmuxAttach ||
                 type == kTypeTmuxCreate || type == kTypeTmuxList || type == kTypeTmuxKill ||
                 type == kTypeTmuxRename;
    if (!known) {
      std::string error = "unsupported message type " + quote(type) + " (agent may need updating)";
      co_await sendError(*writer_, std::move(error));
      co_return true;
    }
    if (!authenticated_) {
      std::string error = "not authenticated";
      co_await sendError(*writer_, std::move(error));
      co_return true;
    }
    if (type == kTypeAttach) {
      co_await handleAttach(decodePayload<AttachPayload>(message.Payload));
    } else if (type == kTypeOpenSession) {
      closeCurrent();
      auto request = decodePayload<OpenSessionPayload>(message.Payload);
      std::string program = request.Shell ? *request.Shell : shell_;
      auto opened = co_await openSession(request.Cols, request.Rows, request.Cwd.value_or(""), program);
      co_await adopt(std::move(opened));
    } else if (type == kTypeTmuxAttach) {
      closeCurrent();
      auto request = decodePayload<TmuxAttachPayload>(message.Payload);
      auto opened = co_await openTmuxAttachSession(std::move(request.Name), request.Cols, request.Rows);
      co_await adopt(std::move(opened));
    } else if (type == kTypeTmuxCreate) {
      closeCurrent();
      auto request = decodePayload<TmuxCreatePayload>(message.Payload);
      auto opened = co_await openTmuxCreateSession(std::move(request.Name), request.Cols, request.Rows);
      co_await adopt(std::move(opened));
    } else if (type == kTypeTmuxList) {
      co_await sendTmuxList();
    } else if (type == kTypeTmuxKill) {
      auto request = decodePayload<TmuxKillPayload>(message.Payload);
      auto outcome = co_await killTmuxSession(std::move(request.Name));
      co_await answerTmuxChange(std::move(outcome));
    } else if (type == kTypeTmuxRename) {
      auto request = decodePayload<TmuxRenamePayload>(message.Payload);
      auto outcome = co_await renameTmuxSession(std::move(request.OldName), std::move(request.NewName));
      co_await answerTmuxChange(std::move(outcome));
    }
    co_return true;
  }

  asio::awaitable<bool> handleAuth(const std::string& payload) {
    auto request = decodePayload<AuthPayload>(payload);
    std::string reason = verifyAuth(secret_, request.DeviceID, request.Nonce, request.Timestamp, request.HMAC);
    if (!reason.empty()) {
      AuthFailPayload refusal;
      refusal.Reason = std::move(reason);
      co_await writer_->sendMessage(kTypeAuthFail, refusal);
      detachCurrent();
      current_.reset();
      if (!writer_->failed()) {
        co_await connection_->close(kClosePolicyViolation, "authentication failed", kCloseHandshakeLimit);
      }
      co_return false;
    }
    AuthOkPayload ok;
    ok.ServerVersion = std::string(kAgentVersion);
    co_await writer_->sendMessage(kTypeAuthOk, ok);
    ServerInfoPayload info;
    info.OS = std::string(platform::osName());
    info.Host = hostname();
    info.Version = std::string(kAgentVersion);
    std::vector<std::string> shell = co_await resolveDefaultShell(shell_);
    info.DefaultShell = shell.front();
    co_await writer_->sendMessage(kTypeServerInfo, info);
    authenticated_ = true;
    co_return true;
  }

  void handleResize(const std::string& payload) {
    if (!authenticated_ || !current_) return;
    auto request = decodePayload<ResizePayload>(payload);
    if (request.SessionID != current_->ID) return;
    auto resized = current_->Resize(request.Cols, request.Rows);
    (void)resized;
  }

  asio::awaitable<void> handleAttach(const AttachPayload& request) {
    auto found = registry.Get(request.SessionID);
    if (!found) {
      std::string error = "no such session";
      co_await sendError(*writer_, std::move(error));
      co_return;
    }
    if (current_ && current_->ID != found->ID) current_->Detach(sender_);
    co_await sendSessionOpened(*writer_, found->ID);
    co_await found->Attach(sender_, request.LastSeqAcked);
    current_ = std::move(found);
  }

  asio::awaitable<void> adopt(Result<std::shared_ptr<Session>> opened) {
    if (!opened) {
      std::string error = opened.error().message();
      co_await sendError(*writer_, std::move(error));
      co_return;
    }
    std::shared_ptr<Session> session = std::move(*opened);
    current_ = co_await startAndAttachSession(std::move(session), writer_);
  }

  asio::awaitable<void> answerTmuxChange(Result<> outcome) {
    if (!outcome) {
      std::string error = outcome.error().message();
      co_await sendError(*writer_, std::move(error));
      co_return;
    }
    co_await sendTmuxList();
  }

  asio::awaitable<void> sendTmuxList() {
    TmuxSessionsPayload list = co_await listTmuxSessions();
    co_await writer_->sendMessage(kTypeTmuxSessions, list);
  }

  static constexpr std::uint16_t kClosePolicyViolation = 1008;
  static constexpr std::chrono::seconds kCloseHandshakeLimit{5};

  std::shared_ptr<WebSocketConnection> connection_;
  std::shared_ptr<ConnectionWriter> writer_;
  SessionSender sender_;  // writer_ as sessions see it; one identity for Attach and Detach
  ByteView secret_;
  bool authenticated_;
  std::string shell_;
  std::shared_ptr<Session> current_;
};

}  // namespace

asio::awaitable<void> handleConnection(std::shared_ptr<WebSocketConnection> connection, ByteView secret,
                                       bool insecure, std::string shell) {
  ConnectionHandler handler(std::move(connection), secret, insecure, std::move(shell));
  co_await handler.run();
}

asio::awaitable<std::shared_ptr<Session>> startAndAttachSession(std::shared_ptr<Session> session,
                                                                std::shared_ptr<ConnectionWriter> writer) {
  registry.Add(session);
  std::uint32_t id = session->ID;
  session->SetOnExit([writer, id](std::int32_t code) { return reportExit(writer, id, code); });
  co_await sendSessionOpened(*writer, id);
  SessionSender sender = writer;
  co_await session->Attach(std::move(sender), 0);
  asio::co_spawn(ioContext(), runReadLoop(session), asio::detached);
  co_return session;
}

}  // namespace tarnwick
