// "users add": the operator of a hub for many users makes a new user and
// hands its first device the one-time link that pairs it (a personal hub's
// first device pairs on its own machine, or with connect-link).
#include <ostream>

#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "core/net/http_client.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/internal.h"
#include "server/internal/relayagent/relayagent.h"

namespace kestiva::server::cli {

namespace {

constexpr char kUsage[] = "usage: kestiva-sync users add [--url https://hub.example.org]";

}  // namespace

Error RunUsers(const std::string& dir, const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty() || args[0] != "add") return Error::New(kUsage);
  std::string url;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--url" && i + 1 < args.size()) {
      url = std::string(TrimSpace(args[++i]));
    } else if (args[i].starts_with("--url=")) {
      url = std::string(TrimSpace(std::string_view(args[i]).substr(6)));
    } else {
      return Errorf("unknown argument %s (%s)", Quote(args[i]).c_str(), kUsage);
    }
  }
  if (url.empty()) {
    if (auto info = relayagent::ReadHubInfo(dir)) url = info->second;
  }
  if (url.empty()) {
    return Errorf("name the address devices reach this hub at (its TLS front, for instance): %s", kUsage);
  }
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return Errorf("%s is not an http(s) address", Quote(url).c_str());
  }
  auto hub = OperatorHub(dir);
  if (!hub) return hub.error();
  if (hub->local) {
    return Error::New(
        "this hub has one user, this machine's: pair its devices with kestiva-sync connect-link (users are made "
        "by the operator of a hub on PostgreSQL)");
  }
  net::ClientOptions co;
  co.control = {};  // the hub on this machine
  co.timeout = std::chrono::seconds(30);
  net::Request req;
  req.method = "POST";
  req.url = "http://" + hub->endpoint + "/operator/users";
  req.body = "{}";
  req.headers.Set("Authorization", "Bearer " + hub->token);
  req.headers.Set("Content-Type", "application/json");
  auto resp = net::Client(co).Do(Context::Background(), req);
  if (!resp) {
    return Error::WithCause(
        "POST /operator/users: " + resp.error().Message() + " (is the service running? try: kestiva-sync status)",
        resp.error());
  }
  if (resp->status != 200) {
    return Errorf("POST /operator/users returned status %d: %s", resp->status,
                  std::string(TrimSpace(resp->body)).c_str());
  }
  auto j = ParseJSON(resp->body);
  if (!j || !j->is_object()) return Error::New("POST /operator/users: the answer is not a JSON object");
  const std::string user = JsonString(*j, "userId"), code = JsonString(*j, "code");
  auto pub = keys::DecodeBase64URL(JsonString(*j, "pk"));
  if (user.empty() || code.empty() || !pub || pub->empty()) {
    return Error::New("POST /operator/users: the answer lacks the user, the code or the hub's key");
  }
  out << "New user " << user << ".\n";
  out << "Its first device pairs with this link, once, within 10 minutes (paste it into the Kestiva app):\n";
  out << BuildHubLink(url, code, *pub) << "\n";
  return {};
}

}  // namespace kestiva::server::cli
