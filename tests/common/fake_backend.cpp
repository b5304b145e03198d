#include "common/fake_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/test_authority.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& entry : Headers) {
    if (equalsIgnoringCase(entry.first, name)) return true;
  }
  return false;
}

struct FakeBackend::Impl : std::enable_shared_from_this<Impl> {
  FakeBackendOptions options;
  // Pending coroutines hold a reference to this object; the destructor of
  // FakeBackend breaks that cycle by destroying them with the context.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<TestAuthority> authority;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, FakeReply> defaults;
  std::map<std::string, std::deque<FakeReply>> queues;
  std::vector<std::pair<std::string, int>> refusals;
  std::vector<RecordedRequest> recorded;
  std::atomic<std::size_t> agents{0};

  // Relay pairing, touched only on the server thread: the agent connections
  // waiting for a client, by machine id.
  std::map<std::string, std::shared_ptr<void>> waitingAgents;
  // Every open agent connection by machine id (paired or not), oldest
  // first, as the operations the fault methods need; touched only on the
  // server thread.
  struct AgentControl {
    const void* owner = nullptr;  // the link it controls
    std::function<void()> drop;
    std::function<asio::awaitable<bool>(std::string, bool raw)> send;
  };
  std::map<std::string, std::vector<AgentControl>> agentControls;
  std::string agentLinksOffer;  // guarded by mu
  std::atomic<bool> silentAgentHandshakes{false};
  std::atomic<bool> deafAgents{false};
  std::atomic<int> lastAgentClose{0};
  std::string deafBytes;  // guarded by mu

  // Runs f on the server thread and waits for its result.
  template <class F>
  auto onServerThread(F f) {
    using R = decltype(f());
    std::promise<R> promise;
    auto future = promise.get_future();
    asio::post(*io, [&] { promise.set_value(f()); });
    return future.get();
  }
  bool onServerThreadAsync(std::function<asio::awaitable<bool>()> f) {
    std::promise<bool> promise;
    auto future = promise.get_future();
    asio::co_spawn(*io, f(), [&](std::exception_ptr e, bool ok) { promise.set_value(!e && ok); });
    return future.get();
  }

  void record(const http::request<http::string_body>& request) {
    RecordedRequest r;
    r.Method = std::string(request.method_string());
    r.Target = std::string(request.target());
    for (const auto& field : request) r.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.Body = request.body();
    r.At = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    recorded.push_back(std::move(r));
    changed.notify_all();
  }

  FakeReply answerFor(const std::string& path) {
    std::lock_guard lock(mu);
    if (auto q = queues.find(path); q != queues.end() && !q->second.empty()) {
      FakeReply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    if (auto d = defaults.find(path); d != defaults.end()) return d->second;
    return FakeReply::json(404, "{\"error\":\"not found\"}");
  }

  std::string agentLinksOfferNow() {
    std::lock_guard lock(mu);
    return agentLinksOffer;
  }

  int refusalFor(std::string_view path) {
    std::lock_guard lock(mu);
    for (const auto& [prefix, status] : refusals) {
      if (path.substr(0, prefix.size()) == prefix) return status;
    }
    return 0;
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      if (ec) co_return;
      auto self = shared_from_this();
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // relayed keystrokes go on at once
      if (tls) {
        asio::co_spawn(*io, serveTls(self, std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(*io, serve(self, beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }

  static asio::awaitable<void> serveTls(std::shared_ptr<Impl> self, tcp::socket socket) {
    TlsStream stream(beast::tcp_stream(std::move(socket)), *self->tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    beast::get_lowest_layer(stream).expires_never();
    if (ec) co_return;
    co_await serve(std::move(self), std::move(stream));
  }

  template <class Stream>
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, Stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      (void)n;
      if (ec) co_return;
      http::request<http::string_body> request = parser.release();
      self->record(request);
      std::string target(request.target());
      std::string path = target.substr(0, target.find('?'));

      if (websocket::is_upgrade(request)) {
        if (path == "/agent/ws" && self->silentAgentHandshakes) {
          co_await holdSilently(stream);
          co_return;
        }
        co_await self->upgrade(self, std::move(stream), std::move(request), path);
        co_return;
      }

      FakeReply reply = self->answerFor(path);
      if (reply.Delay.count() > 0) {
        asio::steady_timer timer(*self->io, reply.Delay);
        co_await timer.async_wait(kTuple);
      }
      if (reply.Never) {
        // Hold the connection until the client gives up.
        for (;;) {
          char discard[1024];
          auto [readError, got] = co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(discard), kTuple);
          (void)got;
          if (readError) co_return;
        }
      }
      if (reply.CloseMidBody) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " Reply\r\nContent-Type: " + reply.ContentType +
                           "\r\nContent-Length: " + std::to_string(reply.Body.size()) + "\r\n\r\n";
        head += reply.Body.substr(0, reply.Body.size() / 2);
        co_await asio::async_write(stream, asio::buffer(head), kTuple);
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.Status), request.version()};
      response.set(http::field::content_type, reply.ContentType);
      for (const auto& [name, value] : reply.Headers) response.set(name, value);
      response.body() = reply.Body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [writeError, written] = co_await http::async_write(stream, response, kTuple);
      (void)written;
      if (writeError || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Reads and discards until the peer goes away; answers nothing.
  template <class Stream>
  static asio::awaitable<void> holdSilently(Stream& stream) {
    for (;;) {
      char discard[1024];
      auto [readError, got] = co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(discard), kTuple);
      (void)got;
      if (readError) co_return;
    }
  }

  // ---- The relay routes.

  template <class Stream>
  struct Link {
    explicit Link(Stream&& stream) : ws(std::move(stream)) {}
    websocket::stream<Stream> ws;
    std::weak_ptr<Link> peer;  // each side's pump owns its own link
    bool ended = false;
  };

  template <class Stream>
  static asio::awaitable<void> refuse(Stream& stream, const http::request<http::string_body>& request, int status) {
    http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = "refused\n";
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(stream, response, kTuple);
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  template <class Stream>
  asio::awaitable<void> upgrade(std::shared_ptr<Impl> self, Stream stream, http::request<http::string_body> request,
                                const std::string& path) {
    using L = Link<Stream>;
    static constexpr std::string_view kClientPrefix = "/client/ws/";
    if (int status = refusalFor(path); status != 0) {
      co_await refuse(stream, request, status);
      co_return;
    }
    std::shared_ptr<L> agent;
    bool isAgent = path == "/agent/ws";
    if (!isAgent) {
      if (path.substr(0, kClientPrefix.size()) != kClientPrefix) {
        co_await refuse(stream, request, 404);
        co_return;
      }
      std::string id = path.substr(kClientPrefix.size());
      auto waiting = waitingAgents.find(id);
      if (waiting == waitingAgents.end()) {
        co_await refuse(stream, request, 502);  // that machine has no agent connected
        co_return;
      }
      agent = std::static_pointer_cast<L>(waiting->second);
      waitingAgents.erase(waiting);
    }

    auto link = std::make_shared<L>(std::move(stream));
    link->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    if (std::string offer = agentLinksOfferNow(); isAgent && !offer.empty()) {
      link->ws.set_option(websocket::stream_base::decorator(
          [offer](websocket::response_type& response) { response.set("X-Tarnwick-Links", offer); }));
    }
    auto [ec] = co_await link->ws.async_accept(request, kTuple);
    if (ec) co_return;
    if (isAgent) {
      std::string id(request["X-Machine-ID"]);
      waitingAgents[id] = link;
      std::weak_ptr<L> weak = link;
      AgentControl control;
      control.owner = link.get();
      control.drop = [weak] {
        if (auto l = weak.lock()) beast::get_lowest_layer(l->ws).close();
      };
      control.send = [weak](std::string bytes, bool raw) -> asio::awaitable<bool> {
        auto l = weak.lock();
        if (!l) co_return false;
        if (raw) {
          auto [e, n] = co_await asio::async_write(l->ws.next_layer(), asio::buffer(bytes), kTuple);
          (void)n;
          co_return !e;
        }
        l->ws.binary(true);
        auto [e, n] = co_await l->ws.async_write(asio::buffer(bytes), kTuple);
        (void)n;
        co_return !e;
      };
      agentControls[id].push_back(std::move(control));
      ++agents;
      changed.notify_all();
      if (deafAgents) {
        co_await listenDeaf(link);
      } else {
        co_await pump(link);
      }
      --agents;
      lastAgentClose = link->ws.reason().code;
      auto it = waitingAgents.find(id);
      if (it != waitingAgents.end() && it->second == link) waitingAgents.erase(it);
      // Only this link's entry: other connections of the same id keep theirs.
      if (auto c = agentControls.find(id); c != agentControls.end()) {
        std::erase_if(c->second, [&](const AgentControl& e) { return e.owner == link.get(); });
        if (c->second.empty()) agentControls.erase(c);
      }
    } else {
      link->peer = agent;
      agent->peer = link;
      co_await pump(link);
    }
    (void)self;
  }

  // Keeps the raw bytes an agent sends, never parsing them as WebSocket
  // frames, so nothing is answered.
  template <class L>
  asio::awaitable<void> listenDeaf(std::shared_ptr<L> link) {
    for (;;) {
      char chunk[4096];
      auto [e, n] = co_await link->ws.next_layer().async_read_some(asio::buffer(chunk), kTuple);
      if (n > 0) {
        std::lock_guard lock(mu);
        deafBytes.append(chunk, n);
      }
      if (e) co_return;
    }
  }

  // Reads one side and writes what arrives to its peer (this reader is the
  // peer's only writer). When this side ends, the peer is closed too.
  template <class L>
  static asio::awaitable<void> pump(std::shared_ptr<L> link) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await link->ws.async_read(buffer, kTuple);
      (void)n;
      if (ec) break;
      auto peer = link->peer.lock();
      if (peer && !peer->ended) {
        peer->ws.text(link->ws.got_text());
        auto [writeError, written] = co_await peer->ws.async_write(buffer.data(), kTuple);
        (void)written;
        if (writeError) break;
      }
      buffer.consume(buffer.size());
    }
    link->ended = true;
    if (auto peer = link->peer.lock(); peer && !peer->ended) {
      peer->ended = true;
      // A side's own close status goes to the other side as it was sent;
      // a side that vanished without one closes the other as going away.
      websocket::close_reason why = link->ws.reason();
      if (why.code == websocket::close_code::none) why = websocket::close_reason(websocket::close_code::going_away);
      co_await peer->ws.async_close(why, kTuple);
    }
  }
};

FakeBackend::FakeBackend(FakeBackendOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.Tls) {
    impl_->authority = std::make_unique<TestAuthority>();
    IssuedCertificate issued = impl_->authority->issue(impl_->options.CertificateNames);
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(issued.CertificateFile);
    impl_->tls->use_private_key_file(issued.KeyFile, ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor->open(endpoint.protocol());
  impl_->acceptor->set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor->bind(endpoint);
  impl_->acceptor->listen();
  asio::co_spawn(*impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

FakeBackend::~FakeBackend() {
  impl_->io->stop();
  impl_->thread.join();
  // Everything that uses the context goes before it; destroying it then
  // destroys the coroutines still pending, with their references to impl_.
  impl_->acceptor.reset();
  impl_->waitingAgents.clear();
  impl_->agentControls.clear();
  impl_->io.reset();
}

std::uint16_t FakeBackend::port() const { return impl_->acceptor->local_endpoint().port(); }

std::string FakeBackend::baseURL() const {
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

std::string FakeBackend::authorityFile() const { return impl_->authority ? impl_->authority->authorityFile() : ""; }

void FakeBackend::reply(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[path] = std::move(reply);
}

void FakeBackend::queue(const std::string& path, std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->queues[path];
  for (auto& r : replies) q.push_back(std::move(r));
}

void FakeBackend::refuseWebSocket(const std::string& prefix, int status) {
  std::lock_guard lock(impl_->mu);
  auto& refusals = impl_->refusals;
  std::erase_if(refusals, [&](const auto& entry) { return entry.first == prefix; });
  if (status != 0) refusals.emplace_back(prefix, status);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeBackend::requestsTo(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (std::string_view(r.Target).substr(0, r.Target.find('?')) == path) out.push_back(r);
  }
  return out;
}

bool FakeBackend::waitForRequests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->recorded) {
      if (std::string_view(r.Target).substr(0, r.Target.find('?')) == path) ++n;
    }
    return n >= count;
  });
}

std::size_t FakeBackend::connectedAgents() const { return impl_->agents.load(); }

bool FakeBackend::waitForAgents(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->agents.load() >= count; });
}

int FakeBackend::lastAgentCloseCode() const { return impl_->lastAgentClose.load(); }

void FakeBackend::silenceAgentHandshakes(bool silent) { impl_->silentAgentHandshakes = silent; }

void FakeBackend::deafenAgents(bool deaf) { impl_->deafAgents = deaf; }

std::string FakeBackend::agentBytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deafBytes;
}

void FakeBackend::offerAgentLinks(std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->agentLinksOffer = std::move(value);
}

bool FakeBackend::dropAgent(const std::string& machineID, bool oldest) {
  return impl_->onServerThread([&] {
    auto c = impl_->agentControls.find(machineID);
    if (c == impl_->agentControls.end()) return false;
    (oldest ? c->second.front() : c->second.back()).drop();
    return true;
  });
}

bool FakeBackend::sendRawToAgent(const std::string& machineID, std::string bytes) {
  return impl_->onServerThreadAsync([&]() -> asio::awaitable<bool> {
    auto c = impl_->agentControls.find(machineID);
    if (c == impl_->agentControls.end()) co_return false;
    co_return co_await c->second.back().send(std::move(bytes), true);
  });
}

bool FakeBackend::sendMessageToAgent(const std::string& machineID, std::string message) {
  return impl_->onServerThreadAsync([&]() -> asio::awaitable<bool> {
    auto c = impl_->agentControls.find(machineID);
    if (c == impl_->agentControls.end()) co_return false;
    co_return co_await c->second.back().send(std::move(message), false);
  });
}

}  // namespace tarnwick::testing
