// The hub AI routes: devices ask the hub to run AI features against its own
// copy of a cloud-mode account's mail. Each handler checks its request and
// calls one operation of the engine; the engine's error texts reach only
// the log.
#include "core/base/log.h"
#include "core/base/text.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/mail_routes.h"

namespace kestiva::server::api {

namespace {

constexpr size_t kSignalWindow = 16384;
constexpr size_t kScopeAccountsMax = 64;

// One request: the decoded body, the user and the resolved account.
struct AgentRequest {
  Json body;
  std::string user;
  std::string account;
};

bool IsBlank(const std::string& s) { return TrimSpace(s).empty(); }

bool JText(const Json& j, const char* key, std::string& out) { return !GetString(j, key, out); }
bool JBool(const Json& j, const char* key, bool& out) { return !GetBool(j, key, out); }
bool JInt(const Json& j, const char* key, int64_t& out) { return !GetInt64(j, key, out); }
bool JTexts(const Json& j, const char* key, std::vector<std::string>& out) { return !GetStrings(j, key, out); }

// The common frame: engine check, body, account. Writes the refusal and
// returns nullopt when the request stops here.
std::optional<AgentRequest> Begin(Server& s, net::ServerRequest& r, net::ResponseWriter& w, size_t window = 0) {
  if (NoMailEngine(s, w)) return std::nullopt;
  std::string_view text = r.body;
  if (window > 0 && text.size() > window) text = text.substr(0, window);
  auto parsed = ParseBoundedJSON(text);
  std::string account;
  if (!parsed || !parsed->is_object() || !JText(*parsed, "account", account)) {
    Plain(w, 400, "bad request body");
    return std::nullopt;
  }
  AgentRequest req{std::move(*parsed), UserOf(r), RequestAccount(r, account)};
  if (req.account.empty()) {
    Plain(w, 400, "account required");
    return std::nullopt;
  }
  return req;
}

void BadBody(net::ResponseWriter& w) { Plain(w, 400, "bad request body"); }

void Unavailable(net::ResponseWriter& w, const char* route, const AgentRequest& req, const Error& err,
                 const std::string& extra = "") {
  Logf("agent/%s: user=%s account=%s%s: %s", route, req.user.c_str(), req.account.c_str(), extra.c_str(),
       err.Message().c_str());
  if (Is(err, ErrAgentNotFound)) return Plain(w, 404, "not found");
  Plain(w, 503, "agent unavailable");
}

// Runs a model-backed call within the user's share of model calls.
template <class F>
void ModelCall(Server& s, net::ResponseWriter& w, const char* route, const AgentRequest& req, F call,
               const std::string& extra = "") {
  auto& area = *s.mail_area;
  if (!area.AcquireAgentCall(req.user)) {
    Logf("agent/%s: user=%s account=%s: too many model calls at once", route, req.user.c_str(), req.account.c_str());
    w.SetHeader("Retry-After", "5");
    return Plain(w, 503, "agent unavailable");
  }
  Result<OrderedJson> got = call();
  area.ReleaseAgentCall(req.user);
  if (!got) return Unavailable(w, route, req, got.error(), extra);
  WriteJSON(w, 200, DumpJSON(Json(*got)));
}

}  // namespace

void AgentCommandIntent(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  std::string sentence;
  std::vector<CommandOption> options;
  if (!JText(req->body, "sentence", sentence)) return BadBody(w);
  if (const Json* it = Member(req->body, "options"); it != nullptr && !it->is_null()) {
    if (!it->is_array()) return BadBody(w);
    for (const Json& o : *it) {
      CommandOption opt;
      if (!o.is_object() || !JText(o, "id", opt.ID) || !JText(o, "label", opt.Label) || !JText(o, "hint", opt.Hint)) {
        return BadBody(w);
      }
      options.push_back(std::move(opt));
    }
  }
  ModelCall(s, w, "command-intent", *req,
            [&] { return s.Mail->CommandIntent(req->user, req->account, sentence, options); });
}

void AgentReplyDraft(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  std::string mid, instruction;
  if (!JText(req->body, "rfcMessageId", mid) || !JText(req->body, "instruction", instruction)) return BadBody(w);
  if (IsBlank(mid)) return Plain(w, 400, "rfcMessageId required");
  ModelCall(
      s, w, "reply-draft", *req, [&] { return s.Mail->ReplyDraft(req->user, req->account, mid, instruction); },
      " msgid=" + mid);
}

void AgentThreadSummary(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  std::string key;
  bool refresh = false;
  if (!JText(req->body, "threadKey", key) || !JBool(req->body, "refresh", refresh)) return BadBody(w);
  if (IsBlank(key)) return Plain(w, 400, "threadKey required");
  ModelCall(
      s, w, "thread-summary", *req, [&] { return s.Mail->ThreadSummary(req->user, req->account, key, refresh); },
      " thread=" + key);
}

void AgentEmailFacts(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  std::string mid;
  if (!JText(req->body, "messageId", mid)) return BadBody(w);
  if (IsBlank(mid)) return Plain(w, 400, "messageId required");
  ModelCall(s, w, "email-facts", *req, [&] { return s.Mail->EmailFacts(req->user, req->account, mid); });
}

void AgentEditionAI(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  std::string day, zone;
  std::vector<std::string> scope;
  int64_t group = 0;  // sent by desktops, not used here
  if (!JText(req->body, "day", day) || !JText(req->body, "timeZone", zone) || !JTexts(req->body, "scopeAccounts", scope) ||
      !JInt(req->body, "groupId", group)) {
    return BadBody(w);
  }
  if (scope.size() > kScopeAccountsMax) return Plain(w, 400, "too many scope accounts");
  ModelCall(s, w, "edition-ai", *req, [&] { return s.Mail->EditionAI(req->user, req->account, day, zone, scope); });
}

void AgentAskInbox(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  std::string question, focus;
  if (!JText(req->body, "question", question) || !JText(req->body, "focusMessageId", focus)) return BadBody(w);
  if (IsBlank(question)) return Plain(w, 400, "question required");
  ModelCall(s, w, "ask-inbox", *req, [&] { return s.Mail->AskInbox(req->user, req->account, question, focus); });
}

void AgentAskThread(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  std::string mid, question;
  if (!JText(req->body, "messageId", mid) || !JText(req->body, "question", question)) return BadBody(w);
  if (IsBlank(mid) || IsBlank(question)) return Plain(w, 400, "messageId and question required");
  ModelCall(s, w, "ask-thread", *req, [&] { return s.Mail->AskThread(req->user, req->account, mid, question); });
}

void AgentSignal(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w, kSignalWindow);
  if (!req) return;
  HubSignal sig;
  sig.Account = req->account;
  if (!JText(req->body, "messageId", sig.MessageID) || !JText(req->body, "sender", sig.Sender) ||
      !JText(req->body, "action", sig.Action) || !JText(req->body, "detail", sig.Detail)) {
    return BadBody(w);
  }
  if (Error err = s.Mail->RecordDeviceSignal(req->user, sig)) {
    Logf("agent/signal: user=%s account=%s: %s", req->user.c_str(), req->account.c_str(), err.Message().c_str());
    return Plain(w, 400, "signal not stored");
  }
  w.SetStatus(204);
}

void AgentSummarizeInbox(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  bool refresh = false;
  if (!JBool(req->body, "refresh", refresh)) return BadBody(w);
  ModelCall(s, w, "summarize-inbox", *req, [&] { return s.Mail->SummarizeInbox(req->user, req->account, refresh); });
}

void AgentInboxHighlights(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  bool refresh = false;
  if (!JBool(req->body, "refresh", refresh)) return BadBody(w);
  ModelCall(s, w, "inbox-highlights", *req,
            [&] { return s.Mail->InboxHighlights(req->user, req->account, refresh); });
}

void AgentWatchSweep(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  ModelCall(s, w, "watch-sweep", *req, [&] { return s.Mail->SweepWatches(req->user, req->account); });
}

void AgentWorkCreate(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  std::string title, prompt, mid;
  if (!JText(req->body, "title", title) || !JText(req->body, "prompt", prompt) || !JText(req->body, "messageId", mid)) {
    return BadBody(w);
  }
  if (IsBlank(prompt)) return Plain(w, 400, "prompt required");
  auto id = s.Mail->CreateWork(req->user, req->account, title, prompt, mid);
  if (!id) return Unavailable(w, "work-create", *req, id.error());
  WriteSorted(w, 200, Json{{"id", *id}});
}

void AgentWorkList(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  bool active = false;
  if (!JBool(req->body, "active", active)) return BadBody(w);
  auto got = s.Mail->ListWork(req->user, req->account, active);
  if (!got) return Unavailable(w, "work-list", *req, got.error());
  WriteJSON(w, 200, DumpJSON(Json(*got)));
}

void AgentWorkGet(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  int64_t id = 0;
  if (!JInt(req->body, "id", id)) return BadBody(w);
  auto got = s.Mail->GetWork(req->user, req->account, id);
  if (!got) return Unavailable(w, "work-get", *req, got.error());
  WriteJSON(w, 200, DumpJSON(Json(*got)));
}

void AgentWorkDelete(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto req = Begin(s, r, w);
  if (!req) return;
  int64_t id = 0;
  if (!JInt(req->body, "id", id)) return BadBody(w);
  if (Error err = s.Mail->DeleteWork(req->user, req->account, id)) return Unavailable(w, "work-delete", *req, err);
  WriteSorted(w, 200, Json{{"ok", true}});
}

}  // namespace kestiva::server::api
