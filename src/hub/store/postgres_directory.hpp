// The cluster's directory on the PostgreSQL store: the nodes with their
// leases, and which node holds which agent link.
#pragma once

#include <memory>

#include "hub/store/postgres.hpp"
#include "hub/store/store.hpp"

namespace tarnwick::hub {

std::unique_ptr<Directory> makePostgresDirectory(pg::Pool& pool);

}  // namespace tarnwick::hub
