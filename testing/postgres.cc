/*
 * Runs one PostgreSQL server for the whole test binary and gives each PostgresDatabase a newly
 * created database in it. The first call that needs the server goes through PgCluster::Shared,
 * which runs initdb, launches the server and waits until it accepts connections; later calls reuse
 * it. Stopping, restarting or changing the environment therefore affects every database of the
 * binary. Separate mutexes guard the creation of the cluster, the stored variables, and each stop
 * or start.
 */
#include "testing/postgres.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva::testing {
namespace {

constexpr auto kPgToolLimit = std::chrono::seconds(60);
constexpr auto kPgStartLimit = std::chrono::seconds(30);
// With listen_addresses empty there is no TCP port; the number only names the socket file
// (.s.PGSQL.5432). Clusters in different folders can share it without a clash.
constexpr const char* kPgPort = "5432";

// The server's programs: where pg_config says, else the newest version
// under the package's lib folder.
std::string FindBindir() {
  auto out = RunCommand({"/usr/bin/pg_config", "--bindir"}, "", kPgToolLimit);
  if (out && out->exit_code == 0) {
    std::string dir = out->out;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
    // pg_config comes with the client library's development files, so the folder it names may hold
    // no server programs; the scan below then decides.
    if (::access((dir + "/initdb").c_str(), X_OK) == 0) return dir;
  }
  std::string best;
  // With an error code, a missing folder gives an empty loop instead of an exception, and the
  // empty result becomes Start's "no initdb found".
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string dir = e.path().string() + "/bin";
    if (::access((dir + "/initdb").c_str(), X_OK) == 0 && dir > best) best = dir;
  }
  return best;
}

class PgCluster {
 public:
  static Result<PgCluster*> Shared() {
    // A failed start is remembered: later callers get the same error at once instead of going
    // through initdb and the start wait again.
    static Error failed;
    // Held through Start, so threads that arrive together wait for one cluster. The pointer
    // returned stays owned by Held().
    std::lock_guard lock(Mu());
    std::unique_ptr<PgCluster>& cluster = Held();
    if (cluster) return cluster.get();
    if (failed) return Fail(failed);
    auto c = std::unique_ptr<PgCluster>(new PgCluster());
    if (Error e = c->Start()) {
      failed = e;
      return Fail(e);
    }
    cluster = std::move(c);
    return cluster.get();
  }

  ~PgCluster() {
    if (server_) server_->Stop(std::chrono::seconds(10));
  }

  const std::string& dir() const { return dir_.path(); }

  // Runs one of the cluster's client programs as the server's owner.
  Result<CommandOutput> Tool(std::vector<std::string> argv) {
    // Expects a bare program name first: "createdb" becomes bindir_ + "/createdb".
    argv[0] = bindir_ + "/" + argv[0];
    return RunCommand(AsOwner(std::move(argv)), "", kPgToolLimit);
  }

  // Stops the server (a fast shutdown, or an immediate one that leaves the
  // cluster to recover as after a crash) and starts it again on the same
  // folder and socket.
  Error Restart(bool crash) {
    // On a paused cluster the stop does nothing, so Restart simply starts it.
    std::lock_guard lock(restart_mu_);
    if (Error e = StopLocked(crash)) return e;
    return Launch();
  }

  // The variables the server starts with besides the binary's own.
  static Error SetEnvironment(std::vector<std::string> vars) {
    {
      // Replaces the whole list rather than adding to it. The lock must be released before
      // Restart, because Launch takes EnvMu again and a std::mutex cannot be locked twice by one
      // thread. With no cluster yet, the list waits for the first start.
      std::lock_guard lock(EnvMu());
      Env() = std::move(vars);
    }
    PgCluster* running = nullptr;
    {
      std::lock_guard lock(Mu());
      running = Held().get();
    }
    return running ? running->Restart(false) : Error();
  }

  // Stops the server until Resume starts it again.
  Error Pause() {
    std::lock_guard lock(restart_mu_);
    return StopLocked(false);
  }
  Error Resume() {
    std::lock_guard lock(restart_mu_);
    if (server_) return {};
    return Launch();
  }

 private:
  PgCluster() : dir_("kestiva-pg") {}

  Error StopLocked(bool crash) {
    if (!server_) return {};
    auto stop = Tool({"pg_ctl", "stop", "-D", dir() + "/data", "-m", crash ? "immediate" : "fast", "-w", "-t", "60"});
    if (!stop) return stop.error();
    if (stop->exit_code != 0) return Errorf("postgres: pg_ctl stop: %s", stop->err.c_str());
    // pg_ctl works from the data folder and knows nothing of server_, so the process held here is
    // ended separately. The null pointer afterwards is what tells Resume that there is something
    // to start.
    server_->Wait(std::chrono::seconds(30));
    server_->Stop(std::chrono::seconds(10));
    server_.reset();
    return {};
  }

  // PostgreSQL's server, initdb and pg_ctl refuse to run as root, so under root each command is
  // run as the postgres user.
  std::vector<std::string> AsOwner(std::vector<std::string> argv) const {
    if (!root_) return argv;
    std::vector<std::string> out = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  Error Start() {
    bindir_ = FindBindir();
    if (bindir_.empty()) return Error::New("postgres: no initdb found (install postgresql and libpq-dev)");
    root_ = ::geteuid() == 0;
    if (root_) {
      passwd* pw = ::getpwnam("postgres");
      if (!pw) return Error::New("postgres: running as root, but there is no \"postgres\" user");
      // initdb runs as postgres and has to create the data folder inside this one.
      if (::chown(dir().c_str(), pw->pw_uid, pw->pw_gid) != 0) return Errorf("postgres: chown %s", dir().c_str());
    }
    const std::string data = dir() + "/data";
    // The superuser is named postgres whoever runs the test, matching the -U of the later
    // commands. Locale C keeps sort order the same on every machine.
    auto init = RunCommand(AsOwner({bindir_ + "/initdb", "-D", data, "-U", "postgres", "--auth=trust",
                                    "--encoding=UTF8", "--locale=C", "--no-sync"}),
                           "", kPgToolLimit);
    if (!init) return init.error();
    if (init->exit_code != 0) return Errorf("postgres: initdb failed: %s", init->err.c_str());
    return Launch();
  }

  Error Launch() {
    const std::string data = dir() + "/data";
    // Durability does not matter for a test cluster; speed does. A
    // benchmark asks for a durable one (KESTIVA_PG_TEST_DURABLE=1).
    ProcessIO io;
    io.output_file = dir() + "/server.log";
    std::vector<std::string> argv = {bindir_ + "/postgres", "-D", data, "-k", dir(), "-p", kPgPort,
                                     "-c", "listen_addresses=", "-c", "max_connections=300",
                                     // A test holds rows in a prepared transaction, which
                                     // outlives every session as the server stops.
                                     "-c", "max_prepared_transactions=8"};
    const char* durable = std::getenv("KESTIVA_PG_TEST_DURABLE");
    // Only the exact value "1" keeps the durable settings; unset, "0" or "true" all give the fast
    // ones.
    if (!durable || std::string(durable) != "1") {
      for (const char* c : {"fsync=off", "synchronous_commit=off", "full_page_writes=off", "shared_buffers=32MB"}) {
        argv.insert(argv.end(), {"-c", c});
      }
    }
    std::vector<std::string> env;
    {
      std::lock_guard lock(EnvMu());
      env = Env();
    }
    if (!env.empty()) {
      // Variables go in through env, inside any runuser wrapper: runuser -u postgres --
      // /usr/bin/env A=1 .../postgres -D ...
      env.insert(env.begin(), "/usr/bin/env");
      argv.insert(argv.begin(), env.begin(), env.end());
    }
    auto server = Process::Start(AsOwner(std::move(argv)), io);
    if (!server) return server.error();
    server_ = std::move(*server);
    const auto deadline = std::chrono::steady_clock::now() + kPgStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Checked before readiness, so a server that rejects its settings is reported with its log
      // at once, not after 30 seconds.
      if (server_->Exited()) return Errorf("postgres: server exited: %s", ReadFileTail(io.output_file).c_str());
      auto ready = RunCommand({bindir_ + "/pg_isready", "-q", "-h", dir(), "-p", kPgPort}, "", kPgToolLimit);
      if (ready && ready->exit_code == 0) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Errorf("postgres: server not ready: %s", ReadFileTail(io.output_file).c_str());
  }

  // The binary's one cluster and the variables it starts with.
  static std::mutex& Mu() {
    static std::mutex mu;  // guards Held() (and each start)
    return mu;
  }
  static std::mutex& EnvMu() {
    static std::mutex mu;  // guards Env()
    return mu;
  }
  static std::unique_ptr<PgCluster>& Held() {
    static std::unique_ptr<PgCluster> cluster;
    return cluster;
  }
  static std::vector<std::string>& Env() {
    static std::vector<std::string> env;
    return env;
  }

  std::mutex restart_mu_;  // one restart at a time
  // Declared before server_, so the folder outlives the process that uses it.
  TempDir dir_;
  std::string bindir_;
  bool root_ = false;
  std::unique_ptr<Process> server_;
};

}  // namespace

Result<std::unique_ptr<PostgresDatabase>> PostgresDatabase::Create() {
  auto cluster = PgCluster::Shared();
  if (!cluster) return Fail(cluster.error());
  static std::atomic<int> counter{0};
  // Process 4242 gets kt_4242_1, then kt_4242_2; the atomic counter keeps names distinct across
  // threads.
  const std::string name = "kt_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  auto out = (*cluster)->Tool({"createdb", "-h", (*cluster)->dir(), "-p", kPgPort, "-U", "postgres", name});
  if (!out) return Fail(out.error());
  if (out->exit_code != 0) return Fail(Errorf("postgres: createdb failed: %s", out->err.c_str()));
  // libpq takes a folder path as host to mean the Unix socket in it.
  const std::string conninfo =
      "host=" + (*cluster)->dir() + " port=" + kPgPort + " user=postgres dbname=" + name;
  return std::unique_ptr<PostgresDatabase>(new PostgresDatabase(name, conninfo));
}

PostgresDatabase::~PostgresDatabase() {
  auto cluster = PgCluster::Shared();
  if (!cluster) return;
  // --force ends sessions still connected, which would otherwise block the drop. A failure, as
  // when the server is stopped, is ignored.
  Ignore((*cluster)->Tool({"dropdb", "--force", "-h", (*cluster)->dir(), "-p", kPgPort, "-U", "postgres", name_}));
}

Error PostgresDatabase::RestartServer(bool crash) {
  auto cluster = PgCluster::Shared();
  if (!cluster) return cluster.error();
  return (*cluster)->Restart(crash);
}

Error PostgresDatabase::StopServer() {
  auto cluster = PgCluster::Shared();
  if (!cluster) return cluster.error();
  return (*cluster)->Pause();
}

Error PostgresDatabase::StartServer() {
  // Shared starts a cluster if there was none, and Resume then finds it running and does nothing.
  auto cluster = PgCluster::Shared();
  if (!cluster) return cluster.error();
  return (*cluster)->Resume();
}

Error PostgresDatabase::SetServerEnvironment(std::vector<std::string> vars) {
  return PgCluster::SetEnvironment(std::move(vars));
}

std::string PostgresDatabase::SocketPath() {
  auto cluster = PgCluster::Shared();
  // Asking for the path also starts the cluster if needed; an empty string means that it could not
  // start.
  return cluster ? (*cluster)->dir() + "/.s.PGSQL." + kPgPort : "";
}

std::string PostgresDatabase::SocketDir() {
  auto cluster = PgCluster::Shared();
  return cluster ? (*cluster)->dir() : "";
}

}  // namespace kestiva::testing
