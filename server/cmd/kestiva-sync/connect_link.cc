// "connect-link" prints a one-time link that pairs a new device with this
// hub (its public address, a fresh pairing code, the identity key to pin);
// "e2e" shows or replaces the hub's end-to-end identity.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

#include "core/base/text.h"
#include "core/e2e/config.h"
#include "core/keys/bytes.h"
#include "core/net/http_client.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/internal.h"
#include "server/internal/api/server.h"
#include "server/internal/relayagent/relayagent.h"
#include "server/internal/vault/vault.h"

namespace kestiva::server::cli {

std::string BuildHubLink(const std::string& hub_url, const std::string& code, const std::string& pub) {
  std::string base = hub_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "#code=" + std::string(TrimSpace(code)) + "&pk=" + keys::Base64URL(pub);
}

// Asks the running service for the code over HTTP, with the local token as proof, because this
// command is a process of its own.
Result<std::string> MintPairingCode(const std::string& endpoint, const std::string& token) {
  if (endpoint.empty()) return Fail(Error::New("empty local endpoint"));
  if (token.empty()) return Fail(Error::New("empty local-auth token"));
  net::ClientOptions co;
  co.control = {};
  // A service that accepts the connection but does not answer must not hang the command.
  co.timeout = std::chrono::seconds(10);
  net::Request req;
  req.method = "POST";
  req.url = "http://" + endpoint + "/pair/code";
  req.body = "{}";
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "application/json");
  auto resp = net::Client(co).Do(Context::Background(), req);
  if (!resp) return Fail(Wrap("POST /pair/code", resp.error()));
  if (resp->status != 200) return Fail(Errorf("/pair/code returned status %d", resp->status));
  auto j = ParseJSON(resp->body);
  if (!j || !j->is_object()) {
    // Text that does not parse passes its own error on. Valid JSON of another kind, such as a
    // list, has no parse error to read, so it gets a message here.
    return Fail(Wrap("decode /pair/code response", j ? Error::New("not a JSON object") : j.error()));
  }
  std::string code(TrimSpace(JsonString(*j, "code")));
  if (code.empty()) return Fail(Error::New("/pair/code returned an empty code"));
  return code;
}

std::string DirectHubURL(const std::string& endpoint) {
  std::string host = endpoint, port;
  // The last colon separates the port, so the colons inside a bracketed IPv6 address stay with the
  // host.
  if (size_t colon = endpoint.rfind(':'); colon != std::string::npos) {
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
  }
  // Without its brackets, "[::]" can be recognised below as the address for all interfaces. They
  // are put back at the end for any host that contains a colon.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Listening on every address: the machine's own address on the local
  // network, which other devices there reach.
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    // Stays in place when the interfaces cannot be listed or none of them fits.
    host = "127.0.0.1";
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) == 0) {
      for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        // An interface may have no address at all, and the cast below is valid for IPv4 entries
        // only.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        host = text;
        // The first interface that is up and not loopback wins, in the order the system lists
        // them.
        break;
      }
      ::freeifaddrs(all);
    }
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + (port.empty() ? "" : ":" + port);
}

// The files are read and checked before a code is requested, so a hub that is not ready does not
// use one up. The link alone goes to out and the explanation to note, so the output can be piped
// or copied as it is.
Error RunConnectLink(const std::string& dir_in, std::ostream& out, std::ostream& note) {
  std::string dir(TrimSpace(dir_in));
  if (dir.empty()) return Error::New("no data dir (set KESTIVA_SYNC_DATA_DIR)");
  auto endpoint = ReadTrimmedFile(dir + "/endpoint");
  if (!endpoint) {
    return Wrap("the service does not look like it is running (no endpoint file in " + dir + ")", endpoint.error());
  }
  auto token = ReadTrimmedFile(dir + "/local-auth-token");
  if (!token) {
    return Wrap("local-auth is not enabled on this hub (no local-auth-token in " + dir + ")", token.error());
  }
  auto pub = e2e::ReadIdentityPub(dir + "/e2e");
  if (!pub) {
    return Wrap("this hub has no end-to-end identity yet (no " + dir +
                    "/e2e/identity.pub) — update and restart the service (kestiva-sync update), then retry",
                pub.error());
  }
  // A hub the relay does not know (none set, or not registered yet) is
  // paired where it listens: on this machine, or on the local network.
  std::string hub_url;
  if (auto info = relayagent::ReadHubInfo(dir)) {
    hub_url = info->second;
  } else {
    hub_url = DirectHubURL(*endpoint);
    note << "This hub has no address at a relay (yet), so the link reaches it directly at " << hub_url
         << ": from this machine, or from your local network when the hub listens there (KESTIVA_SYNC_ADDR).\n";
  }
  // The code is requested at the local endpoint even when the link carries the relay's address.
  auto code = MintPairingCode(*endpoint, *token);
  if (!code) return code.error();
  out << BuildHubLink(hub_url, *code, *pub) << "\n";
  return {};
}

// Without an argument this shows the fingerprint, and "pin" does the same. Showing it needs just
// the public key file, while rotating has to open the vault to seal the new private key.
Error RunE2E(const std::string& dir, const std::vector<std::string>& args, std::ostream& out) {
  std::string action = args.empty() ? "fingerprint" : args[0];
  const std::string e2e_dir = dir + "/e2e";
  if (action == "fingerprint" || action == "pin") {
    auto pub = e2e::ReadIdentityPub(e2e_dir);
    if (!pub) {
      return Wrap("no hub identity in " + e2e_dir + " yet — start the service once (it creates the key)",
                  pub.error());
    }
    out << "Fingerprint: " << e2e::Fingerprint(*pub) << "\n";
    out << "Pin (pk=):   " << keys::Base64URL(*pub) << "\n";
    if (auto info = relayagent::ReadHubInfo(dir)) {
      out << "Hub:         " << info->first << " (" << info->second << ")\n";
    }
    out << "Compare the fingerprint with the one your devices show. If they differ, do not\n"
        << "use that device's connection: pair it again with 'kestiva-sync connect-link'.\n";
    return {};
  }
  if (action == "rotate-identity") {
    // The default key file applies when neither variable is set. It is put into this process's
    // environment, so this must come before the vault is opened below.
    if (EnvOr("KESTIVA_SYNC_KEY_FILE").empty() && EnvOr("KESTIVA_SYNC_KEY").empty()) {
      ::setenv("KESTIVA_SYNC_KEY_FILE", (dir + "/sealer.key").c_str(), 1);
    }
    // A missing key file is made only for a hub that holds nothing yet: a
    // new key would leave everything sealed under the old one unreadable.
    // A hub on PostgreSQL keeps the identity in its database.
    const bool hosted = EnvOr("KESTIVA_SYNC_BACKEND") == "postgres";
    // On PostgreSQL, a missing control.db says nothing about whether the hub is new, so a key file
    // is never created there.
    bool fresh = !hosted && ::access((dir + "/control.db").c_str(), F_OK) != 0;
    auto vault = vault::New(vault::Options{.create_key_file = fresh});
    if (!vault) return Wrap("open the vault (needed to seal the new key)", vault.error());
    // Starts as a failure so that either branch can assign its result and one check below covers
    // both.
    Result<e2e::Identity> id = Fail(Error::New("no store"));
    if (hosted) {
      auto st = OpenStoreFromEnv(dir);
      if (!st) return Wrap("open the PostgreSQL database", st.error());
      // The rotation below dereferences the shared store, so a database opened without one must
      // stop here.
      if ((*st)->Shared() == nullptr) return Error::New("KESTIVA_SYNC_BACKEND=postgres did not open a shared store");
      id = api::RotateSharedIdentity(*(*st)->Shared(), dir, vault->get(), std::chrono::system_clock::now());
    } else {
      id = e2e::RotateIdentity(e2e_dir, vault->get(), std::chrono::system_clock::now());
    }
    // Nothing is printed until the rotation has succeeded, so a fingerprint on screen belongs to a
    // key that is in place.
    if (!id) return id.error();
    out << "New fingerprint: " << e2e::Fingerprint(id->Public()) << "\n"
        << (hosted ? "Restart every process of the hub now (they read the identity at start).\n"
                   : "Restart the service now: kestiva-sync restart\n")
        << "Paired devices move to the new key on their next connection (for 30 days).\n";
    return {};
  }
  return Error::New("usage: kestiva-sync e2e fingerprint | rotate-identity");
}

}  // namespace kestiva::server::cli
