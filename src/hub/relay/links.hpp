// The hub's relay: the agents' links by machine, and the carrying of one
// client's messages over one agent link, unchanged, both ways.
//
// An agent that announces spare links (the "X-Tarnwick-Links" answer header
// tells it how many it may hold) keeps one link idle beside those in use; a
// client takes the idle link, the agent sees the first message on it and
// dials the next spare. An agent without the extension has one link, which
// carries one client at a time. A client leaving closes its agent link (the
// agent detaches that link's sessions; they wait for the client's return).
//
// On a cluster of nodes a client may land on another node than its
// machine's links: that node forwards it here over a link of its own, which
// this relay carries like any client (forward() is the other node's end).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/websocket.hpp"

namespace tarnwick::hub {

// How many links one machine may hold at once (the idle one included).
inline constexpr std::size_t kLinksPerMachine = 8;
// How long a client waits for an idle link while its machine is linked but
// every link is in use (the agent's next spare is on its way).
inline constexpr std::chrono::seconds kIdleLinkWait{5};

class Relay {
 public:
  // A link that came up (Up) or ended; Presence when it was the machine's
  // first or last.
  struct LinkChange {
    const std::string& MachineID;
    std::uint64_t Link;  // unique among this relay's links
    bool Up;
    bool Presence;
  };
  using LinkObserver = std::function<void(const LinkChange&)>;
  explicit Relay(LinkObserver observer = nullptr) : observer_(std::move(observer)) {}

  // Serves one agent link of the account's machine until it ends: idle
  // until a client takes it, then carrying that client. Links beyond
  // kLinksPerMachine are refused at once with 1008.
  boost::asio::awaitable<void> serveAgent(const std::string& machineID, std::int64_t userID,
                                          std::shared_ptr<WebSocketConnection> link);

  // True when the machine has a link up (idle or carrying a client).
  bool online(const std::string& machineID) const;
  // True when a client could be carried now.
  bool hasIdleLink(const std::string& machineID) const;
  // True when the machine has no link but lost its last one less than
  // kIdleLinkWait ago (its agent is between links).
  bool recentlyLinked(const std::string& machineID) const;

  // Waits until the machine has an idle link (true), for at most `limit`
  // and only while it has a link up or lost its last one less than
  // kIdleLinkWait ago (its agent is between links); false at once else.
  boost::asio::awaitable<bool> waitForIdleLink(const std::string& machineID, std::chrono::steady_clock::duration limit);

  // Carries the client over an idle link of the machine until either side
  // ends. With every link in use it waits up to kIdleLinkWait for one; false
  // when none came (or the machine has no link at all).
  boost::asio::awaitable<bool> carryClient(const std::string& machineID, std::shared_ptr<WebSocketConnection> client);

  // Carries the client to the account's machine over `upstream`, a link to
  // the node that holds the machine's link, until either side ends.
  boost::asio::awaitable<void> forward(const std::string& machineID, std::int64_t userID,
                                       std::shared_ptr<WebSocketConnection> client,
                                       std::shared_ptr<WebSocketConnection> upstream);

  // Closes every link of the machine (and the clients they carry), and the
  // clients forwarded to it, with the given status, e.g. when the machine
  // is removed.
  void closeMachine(const std::string& machineID, std::uint16_t status, const std::string& reason);
  // The same for every machine of the account.
  void closeUser(std::int64_t userID, std::uint16_t status, const std::string& reason);
  // The machines with a link here.
  std::vector<std::string> linkedMachines() const;
  // Closes every link and client, for the hub's own shutdown.
  void closeAll(std::uint16_t status, const std::string& reason);

  std::size_t linkCount() const;

 private:
  struct Link;
  void remove(const std::string& machineID, const std::shared_ptr<Link>& link);
  static void closeLink(Link& link, std::uint16_t status, const std::string& reason);
  template <class Match>
  void closeWhere(Match match, std::uint16_t status, const std::string& reason);

  void wakeWaiters(const std::string& machineID);

  std::map<std::string, std::vector<std::shared_ptr<Link>>, std::less<>> links_;
  // Clients waiting for an idle link, by machine: each wait's timer, which
  // a change of that machine's links cancels.
  std::multimap<std::string, std::shared_ptr<boost::asio::steady_timer>, std::less<>> idleWaiters_;
  // When each machine without a link lost its last one.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> lastLinkEnded_;
  // Clients forwarded to another node, each as a link whose agent side is
  // that node.
  std::vector<std::shared_ptr<Link>> forwards_;
  std::uint64_t nextLink_ = 0;
  LinkObserver observer_;
};

}  // namespace tarnwick::hub
