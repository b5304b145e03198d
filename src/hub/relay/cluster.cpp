#include "hub/relay/cluster.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <utility>

#include "hub/store/timestamps.hpp"
#include "hub/secrets.hpp"
#include "platform/crypto.hpp"
#include "support/base64.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A node given up for dead keeps its record this long after its lease ran
// out, in case it was only cut off from the database for a while.
constexpr std::chrono::seconds kDeadNodeGrace{60};

std::string base64url(ByteView bytes) {
  return base64Encode(bytes, Base64Alphabet::URLSafe, Base64Padding::Unpadded);
}

std::string mac(const std::string& key, const std::string& machineID, const std::string& nodeID, std::string_view at,
                std::string_view nonce) {
  const std::string message = "tarnwick node link\n" + machineID + "\n" + nodeID + "\n" + std::string(at) + "\n" +
                              std::string(nonce);
  auto sum = platform::hmacSHA256(asBytes(key), asBytes(message));
  if (!sum) logger::fatal("hmac: " + sum.error().message());
  return base64url(*sum);
}

}  // namespace

Cluster::Cluster(Directory& directory, ClusterSettings settings)
    : directory_(directory),
      settings_(std::move(settings)),
      node_{newMachineID(), settings_.Address},
      // Dialling a node: a few seconds to connect and to be answered (the
      // other node answers at once, with its idle link or 502).
      client_(net::newHttpClient(10s)) {
  client_->setDialLimits({3s, 10s, 10s});
}

asio::awaitable<Result<>> Cluster::join() {
  auto renewJob = [&d = directory_, node = node_, lease = settings_.Lease] { return d.renewNode(node, lease); };
  const auto asked = std::chrono::steady_clock::now();
  auto joined = co_await runBlocking(std::move(renewJob));
  if (!joined) co_return fail(joined.error().wrap("join the cluster"));
  renewed_ = asked;
  co_return Result<>();
}

asio::awaitable<void> Cluster::run() {
  asio::steady_timer timer(ioContext());
  while (!leaving_) {
    // (In milliseconds: a lease of 2 s is renewed every 666 ms, not every 0 s.)
    timer.expires_after(std::chrono::milliseconds(settings_.Lease) / 3);
    co_await timer.async_wait(asio::use_awaitable);
    if (leaving_) break;
    co_await renew();
  }
}

asio::awaitable<void> Cluster::renew() {
  auto renewJob = [&d = directory_, node = node_, lease = settings_.Lease] { return d.renewNode(node, lease); };
  const auto asked = std::chrono::steady_clock::now();
  auto renewed = co_await runBlocking(std::move(renewJob));
  if (!renewed) {
    if (!stale_) logger::print("[hub] cluster: lease not renewed: " + renewed.error().message());
    stale_ = true;
    co_return;
  }
  renewed_ = asked;
  if (*renewed || stale_) {
    // The directory may miss links (or have forgotten this node): it gets
    // the whole list anew, after the changes still on their way.
    if (*renewed) logger::print("[hub] cluster: node record made again");
    stale_ = false;
    record({0, "", true});
  }
  auto purgeJob = [&d = directory_] { return d.removeDeadNodes(kDeadNodeGrace); };
  co_await runBlocking(std::move(purgeJob));
}

asio::awaitable<void> Cluster::leave() {
  leaving_ = true;
  auto removeJob = [&d = directory_, id = node_.ID] { return d.removeNode(id); };
  auto removed = co_await runBlocking(std::move(removeJob));
  if (!removed) logger::print("[hub] cluster: leaving: " + removed.error().message());
}

bool Cluster::holdsLease() const {
  return !leaving_ && std::chrono::steady_clock::now() - renewed_ < settings_.Lease;
}

void Cluster::linkUp(std::uint64_t link, const std::string& machineID) {
  links_[link] = machineID;
  record({link, machineID, false});
}

void Cluster::linkDown(std::uint64_t link) {
  links_.erase(link);
  record({link, "", false});
}

void Cluster::record(Change change) {
  pending_.push_back(std::move(change));
  if (draining_) return;
  draining_ = true;
  asio::co_spawn(ioContext(), drain(), LogFailure("[hub] cluster"));
}

asio::awaitable<void> Cluster::drain() {
  while (!pending_.empty()) {
    Change change = std::move(pending_.front());
    pending_.pop_front();
    // Every change before this one is written: the list as it is now is
    // what the directory should hold.
    std::vector<std::pair<std::uint64_t, std::string>> all;
    if (change.All) all.assign(links_.begin(), links_.end());
    auto writeJob = [&d = directory_, id = node_.ID, change, all] {
      if (change.All) return d.replaceLinks(id, all);
      return change.MachineID.empty() ? d.removeLink(id, change.Link) : d.addLink(id, change.Link, change.MachineID);
    };
    auto written = co_await runBlocking(std::move(writeJob));
    if (!written) stale_ = true;
  }
  draining_ = false;
}

asio::awaitable<Result<std::vector<NodeRecord>>> Cluster::nodesLinking(const std::string& machineID) {
  auto findJob = [&d = directory_, machineID] { return d.nodesLinking(machineID); };
  auto found = co_await runBlocking(std::move(findJob));
  if (!found) co_return fail(found.error());
  std::erase_if(*found, [&](const NodeRecord& n) { return n.ID == node_.ID; });
  co_return std::move(*found);
}

asio::awaitable<Result<std::set<std::string>>> Cluster::linkedMachines(std::int64_t userID) {
  auto findJob = [&d = directory_, userID] { return d.linkedMachines(userID); };
  auto found = co_await runBlocking(std::move(findJob));
  if (!found) co_return fail(found.error());
  co_return std::set<std::string>(found->begin(), found->end());
}

std::string Cluster::proof(const std::string& machineID, const std::string& nodeID, std::int64_t at) const {
  auto nonce = platform::secureRandom(16);
  if (!nonce) logger::fatal("random: " + nonce.error().message());
  const std::string time = std::to_string(at);
  const std::string once = base64url(*nonce);
  return time + "." + once + "." + mac(settings_.Key, machineID, nodeID, time, once);
}

bool Cluster::checkProof(std::string_view proof, const std::string& machineID) {
  const auto first = proof.find('.');
  const auto second = first == std::string_view::npos ? first : proof.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view time = proof.substr(0, first);
  const std::string_view nonce = proof.substr(first + 1, second - first - 1);
  std::int64_t at = 0;
  auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), at);
  if (ec != std::errc() || end != time.data() + time.size()) return false;
  const std::int64_t now = unixNow();
  if (at < now - kProofWindow.count() || at > now + kProofWindow.count()) return false;
  if (!sameHash(proof.substr(second + 1), mac(settings_.Key, machineID, node_.ID, time, nonce))) return false;
  // Only proofs made with the key get here: the nonces kept are as many as
  // the nodes dialled within the window.
  std::erase_if(seenNonces_, [&](const auto& entry) { return entry.second < now - kProofWindow.count(); });
  return seenNonces_.emplace(std::string(nonce), at).second;
}

asio::awaitable<net::WebSocketDial> Cluster::dial(const NodeRecord& node, const std::string& machineID) {
  std::string url = node.Address;
  if (url.starts_with("https://")) {
    url = "wss://" + url.substr(8);
  } else if (url.starts_with("http://")) {
    url = "ws://" + url.substr(7);
  }
  while (url.ends_with('/')) url.pop_back();
  url += "/node/ws/" + machineID;
  net::HeaderList headers{{std::string(kNodeProofHeader), proof(machineID, node.ID, unixNow())}};
  co_return co_await client_->dialWebSocket(std::move(url), std::move(headers));
}

}  // namespace tarnwick::hub
