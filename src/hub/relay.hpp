// The hub's relay: the agents' links by machine, and the carrying of one
// client's messages over one agent link, unchanged, both ways.
//
// An agent that announces spare links (the "X-Tarnwick-Links" answer header
// tells it how many it may hold) keeps one link idle beside those in use; a
// client takes the idle link, the agent sees the first message on it and
// dials the next spare. An agent without the extension has one link, which
// carries one client at a time. A client leaving closes its agent link (the
// agent detaches that link's sessions; they wait for the client's return).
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
  // Called when a machine's first link comes up or its last one goes.
  using PresenceChange = std::function<void(const std::string& machineID, bool online)>;
  explicit Relay(PresenceChange onChange = nullptr) : onChange_(std::move(onChange)) {}

  // Serves one agent link of the machine until it ends: idle until a client
  // takes it, then carrying that client. Links beyond kLinksPerMachine are
  // refused at once with 1008.
  boost::asio::awaitable<void> serveAgent(const std::string& machineID, std::shared_ptr<WebSocketConnection> link);

  // True when the machine has a link up (idle or carrying a client).
  bool online(const std::string& machineID) const;
  // True when a client could be carried now.
  bool hasIdleLink(const std::string& machineID) const;

  // Waits until the machine has an idle link (true), for at most `limit`
  // and only while it has a link up or lost its last one less than
  // kIdleLinkWait ago (its agent is between links); false at once else.
  boost::asio::awaitable<bool> waitForIdleLink(const std::string& machineID, std::chrono::steady_clock::duration limit);

  // Carries the client over an idle link of the machine until either side
  // ends. With every link in use it waits up to kIdleLinkWait for one; false
  // when none came (or the machine has no link at all).
  boost::asio::awaitable<bool> carryClient(const std::string& machineID, std::shared_ptr<WebSocketConnection> client);

  // Closes every link of the machine (and the clients they carry) with the
  // given status, e.g. when the machine is removed.
  void closeMachine(const std::string& machineID, std::uint16_t status, const std::string& reason);
  // Closes every link and client, for the hub's own shutdown.
  void closeAll(std::uint16_t status, const std::string& reason);

  std::size_t linkCount() const;

 private:
  struct Link;
  void remove(const std::string& machineID, const std::shared_ptr<Link>& link);
  static void closeLinks(const std::vector<std::shared_ptr<Link>>& links, std::uint16_t status,
                         const std::string& reason);

  void wakeWaiters(const std::string& machineID);

  std::map<std::string, std::vector<std::shared_ptr<Link>>, std::less<>> links_;
  // Clients waiting for an idle link, by machine: each wait's timer, which
  // a change of that machine's links cancels.
  std::multimap<std::string, std::shared_ptr<boost::asio::steady_timer>, std::less<>> idleWaiters_;
  // When each machine without a link lost its last one.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> lastLinkEnded_;
  PresenceChange onChange_;
};

}  // namespace tarnwick::hub
