// The WebSocket routes: an agent's link, a client for one of the
// account's machines, and another node carrying a client here.
#include "hub/http/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/http/route_support.hpp"
#include "hub/relay/route.hpp"
#include "hub/secrets.hpp"
#include "hub/store/timestamps.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {

namespace asio = boost::asio;
using namespace routes;

asio::awaitable<Hub::Upgrade> Hub::upgrade(const Request& request) {
  Upgrade result;
  const std::string path(request.path());
  if (path == "/agent/ws") {
    const std::string id(request.header("X-Machine-ID"));
    auto machine = co_await agent(request, id);
    if (!machine) {
      result.Refusal = machine.Refusal;
      co_return result;
    }
    result.Headers.emplace_back("X-Tarnwick-Links", std::to_string(kLinksPerMachine));
    result.Serve = [this, id, user = machine->UserID](std::shared_ptr<WebSocketConnection> link) -> asio::awaitable<void> {
      logger::print("[hub] agent " + id + " linked");
      co_await relay_.serveAgent(id, user, std::move(link));
    };
    co_return result;
  }
  if (path.starts_with("/client/ws/")) {
    const std::string id = path.substr(std::string_view("/client/ws/").size());
    co_return co_await clientUpgrade(request, id);
  }
  if (path.starts_with("/node/ws/") && cluster_) {
    const std::string id = path.substr(std::string_view("/node/ws/").size());
    co_return co_await nodeUpgrade(request, id);
  }
  result.Refusal = Reply::error(404, "not found");
  co_return result;
}

asio::awaitable<Hub::Upgrade> Hub::clientUpgrade(const Request& request, const std::string& id) {
  Upgrade result;
  auto caller = co_await account(request, false);
  // Browsers cannot set headers on a WebSocket handshake and send the
  // cookie with any site's page: with the cookie, only the hub's own pages
  // may connect.
  if (caller && caller->ByCookie && !sameOrigin(request)) {
    result.Refusal = Reply::error(403, "cross-origin request refused");
    co_return result;
  }
  if (!caller) {
    result.Refusal = caller.Refusal;
    co_return result;
  }
  auto machineByIDJob = [s = store_, id] { return s->machineByID(id); };
  auto machine = co_await runBlocking(std::move(machineByIDJob));
  if (!machine) {
    result.Refusal = storeFailed(machine.error());
    co_return result;
  }
  if (!*machine || (*machine)->UserID != caller->UserID) {
    result.Refusal = Reply::error(403, "machine of another account");
    co_return result;
  }
  auto route = co_await routeClient(relay_, cluster_.get(), id);
  if (!route) {
    result.Refusal = storeFailed(route.error());
    co_return result;
  }
  if (route->To == ClientRoute::Where::Offline) {
    result.Refusal = Reply::error(502, "machine offline");
    co_return result;
  }
  // Recorded with the credential that opened it, so that taking that
  // credential away ends it.
  RelayedClient record{caller->TokenHash, caller->UserID, caller->MachineID, {}};
  result.Serve = [this, id, record,
                  upstream = route->Upstream](std::shared_ptr<WebSocketConnection> client) -> asio::awaitable<void> {
    const std::uint64_t key = ++nextClient_;
    const std::int64_t user = record.UserID;
    RelayedClient entry = record;
    entry.Connection = client;
    clients_.emplace(key, std::move(entry));
    if (upstream) {
      co_await relay_.forward(id, user, client, upstream);
    } else {
      // (The link may have gone, or gone to another client, between the
      // decision and the handshake.)
      const bool carried = co_await relay_.carryClient(id, client);
      if (!carried) co_await client->close(kCloseGoingAway, "machine offline", 5s);
    }
    clients_.erase(key);  // (a revocation may have done so)
  };
  co_return result;
}

// Another node of the cluster carrying a client to a machine linked here.
asio::awaitable<Hub::Upgrade> Hub::nodeUpgrade(const Request& request, const std::string& id) {
  Upgrade result;
  if (!cluster_->checkProof(request.header(kNodeProofHeader), id)) {
    result.Refusal = Reply::error(401, "node proof rejected");
    co_return result;
  }
  // The node that asks tries the others, and asks again while it waits: no
  // waiting here.
  if (!relay_.hasIdleLink(id)) {
    result.Refusal = Reply::error(502, "machine offline");
    co_return result;
  }
  result.Serve = [this, id](std::shared_ptr<WebSocketConnection> node) -> asio::awaitable<void> {
    const bool carried = co_await relay_.carryClient(id, node);
    if (!carried) co_await node->close(kCloseGoingAway, "machine offline", 5s);
  };
  co_return result;
}

}  // namespace tarnwick::hub
