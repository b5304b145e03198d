// The hub's health routes as a load balancer meets them, on the real hub
// over PostgreSQL, one node and three: /healthz answers while the process
// runs; /readyz follows the database server stopped and started again
// under the running hub (and, on a cluster, the node's lease), without a
// sign-in and without a log line per request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/postgres_server.hpp"
#include "hub/hub_support.hpp"

namespace tarnwick::testing {
namespace {

class HubHealth : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (GetParam() == Layout::Cluster) {
      nodes_ = std::make_unique<HubNodes>(3, databaseName());
      ASSERT_NO_FATAL_FAILURE(nodes_->startAll());
      for (std::size_t i = 0; i < nodes_->size(); ++i) hubs_.push_back(&(*nodes_)[i]);
    } else {
      single_ = std::make_unique<HubProcess>(
          std::vector<std::string>{"--database=" + sharedPostgresServer().createDatabase(databaseName())});
      ASSERT_NO_FATAL_FAILURE(single_->start());
      hubs_.push_back(single_.get());
    }
  }
  void TearDown() override {
    // A failed test must not leave the shared server down for the next.
    sharedPostgresServer().start();
  }

  // What the hubs wrote so far, all of it read.
  std::string output() {
    for (HubProcess* hub : hubs_) hub->process().waitForOutput(Stream::Stderr, "\x01", 100ms);
    return nodes_ ? nodes_->output() : single_->output();
  }

  // Asks every node's /readyz until each answers the status (bounded);
  // the last answers.
  std::vector<JsonReply> readyUntil(int status, std::string_view reasonPart = "") {
    std::vector<JsonReply> last(hubs_.size());
    for (std::size_t i = 0; i < hubs_.size(); ++i) {
      const bool reached = waitFor(
          [&] {
            last[i] = hubRequest("GET", hubs_[i]->baseURL() + "/readyz");
            return last[i].Status == status && jsonText(last[i].Body, "reason").find(reasonPart) != std::string::npos;
          },
          15s);
      EXPECT_TRUE(reached) << "node " << i << ": " << last[i].Status << " " << last[i].Text;
    }
    return last;
  }

  std::unique_ptr<HubNodes> nodes_;
  std::unique_ptr<HubProcess> single_;
  std::vector<HubProcess*> hubs_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, HubHealth, ::testing::Values(Layout::OneNode, Layout::Cluster), layoutName);

TEST_P(HubHealth, ReadinessFollowsTheDatabaseAndTheLease) {
  PostgresServer& pg = sharedPostgresServer();
  for (const JsonReply& r : readyUntil(200)) EXPECT_EQ(jsonText(r.Body, "status"), "ready") << r.Text;

  // Asked often, neither route writes a line.
  const std::size_t linesBefore = occurrences(output(), "\n");
  for (int i = 0; i < 10; ++i) {
    for (HubProcess* hub : hubs_) {
      EXPECT_EQ(hubRequest("GET", hub->baseURL() + "/readyz").Status, 200);
      EXPECT_EQ(hubRequest("GET", hub->baseURL() + "/healthz").Status, 200);
    }
  }
  EXPECT_EQ(occurrences(output(), "\n"), linesBefore) << output();

  pg.stop();
  // (A node of a cluster may have lost its lease already by the time it
  // is asked: its reason is then that.)
  for (const JsonReply& r : readyUntil(503, GetParam() == Layout::OneNode ? "store" : "")) {
    EXPECT_EQ(jsonText(r.Body, "status"), "not ready") << r.Text;
  }
  if (GetParam() == Layout::Cluster) {
    // A node that cannot renew its lease counts as dead to the others: it
    // must not take clients either.
    readyUntil(503, "lease");
  }
  // The process itself still answers.
  for (HubProcess* hub : hubs_) {
    auto live = hubRequest("GET", hub->baseURL() + "/healthz");
    EXPECT_EQ(live.Status, 200) << live.Text;
    EXPECT_EQ(jsonText(live.Body, "status"), "alive");
  }

  pg.start();
  readyUntil(200);
  // The changes are logged, once each way, on every node.
  EXPECT_GE(occurrences(output(), "[hub] not ready: "), hubs_.size()) << output();
  EXPECT_EQ(occurrences(output(), "[hub] ready\n"), 2 * hubs_.size()) << output();
}

}  // namespace
}  // namespace tarnwick::testing
