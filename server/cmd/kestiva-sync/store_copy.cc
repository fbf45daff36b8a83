// "store copy": moves a stopped hub's embedded SQLite store into the
// PostgreSQL database the settings name (KESTIVA_SYNC_BACKEND=postgres),
// so a hub can grow into several processes without its devices pairing
// again. The sealed channel's identity and epoch keys move into the
// database too; the vault key and the users' mail databases stay in the
// data directory.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

#include "core/base/folder_lock.h"
#include "core/base/text.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/internal.h"
#include "server/internal/api/server.h"
#include "server/internal/store/pg/copy.h"
#include "server/internal/vault/vault.h"

namespace kestiva::server::cli {

namespace {

// Whether something still answers on the address the hub last wrote: a
// copy of a store that is being written would miss what lands meanwhile.
bool HubAnswers(const std::string& dir) {
  auto endpoint = ReadTrimmedFile(dir + "/endpoint");
  if (!endpoint || endpoint->empty()) return false;
  std::string host = *endpoint, port;
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return false;
  port = host.substr(colon + 1);
  host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool answered = false;
  for (addrinfo* a = res; a && !answered; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    answered = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return answered;
}

}  // namespace

Error RunStore(const std::string& dir, const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 1 || args[0] != "copy") return Error::New("usage: kestiva-sync store copy");
  if (EnvOr("KESTIVA_SYNC_BACKEND") != "postgres") {
    return Error::New("set KESTIVA_SYNC_BACKEND=postgres and KESTIVA_SYNC_DATABASE to the database to copy into");
  }
  // The folder is the copy's while it runs, so that no hub starts on it
  // meanwhile; a hub that holds it, or one that answers there without
  // (an earlier build), is running.
  auto folder = FolderLock::Take(dir + "/" + kHubLockFile);
  if (!folder && HolderOf(folder.error()) == nullptr) return Wrap("lock the data directory", folder.error());
  if (!folder || HubAnswers(dir)) {
    const FolderHolder* holder = folder ? nullptr : HolderOf(folder.error());
    const std::string pid = holder && holder->pid > 0 ? ", or end process " + std::to_string(holder->pid) : "";
    return Error::New("the hub in " + dir + " is running: stop it first (kestiva-sync stop" + pid + ")");
  }
  auto target = OpenStoreFromEnv(dir);
  if (!target) return Wrap("open the PostgreSQL database", target.error());
  auto* pg = dynamic_cast<store::PgStore*>(target->get());
  if (pg == nullptr) return Error::New("KESTIVA_SYNC_BACKEND=postgres did not open a PostgreSQL store");
  auto report = store::CopySqliteHub(dir, *pg);
  if (!report) return report.error();
  std::vector<std::string> lines{"TABLE\tROWS"};
  for (const auto& [table, n] : report->tables) lines.push_back(table + "\t" + std::to_string(n));
  // The identity the devices pinned and the epoch keys they may seal to
  // are taken in from their files as the hub would at its first start.
  std::string keys_note;
  if (EnvOr("KESTIVA_SYNC_KEY_FILE").empty() && EnvOr("KESTIVA_SYNC_KEY").empty()) {
    ::setenv("KESTIVA_SYNC_KEY_FILE", (dir + "/sealer.key").c_str(), 1);
  }
  auto vault = vault::New(vault::Options{.create_key_file = false});
  Result<std::unique_ptr<api::E2E>> e2e = Fail(Error::New("no vault"));
  if (vault) e2e = api::LoadE2E(dir, vault->get(), nullptr, pg->Shared());
  if (!e2e) {
    keys_note = "The sealed channel's keys were not moved (" + (vault ? e2e.error() : vault.error()).Message() +
                "); the hub takes them in at its first start.\n";
  } else {
    e2e->reset();
    int64_t n = 0;
    for (const char* kind : {"identity", "epoch"}) {
      if (auto rows = pg->Shared()->Keys(kind)) n += static_cast<int64_t>(rows->size());
    }
    lines.push_back("e2e_keys\t" + std::to_string(n));
  }
  out << "Copied " << report->users << " user(s) from " << dir << " into PostgreSQL.\n\n" << AlignTable(lines);
  out << "\n" << keys_note
      << "Start the hub with KESTIVA_SYNC_BACKEND=postgres and the same data directory: it still holds\n"
         "the vault key and the mail databases. The SQLite files are left as they were.\n";
  return {};
}

}  // namespace kestiva::server::cli
