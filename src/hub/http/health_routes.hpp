// Health for load balancers and the service manager: GET /healthz answers
// while the process serves requests; GET /readyz answers 200 while the
// store answers within a short limit and, on a node of a cluster, the node
// holds its lease, and 503 with the reason otherwise. Neither needs a
// sign-in, and neither is logged per request: only a change of readiness
// is.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "hub/http/request.hpp"
#include "hub/store/store.hpp"

namespace tarnwick::hub {

// How long the store gets to answer the readiness probe.
inline constexpr std::chrono::milliseconds kReadinessLimit{2000};
// How long one probe's answer is reused: a load balancer asking often costs
// the store one query per this.
inline constexpr std::chrono::milliseconds kReadinessReuse{1000};

class Health {
 public:
  // leaseHeld: whether this node holds its lease (always true for a hub of
  // one node).
  Health(std::shared_ptr<Store> store, std::function<bool()> leaseHeld);

  static Reply live();
  boost::asio::awaitable<Reply> ready();

 private:
  struct Probe;
  std::shared_ptr<Probe> startProbe();
  Reply answer(std::string failure);

  std::shared_ptr<Store> store_;
  std::function<bool()> leaseHeld_;
  std::shared_ptr<Probe> probe_;  // the latest; one at a time
  std::string lastFailure_ = "starting";  // what was last answered ("" when ready)
};

}  // namespace tarnwick::hub
