#include "hub/store/postgres.hpp"

#include <poll.h>

namespace tarnwick::hub::pg {

bool Connection::healthy() {
  if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

std::string describeURL(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (options == nullptr) {
    PQfreemem(error);
    return "postgres://(unreadable URL)";
  }
  std::string user, host, port, dbname;
  for (auto* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string key = o->keyword;
    if (key == "user") user = o->val;
    if (key == "host") host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") dbname = o->val;
  }
  PQconninfoFree(options);
  std::string out = "postgres://";
  if (!user.empty()) out += user + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  if (!dbname.empty()) out += "/" + dbname;
  return out;
}

Result<std::unique_ptr<Connection>> Pool::connect() {
  // Earlier keywords are defaults: the URL's own settings win.
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"10", "tarnwick-hub", url_.c_str(), nullptr};
  auto conn = std::make_unique<Connection>(PQconnectdbParams(keywords, values, 1));
  if (conn->raw() == nullptr) return fail("postgres: out of memory");
  if (PQstatus(conn->raw()) != CONNECTION_OK) {
    return fail("connect to " + describeURL(url_) + ": " + trimmed(PQerrorMessage(conn->raw())));
  }
  // Quiet: notices ("relation already exists, skipping") would go to
  // standard error.
  PQsetNoticeProcessor(conn->raw(), [](void*, const char*) {}, nullptr);
  return conn;
}


Result<std::unique_ptr<Connection>> Pool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->healthy()) return conn;
      --open_;  // broken (the server restarted): dropped
    }
    if (open_ < limit_) break;
    returned_.wait(lock);
  }
  ++open_;
  lock.unlock();
  auto conn = connect();
  if (!conn) {
    lock.lock();
    --open_;
    returned_.notify_one();
  }
  return conn;
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  if (conn->healthy()) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  returned_.notify_one();
}


}  // namespace tarnwick::hub::pg
