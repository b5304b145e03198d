// Where a client of a machine goes, decided in one place: carried by this
// node's relay over one of the machine's idle links, forwarded to another
// node of the cluster that holds one, or nowhere because the machine is
// offline.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "hub/relay/cluster.hpp"
#include "hub/relay/links.hpp"
#include "net/websocket.hpp"
#include "support/error.hpp"

namespace tarnwick::hub {

struct ClientRoute {
  enum class Where { Here, OtherNode, Offline };
  Where To = Where::Offline;
  // For OtherNode: the link to the node that holds the machine's link.
  std::shared_ptr<WebSocketConnection> Upstream;
};

// Decides where a client of the machine goes (`cluster` is null on a hub of
// one node). While the machine's links are all in use, or it lost one a
// moment ago, its agent's next link is on its way: the decision waits up to
// kIdleLinkWait for it, asking the other nodes again meanwhile. Fails only
// when the cluster's directory cannot be read.
boost::asio::awaitable<Result<ClientRoute>> routeClient(Relay& relay, Cluster* cluster, const std::string& machineID);

}  // namespace tarnwick::hub
