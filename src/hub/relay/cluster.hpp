// This node's part in a cluster of hub nodes that share one PostgreSQL
// database: its lease in the directory, the record of the agent links it
// holds, and the node-to-node links that carry a client from the node it
// reached to the node that holds its machine's link.
//
// Node-to-node links are authenticated with a key all nodes share: the
// dialling node sends, in "X-Tarnwick-Node", a time, a random nonce and the
// HMAC-SHA256 under the key of both with the machine's id and the id of the
// node dialled. The answering node accepts a proof made for it, at most
// kProofWindow old (or early), once: it remembers the nonces of the window.
// Without the key nobody takes a machine's idle links that way, and a proof
// seen on the way is good neither again nor at another node. The carried traffic is
// readable on the network between nodes unless their addresses are
// https://.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hub/store/store.hpp"
#include "net/http_client.hpp"
#include "support/error.hpp"

namespace tarnwick::hub {

inline constexpr std::string_view kNodeProofHeader = "X-Tarnwick-Node";
inline constexpr std::chrono::seconds kProofWindow{30};
// The shortest key a cluster accepts, in bytes.
inline constexpr std::size_t kClusterKeyMinimum = 32;

struct ClusterSettings {
  std::string Address;  // http(s)://host:port, as the other nodes reach this node
  std::string Key;      // the cluster's shared key
  // How long the node's lease runs; it is renewed three times as often.
  std::chrono::seconds Lease{10};
};

class Cluster {
 public:
  Cluster(Directory& directory, ClusterSettings settings);

  const std::string& nodeID() const { return node_.ID; }

  // Registers this node; fails when the database cannot be reached.
  boost::asio::awaitable<Result<>> join();
  // Renews the lease until leave(), recording the links again whenever the
  // directory may have lost them.
  boost::asio::awaitable<void> run();
  // Stops renewing and removes the node's record with its links.
  boost::asio::awaitable<void> leave();
  // Whether the lease taken at the last renewal that succeeded still runs.
  bool holdsLease() const;

  // A link of this node came up or ended (in that order per link: the
  // directory is written one change after the other).
  void linkUp(std::uint64_t link, const std::string& machineID);
  void linkDown(std::uint64_t link);

  // The other live nodes that hold a link of the machine.
  boost::asio::awaitable<Result<std::vector<NodeRecord>>> nodesLinking(const std::string& machineID);
  // The account's machines with a link on any live node.
  boost::asio::awaitable<Result<std::set<std::string>>> linkedMachines(std::int64_t userID);

  // Dials the node's relay for the machine, with this node's proof.
  boost::asio::awaitable<net::WebSocketDial> dial(const NodeRecord& node, const std::string& machineID);
  // Whether a dialling node's proof is good for the machine at this node
  // now, and not seen before (it is then remembered).
  bool checkProof(std::string_view proof, const std::string& machineID);
  // A proof for the machine at the node `nodeID`, at the given time (unix
  // seconds).
  std::string proof(const std::string& machineID, const std::string& nodeID, std::int64_t at) const;

 private:
  struct Change {
    std::uint64_t Link;
    std::string MachineID;  // empty: the link ended
    bool All;               // instead: write every link of the node anew
  };
  void record(Change change);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> renew();

  Directory& directory_;
  ClusterSettings settings_;
  NodeRecord node_;
  std::shared_ptr<net::HttpClient> client_;
  // The links held here, as the directory should have them.
  std::map<std::uint64_t, std::string> links_;
  std::deque<Change> pending_;
  bool draining_ = false;
  // Set when a write to the directory failed: the next renewal writes
  // every link again.
  bool stale_ = false;
  bool leaving_ = false;
  // When the last renewal that succeeded was asked for.
  std::chrono::steady_clock::time_point renewed_{};
  // The nonces of the proofs accepted that are still within the window,
  // with the time each proof names.
  std::map<std::string, std::int64_t, std::less<>> seenNonces_;
};

}  // namespace tarnwick::hub
