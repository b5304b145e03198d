#include "common/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "pairing/pairing.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Handshake {
  bool done = false;
  boost::system::error_code error;
  int status = 0;
};

asio::awaitable<void> dial(std::shared_ptr<PlainWebSocket> socket, std::uint16_t port, ClientOptions options,
                           Handshake& outcome) {
  auto& stream = socket->stream();
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto [connectError] = co_await beast::get_lowest_layer(stream).async_connect(endpoint, use_tuple);
  if (connectError) {
    outcome.error = connectError;
    outcome.done = true;
    co_return;
  }
  beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true));
  stream.set_option(websocket::stream_base::decorator([headers = options.Headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto [handshakeError] = co_await stream.async_handshake(response, host, options.Path, use_tuple);
  outcome.error = handshakeError;
  outcome.status = static_cast<int>(response.result_int());
  outcome.done = true;
}

asio::awaitable<void> writeMessage(std::shared_ptr<PlainWebSocket> socket, MessageKind kind, std::string data,
                                   std::optional<Result<>>& outcome) {
  outcome = co_await socket->write(kind, asBytes(data), std::chrono::seconds(10));
}

}  // namespace

Result<std::unique_ptr<WsTestClient>> WsTestClient::connect(std::uint16_t port, const ClientOptions& options,
                                                            int* httpStatus) {
  std::unique_ptr<WsTestClient> client(new WsTestClient());
  client->socket_ = std::make_shared<PlainWebSocket>(client->context_);
  Handshake outcome;
  asio::co_spawn(client->context_, dial(client->socket_, port, options, outcome), asio::detached);
  if (!client->runUntil([&] { return outcome.done; }, options.Timeout)) {
    client->drop();
    return fail("connect: timeout");
  }
  if (httpStatus) *httpStatus = outcome.status;
  if (outcome.error) return fail("connect: " + outcome.error.message());
  return client;
}

WsTestClient::~WsTestClient() {
  drop();
  // Let pending operations finish with their errors before the socket goes.
  runUntil([&] { return !readPending_; }, std::chrono::seconds(2));
}

Result<> WsTestClient::sendText(std::string_view text) {
  if (sealer_) {
    auto frame = sealer_->seal(MessageKind::Text, asBytes(text));
    if (!frame) return std::unexpected(frame.error());
    return sendRaw(MessageKind::Binary, *frame);
  }
  return sendRaw(MessageKind::Text, asBytes(text));
}

Result<> WsTestClient::sendBinary(ByteView data) {
  if (sealer_) {
    auto frame = sealer_->seal(MessageKind::Binary, data);
    if (!frame) return std::unexpected(frame.error());
    return sendRaw(MessageKind::Binary, *frame);
  }
  return sendRaw(MessageKind::Binary, data);
}

Result<> WsTestClient::sendRaw(MessageKind kind, ByteView data) {
  std::optional<Result<>> outcome;
  asio::co_spawn(context_, writeMessage(socket_, kind, std::string(asText(data)), outcome), asio::detached);
  if (!runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(15))) return fail("write: timeout");
  return *outcome;
}

std::optional<Result<WebSocketMessage>> WsTestClient::readOne(std::chrono::milliseconds timeout) {
  if (ended_) return Result<WebSocketMessage>(fail("connection ended"));
  if (!readPending_) {
    readPending_ = true;
    asio::co_spawn(context_, socket_->read(), [this](std::exception_ptr, Result<WebSocketMessage> result) {
      readPending_ = false;
      readResult_ = std::move(result);
    });
  }
  runUntil([&] { return readResult_.has_value(); }, timeout);
  if (!readResult_) return std::nullopt;
  auto result = std::move(*readResult_);
  readResult_.reset();
  // A sealed frame the client cannot open is a broken connection to it.
  if (result && sealer_) result = sealer_->open(*result);
  if (!result) {
    ended_ = true;
    endReason_ = result.error().message();
  }
  return result;
}

Result<WebSocketMessage> WsTestClient::receive(std::chrono::milliseconds timeout) {
  auto result = readOne(timeout);
  if (!result) return fail("timeout");
  return std::move(*result);
}

void WsTestClient::take(WebSocketMessage message) {
  if (message.Kind == MessageKind::Binary) {
    auto frame = decodeOutput(asBytes(message.Data));
    if (!frame.IsOutput) return;
    auto& out = outputs_[frame.SessionID];
    out.Data.append(asText(frame.Data));
    out.Seqs.push_back(frame.Seq);
    return;
  }
  auto envelope = decodeServerMessage(message.Data);
  if (!envelope) {
    texts_.push_back(ServerMessage{"<not an envelope>", message.Data});
  } else {
    texts_.push_back(std::move(*envelope));
  }
  rawTexts_.push_back(std::move(message.Data));
}

Result<ServerMessage> WsTestClient::nextText(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (texts_.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timeout waiting for a text message");
    auto result = readOne(left);
    if (!result) return fail("timeout waiting for a text message");
    if (!*result) return std::unexpected(result->error());
    take(std::move(**result));
  }
  ServerMessage message = std::move(texts_.front());
  texts_.pop_front();
  rawLast_ = std::move(rawTexts_.front());
  rawTexts_.pop_front();
  return message;
}

Result<> WsTestClient::expectType(std::string_view type, std::chrono::milliseconds timeout) {
  auto message = nextText(timeout);
  if (!message) return std::unexpected(message.error());
  if (message->Type != type) return fail("expected \"" + std::string(type) + "\", got " + rawLast_);
  return {};
}

bool WsTestClient::waitForOutput(std::uint32_t sessionID, std::string_view needle,
                                 std::chrono::milliseconds timeout, std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only what arrived since the last look is searched (with the needle's
  // length before it, for a match across the seam): searching the whole
  // output after every message made reading megabytes quadratic.
  std::size_t searched = from;
  for (;;) {
    const auto& data = outputs_[sessionID].Data;
    if (data.size() >= from) {
      const std::size_t start = std::max(from, searched > needle.size() ? searched - needle.size() : from);
      if (data.find(needle, start) != std::string::npos) return true;
      searched = data.size();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto result = readOne(left);
    if (!result || !*result) return false;
    take(std::move(**result));
  }
}

bool WsTestClient::waitForEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto result = readOne(left);
    if (!result) return false;
    if (*result) take(std::move(**result));
  }
  return true;
}

Result<ServerInfoPayload> WsTestClient::authenticateSealed(ByteView secret, std::string_view deviceID) {
  auto request = makeAuthPayload(secret, deviceID);
  if (!request) return std::unexpected(request.error());
  auto offer = SealOffer::create();
  if (!offer) return std::unexpected(offer.error());
  request->SealKey = offer->sealKey();
  if (auto sent = send(kTypeAuth, *request); !sent) return std::unexpected(sent.error());
  auto ok = expect<AuthOkPayload>(kTypeAuthOk);
  if (!ok) return std::unexpected(ok.error());
  // Nothing after "authOk" has been read yet: the agent seals from there.
  auto sealer = offer->accept(secret, *request, *ok);
  if (!sealer) return std::unexpected(sealer.error());
  sealer_.emplace(std::move(*sealer));
  return expect<ServerInfoPayload>(kTypeServerInfo);
}

Result<ServerInfoPayload> WsTestClient::authenticate(ByteView secret, std::string_view deviceID) {
  auto request = makeAuthPayload(secret, deviceID);
  if (!request) return std::unexpected(request.error());
  if (auto sent = send(kTypeAuth, *request); !sent) return std::unexpected(sent.error());
  if (auto ok = expectType(kTypeAuthOk); !ok) return std::unexpected(ok.error());
  return expect<ServerInfoPayload>(kTypeServerInfo);
}

Result<std::uint32_t> WsTestClient::openSession(std::int64_t cols, std::int64_t rows,
                                                std::optional<std::string> shell, std::optional<std::string> cwd) {
  OpenSessionPayload request{cols, rows, std::move(cwd), std::move(shell)};
  if (auto sent = send(kTypeOpenSession, request); !sent) return std::unexpected(sent.error());
  auto opened = expect<SessionOpenedPayload>(kTypeSessionOpened, std::chrono::seconds(10));
  if (!opened) return std::unexpected(opened.error());
  return opened->SessionID;
}

Result<> WsTestClient::close(std::uint16_t status) {
  std::optional<Result<>> outcome;
  asio::co_spawn(
      context_,
      [](std::shared_ptr<PlainWebSocket> socket, std::uint16_t code,
         std::optional<Result<>>& out) -> asio::awaitable<void> {
        out = co_await socket->close(code, "", std::chrono::seconds(5));
      }(socket_, status, outcome),
      asio::detached);
  runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(10));
  ended_ = true;
  if (!outcome) return fail("close: timeout");
  return *outcome;
}

void WsTestClient::drop() {
  if (socket_) socket_->drop();
}

std::string rawExchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  asio::io_context context;
  tcp::socket socket(context);
  std::string answer;
  bool done = false;
  auto exchange = [](tcp::socket& socket, std::uint16_t port, std::string request, std::string& answer,
                     bool& done) -> asio::awaitable<void> {
    auto [connectError] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), use_tuple);
    if (!connectError) {
      auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
      (void)written;
      while (!writeError) {
        char buffer[4096];
        auto [readError, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        answer.append(buffer, n);
        if (readError) break;
      }
    }
    done = true;
  };
  asio::co_spawn(context, exchange(socket, port, std::string(request), answer, done), asio::detached);
  context.run_for(timeout);
  return answer;
}

Bytes readLegacySecret(const std::string& appData) {
  std::ifstream in(appData + "/tarnwick/secret.bin", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarnwick::testing
