// A small wrapper of libpq for the PostgreSQL store: statements with their
// parameters (every value reaches SQL as a parameter of PQexecParams), their
// rows, and a pool of connections (the hub calls the store from its
// blocking pool, several threads at once, each call on a connection of its
// own). A connection found broken (the server restarted) is dropped and the
// next call opens a new one. The URL may hold a password: it is never part
// of an error.
#pragma once

#include <libpq-fe.h>

#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace tarnwick::hub::pg {

// The URL without its password or options: user@host:port/dbname.
std::string describeURL(const std::string& url);

// A statement's parameters, in order; nullopt is NULL.
class Params {
 public:
  Params& add(std::string text) {
    values_.emplace_back(std::move(text));
    return *this;
  }
  Params& add(std::int64_t number) { return add(std::to_string(number)); }
  // NULL for an empty text (the optional references) or a zero id.
  Params& addOrNull(const std::string& text) {
    if (text.empty()) {
      values_.emplace_back(std::nullopt);
      return *this;
    }
    return add(text);
  }
  Params& addOrNull(std::int64_t number) {
    if (number == 0) {
      values_.emplace_back(std::nullopt);
      return *this;
    }
    return add(number);
  }

  std::vector<const char*> pointers() const {
    std::vector<const char*> out;
    out.reserve(values_.size());
    for (const auto& v : values_) out.push_back(v ? v->c_str() : nullptr);
    return out;
  }

 private:
  std::vector<std::optional<std::string>> values_;
};

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

// One statement's answer.
class Rows {
 public:
  explicit Rows(PGresult* r) : result_(r) {}
  int size() const { return PQntuples(result_.get()); }
  std::string text(int row, int column) const {
    if (PQgetisnull(result_.get(), row, column)) return {};
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
  }
  std::int64_t number(int row, int column) const {
    const char* p = PQgetvalue(result_.get(), row, column);
    const char* end = p + PQgetlength(result_.get(), row, column);
    std::int64_t n = 0;
    std::from_chars(p, end, n);
    return n;
  }
  // Rows a command changed.
  std::int64_t changed() const {
    const char* p = PQcmdTuples(result_.get());
    std::int64_t n = 0;
    std::from_chars(p, p + std::char_traits<char>::length(p), n);
    return n;
  }

 private:
  std::unique_ptr<PGresult, ResultDeleter> result_;
};

// A failed statement: its message, and its SQLSTATE to tell a clash.
struct Failure {
  Error error;
  std::string state;
};

// One connection, lent by the pool for one call.
class Connection {
 public:
  explicit Connection(PGconn* conn) : conn_(conn) {}
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether the connection can take the next call. An idle connection has
  // nothing to read: anything there is the server's farewell (it shut
  // down or ended this backend) or the closed socket, which libpq would
  // only notice when the next statement fails.
  bool healthy();

  // Runs one statement with its parameters; rows (or none) on success.
  Result<Rows> run(const std::string& sql, const Params& params = {}) {
    auto values = params.pointers();
    PGresult* raw = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
    Rows rows(raw);
    const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
    const char* state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
    lastState_ = state ? state : "";
    std::string message = raw ? PQresultErrorMessage(raw) : "";
    if (message.empty()) message = PQerrorMessage(conn_);
    return fail("postgres: " + trimmed(message));
  }

  // Statements separated by semicolons, without parameters (migrations).
  Result<> script(const char* sql) {
    std::unique_ptr<PGresult, ResultDeleter> result(PQexec(conn_, sql));
    if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK) return {};
    return fail("postgres: " + trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_)));
  }

  const std::string& lastState() const { return lastState_; }
  PGconn* raw() { return conn_; }

 private:
  PGconn* conn_;
  std::string lastState_;
};

// The statements' outcomes, as the store's calls return them.
inline Result<> done(Result<Rows> r) {
  if (!r) return fail(r.error());
  return {};
}
inline Result<bool> changed(Result<Rows> r) {
  if (!r) return fail(r.error());
  return r->changed() > 0;
}
// Whether a statement that announces what it removed, one row each,
// removed anything.
inline Result<bool> announced(Result<Rows> r) {
  if (!r) return fail(r.error());
  return r->size() > 0;
}
template <class T, class From>
inline Result<std::optional<T>> one(Result<Rows> r, From from) {
  if (!r) return fail(r.error());
  if (r->size() == 0) return std::optional<T>();
  return std::optional<T>(from(*r, 0));
}
template <class T, class From>
inline Result<std::vector<T>> all(Result<Rows> r, From from) {
  if (!r) return fail(r.error());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) out.push_back(from(*r, i));
  return out;
}

// Runs body inside one transaction: committed when it succeeds and says
// true, rolled back otherwise.
template <class Body>
inline Result<bool> transaction(Connection& c, Body body) {
  if (auto r = c.run("BEGIN"); !r) return fail(r.error());
  Result<bool> result = body(c);
  if (result && *result) {
    if (auto r = c.run("COMMIT"); !r) {
      c.run("ROLLBACK");
      return fail(r.error());
    }
  } else {
    c.run("ROLLBACK");
  }
  return result;
}


// Connections to one database, at most `limit` open at once.
class Pool {
 public:
  Pool(std::string url, std::size_t limit) : url_(std::move(url)), limit_(limit) {}

  // Opens a connection of its own (for one that listens), with a bounded
  // wait for the server.
  Result<std::unique_ptr<Connection>> connect();

  // A connection from the pool, or a new one while fewer than the limit
  // are open; waits for one to come back otherwise.
  Result<std::unique_ptr<Connection>> acquire();
  void release(std::unique_ptr<Connection> conn);

  // Runs body on a connection of the pool.
  template <class Body>
  auto call(Body body) -> decltype(body(std::declval<Connection&>())) {
    auto conn = acquire();
    if (!conn) return fail(conn.error());
    auto result = body(**conn);
    release(std::move(*conn));
    return result;
  }

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::size_t limit_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
};

}  // namespace tarnwick::hub::pg
