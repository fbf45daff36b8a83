// The hub's reading of a stand-in's requests; see hub_wire.h.
#include "testing/hub_wire/hub_wire.h"

#include <map>
#include <mutex>
#include <set>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/e2e/transport.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "core/services/cloudroute/apply.h"
#include "server/internal/api/server.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/hubai/hubai.h"
#include "server/internal/store/store.h"
#include "server/internal/vault/vault.h"
#include "testing/tempdir.h"

namespace kestiva::testing {

namespace api = server::api;

namespace {

constexpr char kHubID[] = "hub-wire";

// What the stand-ins behind the decoders found wrong with a request (the
// few checks the hub makes past its handlers, made by the same code).
class Notes {
 public:
  void Add(std::string why) {
    std::lock_guard lk(mu_);
    notes_.push_back(std::move(why));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(notes_, {});
  }

 private:
  std::mutex mu_;  // guards notes_
  std::vector<std::string> notes_;
};

// The hub's mail engine for a request that read well: every call answers
// as if the account, the message and the part were there.
class TakeEverything final : public api::HubMailEngine {
 public:
  explicit TakeEverything(Notes& notes) : notes_(notes) {}

  Result<db::CloudPage> MailChanges(const std::string&, const std::string&, int64_t, int,
                                    const db::CloudPullOptions&) override {
    return db::CloudPage{};
  }
  Result<std::vector<db::FeedTombstonePrune>> MailTombstonePrunes(const std::string&, const std::string&,
                                                                 int64_t) override {
    return std::vector<db::FeedTombstonePrune>{};
  }
  std::vector<server::store::TriageFailure> TriageFailures(const std::string&, const std::string&, int64_t) override {
    return {};
  }
  std::vector<api::AgentOutputNotice> AgentOutputs(const std::string&, const std::string&, int64_t) override {
    return {};
  }
  bool BackfillComplete(const std::string&, const std::string&) override { return true; }
  std::optional<api::AccountConnection> AccountLiveHealth(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<api::AccountSyncHealthRecord> AccountSyncHealth(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  int64_t MailTagHead(const std::string&, const std::string&) override { return 0; }
  std::optional<int64_t> MailFeedHead(const std::string&) override { return 0; }
  api::ReceiptFeedHead MailReceiptFeed(const std::string&, const std::string& account) override {
    return {0, "feed-" + account};
  }
  int64_t CalendarAPIHead(const std::string&, const std::string&) override { return 0; }
  Result<api::BodyPrefetch> MailBodyPrefetch(const Context&, const std::string&, const std::string&,
                                             const std::string&) override {
    api::BodyPrefetch b;
    b.Found = true;
    return b;
  }
  Result<db::CloudPage> MailOlder(const std::string&, const std::string&, int64_t, int) override {
    return db::CloudPage{};
  }
  Result<std::optional<db::CloudMailRow>> MailRow(const std::string&, const std::string&,
                                                  const std::string&) override {
    return std::optional<db::CloudMailRow>{db::CloudMailRow{}};
  }
  Result<api::MailSearchResult> MailSearch(const Context&, const std::string&, const std::string&, const std::string&,
                                           int) override {
    return api::MailSearchResult{};
  }
  Result<std::map<std::string, std::vector<api::FolderSettingsRow>>> FolderCatalog(const std::string&) override {
    return std::map<std::string, std::vector<api::FolderSettingsRow>>{};
  }
  Error SetFolderExcluded(const std::string&, const std::string&, const std::string&, bool, bool) override {
    return {};
  }
  Result<std::optional<std::vector<std::string>>> MailFolderMembers(const std::string&, const std::string&,
                                                                    const std::string&, const std::string&,
                                                                    int) override {
    return std::optional<std::vector<std::string>>{std::vector<std::string>{}};
  }
  api::MailBodyAnswer MailBodyOpenWith(const Context&, const std::string&, const std::string&, const std::string&,
                                       bool, bool, bool) override {
    api::MailBodyAnswer a;
    a.Found = true;
    a.Source = "store";
    return a;
  }
  Result<std::optional<api::AttachmentBytes>> MailAttachment(const Context&, const std::string&, const std::string&,
                                                             const std::string&, const std::string&) override {
    return std::optional<api::AttachmentBytes>{api::AttachmentBytes{"", "part.bin", "application/octet-stream"}};
  }
  Result<std::optional<std::vector<std::string>>> MailCalendarParts(const Context&, const std::string&,
                                                                    const std::string&, const std::string&) override {
    return std::optional<std::vector<std::string>>{std::vector<std::string>{}};
  }
  std::vector<api::AccountDownloadProgress> DownloadStatus(const std::string&) override { return {}; }
  Result<api::CountEstimate> EstimateCounts(const Context&, const std::string&, const std::string&,
                                            const std::vector<int64_t>&) override {
    return api::CountEstimate{};
  }
  Error SetBackfillCeiling(const std::string&, const std::string&, int64_t) override { return {}; }
  Error DeepenBackfillCeiling(const std::string&, const std::string&) override { return {}; }

  Error ApplyTriage(const Context&, const std::string&, const std::string&,
                    const wire::CloudTriageRequest& req) override {
    if (Error err = services::cloudroute::CheckCloudTriageRequest(req)) notes_.Add(err.Message());
    return {};
  }
  Result<std::string> SendMail(const std::string&, const std::string&, const wire::MailSendRequest&) override {
    return std::string("queued");
  }
  Result<std::string> SendRawMail(const std::string&, const std::string&, const wire::MailSendRawRequest& req) override {
    // The engine's own reading of the message: what it cannot decode is
    // the device's mistake (the route answers 400).
    if (!encryption::Base64Decode(TrimSpace(req.Raw))) return Fail(api::ErrRawNotBase64);
    return std::string("queued");
  }

  Result<std::optional<services::hubclient::CalendarAPIPage>> CalendarAPIChanges(const std::string&,
                                                                                const std::string&, int64_t,
                                                                                int64_t) override {
    return std::optional<services::hubclient::CalendarAPIPage>{services::hubclient::CalendarAPIPage{}};
  }
  Result<std::optional<services::hubclient::CalendarListWire>> CalendarList(const std::string&,
                                                                           const std::string&) override {
    return std::optional<services::hubclient::CalendarListWire>{services::hubclient::CalendarListWire{}};
  }
  Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(const Context&, const std::string&,
                                                                            const std::string&,
                                                                            const std::vector<std::string>&,
                                                                            const std::string&,
                                                                            const std::string&) override {
    return std::vector<services::hubclient::FreeBusyResult>{};
  }
  Error CalendarSetVisible(const std::string&, const std::string&, const std::string&, bool) override { return {}; }
  Result<std::optional<db::APICalendarRow>> CalendarWriteEvent(
      const Context&, const std::string&, const std::string&, const std::string&, const std::string&,
      const std::string&, const std::optional<services::hubclient::CalendarEventIn>&) override {
    return std::optional<db::APICalendarRow>{db::APICalendarRow{}};
  }
  Result<std::vector<db::APICalendarRow>> CalendarRSVP(const Context&, const std::string&, const std::string&,
                                                       const std::string&, const std::string&,
                                                       const std::string&) override {
    return std::vector<db::APICalendarRow>{};
  }

  Result<OrderedJson> CommandIntent(const std::string&, const std::string&, const std::string&,
                                    const std::vector<api::CommandOption>&) override {
    return OrderedJson::object();
  }
  Result<OrderedJson> ReplyDraft(const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
    return OrderedJson::object();
  }
  Result<OrderedJson> ThreadSummary(const std::string&, const std::string&, const std::string&, bool) override {
    return OrderedJson::object();
  }
  Result<OrderedJson> EmailFacts(const std::string&, const std::string&, const std::string&) override {
    return OrderedJson::object();
  }
  Result<OrderedJson> EditionAI(const std::string&, const std::string&, const std::string&, const std::string&,
                                const std::vector<std::string>&) override {
    return OrderedJson::object();
  }
  Result<OrderedJson> AskInbox(const std::string&, const std::string&, const std::string&,
                               const std::string&) override {
    return OrderedJson::object();
  }
  Result<OrderedJson> AskThread(const std::string&, const std::string&, const std::string&,
                                const std::string&) override {
    return OrderedJson::object();
  }
  Error RecordDeviceSignal(const std::string&, const api::HubSignal&) override { return {}; }
  Result<OrderedJson> SummarizeInbox(const std::string&, const std::string&, bool) override {
    return OrderedJson::object();
  }
  Result<OrderedJson> InboxHighlights(const std::string&, const std::string&, bool) override {
    return OrderedJson::object();
  }
  Result<OrderedJson> SweepWatches(const std::string&, const std::string&) override { return OrderedJson::array(); }
  Result<int64_t> CreateWork(const std::string&, const std::string&, const std::string&, const std::string&,
                             const std::string&) override {
    return int64_t{1};
  }
  Result<OrderedJson> ListWork(const std::string&, const std::string&, bool) override { return OrderedJson::array(); }
  Result<OrderedJson> GetWork(const std::string&, const std::string&, int64_t id) override {
    OrderedJson j;
    j["id"] = id;
    return j;
  }
  Error DeleteWork(const std::string&, const std::string&, int64_t) override { return {}; }

  Result<api::TagPage> MailTags(const std::string&, const std::string&, int64_t, int) override {
    return api::TagPage{};
  }
  Result<api::ReceiptPage> MailReceipts(const std::string&, const std::string&, int64_t, int) override {
    return api::ReceiptPage{};
  }
  std::string MailReceiptFeedID(const std::string&, const std::string& account) override { return "feed-" + account; }
  void NoteReceiptZone(const std::string&, const std::string&) override {}

  int OnGmailPush(const std::string&, uint64_t) override { return 0; }
  bool OnGraphNotification(const api::GraphNotification&) override { return true; }
  bool OnGoogleCalendarNotification(const std::string&, const std::string&, const std::string&,
                                    const std::string&) override {
    return true;
  }
  bool KnownPushID(const std::string&) override { return true; }

 private:
  Notes& notes_;
};

// The hub's engine for the phone's routes: a command is opened with the
// data key the phone used and read by the hub's command readers; the
// queue's commands are read as the hub's executor drains them.
class ReadCommands final : public api::EngineAPI {
 public:
  ReadCommands(Notes& notes, server::store::Store& store) : notes_(notes), store_(store) {}

  void SetDataKey(std::string key) {
    std::lock_guard lk(mu_);
    key_ = std::move(key);
  }

  void ApplyConfigRecords(const std::string&, const std::vector<metasync::SyncRecord>&) override {}
  std::vector<api::UserStatus> Status() override { return {}; }
  std::optional<std::string> AccountHealth(const std::string&, const std::string&) override { return std::nullopt; }
  Error PurgeUser(const std::string&) override { return {}; }
  void CredentialUpdated(const std::string&, const std::string&) override {}
  void StopAccount(const std::string&, const std::string&) override {}
  Error StartAccount(const Context&, const std::string&, const std::string&) override { return {}; }
  Error PlaceJoinNotice(const std::string&, const std::string&, const std::string&,
                        const std::map<std::string, std::string>&) override {
    return {};
  }
  Error SendJoinCodeMail(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  void KickLumbetExecute(const std::string& user_id) override {
    auto cmds = store_.DrainLumbetCommands(user_id, 0);
    if (!cmds) return notes_.Add("the command queue: " + cmds.error().Message());
    for (const auto& c : *cmds) Read(c.Ciphertext);
  }
  Result<std::string> LumbetRPC(const Context&, const std::string&, const std::string& blob) override {
    Read(blob);
    std::lock_guard lk(mu_);
    if (key_.empty()) return Fail(Error::New("no data key"));
    return keys::EncryptWithKey(key_, R"({"ok":true})");
  }
  Result<std::string> StageLumbetUpload(const std::string&, const std::string&, const std::string&) override {
    return std::string(32, 'a');
  }

 private:
  void Read(const std::string& sealed) {
    std::string key;
    {
      std::lock_guard lk(mu_);
      key = key_;
    }
    if (key.empty()) return notes_.Add("a command came without the data key that opens it");
    auto plain = keys::DecryptWithKey(key, sealed);
    if (!plain) return notes_.Add("the command does not open with the data key: " + plain.error().Message());
    std::string why = server::cloudsync::lumbetCommandRefusal(*plain, server::hubai::IsHubAIPhoneKind);
    if (!why.empty()) notes_.Add("the command " + *plain + " is refused: " + why);
  }

  Notes& notes_;
  server::store::Store& store_;
  std::mutex mu_;  // guards key_
  std::string key_;
};

class Pins final : public e2e::PinStore {
 public:
  explicit Pins(std::string pin) : pin_(std::move(pin)) {}
  Result<std::string> Pin(const std::string&) override { return pin_; }
  Error UpdatePin(const std::string&, const std::string&) override { return {}; }

 private:
  std::string pin_;
};

// Statuses that say the request itself is wrong: its shape, size, route
// or the session's reach.
bool RefusalStatus(int status, const std::string& body) {
  switch (status) {
    case 400:
    case 403:
    case 405:
    case 411:
    case 413:
    case 415:
    case 422:
    case 426:
    case 431:
      return true;
    case 404:
      return body.rfind("404 page not found", 0) == 0;
    default:
      return false;
  }
}

std::string Cut(std::string_view s) { return std::string(CutUTF8(s, 400)); }

// The device a lease is claimed for: the hub lets a device claim it for
// itself only, so the caller is that device.
std::string NamedDevice(const WireRequest& r) {
  if (r.path != "/lumbet/lease") return "";
  auto j = ParseJSON(r.body);
  if (!j || !j->is_object()) return "";
  auto it = j->find("deviceId");
  return it != j->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

struct HubWire::State {
  TempDir dir{"hub-wire"};
  Notes notes;
  std::unique_ptr<server::store::Store> store;
  std::unique_ptr<server::vault::Sealer> sealer;
  std::unique_ptr<server::auth::Service> auth;
  std::unique_ptr<api::E2E> e2e;
  std::unique_ptr<TakeEverything> mail;
  std::unique_ptr<ReadCommands> engine;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<net::HttpServer> http;
  std::shared_ptr<e2e::Transport> sealed;
  std::unique_ptr<net::Client> client;
  std::string user;
  // Sessions by (phone, device id); "" is the default device of each.
  std::map<std::pair<bool, std::string>, std::string> tokens;
  int devices = 0;

  Result<std::string> Token(bool phone, const std::string& device) {
    auto& t = tokens[{phone, device}];
    if (!t.empty()) return t;
    const std::string id = device.empty() ? (phone ? "phone-" : "desk-") + std::to_string(++devices) : device;
    if (Error e = store->EnrollDeviceNamed(user, id, "00", phone ? "Kestiva Lumbet" : "Desktop")) return Fail(e);
    const std::string access = "wire-" + id + (phone ? "-phone" : "-desk");
    if (Error e = store->CreateSessionPair(
            server::store::SessionPair{user, id, access, access + "-refresh", phone ? "lumbet" : "", true})) {
      return Fail(e);
    }
    t = access;
    return t;
  }
};

Result<std::unique_ptr<HubWire>> HubWire::Start() {
  std::unique_ptr<HubWire> w(new HubWire());
  w->s_ = std::make_unique<State>();
  State& s = *w->s_;
  auto st = server::store::Store::Open(s.dir.path());
  if (!st) return Fail(Wrap("hub wire: store", st.error()));
  s.store = std::move(*st);
  auto v = server::vault::NewLocalKey(std::string(32, 'w'));
  if (!v) return Fail(Wrap("hub wire: vault", v.error()));
  s.sealer = std::move(*v);
  s.auth = std::make_unique<server::auth::Service>(*s.store, nullptr);
  s.server = std::make_unique<api::Server>(s.store.get(), s.auth.get());
  s.server->Sealer = s.sealer.get();
  auto e = api::LoadE2E(s.dir.path(), s.sealer.get(), nullptr, s.store->Shared());
  if (!e) return Fail(Wrap("hub wire: sealed channel", e.error()));
  s.e2e = std::move(*e);
  s.e2e->SetHubID(kHubID);
  s.server->E2E = s.e2e.get();
  s.mail = std::make_unique<TakeEverything>(s.notes);
  s.engine = std::make_unique<ReadCommands>(s.notes, *s.store);
  s.server->Mail = s.mail.get();
  s.server->Engine = s.engine.get();
  auto user = s.store->EnsureLocalUser();
  if (!user) return Fail(Wrap("hub wire: user", user.error()));
  s.user = *user;
  s.server->LocalUserID = s.user;
  s.server->LocalAuthToken = "wire-local-token";
  // A hub run with KESTIVA_DEBUG also takes the devices' debug reports.
  s.server->Debug = true;
  net::Handler handler = s.server->Handler();
  net::HttpServerOptions ho;
  s.server->ConfigureListener(ho);
  auto http = net::HttpServer::Start(ho, handler);
  if (!http) return Fail(Wrap("hub wire: listen", http.error()));
  s.http = std::move(*http);
  s.sealed = std::make_shared<e2e::Transport>();
  s.sealed->Endpoint = "http://" + s.http->address();
  s.sealed->HubID = kHubID;
  s.sealed->Pins = std::make_shared<Pins>(s.e2e->Identity.Public());
  net::ClientOptions co;
  co.control = {};
  s.client = std::make_unique<net::Client>(co);
  return w;
}

HubWire::~HubWire() {
  if (s_ && s_->http) Ignore(s_->http->Stop(std::chrono::seconds(5)));
}

WireVerdict HubWire::Check(const WireRequest& r) {
  State& s = *s_;
  s.notes.Take();
  s.engine->SetDataKey(r.data_key);
  WireVerdict v;
  net::Request req;
  req.method = r.method;
  req.url = "http://" + s.http->address() + r.path + (r.query.empty() ? "" : "?" + r.query);
  req.body = r.body;
  bool authorised = false;
  for (const auto& [name, value] : r.headers) {
    // The hub's own session for the caller, and what the transport sets.
    if (EqualFoldASCII(name, "Authorization")) {
      authorised = true;
      continue;
    }
    static const std::set<std::string, std::less<>> kTransport = {"host", "content-length", "connection",
                                                                  "transfer-encoding", "x-forwarded-for"};
    if (kTransport.count(ToLowerASCII(name))) continue;
    req.headers.Add(name, value);
  }
  if (authorised) {
    auto token = s.Token(r.phone, NamedDevice(r));
    if (!token) return {true, 0, "hub wire: session: " + token.error().Message()};
    req.headers.Set("Authorization", "Bearer " + *token);
  }
  Result<net::Response> resp =
      r.sealed ? s.sealed->RoundTrip(Context::Background(), req) : s.client->Do(Context::Background(), req);
  if (!resp) return {true, 0, "the hub did not answer: " + resp.error().Message()};
  v.status = resp->status;
  if (RefusalStatus(resp->status, resp->body)) {
    v.refused = true;
    v.why = std::to_string(resp->status) + " " + Cut(TrimSpace(resp->body));
  }
  // A batch answers each item in its own status.
  if (!v.refused && resp->status == 200 && r.path == "/mail/triage/batch") {
    auto j = ParseJSON(resp->body);
    if (j && j->is_object() && j->contains("results") && (*j)["results"].is_array()) {
      for (const auto& item : (*j)["results"]) {
        const int status = item.value("status", 0);
        if (RefusalStatus(status, "")) {
          v.refused = true;
          v.why = "an item: " + std::to_string(status) + " " + item.value("error", "");
          break;
        }
      }
    }
  }
  for (std::string& note : s.notes.Take()) {
    if (!v.refused) {
      v.refused = true;
      v.why = std::move(note);
    }
  }
  return v;
}

}  // namespace kestiva::testing
