// See ai_exchange.h.
#include "core/services/edition/ai_exchange.h"

#include <cstdlib>

#include "core/base/text.h"
#include "core/db/agent/agent.h"
#include "core/db/accounts/accounts.h"
#include "core/services/edition/lead.h"
#include "core/services/hubagent/hubagent.h"
#include "core/services/edition/service.h"

namespace kestiva::services::edition {

namespace {

// At most n characters: a longer text keeps n-1 and "…".
std::string cutAtChars(const std::string& s, size_t n) {
  // Expects n of at least 1; factLine handles its limit of 0 before calling.
  if (CharCount(s) <= n) return s;
  size_t seen = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // on the start of a character. With n = 4, "abcdef" stops at index 3 and becomes "abc…", four
    // characters in all.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == n - 1) break;
    ++seen;
  }
  return s.substr(0, i) + "\xE2\x80\xA6";
}

}  // namespace

OrderedJson ToJSON(const EditionAIRequest& r) {
  OrderedJson j = {{"account", r.Account}};
  if (r.GroupID != 0) j["groupId"] = r.GroupID;
  j["day"] = r.Day;
  j["timeZone"] = r.TimeZone;
  if (!r.ScopeAccounts.empty()) j["scopeAccounts"] = r.ScopeAccounts;
  return j;
}

// Only a body that is not a JSON object fails. A field of the wrong type keeps its default, for
// example a groupId sent as the text "7", so the caller has to check the values it needs.
Result<EditionAIRequest> ParseEditionAIRequest(const std::string& text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(Error::New("bad request body"));
  EditionAIRequest r;
  r.Account = jsonText(*j, "account");
  if (auto it = j->find("groupId"); it != j->end() && it->is_number_integer()) r.GroupID = it->get<int64_t>();
  r.Day = jsonText(*j, "day");
  r.TimeZone = jsonText(*j, "timeZone");
  if (auto it = j->find("scopeAccounts"); it != j->end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) r.ScopeAccounts.push_back(v.get<std::string>());
    }
  }
  return r;
}

OrderedJson ToJSON(const EditionAIWire& w) {
  OrderedJson j = {{"status", w.Status}};
  // Zero and empty fields are left out here, and ParseEditionAIWire reads a missing text field as
  // empty, so the round trip keeps the meaning.
  if (w.RetryAfter != 0) j["retryAfter"] = w.RetryAfter;
  if (!w.Model.empty()) j["model"] = w.Model;
  j["day"] = w.Day;
  j["timeZone"] = w.TimeZone;
  if (!w.Scope.empty()) j["scope"] = w.Scope;
  if (!w.Summaries.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& s : w.Summaries) {
      OrderedJson o = {{"key", s.Key}, {"summary", s.Summary}};
      if (!s.CreatedAt.empty()) o["createdAt"] = s.CreatedAt;
      a.push_back(std::move(o));
    }
    j["summaries"] = std::move(a);
  }
  if (w.Topics) j["topics"] = ToJSON(*w.Topics);
  if (!w.TopicsCreatedAt.empty()) j["topicsCreatedAt"] = w.TopicsCreatedAt;
  return j;
}

Result<EditionAIWire> ParseEditionAIWire(const std::string& text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(Error::New("edition-ai: the sync server's answer is not a JSON object"));
  EditionAIWire w;
  w.Status = jsonText(*j, "status");
  if (auto it = j->find("retryAfter"); it != j->end() && it->is_number_integer()) {
    // Clamped as a 64-bit value before narrowing, so the cast to int can't overflow: 90000 becomes
    // 86400, one day in seconds, and -5 becomes 0.
    w.RetryAfter = static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, 86400));
  }
  w.Model = jsonText(*j, "model");
  w.Day = jsonText(*j, "day");
  w.TimeZone = jsonText(*j, "timeZone");
  w.Scope = jsonText(*j, "scope");
  if (auto it = j->find("summaries"); it != j->end() && it->is_array()) {
    for (const auto& s : *it) {
      // An entry without a key is kept with an empty one; StoreEditionAIWire skips it later.
      if (s.is_object()) w.Summaries.push_back({jsonText(s, "key"), jsonText(s, "summary"), jsonText(s, "createdAt")});
    }
  }
  // Topics go back to text so that the parser for stored payloads reads them too, which gives both
  // sources the same rules.
  if (auto it = j->find("topics"); it != j->end() && it->is_object()) w.Topics = ParseEditionTopicsPayload(it->dump());
  w.TopicsCreatedAt = jsonText(*j, "topicsCreatedAt");
  return w;
}

OrderedJson ToJSON(const FeedEditionAIRefresh& r) {
  OrderedJson j = {{"status", r.Status}, {"fresh", r.Fresh}};
  if (r.RetryAfter != 0) j["retryAfter"] = r.RetryAfter;
  return j;
}

// Makes one line in three steps: runs of white space become one space, quotes at the ends come
// off, then the text is cut. Cutting last keeps removed characters from counting toward the limit.
std::string factLine(std::string_view text, size_t limit) {
  std::string s;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A gap is only remembered here and written before the next visible character. Leading and
      // trailing white space therefore vanishes: " a \n b " gives "a b".
      blank = !s.empty();
      continue;
    }
    if (blank) s += ' ';
    blank = false;
    s += c;
  }
  // Quotes around the whole line, straight or curly.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::string_view q : {std::string_view("\""), std::string_view("\xE2\x80\x9C"), std::string_view("\xE2\x80\x9D")}) {
      if (s.size() >= q.size() && s.compare(0, q.size(), q) == 0) {
        s.erase(0, q.size());
        trimmed = true;
      }
      if (s.size() >= q.size() && s.compare(s.size() - q.size(), q.size(), q) == 0) {
        s.erase(s.size() - q.size());
        trimmed = true;
      }
    }
  }
  // Taking off quotes can expose a space that stood just inside them.
  s = std::string(TrimSpace(s));
  return limit == 0 ? s : cutAtChars(s, limit);
}

std::pair<std::string, TimePoint> wireCreatedAt(const std::string& text, TimePoint now) {
  auto t = ParseRFC3339(TrimSpace(text));
  if (!t) return {"", TimePoint{}};
  // A time ahead of the local clock is pulled back to now. With now at 12:00:00.5, a text saying
  // 12:05 gives 12:00:00 after rounding down.
  TimePoint at = std::min(*t, now);
  at = std::chrono::floor<std::chrono::seconds>(at);
  return {FormatRFC3339(at), at};
}

// Returns true when at least one row was written, which RefreshFeedEditionAI reports as Fresh. A
// failed write does not stop the loop; it just doesn't count.
bool StoreEditionAIWire(db::Database* db, int64_t group_id, TimePoint now, const EditionAIWire& w) {
  if (!db || group_id <= 0) return false;
  bool wrote = false;
  std::vector<std::string> keys;
  for (const auto& s : w.Summaries) keys.push_back(s.Key);
  auto cached = db::LatestAgentOutputsForSubjects(Context(), *db, group_id, kEditionSummaryKind, keys, now);
  for (const auto& s : w.Summaries) {
    const std::string key = ToLowerASCII(TrimSpace(s.Key));
    // The prefix is tested after lowercasing, so "LOCAL:x" is skipped like "local:x". Keys that
    // are blank after trimming are skipped too.
    if (key.empty() || key.rfind("local:", 0) == 0) continue;
    if (cached) {
      auto it = cached->find(key);
      if (it == cached->end()) it = cached->find(s.Key);
      // A cached summary of the current prompt version is kept and the received one ignored. If
      // the lookup itself failed, this check is passed over and the summaries are written.
      if (it != cached->end() && it->second.PromptVersion == kEditionPromptVersion) continue;
    }
    auto [created, at] = wireCreatedAt(s.CreatedAt, now);
    db::AgentOutput o;
    o.GroupID = group_id;
    o.Kind = kEditionSummaryKind;
    o.SubjectKey = key;
    o.SourceMessageIDs = DumpJSON(Json::array({key}));
    o.Payload = EncodeEditionSummaryPayload(factLine(s.Summary, 160));
    o.Model = w.Model;
    o.PromptVersion = kEditionPromptVersion;
    o.ProducedBy = "server";
    o.CreatedAt = created;
    // The lifetime counts from when the summary was made, not from when it arrived: one made ten
    // days ago has twenty days left. Without a readable time it counts from now.
    o.ExpiresAt = editionSummaryExpiry(created.empty() ? now : at);
    if (db::PutAgentOutput(*db, o)) wrote = true;
  }
  if (w.Topics && !w.Topics->Topics.empty() && !w.Day.empty()) {
    // Must stay equal to what editionTopicsSubject builds, since ReadEditionAICache looks the row
    // up by that string.
    std::string subject = w.Day + "|" + w.TimeZone;
    if (!w.Scope.empty()) subject += "|" + w.Scope;
    const std::string payload = DumpJSON(ToJSON(*w.Topics));
    auto stored = db::LatestAgentOutput(*db, group_id, kEditionTopicsKind, subject, now);
    // Receiving the same topics again writes no row, so a repeated refresh does not report them as
    // fresh.
    bool same = stored && *stored && (*stored)->PromptVersion == kEditionPromptVersion && (*stored)->Payload == payload;
    if (!same) {
      db::AgentOutput o;
      o.GroupID = group_id;
      o.Kind = kEditionTopicsKind;
      o.SubjectKey = subject;
      o.SourceMessageIDs = DumpJSON(OrderedJson(w.Topics->Keys));
      o.Payload = payload;
      o.Model = w.Model;
      o.PromptVersion = kEditionPromptVersion;
      o.ProducedBy = "server";
      o.CreatedAt = wireCreatedAt(w.TopicsCreatedAt, now).first;
      // Topics expire by their edition day, unlike summaries, which expire by their creation time.
      o.ExpiresAt = editionTopicsExpiry(w.Day, w.TimeZone);
      if (db::PutAgentOutput(*db, o)) wrote = true;
    }
  }
  return wrote;
}

Result<EditionAIWire> HubAgent::EditionAIViaServer(const Context& ctx, const std::string& account,
                                                   const std::string& day, const std::string& zone,
                                                   const std::vector<std::string>& scope) const {
  // A blank account is refused before the session is looked at, so that error comes first even
  // when there is no connection.
  if (TrimSpace(account).empty()) return Fail(Error::New("edition-ai: account required"));
  if (!r_ || !r_->session().HasSession()) return Fail(hubclient::kErrHubUnreachable);
  EditionAIRequest req;
  req.Account = std::string(TrimSpace(account));
  req.Day = day;
  req.TimeZone = zone;
  // RefreshFeedEditionAI compares the signature of the scope it passed in with the one in the
  // answer, so the accounts sent here have to describe the same set.
  req.ScopeAccounts = NormalizeEditionScope(scope);
  auto body = r_->Post(ctx, "/agent/edition-ai", req.Account, DumpJSON(ToJSON(req)));
  if (!body) return Fail(body.error());
  return ParseEditionAIWire(*body);
}

void EditionService::RecordEditionOpen(int64_t group_id, const std::string& email_id, const std::string& sender,
                                       const std::string& kind, const std::string& topic, const std::string& day) {
  // Feedback is optional; without a callback the open is not recorded.
  if (!RecordFeedback) return;
  // Keys in sorted order: day, kind, topic.
  Json detail = Json::object();
  // Ten characters hold a day written as YYYY-MM-DD, so a longer timestamp loses its time part. A
  // blank day is left out.
  if (std::string d(TrimSpace(day).substr(0, 10)); !d.empty()) detail["day"] = d;
  // An unknown kind is recorded as topics, so the field is present in every record.
  detail["kind"] = kind == kEditionSummaryKind || kind == kEditionTopicsKind ? kind : kEditionTopicsKind;
  if (std::string t = cutAtChars(std::string(TrimSpace(topic)), 40); !t.empty()) detail["topic"] = t;
  RecordFeedback(group_id, sender, email_id, "edition_open", DumpJSON(detail));
}

// Conditions that rule out a refresh come back as a Status in a successful result. Only a failing
// scope or day lookup gives an error.
Result<FeedEditionAIRefresh> EditionService::RefreshFeedEditionAI(const Context& ctx, int64_t group_id,
                                                                  int64_t account_id,
                                                                  const std::vector<int64_t>& excluded,
                                                                  const std::string& day, const std::string& zone) {
  FeedEditionAIRefresh out;
  if (group_id <= 0 || !DB) {
    out.Status = "unavailable";
    return out;
  }
  // A missing callback counts as switched off.
  if (!EditionAIEnabled || !EditionAIEnabled(group_id)) {
    out.Status = "ai_off";
    return out;
  }
  // An empty address covers three cases at once: no Hub, the server agent not preferred, or no
  // cloud account found for the group.
  const std::string cloud =
      Hub && hubagent::serverAgentPreferred() ? hubagent::cloudAccountEmailForGroup(*DB, group_id) : "";
  if (cloud.empty()) {
    out.Status = "unavailable";
    return out;
  }
  auto ids = editionScope(*DB, group_id, account_id, excluded);
  if (!ids) return Fail(ids.error());
  if (ids->empty()) {
    out.Status = "empty";
    return out;
  }
  auto scope = editionScopeEmails(DB.get(), group_id, *ids).first;
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(20));
  auto resolved = EditionDay(day, zone, Now());
  if (!resolved) {
    // Each path releases the timeout itself: here before the early return, and below right after
    // the request, since nothing later uses c.
    cancel();
    return Fail(resolved.error());
  }
  auto w = Hub->EditionAIViaServer(c, cloud, resolved->first, resolved->second, scope);
  cancel();
  // A failed request or an unreadable answer becomes the status "failed"; the error text is not
  // passed on.
  if (!w) {
    out.Status = "failed";
    return out;
  }
  // Topics made for another set of accounts are never stored.
  const std::string sig = EditionScopeSig(scope);
  // Summaries belong to single issues and stay valid for any scope, so they are still stored. For
  // example, an unscoped answer to a request for two accounts loses its topics but keeps its
  // summaries.
  if (w->Scope != sig) {
    w->Scope = sig;
    w->Topics.reset();
    w->TopicsCreatedAt.clear();
  }
  // The time is read again because the request may have taken up to 20 seconds, and creation times
  // are capped at this value.
  out.Fresh = StoreEditionAIWire(DB.get(), group_id, Now(), *w);
  // The server's own status is passed through unchanged, so it can say pending while Fresh is true
  // because some summaries were already stored.
  out.Status = w->Status;
  out.RetryAfter = w->RetryAfter;
  return out;
}

}  // namespace kestiva::services::edition
