#include "hub/relay/links.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include "support/runtime.hpp"

namespace tarnwick::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A reader slower than this on one message is taken for gone: its side is
// dropped, and with it the other.
constexpr auto kRelayWriteLimit = 60s;
constexpr auto kCloseLimit = 5s;

// The status to pass on for a side that ended with `status`: statuses that
// may be sent stay; none, or one only a peer may report, becomes 1001.
std::uint16_t passOn(std::optional<std::uint16_t> status) {
  if (!status) return kCloseGoingAway;
  const std::uint16_t s = *status;
  const bool sendable = (s >= 1000 && s <= 1003) || (s >= 1007 && s <= 1011) || (s >= 3000 && s <= 4999);
  return sendable ? s : kCloseGoingAway;
}

// One side's writes while messages are passed on to it: as long as the next
// message has already arrived whole, what is written is held back so that a
// burst leaves in full segments (the reader is woken once for many
// messages); the burst's last message sends it all.
class Passer {
 public:
  explicit Passer(WebSocketConnection& to) : to_(to) {}
  ~Passer() {
    if (held_) to_.holdSegments(false);
  }
  Passer(const Passer&) = delete;
  Passer& operator=(const Passer&) = delete;

  asio::awaitable<Result<>> pass(const WebSocketConnection& from, const WebSocketMessage& message) {
    if (const bool more = from.messageWaiting(); more != held_) {
      to_.holdSegments(more);
      held_ = more;
    }
    co_return co_await to_.write(message.Kind, asBytes(message.Data), kRelayWriteLimit);
  }

 private:
  WebSocketConnection& to_;
  bool held_ = false;
};

// Moves messages from one side to the other until either fails. There is no
// queue: the next message is read only once the last one has been written,
// so a slow reader slows its writer and memory stays at one message.
asio::awaitable<void> pump(WebSocketConnection& from, WebSocketConnection& to) {
  Passer passer(to);
  for (;;) {
    auto message = co_await from.read();
    if (!message) co_return;
    auto written = co_await passer.pass(from, *message);
    if (!written) co_return;
  }
}

}  // namespace

struct Relay::Link {
  std::string MachineID;
  std::int64_t UserID = 0;
  std::uint64_t ID = 0;
  std::shared_ptr<WebSocketConnection> Agent;   // (for a forward: the link to the other node)
  std::shared_ptr<WebSocketConnection> Client;  // set while carrying one
  bool Ended = false;
};

asio::awaitable<void> Relay::serveAgent(const std::string& machineID, std::int64_t userID,
                                        std::shared_ptr<WebSocketConnection> agent) {
  auto& list = links_[machineID];
  if (list.size() >= kLinksPerMachine) {
    co_await agent->close(kClosePolicyViolation, "too many links", kCloseLimit);
    co_return;
  }
  auto link = std::make_shared<Link>();
  link->MachineID = machineID;
  link->UserID = userID;
  link->ID = ++nextLink_;
  link->Agent = agent;
  list.push_back(link);
  if (observer_) observer_({machineID, link->ID, true, list.size() == 1});
  lastLinkEnded_.erase(machineID);
  wakeWaiters(machineID);

  // While idle the read keeps the link's pings answered and notices its end;
  // what an idle agent sends has nobody to go to and is dropped.
  std::shared_ptr<WebSocketConnection> carried;  // the client, once there is one
  std::optional<Passer> toClient;
  for (;;) {
    auto message = co_await agent->read();
    if (!message) break;
    if (link->Ended) break;
    if (!link->Client) continue;
    if (!toClient) {
      carried = link->Client;
      toClient.emplace(*carried);
    }
    auto written = co_await toClient->pass(*agent, *message);
    if (!written) break;
  }
  toClient.reset();
  // Ended already: the client side (or a shutdown) ended the link and
  // takes care of the client.
  const bool endedElsewhere = link->Ended;
  link->Ended = true;
  if (auto client = link->Client; client && !endedElsewhere) co_await client->close(passOn(agent->peerCloseStatus()), "", kCloseLimit);
  agent->drop();
  remove(machineID, link);
}

asio::awaitable<bool> Relay::waitForIdleLink(const std::string& machineID,
                                             std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!hasIdleLink(machineID)) {
    const auto now = std::chrono::steady_clock::now();
    if ((!online(machineID) && !recentlyLinked(machineID)) || now >= deadline) co_return false;
    auto timer = std::make_shared<asio::steady_timer>(ioContext(), deadline);
    auto waiting = idleWaiters_.emplace(machineID, timer);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    idleWaiters_.erase(waiting);
  }
  co_return true;
}

void Relay::wakeWaiters(const std::string& machineID) {
  auto [first, last] = idleWaiters_.equal_range(machineID);
  for (auto it = first; it != last; ++it) it->second->cancel();
}

asio::awaitable<bool> Relay::carryClient(const std::string& machineID, std::shared_ptr<WebSocketConnection> client) {
  const bool ready = co_await waitForIdleLink(machineID, kIdleLinkWait);
  if (!ready) co_return false;
  auto found = links_.find(machineID);
  if (found == links_.end()) co_return false;
  auto idle = std::find_if(found->second.begin(), found->second.end(),
                           [](const std::shared_ptr<Link>& l) { return !l->Client && !l->Ended; });
  if (idle == found->second.end()) co_return false;
  std::shared_ptr<Link> link = *idle;
  link->Client = client;
  co_await pump(*client, *link->Agent);
  // The client left (or its link failed): its agent link goes with it, so
  // the agent detaches exactly this client's sessions.
  if (!link->Ended) {
    link->Ended = true;
    co_await link->Agent->close(passOn(client->peerCloseStatus()), "client left", kCloseLimit);
  }
  client->drop();
  co_return true;
}

asio::awaitable<void> Relay::forward(const std::string& machineID, std::int64_t userID,
                                     std::shared_ptr<WebSocketConnection> client,
                                     std::shared_ptr<WebSocketConnection> upstream) {
  auto link = std::make_shared<Link>();
  link->MachineID = machineID;
  link->UserID = userID;
  link->Agent = upstream;
  link->Client = client;
  forwards_.push_back(link);
  // The other node's side, on its own: whichever side ends first closes
  // the other, as on a local link.
  asio::co_spawn(
      ioContext(),
      [link]() -> asio::awaitable<void> {
        co_await pump(*link->Agent, *link->Client);
        if (!link->Ended) {
          link->Ended = true;
          co_await link->Client->close(passOn(link->Agent->peerCloseStatus()), "", kCloseLimit);
        }
        link->Agent->drop();
      },
      asio::detached);
  co_await pump(*client, *upstream);
  if (!link->Ended) {
    link->Ended = true;
    co_await upstream->close(passOn(client->peerCloseStatus()), "client left", kCloseLimit);
  }
  client->drop();
  std::erase(forwards_, link);
}

bool Relay::online(const std::string& machineID) const {
  auto found = links_.find(machineID);
  return found != links_.end() && !found->second.empty();
}

bool Relay::recentlyLinked(const std::string& machineID) const {
  const auto ended = lastLinkEnded_.find(machineID);
  return ended != lastLinkEnded_.end() && std::chrono::steady_clock::now() - ended->second < kIdleLinkWait;
}

bool Relay::hasIdleLink(const std::string& machineID) const {
  auto found = links_.find(machineID);
  if (found == links_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [](const std::shared_ptr<Link>& l) { return !l->Client && !l->Ended; });
}

template <class Match>
void Relay::closeWhere(Match match, std::uint16_t status, const std::string& reason) {
  for (const auto& [id, list] : links_) {
    for (const auto& link : list) {
      if (match(*link)) closeLink(*link, status, reason);
    }
  }
  for (const auto& link : forwards_) {
    if (match(*link)) closeLink(*link, status, reason);
  }
}

void Relay::closeMachine(const std::string& machineID, std::uint16_t status, const std::string& reason) {
  closeWhere([&](const Link& link) { return link.MachineID == machineID; }, status, reason);
}

void Relay::closeUser(std::int64_t userID, std::uint16_t status, const std::string& reason) {
  closeWhere([&](const Link& link) { return link.UserID == userID; }, status, reason);
}

void Relay::closeAll(std::uint16_t status, const std::string& reason) {
  closeWhere([](const Link&) { return true; }, status, reason);
}

void Relay::closeLink(Link& link, std::uint16_t status, const std::string& reason) {
  if (link.Ended) return;
  // Nothing more is carried on the link from here on.
  link.Ended = true;
  // Each side's closing handshake apart: a client that does not read must
  // not keep the agent from hearing it (and the other way round).
  for (const auto& side : {link.Client, link.Agent}) {
    if (!side) continue;
    asio::co_spawn(
        ioContext(),
        [side, status, reason]() -> asio::awaitable<void> { co_await side->close(status, reason, kCloseLimit); },
        asio::detached);
  }
}

std::vector<std::string> Relay::linkedMachines() const {
  std::vector<std::string> out;
  out.reserve(links_.size());
  for (const auto& [id, list] : links_) out.push_back(id);
  return out;
}

std::size_t Relay::linkCount() const {
  std::size_t n = 0;
  for (const auto& [id, list] : links_) n += list.size();
  return n;
}

void Relay::remove(const std::string& machineID, const std::shared_ptr<Link>& link) {
  auto found = links_.find(machineID);
  if (found == links_.end()) return;
  std::erase(found->second, link);
  const bool last = found->second.empty();
  if (observer_) observer_({machineID, link->ID, false, last});
  if (last) {
    links_.erase(found);
    // The agent may be between links (a spare on its way): waiters wait on.
    lastLinkEnded_[machineID] = std::chrono::steady_clock::now();
  }
}

}  // namespace tarnwick::hub
