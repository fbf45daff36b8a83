// The Gmail attachment index: Gmail-API accounts can store messages
// without their attachment list (the flag unset although Gmail lists the
// message among those with attachments, or HTML that refers to inline
// parts while the list is empty). A bounded background run per account
// asks Gmail for those messages in full and records their lists on the
// rows and in the attachments table, so flags, lists and rows are there
// without opening each message.
#include <algorithm>
#include <set>

#include "core/base/log.h"
#include "core/db/attachments/attachments.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {
namespace {

// With chunks of kFetchChunk, a full run makes at most three fetch calls: 60 / 20 = 3.
constexpr size_t kCandidatesPerRun = 60;
// Far above the 60 a run takes, because the database then drops the listed messages that need no
// index.
constexpr int kGmailIDsAsked = 1500;
constexpr size_t kFetchChunk = 20;

}  // namespace

// Does nothing without a runner or accounts. The runner is copied into the task so that the task
// itself can submit the follow-up once it knows whether anything was indexed.
void ContentService::submitGmailAttachmentIndex(const TaskSubmitter& runner, const std::vector<int64_t>& account_ids) {
  if (!runner || account_ids.empty()) return;
  // The queued task must not keep the service alive. weak_from_this yields an empty pointer unless
  // a shared_ptr owns the service, and the task would then end at once without work.
  std::weak_ptr<ContentService> weak = weak_from_this();
  runner(BackgroundTask{"gmail-attachment-index", "Indexing Gmail attachments", true, true,
                        [weak, account_ids, runner](const Context& ctx, BackfillProgress&) -> Error {
                          auto self = weak.lock();
                          if (!self) return {};
                          bool any = false;
                          for (int64_t id : account_ids) {
                            // Cancellation is looked at before each account and ends the task with
                            // the context's error, before any follow-up is submitted.
                            if (ctx.Done()) return ctx.Err();
                            auto n = self->indexGmailAttachmentsForAccount(ctx, id);
                            // One account's failure is logged and passed over, so the remaining
                            // accounts still get their turn and the task itself succeeds.
                            if (!n) {
                              Logf("gmail-attachment-index[%lld]: %s", static_cast<long long>(id),
                                   n.error().Message().c_str());
                              continue;
                            }
                            if (*n > 0) {
                              any = true;
                              Logf("gmail-attachment-index[%lld]: indexed %d email(s)", static_cast<long long>(id), *n);
                            }
                          }
                          // One follow-up covers the whole account list, and only when at least
                          // one message was newly stamped.
                          if (any) self->submitPrefetchAttachments(runner, account_ids);
                          return {};
                        }});
}

void ContentService::submitPrefetchAttachments(const TaskSubmitter& runner, const std::vector<int64_t>& account_ids) {
  if (!runner || account_ids.empty()) return;
  std::weak_ptr<ContentService> weak = weak_from_this();
  runner(BackgroundTask{"attachment-prefetch", "Caching attachments", true, true,
                        [weak, account_ids](const Context& ctx, BackfillProgress& progress) -> Error {
                          auto self = weak.lock();
                          // A service that is already gone counts as success: a default Error
                          // means no error.
                          return self ? self->runPrefetchPass(ctx, progress, account_ids) : Error();
                        }});
}

Error ContentService::runPrefetchPass(const Context&, BackfillProgress&, const std::vector<int64_t>&) { return {}; }

// Returns how many fetched messages were stamped, not how many rows: one message stored in two
// rows counts as 1. Accounts that have nothing to do with this index give 0 rather than an error.
Result<int> ContentService::indexGmailAttachmentsForAccount(const Context& ctx, int64_t account_id) {
  auto leased = leaseFunc(1)(ctx, account_id);
  if (!leased) {
    if (Is(leased.error(), errCloudSynced)) return 0;
    return Fail(leased.error());
  }
  // Handed back healthy on every way out: a failed call here says nothing
  // about the connection that the sync's own calls would not notice.
  struct Back {
    sync::LeasePtr lease;
    ~Back() {
      if (lease) lease->Done(true);
    }
  } back{std::move(*leased)};
  sync::ProviderPtr provider = back.lease->Provider;
  // The capability is optional, so a provider that lacks it yields null here. The raw pointer is
  // usable only while provider and the lease are held, which is until this method returns.
  auto* source = dynamic_cast<mailprovider::attachmentIndexSource*>(provider.get());
  if (!source) return 0;

  // provider message id → message id, in the order taken.
  std::vector<std::pair<std::string, std::string>> candidates;
  std::set<std::string> taken;
  std::set<std::string> inline_ids;
  // Inline candidates are taken first, because they are the ones that can fill the run without a
  // request for Gmail's list.
  auto inline_refs = db::EmailsWithInlineRefsNeedingIndex(*DB, account_id, static_cast<int>(kCandidatesPerRun));
  if (!inline_refs) return Fail(inline_refs.error());
  for (const auto& [pid, id] : *inline_refs) {
    if (candidates.size() >= kCandidatesPerRun) break;
    // Rows that share a provider id are fetched once; stampAttachmentIndex reaches the other
    // copies through their siblings.
    if (!taken.insert(pid).second) continue;
    candidates.emplace_back(pid, id);
    inline_ids.insert(pid);
  }
  // With 60 inline candidates the list request is skipped. With 1 there is room for 59 more, so
  // Gmail is asked.
  if (candidates.size() < kCandidatesPerRun) {
    auto ids = source->AttachmentMessageIDs(ctx, kGmailIDsAsked);
    if (!ids) return Fail(ids.error());
    auto needing = db::EmailsNeedingAttachmentIndex(*DB, account_id, *ids);
    if (!needing) return Fail(needing.error());
    for (const auto& [pid, id] : *needing) {
      if (candidates.size() >= kCandidatesPerRun) break;
      if (taken.insert(pid).second) candidates.emplace_back(pid, id);
    }
  }
  if (candidates.empty()) return 0;

  // Provider ids are unique in candidates thanks to taken, so building the map drops no entry.
  std::map<std::string, std::string> by_pid(candidates.begin(), candidates.end());
  std::set<std::string> stamped;
  int indexed = 0;
  Error stop;
  // 45 candidates, for example, go out as chunks of 20, 20 and 5; the inner bound on
  // candidates.size() cuts the last one short.
  for (size_t i = 0; i < candidates.size() && !stop; i += kFetchChunk) {
    if (ctx.Done()) {
      stop = ctx.Err();
      break;
    }
    std::vector<std::string> chunk;
    for (size_t j = i; j < candidates.size() && j < i + kFetchChunk; ++j) chunk.push_back(candidates[j].first);
    auto msgs = source->FetchWithAttachments(ctx, chunk);
    if (!msgs) {
      stop = msgs.error();
      break;
    }
    for (const auto& m : *msgs) {
      auto it = by_pid.find(m.MessageID);
      // Passes over answers that were not asked for, messages without attachments, and a message
      // returned a second time, which would otherwise be counted twice.
      if (it == by_pid.end() || m.Attachments.empty() || stamped.count(m.MessageID)) continue;
      if (stampAttachmentIndex(it->second, account_id, m.Attachments)) {
        stamped.insert(m.MessageID);
        ++indexed;
      }
    }
  }
  // Must come before the marking below: after an early stop, inline candidates of the chunks not
  // fetched would otherwise be marked empty without having been looked at.
  if (stop) return Fail(stop);  // what was stamped stays stamped

  // An inline candidate that Gmail shows without attachments is marked as
  // looked at, so it is not picked again; the others stay candidates.
  for (const auto& pid : inline_ids) {
    if (stamped.count(pid)) continue;
    const std::string& id = by_pid[pid];
    if (Error err = db::MarkAttachmentIndexEmpty(*DB, id)) {
      Logf("gmail-attachment-index[%lld]: mark empty %s: %s", static_cast<long long>(account_id), id.c_str(),
           err.Message().c_str());
    }
  }
  // Marking a message empty adds nothing to show, so the views are only dirtied when a list was
  // stamped. The hook may be unset.
  if (indexed > 0 && MarkViewsDirty) MarkViewsDirty(account_id);
  return indexed;
}

// Writes one list to the email and to its siblings that have no index yet. True means at least one
// of these rows was written.
bool ContentService::stampAttachmentIndex(const std::string& email_id, int64_t account_id,
                                          const std::vector<db::AttachmentInfo>& attachments) {
  if (attachments.empty()) return false;
  std::vector<db::AttachmentInfo> list;
  for (const auto& a : attachments) {
    db::AttachmentInfo info = a;
    info.LocalPath.clear();  // a path from elsewhere never names a file here
    list.push_back(std::move(info));
  }
  std::string json = db::EncodeAttachmentMetadata(list);
  std::vector<std::string> targets{email_id};
  // If the sibling lookup fails, only the siblings are left out; the email itself is still
  // stamped.
  if (auto siblings = db::SiblingEmailIDsWithoutAttachmentIndex(*DB, email_id)) {
    targets.insert(targets.end(), siblings->begin(), siblings->end());
  }
  bool any = false;
  for (const auto& target : targets) {
    // The stored count covers file attachments only, while the JSON keeps the full list.
    // mirrorAttachmentRows applies the same test, so count and table rows agree.
    const auto files = std::count_if(list.begin(), list.end(), mailheader::IsFileAttachment);
    if (Error err = db::SetEmailAttachmentIndex(*DB, target, json, static_cast<int>(files))) {
      Logf("attachment-index[%lld]: stamp %s: %s", static_cast<long long>(account_id), target.c_str(),
           err.Message().c_str());
      continue;
    }
    any = true;
    // Runs only after the row took its list, so a failed stamp leaves no new table rows behind for
    // that target.
    mirrorAttachmentRows(target, account_id, list);
  }
  return any;
}

void ContentService::mirrorAttachmentRows(const std::string& email_id, int64_t account_id,
                                          const std::vector<db::AttachmentInfo>& attachments) {
  for (const auto& a : attachments) {
    if (!mailheader::IsFileAttachment(a)) continue;
    db::AttachmentRow row;
    row.EmailID = email_id;
    row.AccountID = account_id;
    row.PartNum = a.PartNum;
    row.Filename = a.Filename;
    row.MimeType = a.MimeType;
    row.SizeBytes = a.Size;
    // Empty values are not assigned, so these columns keep the row's default instead of an empty
    // string.
    if (!a.ContentID.empty()) row.ContentID = a.ContentID;
    if (!a.Encoding.empty()) row.Encoding = a.Encoding;
    // A part that cannot be stored is logged and the next one is tried; the stamp on the email row
    // stands either way.
    if (auto r = db::UpsertAttachment(*DB, row); !r) {
      Logf("attachment-index[%lld]: upsert %s/%s: %s", static_cast<long long>(account_id), email_id.c_str(),
           a.PartNum.c_str(), r.error().Message().c_str());
    }
  }
}

}  // namespace kestiva::services::content
