#include "hub/relay/route.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// How often a node asks the others again for an idle link of a machine.
constexpr auto kNodeRetry = 200ms;
}  // namespace

asio::awaitable<Result<ClientRoute>> routeClient(Relay& relay, Cluster* cluster, const std::string& id) {
  ClientRoute route;
  // On one node: every link in use while the machine is linked means its
  // agent's next spare is on its way, and the client waits a little for it.
  if (!cluster) {
    if (co_await relay.waitForIdleLink(id, kIdleLinkWait)) route.To = ClientRoute::Where::Here;
    co_return route;
  }
  // On a cluster, a machine without an idle link here may have one on
  // another node: the client is carried there. The agent's next link may
  // come up on any node: the nodes are asked again for a while.
  const auto deadline = std::chrono::steady_clock::now() + kIdleLinkWait;
  while (!relay.hasIdleLink(id)) {
    auto nodes = co_await cluster->nodesLinking(id);
    if (!nodes) co_return fail(nodes.error());
    for (const NodeRecord& node : *nodes) {
      auto dialled = co_await cluster->dial(node, id);
      if (dialled.Connection) {
        route.To = ClientRoute::Where::OtherNode;
        route.Upstream = std::move(*dialled.Connection);
        co_return route;
      }
      if (dialled.HTTPStatus != 502) {
        logger::print("[hub] cluster: node " + node.ID + " did not take the client: " +
                      dialled.Connection.error().message());
      }
    }
    const bool linked = !nodes->empty() || relay.online(id) || relay.recentlyLinked(id);
    if (!linked || std::chrono::steady_clock::now() >= deadline) co_return route;
    asio::steady_timer pause(ioContext(), kNodeRetry);
    co_await pause.async_wait(asio::use_awaitable);
  }
  route.To = ClientRoute::Where::Here;
  co_return route;
}

}  // namespace tarnwick::hub
