// Fuzzes the hub's request handling: whatever bytes arrive are read by the
// same HTTP parser and limits as the hub's listener, and every request that
// parses goes through the routes (upgrades through the upgrade decision) of
// a hub on an in-memory store with one account, one signed-in session
// ("Bearer fuzz-session") and one paired machine ("m1", "Bearer
// fuzz-agent"), so the routes behind the credentials are reached too.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "hub/http/hub.hpp"
#include "hub/secrets.hpp"
#include "hub/store/store.hpp"
#include "support/runtime.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::hub;
namespace http = boost::beast::http;

Hub& fuzzHub() {
  static Hub* hub = [] {
    auto opened = openSQLiteStore(":memory:");
    if (!opened) std::abort();
    std::shared_ptr<Store> store(std::move(*opened));
    auto user = store->addUser("fuzz", *hashPassword("fuzz-password"));
    if (!user) std::abort();
    if (!store->addSession({tokenHash("fuzz-session"), *user, "", 4102444800})) std::abort();
    MachineRecord machine{"m1", *user, "box", "linux", "box", "", "AAAA", 0};
    if (!store->addDeviceCode({tokenHash("fuzz-device"), "BCDFGHJK", "box", "linux", "box", "127.0.0.1", 4102444800, 0, 0, ""})) {
      std::abort();
    }
    if (!store->approveDeviceCode("BCDFGHJK", 0, machine).value_or(false)) std::abort();
    if (!store->collectDeviceCode(tokenHash("fuzz-device"), tokenHash("fuzz-agent"),
                                  {tokenHash("fuzz-controller"), *user, "m1", 4102444800})
             .value_or(false)) {
      std::abort();
    }
    auto vapid = loadVapidKeys(*store);
    if (!vapid) std::abort();
    HubSettings settings;
    settings.Vapid = std::move(*vapid);
    return new Hub(std::move(store), std::move(settings));
  }();
  return *hub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Hub& hub = fuzzHub();
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 << 10);
  parser.body_limit(64 << 10);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;
  Request request;
  request.Message = parser.release();
  request.Address = "127.0.0.1";
  if (boost::beast::websocket::is_upgrade(request.Message)) {
    (void)runToEnd(hub.upgrade(request));
  } else {
    Reply reply = runToEnd(hub.handle(request));
    if (reply.Status < 200 || reply.Status > 599) std::abort();
  }
  return 0;
}
