// A throw-away PostgreSQL server for tests: initdb and postgres from the
// Debian package (/usr/lib/postgresql/<version>/bin) in a temporary folder,
// listening on a free loopback port only, with a password for its superuser.
// The server refuses to run as root: under root it runs as "nobody", the
// folder handed to that user. Every wait is bounded; the server is stopped
// and its folder removed when the object goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/temp_dir.hpp"

namespace tarnwick::testing {

class PostgresServer {
 public:
  // Creates the cluster and starts the server; throws when it cannot.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A new, empty database on this server; its URL (with the password).
  std::string createDatabase(const std::string& name);
  // The URL of a database on this server.
  std::string url(const std::string& database) const;
  const std::string& password() const { return password_; }
  std::uint16_t port() const { return port_; }

  // Runs SQL in a database through psql; its output, unaligned, without
  // headers. Throws when psql fails.
  std::string query(const std::string& database, const std::string& sql) const;

  // A fast shutdown (open connections are ended), and a start on the same
  // port and folder.
  void stop();
  void start();

  // What the server wrote so far.
  std::string log() const;

 private:
  std::vector<std::string> asServerUser(std::vector<std::string> argv) const;
  ProcessOptions clientOptions() const;

  std::filesystem::path bin_;
  TempDir dir_;
  std::string password_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::string earlierLog_;
};

// One server for the whole test program, started when first asked for and
// stopped at exit. Tests give themselves databases of their own on it.
PostgresServer& sharedPostgresServer();

}  // namespace tarnwick::testing
