// The default road of fetched mail into the store, until the ingest service
// takes it over: one row per message and folder, written with the store's
// bulk upsert. Also the store-backed view of the operations queue.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/base/json.h"
#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/operations/masks.h"
#include "core/imap/envelope.h"
#include "core/services/sync/folders/folders.h"

namespace kestiva::services::sync::folders {

namespace {

std::string newEmailID(TimePoint now) {
  auto hex = TryRandomHex(16);
  if (hex) return *hex;
  return "ts-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

std::optional<std::string> Trimmed(const std::string& v) {
  std::string_view t = TrimSpace(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string JSONList(const std::vector<std::string>& v) { return DumpJSONTexts(v); }

// A time as a mail source may write it: RFC 3339, a Date header or an
// IMAP INTERNALDATE.
std::optional<TimePoint> ParseMailTime(const std::string& text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  if (auto t = ParseRFC3339(text)) return *t;
  std::optional<std::string> v = imap::DateHeaderToRFC3339(text);
  if (!v) v = imap::InternalDateToRFC3339(text);
  if (!v) return std::nullopt;
  if (auto t = ParseRFC3339(*v)) return *t;
  return std::nullopt;
}

// The received time normalised to UTC. When it is missing or unreadable the
// Date header, then the received time in another form, stand in: stamping
// such mail with the clock would put old mail at the top of every list.
// The clock is only for a message that gives no readable time at all.
std::string RowTimestamp(const mailprovider::ProviderMessage& m, TimePoint now) {
  if (!m.ReceivedAt.empty()) {
    if (auto t = ParseRFC3339(m.ReceivedAt)) return FormatRFC3339(*t);
  }
  if (auto t = ParseMailTime(m.Date)) return FormatRFC3339(*t);
  if (auto t = ParseMailTime(m.ReceivedAt)) return FormatRFC3339(*t);
  return FormatRFC3339(now);
}

class StoreIngest final : public Ingest {
 public:
  explicit StoreIngest(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  IngestOutcome IngestBatch(const Context& ctx, const ProviderPtr&, const db::Account& account,
                            const db::Folder& folder, Messages messages, IngestKind) override {
    if (messages.empty()) return {};
    std::vector<db::EmailDB> rows = BuildRows(account, folder, messages);
    messages.clear();
    return Store(ctx, rows);
  }

  // The rows are all this road needs: the messages go as soon as they are
  // built.
  void PrepareBatch(const db::Account& account, const db::Folder& folder, FetchedBatch& batch, IngestKind) override {
    if (!batch.rows.empty() || batch.messages.empty()) return;
    batch.rows = BuildRows(account, folder, batch.messages);
    batch.messages = Messages();
  }

  IngestOutcome IngestPrepared(const Context& ctx, const ProviderPtr&, const db::Account& account,
                               const db::Folder& folder, FetchedBatch batch, IngestKind) override {
    if (batch.rows.empty()) {
      if (batch.messages.empty()) return {};
      batch.rows = BuildRows(account, folder, batch.messages);
    }
    return Store(ctx, batch.rows);
  }

  Result<int64_t> IngestDeltaMessage(const Context& ctx, const db::Account& account,
                                     const mailprovider::ProviderMessage& message,
                                     const std::vector<db::Folder>& folders, bool) override {
    std::vector<db::EmailDB> rows;
    TimePoint now = db_->clock().Now();
    for (const auto& f : folders) rows.push_back(BuildEmailDB(account.ID, f, message, now));
    if (rows.empty()) return 0;
    if (Error err = db::BulkUpsertEmails(ctx, *db_, rows)) return Fail(err);
    return static_cast<int64_t>(rows.size());
  }

 private:
  std::vector<db::EmailDB> BuildRows(const db::Account& account, const db::Folder& folder, const Messages& messages) {
    std::vector<db::EmailDB> rows;
    rows.reserve(messages.size());
    TimePoint now = db_->clock().Now();
    for (const auto& m : messages) rows.push_back(BuildEmailDB(account.ID, folder, m, now));
    return rows;
  }

  IngestOutcome Store(const Context& ctx, const std::vector<db::EmailDB>& rows) {
    IngestOutcome out;
    if (Error err = db::BulkUpsertEmails(ctx, *db_, rows)) {
      out.err = Wrap("upsert", err);
      return out;
    }
    out.stored = static_cast<int64_t>(rows.size());
    return out;
  }

  std::shared_ptr<db::Database> db_;
};

class StoreOpenOps final : public OpenOps {
 public:
  explicit StoreOpenOps(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // The queue's own readers: they keep to the indexes that fit (a plain
  // "state IN (...)" here walked every open row) and read payloads the way
  // the queue wrote them.
  Result<std::map<std::string, OpMask>> OpenOpsForEmails(const std::vector<std::string>& email_ids) override {
    auto ops = db::OpenOpsForEmails(*db_, email_ids);
    if (!ops) return Fail(ops.error());
    std::map<std::string, OpMask> out;
    for (const auto& [email_id, list] : *ops) {
      db::OpMask m = db::MaskForOps(list);
      if (m.MoveOrDelete || m.Seen || m.Flagged) out[email_id] = OpMask{m.MoveOrDelete, m.Seen, m.Flagged};
    }
    return out;
  }

  Result<std::unordered_set<std::string>> OpenOutboundProviderMsgIDs(int64_t account_id) override {
    return db::OpenOutboundProviderMsgIDs(*db_, account_id);
  }

 private:
  std::shared_ptr<db::Database> db_;
};

class NoOpenOps final : public OpenOps {
 public:
  Result<std::map<std::string, OpMask>> OpenOpsForEmails(const std::vector<std::string>&) override {
    return std::map<std::string, OpMask>{};
  }
  Result<std::unordered_set<std::string>> OpenOutboundProviderMsgIDs(int64_t) override {
    return std::unordered_set<std::string>{};
  }
};

}  // namespace

db::EmailDB BuildEmailDB(int64_t account_id, const db::Folder& folder, const mailprovider::ProviderMessage& m,
                         TimePoint now) {
  db::EmailDB e;
  e.ID = newEmailID(now);
  e.AccountID = account_id;
  e.FolderID = folder.ID;
  e.UID = parseUIDFromProviderID(m.MessageID);
  if (!m.RFCMessageID.empty()) e.MessageID = m.RFCMessageID;
  e.SenderName = m.FromName;
  e.SenderEmail = m.FromEmail;
  e.Subject = m.Subject;
  e.Preview = m.Preview;
  e.Timestamp = RowTimestamp(m, now);
  e.IsRead = m.IsSeen || EqualFoldASCII(TrimSpace(folder.FolderType.value_or("")), "sent");
  e.IsImportant = m.IsFlagged;
  e.HasAttachment = m.HasAttachments;
  e.Labels = folder.RemoteName.empty() ? std::string("[]") : JSONList({folder.RemoteName});
  e.FolderName = folder.RemoteName;
  e.AttachmentCount = std::count_if(m.Attachments.begin(), m.Attachments.end(), mailheader::IsFileAttachment);
  if (!m.Attachments.empty()) {
    Json a = Json::array();
    for (const auto& att : m.Attachments) {
      Json o = {{"filename", att.Filename}, {"mime_type", att.MimeType}, {"size", att.Size}, {"part_num", att.PartNum}};
      if (!att.Encoding.empty()) o["encoding"] = att.Encoding;
      if (!att.ContentID.empty()) o["content_id"] = att.ContentID;
      if (att.Inline) o["inline"] = true;
      a.push_back(std::move(o));
    }
    e.AttachmentMetadata = DumpJSON(a);
  }
  e.ProviderMessageID = m.MessageID;
  if (!m.GmailThreadID.empty()) e.GmailThreadID = m.GmailThreadID;
  if (!m.To.empty()) e.ToAddrs = JSONList(m.To);
  e.CcAddrs = JSONList(m.Cc);
  e.References = JSONList(m.References);
  if (!m.InReplyTo.empty()) e.InReplyTo = m.InReplyTo;
  e.ListUnsubscribe = Trimmed(m.ListUnsubscribe);
  e.ListUnsubscribePost = Trimmed(m.ListUnsubscribePost);
  e.Precedence = Trimmed(m.Precedence);
  return e;
}

std::shared_ptr<Ingest> NewStoreIngest(std::shared_ptr<db::Database> db) {
  return std::make_shared<StoreIngest>(std::move(db));
}

std::shared_ptr<OpenOps> NewStoreOpenOps(std::shared_ptr<db::Database> db) {
  return std::make_shared<StoreOpenOps>(std::move(db));
}

std::shared_ptr<OpenOps> NewNoOpenOps() { return std::make_shared<NoOpenOps>(); }

}  // namespace kestiva::services::sync::folders
