/*
 * Builds the database row that stands for a queued message in the account's local Sent folder.
 * insertLocalSentCopy looks up the folder and the account, fills the row using the other functions
 * here, then writes in two steps: the row first, then the body under that row's id. A missing
 * folder or account ends the work before anything is written. The other functions touch no
 * database and keep no state between calls.
 */
#include "core/services/send/sent_copy.h"

#include <cinttypes>
#include <unordered_map>

#include "core/base/json.h"
#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/sqlite/store_util.h"
#include "core/encryption/base64.h"
#include "core/services/compose/cid.h"

namespace kestiva::services::send {

namespace {
constexpr size_t kPreviewBytes = 400;
constexpr size_t kMaxEmbeddedImage = 15728640;
}  // namespace

std::string previewFromBody(std::string_view text) {
  std::string out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // Only trailing whitespace was left; going on would add a stray blank at the end.
    if (i == start) break;
    if (!out.empty()) out += ' ';
    out.append(text.substr(start, i - start));
    // Stops a long body from being scanned to its end. The last word may overshoot: 398 bytes, a
    // blank and a 10-byte word make 409, which the cut below shortens.
    if (out.size() >= kPreviewBytes) break;
  }
  // Resizing straight to 400 could split a multi-byte character, so CutUTF8 decides the length.
  if (out.size() > kPreviewBytes) out.resize(CutUTF8(out, kPreviewBytes).size());
  return out;
}

std::optional<std::string> encodeAddrList(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return DumpJSONTexts(list);
}

std::pair<std::string, int64_t> sentAttachmentMetadata(const std::vector<smtp::Attachment>& atts) {
  if (atts.empty()) return {"", 0};
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& a : atts) {
    nlohmann::ordered_json o;
    o["filename"] = a.Filename;
    o["mime_type"] = a.MIMEType;
    // Counts the raw content bytes, before any base64 growth.
    o["size"] = a.Content.size();
    o["part_num"] = "";
    if (!a.ContentID.empty()) o["content_id"] = a.ContentID;
    arr.push_back(std::move(o));
  }
  return {DumpJSON(arr), static_cast<int64_t>(atts.size())};
}

std::string sentCopyHTML(const std::string& html, const std::vector<smtp::Attachment>& atts) {
  // The lower-cased copy serves the search only; the HTML is returned with its own letter case.
  if (html.empty() || atts.empty() || ToLowerASCII(html).find("cid:") == std::string::npos) return html;
  std::unordered_map<std::string, const smtp::Attachment*> by_key;
  for (const auto& a : atts) {
    std::string key = compose::CIDKey(a.ContentID);
    // A picture skipped here is not found by the lookup below, so its reference stays.
    if (key.empty() || a.Content.empty() || a.Content.size() > kMaxEmbeddedImage) continue;
    // emplace keeps the first attachment when two share a key. The pointers refer into atts, which
    // outlives the map.
    by_key.emplace(key, &a);
  }
  if (by_key.empty()) return html;
  return compose::MapCIDImageSrc(html, [&](const std::string& id) -> compose::CIDReplacement {
    auto it = by_key.find(compose::CIDKey(id));
    if (it == by_key.end()) return {};
    std::string type = ToLowerASCII(TrimSpace(it->second->MIMEType));
    // Parameters don't belong in the data URL: "image/PNG; name=a.png" becomes "image/png".
    if (auto semi = type.find(';'); semi != std::string::npos) type = std::string(TrimSpace(type.substr(0, semi)));
    if (type.rfind("image/", 0) != 0) return {};
    return {"data:" + type + ";base64," + encryption::Base64Encode(it->second->Content), true};
  });
}

std::string insertLocalSentCopy(db::Database& db, const LocalSentCopy& c, TimePoint now) {
  std::optional<db::Folder> sent;
  if (auto folders = db::ListFoldersByAccount(db, c.AccountID)) {
    for (const auto& f : *folders) {
      if (f.FolderType && *f.FolderType == "sent") {
        sent = f;
        break;
      }
    }
  }
  if (!sent) return "";
  auto account = db::GetAccount(db, c.AccountID);
  if (!account) {
    Logf("send: local Sent copy: load account %" PRId64 ": %s", c.AccountID, account.error().Message().c_str());
    return "";
  }
  // Static, so that atts has a lasting empty list to refer to when the message has no attachments.
  static const std::vector<smtp::Attachment> kNone;
  const auto& atts = c.Attachments ? *c.Attachments : kNone;
  db::EmailDB e;
  e.ID = RandomHex(16);
  e.AccountID = c.AccountID;
  e.FolderID = sent->ID;
  e.FolderName = sent->RemoteName;
  e.UID = db::PlaceholderUID(c.MessageID);
  e.MessageID = c.MessageID;
  e.SenderName = account->DisplayName ? std::string(TrimSpace(*account->DisplayName)) : "";
  e.SenderEmail = account->Email;
  e.Subject = c.Subject;
  e.Preview = previewFromBody(c.Text);
  // Fractions of a second are dropped: 12:00:05.9 is stored as 12:00:05.
  e.Timestamp = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now));
  e.IsRead = true;
  e.ToAddrs = encodeAddrList(c.To);
  e.CcAddrs = encodeAddrList(c.Cc);
  if (!c.ThreadID.empty()) e.ThreadID = c.ThreadID;
  if (!c.InReplyTo.empty()) e.InReplyTo = c.InReplyTo;
  if (!atts.empty()) {
    auto [meta, n] = sentAttachmentMetadata(atts);
    e.HasAttachment = true;
    e.AttachmentCount = n;
    e.AttachmentMetadata = meta;
  }
  // The copy is what the user waits to see: background writers yield.
  db::ForegroundWriteScope fg(db);
  // The row must exist before UpdateEmailBody can address it by id, so a failure here ends the
  // copy.
  if (Error err = db::UpsertEmail(db, e)) {
    Logf("send: local Sent copy upsert for account %" PRId64 ": %s", c.AccountID, err.Message().c_str());
    return "";
  }
  if (Error err = db::UpdateEmailBody(db, e.ID, c.Text, sentCopyHTML(c.HTML, atts))) {
    Logf("send: local Sent copy body for account %" PRId64 ": %s", c.AccountID, err.Message().c_str());
  }
  // Also reached when only the body write failed: the row is there, so the caller still gets its
  // id.
  return e.ID;
}

}  // namespace kestiva::services::send
