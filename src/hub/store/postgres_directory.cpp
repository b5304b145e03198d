#include "hub/store/postgres_directory.hpp"

namespace tarnwick::hub {
namespace {

using namespace pg;

class PostgresDirectory final : public Directory {
 public:
  explicit PostgresDirectory(Pool& pool) : pool_(pool) {}

  Result<bool> renewNode(const NodeRecord& node, std::chrono::seconds lease) override {
    return pool_.call([&](Connection& c) -> Result<bool> {
      const auto seconds = static_cast<std::int64_t>(lease.count());
      auto renewed = changed(c.run(
          "UPDATE nodes SET address = $2, lease_until = now() + make_interval(secs => $3) WHERE id = $1",
          Params().add(node.ID).add(node.Address).add(seconds)));
      if (!renewed) return fail(renewed.error());
      if (*renewed) return false;
      auto made = c.run("INSERT INTO nodes(id, address, lease_until) VALUES($1, $2, now() + make_interval(secs => $3))",
                        Params().add(node.ID).add(node.Address).add(seconds));
      if (!made) return fail(made.error());
      return true;
    });
  }

  Result<> removeNode(const std::string& nodeID) override {
    return pool_.call([&](Connection& c) { return done(c.run("DELETE FROM nodes WHERE id = $1", Params().add(nodeID))); });
  }

  Result<> removeDeadNodes(std::chrono::seconds grace) override {
    return pool_.call([&](Connection& c) {
      return done(c.run("DELETE FROM nodes WHERE lease_until < now() - make_interval(secs => $1)",
                        Params().add(static_cast<std::int64_t>(grace.count()))));
    });
  }

  Result<> addLink(const std::string& nodeID, std::uint64_t linkID, const std::string& machineID) override {
    return pool_.call([&](Connection& c) {
      return done(c.run("INSERT INTO agent_links(node_id, link_id, machine_id) VALUES($1, $2, $3) "
                        "ON CONFLICT DO NOTHING",
                        Params().add(nodeID).add(static_cast<std::int64_t>(linkID)).add(machineID)));
    });
  }

  Result<> removeLink(const std::string& nodeID, std::uint64_t linkID) override {
    return pool_.call([&](Connection& c) {
      return done(c.run("DELETE FROM agent_links WHERE node_id = $1 AND link_id = $2",
                        Params().add(nodeID).add(static_cast<std::int64_t>(linkID))));
    });
  }

  Result<> replaceLinks(const std::string& nodeID,
                        const std::vector<std::pair<std::uint64_t, std::string>>& links) override {
    // The links go as two array parameters in PostgreSQL's array syntax,
    // each machine id quoted.
    std::string ids = "{", machines = "{";
    for (const auto& [link, machine] : links) {
      if (ids.size() > 1) ids += ',', machines += ',';
      ids += std::to_string(link);
      machines += '"';
      for (char ch : machine) {
        if (ch == '"' || ch == '\\') machines += '\\';
        machines += ch;
      }
      machines += '"';
    }
    ids += '}', machines += '}';
    return pool_.call([&](Connection& c) -> Result<> {
      auto replaced = transaction(c, [&](Connection& t) -> Result<bool> {
        if (auto r = t.run("DELETE FROM agent_links WHERE node_id = $1", Params().add(nodeID)); !r) {
          return fail(r.error());
        }
        auto r = t.run(
            "INSERT INTO agent_links(node_id, link_id, machine_id) "
            "SELECT $1, l.link, l.machine FROM unnest($2::bigint[], $3::text[]) AS l(link, machine) "
            "WHERE EXISTS (SELECT 1 FROM machines m WHERE m.id = l.machine)",
            Params().add(nodeID).add(ids).add(machines));
        if (!r) return fail(r.error());
        return true;
      });
      if (!replaced) return fail(replaced.error());
      return {};
    });
  }

  Result<std::vector<NodeRecord>> nodesLinking(const std::string& machineID) override {
    return pool_.call([&](Connection& c) {
      return all<NodeRecord>(c.run("SELECT DISTINCT n.id, n.address FROM agent_links l JOIN nodes n ON n.id = l.node_id "
                                   "WHERE l.machine_id = $1 AND n.lease_until > now() ORDER BY n.id",
                                   Params().add(machineID)),
                             [](const Rows& r, int i) { return NodeRecord{r.text(i, 0), r.text(i, 1)}; });
    });
  }

  Result<std::vector<std::string>> linkedMachines(std::int64_t userID) override {
    return pool_.call([&](Connection& c) {
      return all<std::string>(c.run("SELECT DISTINCT l.machine_id FROM agent_links l "
                                    "JOIN nodes n ON n.id = l.node_id JOIN machines m ON m.id = l.machine_id "
                                    "WHERE m.user_id = $1 AND n.lease_until > now() ORDER BY l.machine_id",
                                    Params().add(userID)),
                              [](const Rows& r, int i) { return r.text(i, 0); });
    });
  }

 private:
  Pool& pool_;
};

}  // namespace

std::unique_ptr<Directory> makePostgresDirectory(pg::Pool& pool) { return std::make_unique<PostgresDirectory>(pool); }

}  // namespace tarnwick::hub
