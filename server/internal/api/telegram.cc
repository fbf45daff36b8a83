// Telegram alerts: a user's own bot writes the hub's warnings and errors
// about the user's account into a chat. The bot token is a secret of the
// user: sealed at rest, never returned, opened only in memory for a send.
#include <cstring>

#include "core/base/log.h"
#include "core/base/text.h"
#include "server/internal/api/internal.h"
#include "server/internal/notifier/telegram.h"

namespace kestiva::server::api {

namespace {

// "info" and any unknown word rank 0, below both thresholds that putTelegramConfig accepts, so
// such an event never becomes an alert.
int SeverityRank(std::string_view s) {
  if (s == "warn") return 1;
  if (s == "error") return 2;
  return 0;
}

// Kinds that skip allowNotify altogether: they go out at once, and they do not start a waiting
// time for the warnings that follow.
const std::set<std::string> kUnspaced = {"device_enrolled", "join_approved", "join_not_me"};

}  // namespace

Error SendTelegramWith(const net::Client& client, const std::string& api_base, const Context& ctx,
                       std::string_view bot_token, std::string_view chat_id, std::string_view text) {
  return notifier::SendTelegram(client, api_base, ctx, bot_token, chat_id, text);
}

// A set SendTelegram function replaces the whole delivery, HTTP included. Otherwise a set
// TelegramHTTP client is used, and failing that the default one.
Error Server::sendTelegram(std::string_view token, std::string_view chat_id, std::string_view text) {
  if (SendTelegram) return SendTelegram(token, chat_id, text);
  // Built once on first use and shared afterwards; the language makes this initialization
  // thread-safe, which matters because alerts run in the background.
  static const net::Client guarded;
  return SendTelegramWith(TelegramHTTP ? *TelegramHTTP : guarded, TelegramAPIBase, Context::Background(), token,
                          chat_id, text);
}

// Replaces all settings except the token: an absent or blank botToken keeps the sealed one, while
// a missing "enabled" turns alerts off.
void Server::putTelegramConfig(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Sealer == nullptr) return Plain(w, 501, "notifications not configured on this server");
  auto body = DecodeObject(r.body, 65536);
  std::string chat, token, min;
  bool enabled = false;
  // The Get helpers return true on a value they cannot accept. The test of body must stay first,
  // since the others dereference it.
  if (!body || GetString(*body, "chatId", chat) || GetString(*body, "botToken", token) ||
      GetBool(*body, "enabled", enabled) || GetString(*body, "minSeverity", min)) {
    return Plain(w, 400, "bad request");
  }
  // The secret has to be filled before the next line overwrites the received text. Swapped, the
  // token would be lost.
  encryption::SecretString plain(TrimSpace(token));
  encryption::WipeBytes(token.data(), token.size());
  min = std::string(TrimSpace(min));
  if (min.empty()) min = "warn";
  // Checked before anything is sealed or stored, so a refused request leaves the old settings as
  // they were.
  if (min != "warn" && min != "error") return Plain(w, 400, "minSeverity must be 'warn' or 'error'");
  const std::string uid = UserOf(r);
  std::optional<std::string> sealed;
  if (!plain.empty()) {
    // The place is derived from the user id. testTelegram and notifyUser must build the same place
    // to open the token again.
    auto s = Sealer->SealAt(vault::TelegramPlace(uid), plain);
    if (!s) return Plain(w, 500, "seal failed");
    sealed = std::move(*s);
  } else {
    auto prefs = Store->GetNotifyPrefs(uid);
    if (!prefs) return StoreFailure(w, prefs.error());
    // With no saved row, sealed stays empty, and the chat and threshold are stored without a
    // token.
    if (prefs->has_value()) sealed = (*prefs)->SealedToken;
  }
  if (Error e = Store->SetNotifyPrefs(uid, enabled, std::string(TrimSpace(chat)), sealed, min)) {
    return StoreFailure(w, e);
  }
  w.SetStatus(204);
}

// Reports only whether a token exists and never opens the seal. A user without a row gets the
// defaults: off, no chat, "warn".
void Server::getTelegramConfig(net::ServerRequest& r, net::ResponseWriter& w) {
  auto prefs = Store->GetNotifyPrefs(UserOf(r));
  if (!prefs) return StoreFailure(w, prefs.error());
  OrderedJson j;
  const store::NotifyPrefs p = prefs->value_or(store::NotifyPrefs{});
  j["enabled"] = prefs->has_value() && p.Enabled;
  j["chatId"] = prefs->has_value() ? p.ChatID : "";
  j["hasToken"] = prefs->has_value() && p.SealedToken && !p.SealedToken->empty();
  j["minSeverity"] = p.MinSeverity.empty() ? "warn" : p.MinSeverity;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::clearTelegramConfig(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Error e = Store->ClearNotifyPrefs(UserOf(r))) return StoreFailure(w, e);
  w.SetStatus(204);
}

// Sends even when alerts are disabled, and ignores threshold and spacing, so a user can try the
// bot before turning alerts on.
void Server::testTelegram(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Sealer == nullptr) return Plain(w, 501, "notifications not configured on this server");
  const std::string uid = UserOf(r);
  auto prefs = Store->GetNotifyPrefs(uid);
  if (!prefs) return StoreFailure(w, prefs.error());
  // The order matters: each test makes the dereference in the next one valid.
  if (!prefs->has_value() || !(*prefs)->SealedToken || (*prefs)->SealedToken->empty() ||
      TrimSpace((*prefs)->ChatID).empty()) {
    return Plain(w, 501, "no telegram token saved");
  }
  OrderedJson j;
  auto token = Sealer->OpenAt(vault::TelegramPlace(uid), *(*prefs)->SealedToken);
  // From here on failures are answered with status 200 and "ok" false. A seal that does not open
  // gives only a general text, a failed send the sender's own message.
  if (!token) {
    j["ok"] = false;
    j["error"] = "server error";
    return WriteJSON(w, 200, DumpJSON(j));
  }
  Error e = sendTelegram(*token, (*prefs)->ChatID, "\xE2\x9C\x85 Test alert from your Kestiva sync server.");
  j["ok"] = !e;
  if (e) j["error"] = e.Message();
  WriteJSON(w, 200, DumpJSON(j));
}

// The event page of GET /events/mine and GET /admin/events: the query's
// since, severity and limit, and the answer with its cursor.
void WriteEventPage(net::ServerRequest& r, net::ResponseWriter& w, int64_t now_ms,
                    const std::function<Result<std::vector<store::Event>>(int64_t since, const std::string& severity,
                                                                          int64_t limit)>& read) {
  int64_t since = 0, limit = 0;
  if (!ParseInt64(r.query.Get("since"), since)) since = 0;
  // A missing, unreadable or non-positive limit becomes 500. Larger values go to read unchanged,
  // so an upper bound is up to the reader.
  if (!ParseInt64(r.query.Get("limit"), limit) || limit < 1) limit = 500;
  std::string severity = r.query.Get("severity");
  if (severity.empty()) severity = "info";
  auto events = read(since, severity, limit);
  if (!events) return StoreFailure(w, events.error(), [&] { Plain(w, 500, events.error().Message()); });
  OrderedJson j;
  j["events"] = OrderedJson::array();
  // Starting at since means an empty page hands the caller's own cursor back, and polling goes on
  // from the same point.
  int64_t cursor = since;
  for (const store::Event& e : *events) {
    OrderedJson o;
    o["id"] = e.ID;
    o["ts"] = e.TS;
    if (!e.UserID.empty()) o["userId"] = e.UserID;
    if (!e.Account.empty()) o["account"] = e.Account;
    o["kind"] = e.Kind;
    o["severity"] = e.Severity;
    if (!e.Message.empty()) o["message"] = e.Message;
    if (!e.Detail.empty()) o["detail"] = e.Detail;
    j["events"].push_back(std::move(o));
    // The last event wins, so read must return events in ascending id order; otherwise the next
    // page would repeat or skip some.
    cursor = e.ID;
  }
  j["cursor"] = cursor;
  j["now"] = now_ms;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::eventsMine(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string uid = UserOf(r);
  // The user id comes from the request's user, not from the query. Capturing it by reference is
  // fine because WriteEventPage calls read before it returns.
  WriteEventPage(r, w, UnixMillis(clock->Now()), [&](int64_t since, const std::string& severity, int64_t limit) {
    return Store->EventsSinceForUser(uid, since, severity, limit);
  });
}

// Drops what can never be sent before starting a background task. The strings are captured by
// value because the task may outlive the caller's arguments.
void Server::AlertUser(const std::string& user_id, const std::string& severity, const std::string& kind,
                       const std::string& message, const std::string& detail) {
  if ((severity != "warn" && severity != "error") || user_id.empty() || Sealer == nullptr) return;
  Background([this, user_id, severity, kind, message, detail] { notifyUser(user_id, severity, kind, message, detail); });
}

bool Server::allowNotify(const std::string& user_id, const std::string& severity) {
  const TimePoint now = clock->Now();
  // An answer from the shared state is final. If the call fails, the code falls through to this
  // process's own map.
  if (store::SharedState* sh = shared()) {
    // One spacing for the user across processes; an error always goes.
    if (auto ok = sh->TakeSpacing("telegram:" + user_id, severity == "error" ? 0 : 20'000, UnixMillis(now))) {
      return *ok;
    }
  }
  std::lock_guard lock(notify_mu_);
  // Errors skip the test but still record their time below: after an error at 0 s, a warning at 19
  // s is held back and one at 20 s passes.
  if (severity != "error") {
    auto it = notify_last_sent_.find(user_id);
    if (it != notify_last_sent_.end() && now - it->second < std::chrono::seconds(20)) return false;
  }
  notify_last_sent_[user_id] = now;
  return true;
}

// Logs at most one failure per user in 15 minutes, so a broken bot does not fill the log. The
// inner block releases the lock before the log is written.
void Server::logNotifyFailure(const std::string& user_id, const Error& err) {
  const TimePoint now = clock->Now();
  {
    std::lock_guard lock(notify_mu_);
    auto it = notify_log_at_.find(user_id);
    if (it != notify_log_at_.end() && now - it->second < std::chrono::minutes(15)) return;
    notify_log_at_[user_id] = now;
  }
  Logf("notify: telegram delivery failed for user %s: %s", user_id.c_str(), err.Message().c_str());
}

void Server::notifyUser(const std::string& user_id, const std::string& severity, const std::string& kind,
                        const std::string& message, const std::string& detail) {
  // Runs as a background task with nobody to report to, so exceptions end here and most early
  // exits are silent.
  try {
    if (Store == nullptr || Sealer == nullptr) return;
    auto prefs = Store->GetNotifyPrefs(user_id);
    if (!prefs || !prefs->has_value()) return;
    const store::NotifyPrefs& p = **prefs;
    if (!p.Enabled || !p.SealedToken || p.SealedToken->empty() || TrimSpace(p.ChatID).empty()) return;
    if (SeverityRank(severity) < SeverityRank(p.MinSeverity.empty() ? "warn" : p.MinSeverity)) return;
    // allowNotify records a send, so it comes after the threshold and settings tests; an alert
    // dropped by those must not use up the user's slot.
    if (!kUnspaced.count(kind) && !allowNotify(user_id, severity)) return;
    auto token = Sealer->OpenAt(vault::TelegramPlace(user_id), *p.SealedToken);
    if (!token) return;
    std::string text = (severity == "error" ? "\xF0\x9F\x9A\xA8" : "\xE2\x9A\xA0\xEF\xB8\x8F") + std::string(" ") + kind +
                       ": " + message;
    const std::string_view d = TrimSpace(detail);
    if (!d.empty()) {
      text += "\n";
      // The limit is in bytes and the ellipsis comes on top: 600 ASCII letters become 500 plus the
      // three bytes of the ellipsis.
      text += d.size() > 500 ? std::string(CutUTF8(d, 500)) + "\xE2\x80\xA6" : std::string(d);
    }
    if (Error e = sendTelegram(*token, p.ChatID, text)) logNotifyFailure(user_id, e);
  } catch (...) {
  }
}

}  // namespace kestiva::server::api
