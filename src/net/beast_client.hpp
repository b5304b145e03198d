// What the HTTP and WebSocket clients of both platforms share once their
// stream is open (TCP, or TLS by OpenSSL or by Schannel): the time limit
// of a step, one HTTP exchange, and the upgrade's request and answer.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_client.hpp"

namespace tarnwick::net {

inline constexpr std::string_view kUserAgent = "tarnwick-agent";

// Bounds one step: when the time is up, onFire closes what is in flight,
// and the pending operations complete with an error.
struct StepWatch {
  explicit StepWatch(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
  bool fired = false;
  std::function<void()> onFire;

  static std::shared_ptr<StepWatch> start(const boost::asio::any_io_executor& executor,
                                          std::chrono::steady_clock::duration limit, std::function<void()> onFire) {
    auto watch = std::make_shared<StepWatch>(executor);
    watch->onFire = std::move(onFire);
    watch->timer.expires_after(limit);
    watch->timer.async_wait([watch](boost::system::error_code ec) {
      if (ec) return;
      watch->fired = true;
      if (auto fire = std::move(watch->onFire)) fire();
    });
    return watch;
  }
  void stop() {
    onFire = nullptr;
    timer.cancel();
  }
};

// Sends the request to `target` (the URL's path, or the whole URL for a
// proxy) on an open stream and reads the answer: its status, its header
// fields and up to request.BodyLimit bytes of its body. Whatever is left
// unread stays unread: the caller closes the connection.
template <class Stream>
boost::asio::awaitable<Result<HttpResponse>> exchangeHttp(Stream& stream, std::string hostHeader, std::string target,
                                                          HttpRequest request) {
  namespace http = boost::beast::http;
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  http::request<http::string_body> out;
  out.method_string(request.Method);
  out.target(target);
  out.version(11);
  out.set(http::field::host, hostHeader);
  out.set(http::field::user_agent, kUserAgent);
  for (const auto& [name, value] : request.Headers) out.set(name, value);
  out.body() = std::move(request.Body);
  out.prepare_payload();
  auto [writeError, written] = co_await http::async_write(stream, out, kTuple);
  (void)written;
  if (writeError) co_return fail(Error("write: " + writeError.message(), writeError));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the body is cut below, never refused
  auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  (void)headerBytes;
  if (headerError) co_return fail(Error("read: " + headerError.message(), headerError));

  HttpResponse response;
  response.Status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    response.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  char chunk[16384];
  while (!parser.is_done() && response.Body.size() < request.BodyLimit) {
    std::size_t want = std::min(sizeof chunk, request.BodyLimit - response.Body.size());
    parser.get().body().data = chunk;
    parser.get().body().size = want;
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)n;
    response.Body.append(chunk, want - parser.get().body().size);
    if (readError && readError != http::error::need_buffer) {
      response.BodyError = Error("read body: " + readError.message(), readError);
      break;
    }
  }
  co_return response;
}

// The upgrade request's own header fields: the user agent and `headers`.
template <class Stream>
void setUpgradeHeaders(boost::beast::websocket::stream<Stream>& stream, HeaderList headers) {
  namespace http = boost::beast::http;
  stream.set_option(boost::beast::websocket::stream_base::decorator(
      [headers = std::move(headers)](boost::beast::websocket::request_type& request) {
        request.set(http::field::user_agent, kUserAgent);
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
}

// What the upgrade's answer makes of the dial: the connection, or a refusal
// with the status and header fields (the connection then dropped).
template <class Connection>
WebSocketDial upgradeOutcome(std::shared_ptr<Connection> ws, const boost::beast::websocket::response_type& answer,
                             const boost::system::error_code& ec) {
  HeaderList fields;
  for (const auto& field : answer) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (!ec) return WebSocketDial{std::shared_ptr<WebSocketConnection>(std::move(ws)), 0, std::move(fields)};
  const int status = static_cast<int>(answer.result_int());
  ws->drop();
  if (status != 0 && status != 101) {
    return WebSocketDial{fail("bad handshake: HTTP status " + std::to_string(status)), status, std::move(fields)};
  }
  return WebSocketDial{fail(Error("handshake: " + ec.message(), ec)), 0, std::move(fields)};
}

}  // namespace tarnwick::net
