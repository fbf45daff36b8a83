// The route table. Each area appends its routes through a registrar; the
// order below is the order of registration. Later areas (joining, standin
// credentials, the mail, calendar and AI routes, the phone companion, push,
// alerts, updates, operators) add their registrar to this list.
#include "server/internal/api/internal.h"
#include "server/internal/api/mail_routes.h"
#include "server/internal/api/updates.h"
#include "server/internal/lumbetui/lumbetui.h"

namespace kestiva::server::api {

namespace {

// A route served by a member function of Server.
Route R(std::string pattern, Access access, void (Server::*fn)(net::ServerRequest&, net::ResponseWriter&),
        bool plaintext = false, bool lumbet = false) {
  Route r;
  r.pattern = std::move(pattern);
  r.access = access;
  r.plaintext = plaintext;
  r.lumbet = lumbet;
  r.serve = [fn](Server& s, net::ServerRequest& req, net::ResponseWriter& w) { (s.*fn)(req, w); };
  return r;
}

constexpr bool kPlaintext = true;
constexpr bool kLumbet = true;

// The routes a registrar added from `from` on reach the mail engine.
void OnEngine(std::vector<Route>& r, size_t from) {
  for (size_t i = from; i < r.size(); ++i) r[i].engine = true;
}

void CoreRoutes(std::vector<Route>& r) {
  r.push_back(R("GET /healthz", Access::kOpen, &Server::healthz, kPlaintext));
  r.push_back(R("GET /e2e/v1/config", Access::kOpen, &Server::e2eConfig, kPlaintext));
  r.push_back(R("POST /e2e/v1", Access::kOpen, &Server::e2eDispatch, kPlaintext));
  LimitBody(r, static_cast<size_t>(kMaxBodyBytes));
}

void SessionRoutes(std::vector<Route>& r) {
  // An address, a challenge id and token, a refresh token, a device's id,
  // key and name: a few hundred bytes each. A route whose handler bounds
  // its body itself (and answers that in its own words) gets a cap above
  // that bound.
  r.push_back(R("POST /auth/challenge/start", Access::kOpen, &Server::startChallenge));
  LimitBody(r, 4096);
  r.push_back(R("POST /auth/challenge/verify", Access::kOpen, &Server::verifyChallenge));
  LimitBody(r, 4096);
  r.push_back(R("POST /session/refresh", Access::kOpen, &Server::sessionRefresh));
  LimitBody(r, 4096);
  // Its own grace gives a repeated refresh the same pair, and the pair is
  // never kept in clear.
  r.back().idempotent = false;
  r.push_back(R("POST /pair/new", Access::kOpen, &Server::pairNew));
  LimitBody(r, 16384);
  r.push_back(R("POST /pair/code", Access::kAuth, &Server::pairCode));
  LimitBody(r, kSmallBody);
  r.push_back(R("POST /pair/claim", Access::kOpen, &Server::pairClaim));
  LimitBody(r, kSmallBody);
}

void KeyAndDeviceRoutes(std::vector<Route>& r) {
  r.push_back(R("POST /keys/escrow", Access::kAuth, &Server::keysEscrow));
  LimitBody(r, kSmallBody);
  r.push_back(R("GET /keys/escrow", Access::kAuth, &Server::keysEscrowStatus));
  r.push_back(R("GET /keys/pending", Access::kAuth, &Server::keysPending));
  r.push_back(R("POST /keys/grant", Access::kAuth, &Server::keysGrant));
  LimitBody(r, kSmallBody);
  r.push_back(R("GET /keys/for", Access::kAuth, &Server::keysFor, false, kLumbet));
  r.push_back(R("POST /devices/revoke", Access::kAuth, &Server::devicesRevoke));
  LimitBody(r, kSmallBody);
  r.push_back(R("POST /devices/leave", Access::kAuth, &Server::devicesLeave, false, kLumbet));
  LimitBody(r, kSmallBody);
  r.push_back(R("POST /devices/rename", Access::kAuth, &Server::devicesRename));
  LimitBody(r, kSmallBody);
  r.push_back(R("GET /devices/count", Access::kAuth, &Server::devicesCount));
  r.push_back(R("GET /local-user-id", Access::kAuth, &Server::localUserID));
  r.push_back(R("GET /devices", Access::kAuth, &Server::devicesList));
  r.push_back(R("DELETE /account", Access::kAuth, &Server::deleteAccount));
  OnEngine(r, r.size() - 1);  // the user's mail store goes with it
}

void RecordRoutes(std::vector<Route>& r) {
  r.push_back(R("GET /sync/changes", Access::kAuth, &Server::pullChanges));
  // A push's settings records are applied by the engine.
  // A batch of a device's outbox: some hundred sealed records, a few of
  // them large (signatures with their images).
  r.push_back(R("POST /sync/changes", Access::kAuth, &Server::pushChanges));
  LimitBody(r, 32u << 20);
  // Each record is kept by its clock: a push applied twice stores the same.
  r.back().repeat_safe = true;
  OnEngine(r, r.size() - 1);
  r.push_back(R("GET /sync/status", Access::kAuth, &Server::syncStatus));
  OnEngine(r, r.size() - 1);
  r.push_back(R("POST /presence", Access::kAuth, &Server::presence));
  LimitBody(r, 4096);
}

void NotifyRoutes(std::vector<Route>& r) {
  r.push_back(R("GET /notify", Access::kAuth, &Server::notifyStream));
  r.push_back(R("POST /notify/ticket", Access::kAuth, &Server::liveTicket, false, kLumbet));
  LimitBody(r, kSmallBody);
  r.push_back(R("GET /notify/verify", Access::kOpen, &Server::liveVerify, kPlaintext));
  r.push_back(R("GET /relay/notify", Access::kOpen, &Server::relayStream));
}

void CacheRoutes(std::vector<Route>& r) {
  // One message's plain and HTML bodies.
  r.push_back(R("POST /cache/body", Access::kAuth, &Server::cacheBodyPut));
  LimitBody(r, 16u << 20);
  r.push_back(R("GET /cache/body", Access::kAuth, &Server::cacheBodyGet));
  r.push_back(R("GET /robots.txt", Access::kOpen, &Server::robots, kPlaintext));
}

void StandinRoutes(std::vector<Route>& r) {
  const size_t from = r.size();
  r.push_back(R("POST /standin/credential", Access::kAuth, &Server::putStandinCredential));
  LimitBody(r, 2 * kSmallBody);
  r.push_back(R("DELETE /standin/credential", Access::kAuth, &Server::deleteStandinCredential));
  r.push_back(R("GET /standin/credential/present", Access::kAuth, &Server::standinCredentialPresent));
  r.push_back(R("POST /standin/credential/meta", Access::kAuth, &Server::putStandinCredentialMeta));
  LimitBody(r, kSmallBody);
  r.push_back(R("GET /standin/credential/fetch", Access::kAuth, &Server::fetchStandinCredential));
  r.push_back(R("GET /standin/accounts", Access::kAuth, &Server::standinAccounts));
  r.push_back(R("POST /standin/sync", Access::kAuth, &Server::syncStandin));
  LimitBody(r, kSmallBody);
  r.push_back(R("PUT /secrets", Access::kAuth, &Server::putUserSecret));
  LimitBody(r, 2 * kSmallBody);
  r.push_back(R("GET /secrets/present", Access::kAuth, &Server::userSecretPresent));
  r.push_back(R("GET /secrets/fetch", Access::kAuth, &Server::fetchUserSecret));
  r.push_back(R("DELETE /secrets", Access::kAuth, &Server::deleteUserSecret));
  OnEngine(r, from);
}

void JoinRoutes(std::vector<Route>& r) {
  r.push_back(R("POST /join/forward", Access::kOpen, &Server::joinForward, kPlaintext));
  LimitBody(r, kSmallBody);
  r.push_back(R("POST /join/code", Access::kOpen, &Server::joinCode, kPlaintext));
  LimitBody(r, kSmallBody);
  r.push_back(R("GET /join/requests", Access::kAuth, &Server::joinList, false, kLumbet));
  r.push_back(R("POST /join/dismiss", Access::kAuth, &Server::joinDismiss, false, kLumbet));
  LimitBody(r, kSmallBody);
  r.push_back(R("POST /join/remove", Access::kAuth, &Server::joinRemove, false, kLumbet));
  LimitBody(r, kSmallBody);
  r.push_back(R("GET /join/held", Access::kAuth, &Server::joinHeldList, false, kLumbet));
  r.push_back(R("POST /join/free", Access::kAuth, &Server::joinFree, false, kLumbet));
  LimitBody(r, kSmallBody);
}

void AlertRoutes(std::vector<Route>& r) {
  r.push_back(R("PUT /notify/telegram", Access::kAuth, &Server::putTelegramConfig));
  LimitBody(r, 2 * kSmallBody);
  r.push_back(R("GET /notify/telegram", Access::kAuth, &Server::getTelegramConfig));
  r.push_back(R("DELETE /notify/telegram", Access::kAuth, &Server::clearTelegramConfig));
  r.push_back(R("POST /notify/telegram/test", Access::kAuth, &Server::testTelegram));
  LimitBody(r, kSmallBody);
  r.push_back(R("GET /events/mine", Access::kAuth, &Server::eventsMine));
}

// The phone web app's files, below the more specific API routes; its
// handler sees the path with "/lumbet/" stripped.
void LumbetUIRoutes(std::vector<Route>& r) {
  auto ui = std::make_shared<net::Handler>(lumbetui::Handler());
  Route files;
  files.pattern = "GET /lumbet/";
  files.plaintext = kPlaintext;
  files.serve = [ui](Server&, net::ServerRequest& req, net::ResponseWriter& w) {
    req.path = req.path.substr(std::string_view("/lumbet/").size());
    (*ui)(req, w);
  };
  r.push_back(std::move(files));
  Route bare;
  bare.pattern = "GET /lumbet";
  bare.plaintext = kPlaintext;
  bare.serve = [](Server&, net::ServerRequest&, net::ResponseWriter& w) {
    w.SetHeader("Location", "lumbet/");
    w.SetStatus(301);
  };
  r.push_back(std::move(bare));
}

void LumbetRoutes(std::vector<Route>& r) {
  const size_t from = r.size();
  // Sealed snapshots, commands and results of the phone, and a file the
  // phone or a desktop sends with a mail.
  r.push_back(R("POST /lumbet/snapshot", Access::kAuth, &Server::putLumbetSnapshot));
  LimitBody(r, 2 * kLumbetBodyLimit);
  r.push_back(R("GET /lumbet/snapshot", Access::kAuth, &Server::getLumbetSnapshot, false, kLumbet));
  r.push_back(R("POST /lumbet/command", Access::kAuth, &Server::postLumbetCommand, false, kLumbet));
  LimitBody(r, 2 * kLumbetBodyLimit);
  r.push_back(R("GET /lumbet/commands", Access::kAuth, &Server::getLumbetCommands));
  r.push_back(R("POST /lumbet/result", Access::kAuth, &Server::postLumbetResult));
  LimitBody(r, 2 * kLumbetBodyLimit);
  r.push_back(R("GET /lumbet/result", Access::kAuth, &Server::getLumbetResult, false, kLumbet));
  r.push_back(R("POST /lumbet/lease", Access::kAuth, &Server::postLumbetLease));
  LimitBody(r, kSmallBody);
  r.push_back(R("POST /lumbet/rpc", Access::kAuth, &Server::postLumbetRPC, false, kLumbet));
  LimitBody(r, 2 * kLumbetBodyLimit);
  r.push_back(R("POST /lumbet/upload", Access::kAuth, &Server::postLumbetUpload, false, kLumbet));
  LimitBody(r, kLumbetUploadLimit);
  r.push_back(R("GET /push/vapid-key", Access::kAuth, &Server::pushKey, false, kLumbet));
  r.push_back(R("POST /push/subscribe", Access::kAuth, &Server::pushSubscribe, false, kLumbet));
  LimitBody(r, kSmallBody);
  r.push_back(R("POST /push/unsubscribe", Access::kAuth, &Server::pushUnsubscribe, false, kLumbet));
  LimitBody(r, kSmallBody);
  r.push_back(R("POST /push/status", Access::kAuth, &Server::pushStatus, false, kLumbet));
  LimitBody(r, kSmallBody);
  OnEngine(r, from);
}

void EngineMailRoutes(std::vector<Route>& r) {
  const size_t from = r.size();
  MailRoutes(r);
  OnEngine(r, from);
}

void OperatorRoutes(std::vector<Route>& r) {
  r.push_back(R("GET /updates/{channel}/{$}", Access::kOpen, &Server::updatesIndex));
  r.push_back(R("GET /updates/{channel}", Access::kOpen, &Server::updatesIndexRedirect));
  r.push_back(R("GET /updates/{channel}/manifest.json", Access::kOpen, &Server::updatesManifest));
  r.push_back(R("GET /updates/{channel}/manifest.json.sig", Access::kOpen, &Server::updatesSig));
  r.push_back(R("GET /updates/{channel}/artifacts/{filename}", Access::kOpen, &Server::updatesArtifact));
  auto admin = [](const Server& s) { return !s.AdminToken.empty(); };
  auto debug = [](const Server& s) { return s.Debug; };
  auto local = [](const Server& s) { return !s.OperatorToken.empty() || !s.LocalAuthToken.empty(); };
  auto hosted = [](const Server& s) { return !s.OperatorToken.empty(); };
  const std::pair<Route, std::function<bool(const Server&)>> conditional[] = {
      {R("GET /operator/status", Access::kLoopbackOnly, &Server::operatorStatus), local},
      {[] {
         Route add = R("POST /operator/users", Access::kLoopbackOnly, &Server::operatorAddUser);
         add.max_body = kSmallBody;
         return add;
       }(),
       hosted},
      {R("GET /admin/events", Access::kOpen, &Server::adminEvents), admin},
      {R("GET /admin/status", Access::kOpen, &Server::adminStatus), admin},
      {R("DELETE /admin/users/{id}", Access::kOpen, &Server::adminDeleteUser), admin},
      {[] {
         // Release builds are bounded by what the update feed takes.
         Route put = R("PUT /admin/releases/{channel}/artifacts/{filename}", Access::kOpen, &Server::adminPutArtifact);
         put.max_body = kMaxReleaseBytes;
         return put;
       }(),
       admin},
      {R("GET /admin/releases/{channel}/artifacts", Access::kOpen, &Server::adminListArtifacts), admin},
      {R("DELETE /admin/releases/{channel}/artifacts/{filename}", Access::kOpen, &Server::adminDeleteArtifact), admin},
      {R("PUT /admin/releases/{channel}/manifest", Access::kOpen, &Server::adminPutManifest), admin},
      {R("PUT /admin/releases/{channel}/manifest.sig", Access::kOpen, &Server::adminPutManifestSig), admin},
      {R("GET /debug", Access::kLoopbackOnly, &Server::debugPage), debug},
      {R("GET /debug/status", Access::kLoopbackOnly, &Server::debugStatus), debug},
      {[] {
         Route client = R("POST /debug/client", Access::kAuth, &Server::debugClient);
         client.max_body = kSmallBody;
         return client;
       }(),
       debug},
  };
  for (const auto& [route, when] : conditional) {
    r.push_back(route);
    r.back().when = when;
  }
  r.push_back(R("POST /beta", Access::kOpen, &Server::betaSignup));
  LimitBody(r, kSmallBody);
  r.push_back(R("OPTIONS /beta", Access::kOpen, &Server::betaOptions));
}

}  // namespace

const std::vector<Registrar>& Registrars() {
  static const std::vector<Registrar> list = {
      CoreRoutes, SessionRoutes, KeyAndDeviceRoutes, RecordRoutes, NotifyRoutes, CacheRoutes,
      // Hub endpoints of the devices' setup, the phone and the operators.
      StandinRoutes, JoinRoutes, AlertRoutes, LumbetRoutes, LumbetUIRoutes, OperatorRoutes,
      // The mail, calendar and AI routes and the provider push receivers.
      EngineMailRoutes,
  };
  return list;
}

}  // namespace kestiva::server::api
