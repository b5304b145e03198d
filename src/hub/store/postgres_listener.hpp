// Revocations on the PostgreSQL store: the statement that takes access
// away announces it (pg_notify) in its own transaction, and every hub
// process listens on a connection and a thread of its own.
#pragma once

#include <functional>
#include <memory>

#include "hub/store/postgres.hpp"
#include "hub/store/store.hpp"

namespace tarnwick::hub {

// The channel revocations are announced on, as "<kind> <subject>".
inline constexpr const char* kRevocationChannel = "tarnwick_revoked";

std::unique_ptr<Listening> listenForRevocations(pg::Pool& pool, std::function<void(const Revocation&)> heard);

}  // namespace tarnwick::hub
