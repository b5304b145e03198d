#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "pairing/pairing.hpp"
#include "platform/host.hpp"
#include "protocol/sealed_connection.hpp"
#include "session/tmux.hpp"
#include "support/format.hpp"
#include "support/logger.hpp"

namespace tarnwick {

// ---- ConnectionWriter

std::shared_ptr<ConnectionWriter> ConnectionWriter::start(std::shared_ptr<WebSocketConnection> connection,
                                                          WebSocketConnection::Duration limit) {
  // Not make_shared: a session's exit route keeps a weak reference to the
  // writer of the connection that opened it for as long as the session
  // lives, and with make_shared that would keep the writer's memory too.
  return std::shared_ptr<ConnectionWriter>(new ConnectionWriter(std::move(connection), limit));
}

ConnectionWriter::ConnectionWriter(std::shared_ptr<WebSocketConnection> connection,
                                   WebSocketConnection::Duration limit)
    : connection_(std::move(connection)),
      limit_(limit),
      room_(ioContext(), asio::steady_timer::time_point::max()),
      queue_(ioContext().get_executor(), [this](Outgoing& message) { return writeOne(message); }) {}

asio::awaitable<void> ConnectionWriter::sendFrame(Bytes frame) {
  auto self = shared_from_this();
  Outgoing message;
  message.kind = MessageKind::Binary;
  message.binary = std::move(frame);
  // A frame larger than the whole window goes alone, once the window is empty.
  const std::size_t need = std::min(message.binary.size(), kOutputWindow);
  while (!queue_.closed() && windowBytes_ + need > kOutputWindow) {
    // Woken as the window drains (or the writer ends).
    co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (queue_.closed()) co_return;
  message.windowed = true;
  windowBytes_ += message.binary.size();
  queue_.post(std::move(message), self);
}

asio::awaitable<void> ConnectionWriter::sendText(std::string text) {
  auto self = shared_from_this();
  Outgoing message;
  message.kind = MessageKind::Text;
  message.text = std::move(text);
  co_await queue_.run(std::move(message), self);
}

asio::awaitable<void> ConnectionWriter::settle() {
  auto self = shared_from_this();
  Outgoing marker;
  marker.marker = true;
  co_await queue_.run(std::move(marker), self);
}

asio::awaitable<void> ConnectionWriter::writeOne(Outgoing& message) {
  struct Unwindow {
    ConnectionWriter& writer;
    const Outgoing& message;
    ~Unwindow() {
      if (!message.windowed) return;
      writer.windowBytes_ -= std::min(writer.windowBytes_, message.binary.size());
      // A sender waits for room: wake it once half the window is free, so
      // that it reads on while the other half is still being written.
      if (writer.windowBytes_ <= kOutputWindow / 2) writer.room_.cancel();
    }
  } unwindow{*this, message};
  if (message.marker || failure_ || !connection_) {
    if (holding_ && connection_ && queue_.waiting() == 0) {
      holding_ = false;
      connection_->holdSegments(false);
    }
    co_return;
  }
  auto connection = connection_;
  ByteView data = message.kind == MessageKind::Text ? asBytes(message.text) : ByteView(message.binary);
  // More is waiting: let this write leave only in full segments until the
  // last of the line has been written.
  if (!holding_ && queue_.waiting() > 0) {
    holding_ = true;
    connection->holdSegments(true);
  }
  auto written = co_await connection->write(message.kind, data, limit_);
  if (holding_ && written && queue_.waiting() == 0) {
    holding_ = false;
    connection->holdSegments(false);
  }
  if (!written) {
    // Close at once, without a closing handshake; the read loop then ends
    // as for any read failure, and says why. What waits behind this write
    // is dropped.
    failure_ = written.error();
    queue_.close();
    room_.cancel();
    // A cancelled write is a consequence (the peer's close frame arrived,
    // or whoever dropped the connection said why), not a reason of its own.
    if (!failure_->is(std::errc::operation_canceled)) connection->setEndReason("write: " + failure_->message());
    connection->drop();
  }
}

void ConnectionWriter::shutdown() {
  queue_.close();
  room_.cancel();
  connection_.reset();
}

// ---- handleConnection

namespace {

bool requireSealedSetting = false;

}  // namespace

void setSealingRequired(bool required) { requireSealedSetting = required; }
bool sealingRequired() { return requireSealedSetting; }

namespace {

// Logs a client that does not seal, once per device id for the life of the
// process (at most kNamedUnsealedClients of them are remembered, so a
// stream of made-up ids costs no memory).
constexpr std::size_t kNamedUnsealedClients = 1024;
constexpr std::size_t kShownDeviceBytes = 64;

void noteUnsealedClient(const std::string& deviceID) {
  static std::set<std::string> named;
  std::string shown = deviceID.substr(0, kShownDeviceBytes);
  if (named.contains(shown) || named.size() >= kNamedUnsealedClients) return;
  named.insert(shown);
  logger::print("unsealed client " + quote(shown) + ": its traffic travels in clear");
}

// GCC 12 mishandles braced temporaries inside co_await expressions (they
// are destroyed twice), so payloads are named before they are awaited on.

asio::awaitable<void> reportExit(std::shared_ptr<ConnectionWriter> writer, std::uint32_t id, std::int32_t code) {
  ExitPayload payload;
  payload.SessionID = id;
  payload.Code = code;
  co_await writer->sendMessage(kTypeExit, payload);
}

// Where a session's "exit" goes: the connection that opened it, and the
// connection that last resumed it with "attach", so a client that came back
// after a drop learns that the program ended and with which code. Neither
// is kept alive for it; one that has gone receives nothing.
struct ExitRoute {
  std::weak_ptr<ConnectionWriter> Opener;
  std::weak_ptr<ConnectionWriter> Resumer;
};

// The routes of the live sessions by id. Each route is owned by its
// session's exit callback and goes with it; only the io thread touches this.
std::unordered_map<std::uint32_t, std::weak_ptr<ExitRoute>>& exitRoutes() {
  static std::unordered_map<std::uint32_t, std::weak_ptr<ExitRoute>> routes;
  return routes;
}

std::shared_ptr<ExitRoute> newExitRoute(std::uint32_t id, const std::shared_ptr<ConnectionWriter>& opener) {
  auto& routes = exitRoutes();
  std::erase_if(routes, [](const auto& entry) { return entry.second.expired(); });
  auto route = std::make_shared<ExitRoute>();
  route->Opener = opener;
  routes[id] = route;
  return route;
}

void routeExitTo(std::uint32_t id, const std::shared_ptr<ConnectionWriter>& resumer) {
  auto& routes = exitRoutes();
  auto found = routes.find(id);
  if (found == routes.end()) return;
  if (auto route = found->second.lock()) route->Resumer = resumer;
}

asio::awaitable<void> reportExitAlongRoute(std::shared_ptr<ExitRoute> route, std::uint32_t id, std::int32_t code) {
  auto opener = route->Opener.lock();
  auto resumer = route->Resumer.lock();
  if (opener) co_await reportExit(opener, id, code);
  if (resumer && resumer != opener) co_await reportExit(resumer, id, code);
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

// The error text for a type outside the protocol. The type comes from the
// peer and may be up to a whole message long, so only its first
// kShownTypeBytes bytes are quoted (cut before a character, never inside
// one), followed by "..." when something was left out.
constexpr std::size_t kShownTypeBytes = 64;

std::string unsupportedTypeMessage(std::string_view type) {
  std::string shown;
  if (type.size() <= kShownTypeBytes) {
    shown = quote(type);
  } else {
    std::size_t cut = kShownTypeBytes;
    while (cut > 0 && (static_cast<unsigned char>(type[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 continuation
    shown = quote(type.substr(0, cut)) + "...";
  }
  return "unsupported message type " + shown + " (agent may need updating)";
}

class ConnectionHandler {
 public:
  ConnectionHandler(std::shared_ptr<WebSocketConnection> connection, ByteView secret, bool insecure,
                    std::string shell, ConnectionOptions options)
      : sealed_(std::make_shared<SealedConnection>(std::move(connection))),
        connection_(sealed_),
        writer_(ConnectionWriter::start(connection_)),
        sender_(writer_),
        secret_(secret),
        authenticated_(insecure && !options.RequireSealed),
        shell_(std::move(shell)),
        options_(std::move(options)),
        authWatch_(std::make_shared<AuthWatch>(ioContext().get_executor())) {}

  asio::awaitable<void> run() {
    // Whatever way the loop is left, exceptions included, the session is
    // detached and the connection and its writer are let go.
    struct CleanUp {
      ConnectionHandler& handler;
      ~CleanUp() { handler.finish(); }
    } cleanUp{*this};

    if (authenticated_) {
      onAuthenticated();
    } else {
      connection_->setReadLimit(kPreAuthMessageBytes);
      watchAuthentication();
    }
    for (;;) {
      auto message = co_await connection_->read();
      if (!message) {
        co_await writer_->settle();
        logEnd(message.error());
        break;
      }
      if (options_.OnFirstMessage) std::exchange(options_.OnFirstMessage, nullptr)();
      if (message->Kind == MessageKind::Binary) {
        if (!co_await handleInput(asBytes(message->Data))) break;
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
  }

 private:
  // What a message type needs before the client has authenticated.
  enum class Access {
    Open,           // nothing
    Authenticated,  // authentication, else "error" "not authenticated"
    Silent,         // authentication, else ignored without an answer
  };
  // A handler returns false when the connection is to end.
  using Handle = asio::awaitable<bool> (ConnectionHandler::*)(const std::string& payload);
  struct Route {
    std::string_view type;
    Access access;
    Handle handle;
  };
  static const std::array<Route, 10> kRoutes;

  // The authentication deadline, shared with its timer so that a late
  // expiry finds out the connection is done without touching the handler.
  struct AuthWatch {
    explicit AuthWatch(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    bool settled = false;  // authenticated, or the connection has ended
  };

  void watchAuthentication() {
    authWatch_->timer.expires_after(options_.AuthLimit);
    authWatch_->timer.async_wait([watch = authWatch_, connection = connection_,
                                  why = "not authenticated within " + formatDuration(options_.AuthLimit)](
                                     boost::system::error_code ec) {
      if (ec || watch->settled) return;
      connection->setEndReason(why);
      connection->drop();
    });
  }

  void onAuthenticated() {
    authWatch_->settled = true;
    authWatch_->timer.cancel();
    connection_->setReadLimit(kMaxMessageBytes);
    if (options_.OnAuthenticated) std::exchange(options_.OnAuthenticated, nullptr)();
  }

  // The read failed. When the agent ended the connection itself (a time
  // limit, a failed write, an unanswered ping, a message over the limit),
  // the read only failed as a consequence: the agent's reason is logged
  // instead of the read's error. A peer's close frame is not logged.
  void logEnd(const Error& readError) {
    if (!connection_->endReason().empty()) {
      logger::print("ws read: " + connection_->endReason());
    } else if (!connection_->peerCloseStatus()) {
      logger::print("ws read: " + readError.message());
    }
  }

  // Ends the connection: the current session is detached, the transport is
  // closed and the writer released.
  void finish() {
    detachCurrent();
    authWatch_->settled = true;
    authWatch_->timer.cancel();
    writer_->shutdown();
    connection_->drop();
    releaseFreeMemorySoon();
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

  asio::awaitable<void> closeConnection(std::uint16_t status, std::string_view reason) {
    connection_->setEndReason(reason);
    if (!writer_->failed()) co_await connection_->close(status, reason, kCloseHandshakeLimit);
  }

  // Input is queued for the session without waiting for the program to read
  // it, so this loop keeps reading (and answering) meanwhile. A client whose
  // input would overflow the session's backlog is disconnected.
  asio::awaitable<bool> handleInput(ByteView message) {
    if (!authenticated_) co_return true;
    auto input = decodeInput(message);
    if (!input) co_return true;
    std::shared_ptr<Session> target;
    if (current_ && current_->ID == input->SessionID) {
      target = current_;
    } else {
      target = registry.Get(input->SessionID);
    }
    if (!target) co_return true;
    auto queued = target->queueInput(std::move(input->Payload));
    if (queued || !queued.error().is(std::errc::no_buffer_space)) {
      co_return true;  // input to a program that went away is lost, as typing into a closed terminal
    }
    logger::print("ws read: session " + std::to_string(target->ID) + ": input backlog full");
    co_await closeConnection(kClosePolicyViolation, "session input backlog full");
    co_return false;
  }

  asio::awaitable<bool> handleMessage(const ClientMessage& message) {
    auto route = std::find_if(kRoutes.begin(), kRoutes.end(),
                              [&](const Route& r) { return r.type == message.Type; });
    if (route == kRoutes.end()) {
      std::string error = unsupportedTypeMessage(message.Type);
      co_await sendError(*writer_, std::move(error));
      co_return true;
    }
    if (!authenticated_ && route->access != Access::Open) {
      if (route->access == Access::Authenticated) {
        std::string error = "not authenticated";
        co_await sendError(*writer_, std::move(error));
      }
      co_return true;
    }
    co_return co_await (this->*route->handle)(message.Payload);
  }

  asio::awaitable<bool> refuseAuth(std::string reason) {
    AuthFailPayload refusal;
    refusal.Reason = std::move(reason);
    co_await writer_->sendMessage(kTypeAuthFail, refusal);
    detachCurrent();
    current_.reset();
    co_await closeConnection(kClosePolicyViolation, "authentication failed");
    co_return false;
  }

  asio::awaitable<bool> onAuth(const std::string& payload) {
    auto request = decodePayload<AuthPayload>(payload);
    // A connection is sealed once; an "auth" over it (sealed itself) is
    // answered as any other, without new keys.
    if (sealed_->sealed()) request.SealKey.reset();
    if (!request.SealKey && !sealed_->sealed() && options_.RequireSealed) {
      co_return co_await refuseAuth(std::string(kReasonSealRequired));
    }
    std::string reason = verifyAuth(secret_, request.DeviceID, request.Nonce, request.Timestamp, request.HMAC);
    if (!reason.empty()) co_return co_await refuseAuth(std::move(reason));
    AuthOkPayload ok;
    ok.ServerVersion = std::string(kAgentVersion);
    std::optional<Sealer> seal;
    if (request.SealKey) {
      // Nothing may be on its way to the client when the seal starts: no
      // session has sent anything over this connection yet.
      if (sessionTouched_) co_return co_await refuseAuth(std::string(kReasonSealTooLate));
      auto answer = answerSealOffer(secret_, request);
      if (!answer) co_return co_await refuseAuth(answer.error().message());
      ok.SealKey = std::move(answer->SealKey);
      ok.SealProof = std::move(answer->SealProof);
      seal.emplace(std::move(answer->Seal));
    } else if (!sealed_->sealed()) {
      noteUnsealedClient(request.DeviceID);
    }
    // "authOk" goes out in clear (the client needs its key and proof);
    // everything after it, starting with "serverInfo", is sealed.
    co_await writer_->sendMessage(kTypeAuthOk, ok);
    if (seal) sealed_->startSealing(std::move(*seal));
    ServerInfoPayload info;
    info.OS = std::string(platform::osName());
    info.Host = hostname();
    info.Version = std::string(kAgentVersion);
    std::vector<std::string> shell = co_await resolveDefaultShell(shell_);
    info.DefaultShell = shell.front();
    co_await writer_->sendMessage(kTypeServerInfo, info);
    if (!authenticated_) onAuthenticated();
    authenticated_ = true;
    co_return true;
  }

  asio::awaitable<bool> onPing(const std::string&) {
    co_await writer_->sendMessage(kTypePong);
    co_return true;
  }

  asio::awaitable<bool> onResize(const std::string& payload) {
    if (!current_) co_return true;
    auto request = decodePayload<ResizePayload>(payload);
    if (request.SessionID != current_->ID) co_return true;
    auto resized = current_->Resize(request.Cols, request.Rows);
    (void)resized;
    co_return true;
  }

  asio::awaitable<bool> onAttach(const std::string& payload) {
    sessionTouched_ = true;
    auto request = decodePayload<AttachPayload>(payload);
    auto found = registry.Get(request.SessionID);
    if (!found) {
      std::string error = "no such session";
      co_await sendError(*writer_, std::move(error));
      co_return true;
    }
    if (current_ && current_->ID != found->ID) current_->Detach(sender_);
    co_await sendSessionOpened(*writer_, found->ID);
    routeExitTo(found->ID, writer_);
    co_await found->Attach(sender_, request.LastSeqAcked);
    current_ = std::move(found);
    co_return true;
  }

  asio::awaitable<bool> onOpenSession(const std::string& payload) {
    closeCurrent();
    auto request = decodePayload<OpenSessionPayload>(payload);
    std::string program = request.Shell ? *request.Shell : shell_;
    auto opened = co_await openSession(request.Cols, request.Rows, request.Cwd.value_or(""), program);
    co_await adopt(std::move(opened));
    co_return true;
  }

  asio::awaitable<bool> onTmuxAttach(const std::string& payload) {
    closeCurrent();
    auto request = decodePayload<TmuxAttachPayload>(payload);
    auto opened = co_await openTmuxAttachSession(std::move(request.Name), request.Cols, request.Rows);
    co_await adopt(std::move(opened));
    co_return true;
  }

  asio::awaitable<bool> onTmuxCreate(const std::string& payload) {
    closeCurrent();
    auto request = decodePayload<TmuxCreatePayload>(payload);
    auto opened = co_await openTmuxCreateSession(std::move(request.Name), request.Cols, request.Rows);
    co_await adopt(std::move(opened));
    co_return true;
  }

  asio::awaitable<bool> onTmuxList(const std::string&) {
    co_await sendTmuxList();
    co_return true;
  }

  asio::awaitable<bool> onTmuxKill(const std::string& payload) {
    auto request = decodePayload<TmuxKillPayload>(payload);
    auto outcome = co_await killTmuxSession(std::move(request.Name));
    co_await answerTmuxChange(std::move(outcome));
    co_return true;
  }

  asio::awaitable<bool> onTmuxRename(const std::string& payload) {
    auto request = decodePayload<TmuxRenamePayload>(payload);
    auto outcome = co_await renameTmuxSession(std::move(request.OldName), std::move(request.NewName));
    co_await answerTmuxChange(std::move(outcome));
    co_return true;
  }

  asio::awaitable<void> adopt(Result<std::shared_ptr<Session>> opened) {
    sessionTouched_ = true;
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

  static constexpr std::chrono::seconds kCloseHandshakeLimit{5};

  std::shared_ptr<SealedConnection> sealed_;      // the transport, sealed once the client offered it
  std::shared_ptr<WebSocketConnection> connection_;  // the same
  std::shared_ptr<ConnectionWriter> writer_;
  SessionSender sender_;  // writer_ as sessions see it; one identity for Attach and Detach
  ByteView secret_;
  bool authenticated_;
  std::string shell_;
  ConnectionOptions options_;
  std::shared_ptr<AuthWatch> authWatch_;
  std::shared_ptr<Session> current_;
  bool sessionTouched_ = false;  // a session was opened or resumed here
};

// The message types of the protocol that a client may send.
const std::array<ConnectionHandler::Route, 10> ConnectionHandler::kRoutes = {{
    {kTypeAuth, Access::Open, &ConnectionHandler::onAuth},
    {kTypePing, Access::Open, &ConnectionHandler::onPing},
    {kTypeResize, Access::Silent, &ConnectionHandler::onResize},
    {kTypeAttach, Access::Authenticated, &ConnectionHandler::onAttach},
    {kTypeOpenSession, Access::Authenticated, &ConnectionHandler::onOpenSession},
    {kTypeTmuxAttach, Access::Authenticated, &ConnectionHandler::onTmuxAttach},
    {kTypeTmuxCreate, Access::Authenticated, &ConnectionHandler::onTmuxCreate},
    {kTypeTmuxList, Access::Authenticated, &ConnectionHandler::onTmuxList},
    {kTypeTmuxKill, Access::Authenticated, &ConnectionHandler::onTmuxKill},
    {kTypeTmuxRename, Access::Authenticated, &ConnectionHandler::onTmuxRename},
}};

}  // namespace

asio::awaitable<void> handleConnection(std::shared_ptr<WebSocketConnection> connection, ByteView secret,
                                       bool insecure, std::string shell, ConnectionOptions options) {
  ConnectionHandler handler(std::move(connection), secret, insecure, std::move(shell), std::move(options));
  co_await handler.run();
}

asio::awaitable<std::shared_ptr<Session>> startAndAttachSession(std::shared_ptr<Session> session,
                                                                std::shared_ptr<ConnectionWriter> writer) {
  registry.Add(session);
  std::uint32_t id = session->ID;
  session->SetOnExit([route = newExitRoute(id, writer), id](std::int32_t code) {
    return reportExitAlongRoute(route, id, code);
  });
  co_await sendSessionOpened(*writer, id);
  SessionSender sender = writer;
  co_await session->Attach(std::move(sender), 0);
  asio::co_spawn(ioContext(), runReadLoop(session), LogFailure("session read loop"));
  co_return session;
}

}  // namespace tarnwick
