// Read, starred, moves, labels and deletes: every change but deleting a
// draft is a change of the message's labels.
#include <algorithm>

#include "core/base/text.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/mailprovider/gmailapi/retry.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

// Turns read state, stars, moves and added labels into Gmail label edits, and deletes into a trash
// request or a draft delete. Edits of one message meet in modifyLabels, which filters the label
// lists, connects, decodes the id and sends one request through Do. MarkReadBulk and DeleteMessage
// connect and decode for themselves. MoveMessage and AddLabel first resolve names to label ids and
// create a missing target. API errors from the changing requests pass through mapNotFound, so
// callers can test for one not-found error.
constexpr size_t kBatchModifyIDs = 1000;
constexpr int kDraftPageSize = 500;
// Bounds the draft search to 50 × 500 = 25000 drafts; a draft beyond that is not found and its
// message is trashed instead.
constexpr int kMaxDraftPages = 50;
constexpr std::string_view kDraftsFolder = "[Gmail]/Drafts";

// Drops SENT, DRAFT and CHAT, which Gmail refuses to change; true when a
// label is left in either list.
bool stripUnmodifiableLabels(std::vector<std::string>& add, std::vector<std::string>& remove) {
  std::erase_if(add, [](const std::string& l) { return IsUnmodifiableLabel(l); });
  std::erase_if(remove, [](const std::string& l) { return IsUnmodifiableLabel(l); });
  return !add.empty() || !remove.empty();
}

}  // namespace

Error Provider::modifyLabels(const Context& ctx, const std::string& id, std::vector<std::string> add,
                             std::vector<std::string> remove) {
  // Runs before connecting and decoding, so an edit with nothing left to change succeeds without a
  // request, even for an id that would not decode.
  if (!stripUnmodifiableLabels(add, remove)) return {};
  auto svc = connected(ctx);
  if (!svc) return svc.error();
  auto hex = decodeMessageID(id);
  if (!hex) return hex.error();
  return mapNotFound(Do(
      ctx, [&] { return (*svc)->ModifyMessage(ctx, *hex, add, remove); }, cost::kMessagesModify));
}

Error Provider::MarkRead(const Context& ctx, const std::string&, const std::string& id, bool read) {
  if (read) return modifyLabels(ctx, id, {}, {"UNREAD"});
  return modifyLabels(ctx, id, {"UNREAD"}, {});
}

Error Provider::MarkFlagged(const Context& ctx, const std::string&, const std::string& id, bool flagged) {
  if (flagged) return modifyLabels(ctx, id, {"STARRED"}, {});
  return modifyLabels(ctx, id, {}, {"STARRED"});
}

Error Provider::MarkReadBulk(const Context& ctx, const std::string&, const std::vector<std::string>& ids, bool read) {
  if (ids.empty()) return {};
  auto svc = connected(ctx);
  if (!svc) return svc.error();
  std::vector<std::string> hex;
  hex.reserve(ids.size());
  for (const auto& id : ids) {
    // Undecodable ids are skipped so that one bad id does not block the rest. If none is left, the
    // loop below does not run and the call succeeds.
    if (auto h = decodeMessageID(id)) hex.push_back(std::move(*h));
  }
  const std::vector<std::string> unread = {"UNREAD"}, none;
  // 2501 ids go out as 1000, 1000 and 501. An error stops the loop, and batches already sent stay
  // applied.
  for (size_t i = 0; i < hex.size(); i += kBatchModifyIDs) {
    std::vector<std::string> batch(hex.begin() + static_cast<ptrdiff_t>(i),
                                   hex.begin() + static_cast<ptrdiff_t>(std::min(hex.size(), i + kBatchModifyIDs)));
    Error err = Do(
        ctx, [&] { return (*svc)->BatchModify(ctx, batch, read ? none : unread, read ? unread : none); },
        cost::kMessagesBatchModify);
    if (err) return mapNotFound(err);
  }
  return {};
}

Result<std::string> Provider::MoveMessage(const Context& ctx, const std::string& from, const std::string& id,
                                          const std::string& to) {
  std::vector<std::string> add, remove;
  // The source never fails a move: an unknown source only removes nothing.
  if (auto src = resolveLabelID(ctx, from); src && *src && !(*src)->empty()) remove.push_back(**src);
  // The lookup has three outcomes: an error, no value for an unknown name, or an empty id for a
  // folder that has no label. Archiving from INBOX to All Mail therefore adds nothing and just
  // removes INBOX.
  auto dst = resolveLabelID(ctx, to);
  if (!dst) return Fail(dst.error());
  if (!*dst) {
    if (Error err = CreateFolder(ctx, to)) return Fail(err);
    if (auto again = resolveLabelID(ctx, to)) dst = std::move(again);
  }
  if (*dst && !(*dst)->empty()) add.push_back(**dst);
  if (Error err = modifyLabels(ctx, id, std::move(add), std::move(remove))) return Fail(err);
  // Changing labels does not change a message's id, so the caller gets back the id it passed in.
  return id;
}

Error Provider::AddLabel(const Context& ctx, const std::string& id, const std::string& label) {
  auto lid = resolveLabelID(ctx, label);
  if (!lid) return lid.error();
  if (!*lid) {
    if (Error err = CreateFolder(ctx, label)) return err;
    // CreateFolder reports only an error, so the new label's id takes a second lookup.
    lid = resolveLabelID(ctx, label);
    if (!lid) return lid.error();
  }
  if (!*lid || (*lid)->empty()) return Errorf("gmailapi: add label: label %s does not exist", Quote(label).c_str());
  return modifyLabels(ctx, id, {**lid}, {});
}

Error Provider::DeleteMessage(const Context& ctx, const std::string& folder, const std::string& id) {
  auto svc = connected(ctx);
  if (!svc) return svc.error();
  auto hex = decodeMessageID(id);
  if (!hex) return hex.error();
  // A draft has its own id, distinct from its message's id, so the drafts are paged through until
  // one holds this message.
  if (folder == kDraftsFolder) {
    // draftIDForMessage: the draft whose message is this one.
    std::string draft_id, token;
    for (int page_no = 0; page_no < kMaxDraftPages && draft_id.empty(); ++page_no) {
      auto page =
          DoValue<DraftList>(ctx, cost::kDraftsList, [&] { return (*svc)->ListDrafts(ctx, kDraftPageSize, token); });
      if (!page) return Wrap("gmailapi: list drafts", page.error());
      for (const auto& d : page->drafts) {
        if (d.messageId == *hex) {
          draft_id = d.id;
          break;
        }
      }
      if (page->nextPageToken.empty()) break;
      token = page->nextPageToken;
    }
    if (!draft_id.empty()) {
      return mapNotFound(Do(
          ctx, [&] { return (*svc)->DeleteDraft(ctx, draft_id); }, cost::kDraftsDelete));
    }
  }
  // Reached for other folders and also when no draft holds the message. The message goes to the
  // trash and is not erased.
  return mapNotFound(Do(
      ctx, [&] { return (*svc)->TrashMessage(ctx, *hex); }, cost::kMessagesTrash));
}

}  // namespace kestiva::mailprovider::gmailapi
