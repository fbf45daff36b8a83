// A throwaway PostgreSQL server for tests: the postgresql package's own
// initdb and server in a temporary directory, reachable only through a Unix
// socket in that directory (no TCP listener). One cluster per test binary,
// started on first use and stopped when the binary exits; one database per
// test, dropped when the test's PostgresDatabase goes.
//
// As root (CI) the server runs as the "postgres" system user on a
// directory handed to it, since initdb refuses to run as root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace kestiva::testing {

class PostgresDatabase {
 public:
  // A new empty database on the binary's cluster (started when needed).
  static Result<std::unique_ptr<PostgresDatabase>> Create();
  ~PostgresDatabase();
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  // A libpq connection string for the database, as the superuser.
  const std::string& conninfo() const { return conninfo_; }
  const std::string& name() const { return name_; }
  // The cluster's socket directory (the "host" of a connection string).
  static std::string SocketDir();
  // Stops the binary's cluster and starts it again, every connection to it
  // cut: a fast shutdown, or with `crash` an immediate one after which the
  // server recovers as from a crash (unlogged tables come back empty).
  static Error RestartServer(bool crash = false);
  // Stops the binary's cluster (a fast shutdown) until StartServer, which
  // starts it again on the same folder and socket. Creating a database
  // meanwhile fails.
  static Error StopServer();
  static Error StartServer();
  // The path of the cluster's socket (for a relay that passes connections
  // on to it).
  static std::string SocketPath();
  // Variables ("NAME=value") the binary's server runs with besides the
  // test's environment (a faked clock, say), from its next start on; a
  // server that runs already is restarted (a fast shutdown) to take them.
  static Error SetServerEnvironment(std::vector<std::string> vars);

 private:
  PostgresDatabase(std::string name, std::string conninfo)
      : name_(std::move(name)), conninfo_(std::move(conninfo)) {}
  std::string name_;
  std::string conninfo_;
};

}  // namespace kestiva::testing
