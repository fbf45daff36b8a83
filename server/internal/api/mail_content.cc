// What the mail feed does not carry: bodies, attachments and calendar parts
// on demand, the accounts' download progress, history estimates and the
// history depth limit.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/services/content/reader_body.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/mail_routes.h"
#include "server/internal/reqstats/reqstats.h"

namespace kestiva::server::api {

namespace {

constexpr size_t kAttachmentServeMax = 26214400;  // 25 MiB

// Trimmed, so an id of nothing but blanks is empty and the handlers answer 400.
std::string MessageIDOf(const net::ServerRequest& r) { return std::string(TrimSpace(QueryValue(r, "messageId"))); }

// A JSON body as an object; nullopt when it does not decode.
std::optional<Json> BodyJSON(const net::ServerRequest& r) {
  auto j = DecodeObject(r.body);
  if (!j) return std::nullopt;
  return *j;
}

// The message a phone reads a part at a time, among the user's.
std::string PartsKey(const std::string& user, const std::string& account, const std::string& message_id) {
  // MailBody keeps a body under this key and MailBodyPart looks it up again, so both must build it
  // here. The account is lowercased so that another spelling of its case finds the same body; the
  // user in front keeps users apart.
  return user + '\n' + ToLowerASCII(account) + '\n' + message_id;
}

// Lets the read inside Part report a missing body as an error of its own, which MailBodyPart then
// turns into a 404 rather than a 500.
const Error errBodyGone = Error::New("mail/body: body not available");

// One part of what the reader shows of a body too large to show at once
// (its HTML, or its text): the kept whole of a message opened in parts,
// else the body read again.
void MailBodyPart(Server& s, net::ServerRequest& r, net::ResponseWriter& w, const std::string& user,
                  const std::string& account, const std::string& message_id, const std::string& part_text) {
  int64_t index = -1;
  // The sign is checked before the cast to size_t below, where -1 would become a huge index. "abc"
  // and "-1" both give 400; a number past the last part is left to Part and gives 404.
  if (!ParseInt64(part_text, index) || index < 0) return Plain(w, 400, "part must be a whole number of 0 or more");
  // Stays "kept" unless Part has to call the reader below, which overwrites it with the engine's
  // source. The outcome is therefore set only after Part returns.
  std::string source = "kept";
  auto part = s.mail_area->reader_bodies->Part(
      PartsKey(user, account, message_id), static_cast<size_t>(index),
      [&](const std::string&) -> Result<services::content::EmailBody> {
        // The three flags are prefetch, priority and extras: a part is an open by a reader, not a
        // prefetch, and its answer carries no extras.
        MailBodyAnswer got = s.Mail->MailBodyOpenWith(r.ctx, user, account, message_id, false, false, false);
        source = got.Source.empty() ? "unknown" : got.Source;
        if (got.Err) return Fail(got.Err);
        if (!got.Found) return Fail(errBodyGone);
        return services::content::EmailBody{std::move(got.Plain), std::move(got.HTML), {}};
      });
  reqstats::SetOutcome(reqstats::NoteFrom(r.ctx), source);
  if (part) {
    Json out{{"parts", part->Parts}, {"messageId", message_id}};
    if (part->IsText) {
      out["text"] = std::move(part->Text);
    } else {
      out["html"] = std::move(part->HTML);
    }
    return WriteSorted(w, 200, out);
  }
  const Error& err = part.error();
  if (Is(err, services::content::kErrNoSuchPart)) return Plain(w, 404, "no such part");
  // A missing body is passed as no error, just as MailBody passes an empty got.Err for a body not
  // found. When this returns true the answer has been written and nothing more may be sent.
  if (s.WriteReauthIfNeeded(w, user, account, Is(err, errBodyGone) ? Error() : err)) return;
  if (Is(err, errBodyGone)) return Plain(w, 404, "body not available");
  Logf("mail/body: user=%s account=%s part=%s: %s", user.c_str(), account.c_str(), part_text.c_str(),
       err.Message().c_str());
  Plain(w, 500, "server error");
}

}  // namespace

// A phone reads a body too large to show at once (a report of megabytes of
// HTML, a log of megabytes of text) as the desktop's reader does, a part at
// a time: with "parts=1" the answer holds the first part of the HTML, its
// text as far as that part goes, and the whole HTML's size ("htmlBytes");
// or, for a body shown as text, no HTML, the first part of the text and
// the whole text's size ("textBytes"). "part" asks for one part
// ({"html" or "text", "parts", "messageId"}). A caller that asks for
// neither (a desktop, which stores the whole body; a phone app of before
// the parts) gets the whole body.
void MailBody(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  const std::string message_id = MessageIDOf(r);
  if (account.empty() || message_id.empty()) return Plain(w, 400, "account and messageId required");
  // "part" wins over the other options: "prefetch", "prio", "privacy" and "parts" are not read for
  // such a request.
  if (const std::string part = QueryValue(r, "part"); !part.empty()) {
    return MailBodyPart(s, r, w, user, account, message_id, part);
  }
  const bool prefetch = QueryValue(r, "prefetch") == "1";
  // "prio" counts only together with "prefetch"; on a plain open it changes nothing.
  const bool priority = prefetch && QueryValue(r, "prio") == "1";
  // Extras are on unless the caller sends exactly "0"; an absent value leaves them on.
  const bool extras = QueryValue(r, "privacy") != "0";

  MailBodyAnswer got = s.Mail->MailBodyOpenWith(r.ctx, user, account, message_id, prefetch, priority, extras);
  reqstats::SetOutcome(reqstats::NoteFrom(r.ctx), got.Source.empty() ? "unknown" : got.Source);
  // Only a prefetch steps aside: an open waits for its answer, however
  // busy the account.
  if (Is(got.Err, ErrBodyPrefetchBusy)) {
    // The brief error wraps the busy one, so both arrive here and the narrower test picks the
    // wait: 5 seconds for brief, 20 for the rest.
    w.SetHeader("Retry-After", Is(got.Err, ErrBodyPrefetchBrief) ? "5" : "20");
    return Plain(w, 503, "busy");
  }
  if (!got.Err && got.Found) {
    size_t html_bytes = 0, text_bytes = 0;
    if (QueryValue(r, "parts") == "1") {
      // Hands the whole body over and takes back what the reader shows first, under the key
      // MailBodyPart uses for the later parts. The two sizes stay 0, and so out of the answer,
      // when "parts" was not asked for.
      services::content::ReaderBody cut = s.mail_area->reader_bodies->ForReader(
          PartsKey(user, account, message_id),
          services::content::EmailBody{std::move(got.Plain), std::move(got.HTML), {}});
      got.Plain = std::move(cut.Body.Plain);
      got.HTML = std::move(cut.Body.HTML);
      html_bytes = cut.HTMLBytes;
      text_bytes = cut.TextBytes;
    }
    Json out{{"bodyPlain", std::move(got.Plain)},
             {"bodyHtml", std::move(got.HTML)},
             {"messageId", message_id},
             {"subject", got.Subject}};
    if (html_bytes > 0) out["htmlBytes"] = html_bytes;
    if (text_bytes > 0) out["textBytes"] = text_bytes;
    if (got.PrivacyExtras && got.PrivacyExtras->is_object()) {
      // The extras are merged into the top level and would replace a key of the same name set
      // above. "inline" and "driveLinks" are set after them, so those two win over an extra of
      // that name.
      for (auto it = got.PrivacyExtras->begin(); it != got.PrivacyExtras->end(); ++it) out[it.key()] = it.value();
    }
    if (!got.Inline.empty()) {
      Json list = Json::array();
      for (const auto& p : got.Inline) {
        Json j{{"cid", p.CID}, {"part", p.Part}};
        if (!p.MimeType.empty()) j["mimeType"] = p.MimeType;
        if (p.Size != 0) j["size"] = p.Size;
        list.push_back(std::move(j));
      }
      out["inline"] = std::move(list);
    }
    if (!got.DriveLinks.empty()) {
      Json list = Json::array();
      for (const auto& l : got.DriveLinks) {
        list.push_back(Json{{"url", l.URL}, {"fileId", l.FileID}, {"kind", l.Kind}, {"title", l.Title}});
      }
      out["driveLinks"] = std::move(list);
    }
    return WriteSorted(w, 200, out);
  }
  // Comes before the 500 and the 404, so that an account that must sign in again is told so
  // instead. It is also called without an error, when the body was merely not found.
  if (s.WriteReauthIfNeeded(w, user, account, got.Err)) return;
  if (got.Err) {
    Logf("mail/body: user=%s account=%s prefetch=%s: %s", user.c_str(), account.c_str(), prefetch ? "true" : "false",
         got.Err.Message().c_str());
    return Plain(w, 500, "server error");
  }
  Plain(w, 404, "body not available");
}

void MailAttachment(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  const std::string message_id = MessageIDOf(r);
  const std::string part(TrimSpace(QueryValue(r, "part")));
  if (account.empty() || message_id.empty() || part.empty()) {
    return Plain(w, 400, "account, messageId and part required");
  }
  auto got = s.Mail->MailAttachment(r.ctx, user, account, message_id, part);
  // Two levels: the outer result fails with an error, the inner one is empty when there is no such
  // attachment. The first leads to a 500 below and the second to a 404, unless the reauth answer
  // comes first.
  if (got && *got) {
    const AttachmentBytes& a = **got;
    // Measured on the raw bytes, before Base64 makes them a third longer: a file of exactly
    // 26214400 bytes is served, as 34952536 characters.
    if (a.Bytes.size() > kAttachmentServeMax) return Plain(w, 413, "attachment too large to serve");
    return WriteSorted(
        w, 200,
        Json{{"content", encryption::Base64Encode(a.Bytes)}, {"filename", a.Filename}, {"mimeType", a.MimeType}});
  }
  const Error err = got ? Error() : got.error();
  if (s.WriteReauthIfNeeded(w, user, account, err)) return;
  if (err) {
    Logf("mail/attachment: user=%s account=%s part=%s: %s", user.c_str(), account.c_str(), part.c_str(),
         err.Message().c_str());
    return Plain(w, 500, "server error");
  }
  Plain(w, 404, "attachment not available");
}

void MailCalendarParts(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  const std::string message_id = MessageIDOf(r);
  if (account.empty() || message_id.empty()) return Plain(w, 400, "account and messageId required");
  auto got = s.Mail->MailCalendarParts(r.ctx, user, account, message_id);
  // A message without calendar parts is still an answer, 200 with an empty list; only an empty
  // inner value, no message at all, goes on to the 404.
  if (got && *got) {
    Json parts = Json::array();
    for (const auto& p : **got) parts.push_back(encryption::Base64Encode(p));
    return WriteSorted(w, 200, Json{{"parts", std::move(parts)}});
  }
  const Error err = got ? Error() : got.error();
  if (s.WriteReauthIfNeeded(w, user, account, err)) return;
  if (err) {
    Logf("mail/calendar-parts: user=%s: %s", user.c_str(), err.Message().c_str());
    return Plain(w, 500, "server error");
  }
  Plain(w, 404, "message not available");
}

void MailDownloadStatus(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  Json accounts = Json::array();
  for (const auto& p : s.Mail->DownloadStatus(UserOf(r))) {
    Json j{{"email", p.Email},
           {"window_days", p.WindowDays},
           {"target_days", p.TargetDays},
           {"server_message_count", p.ServerMessageCount},
           {"complete", p.Complete},
           {"last_activity", p.LastActivity}};
    // From here on a field is sent only when it has something to say: an empty text or a zero
    // count is left out, and "first_pass_complete" appears only as true.
    if (!p.FirstPass.empty()) j["first_pass"] = p.FirstPass;
    if (p.FirstPassComplete) j["first_pass_complete"] = true;
    if (p.FirstPassAttempts != 0) j["first_pass_attempts"] = p.FirstPassAttempts;
    if (!p.FirstPassError.empty()) j["first_pass_error"] = p.FirstPassError;
    if (!p.FirstPassNextRetryAt.empty()) j["first_pass_next_retry_at"] = p.FirstPassNextRetryAt;
    if (!p.FirstPassCompletedAt.empty()) j["first_pass_completed_at"] = p.FirstPassCompletedAt;
    if (!p.BackfillError.empty()) j["backfill_error"] = p.BackfillError;
    accounts.push_back(std::move(j));
  }
  WriteSorted(w, 200, Json{{"accounts", std::move(accounts)}});
}

void MailEstimateCounts(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  auto body = BodyJSON(r);
  std::string explicit_account;
  std::vector<int64_t> windows;
  // GetString returns an error, so a true value here means failure. The test of `body` must come
  // first, since the second half dereferences it.
  if (!body || GetString(*body, "account", explicit_account)) return Plain(w, 400, "bad request body");
  // A null list is treated like an absent one and ends in "windows required" below, not in "bad
  // request body".
  if (const Json* list = Member(*body, "windows"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Plain(w, 400, "bad request body");
    for (const Json& v : *list) {
      // One bad item refuses the whole request: [30, "90"] gives 400, and so does [30, 7.5].
      if (!v.is_number_integer()) return Plain(w, 400, "bad request body");
      windows.push_back(v.get<int64_t>());
    }
  }
  const std::string account = RequestAccount(r, explicit_account);
  if (account.empty()) return Plain(w, 400, "account required");
  if (windows.empty()) return Plain(w, 400, "windows required");
  auto got = s.Mail->EstimateCounts(r.ctx, user, account, windows);
  if (!got) {
    Logf("mail/estimate-counts: user=%s account=%s: %s", user.c_str(), account.c_str(),
         got.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  // JSON keys are text, so the day counts are written as strings: 120 messages for a window of 30
  // days become {"30": 120}.
  auto by_window = [](const std::map<int64_t, int64_t>& m) {
    Json out = Json::object();
    for (const auto& [days, n] : m) out[std::to_string(days)] = n;
    return out;
  };
  WriteSorted(w, 200,
              Json{{"counts", by_window(got->Counts)},
                   {"trash_spam_counts", by_window(got->TrashSpamCounts)},
                   {"gmail_label_overlap", got->GmailLabelOverlap}});
}

void MailSetBackfillCeiling(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  auto body = BodyJSON(r);
  std::string explicit_account;
  bool deepen = false;
  int64_t days = 0;
  if (!body || GetString(*body, "account", explicit_account) || GetBool(*body, "deepen", deepen)) {
    return Plain(w, 400, "bad request body");
  }
  if (GetInt64(*body, "days", days)) return Plain(w, 400, "bad request body");
  const std::string account = RequestAccount(r, explicit_account);
  if (account.empty()) return Plain(w, 400, "account required");
  // Checked even when "deepen" is set and `days` goes unused, so a negative value is refused
  // either way. An absent "days" counts as 0 and passes.
  if (days < 0) return Plain(w, 400, "days must be >= 0");
  Error err = deepen ? s.Mail->DeepenBackfillCeiling(user, account) : s.Mail->SetBackfillCeiling(user, account, days);
  // Must stand before the general test, which would answer 500 for an unknown account as well.
  if (Is(err, ErrAccountNotFound)) return Plain(w, 404, "account not found");
  if (err) {
    Logf("mail/set-backfill-ceiling: user=%s account=%s: %s", user.c_str(), account.c_str(), err.Message().c_str());
    return Plain(w, 500, "server error");
  }
  WriteSorted(w, 200, Json{{"ok", true}});
}

}  // namespace kestiva::server::api
