// One cloud account brought up to the hub's mail feed: pages of
// GET /mail/changes from the stored cursor, each page's side channels
// handed on, its rows applied in chunks, the cursor advanced; a hub whose
// mail store was reset or replaced is pulled again from the start.
#include <charconv>
#include <unordered_map>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/settings.h"
#include "core/db/operations/sends.h"
#include "core/db/senders/decisions.h"
#include "core/services/cloudpull/puller.h"
#include "core/wire/feed.h"

namespace kestiva::services::cloudpull {

namespace {

constexpr int kMaxPages = 50;
constexpr int64_t kRowBudget = 600;
constexpr size_t kChunk = 100;
constexpr Duration kPace = std::chrono::milliseconds(125);
constexpr Duration kNotifyWindow = std::chrono::minutes(30);

int64_t ParseSeq(std::string_view text) {
  text = TrimSpace(text);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

template <class T>
void OptKey(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = CheckedGet<T>(*it);
}

}  // namespace

Result<FeedPage> ParseFeedPage(const std::string& body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(Wrap("decode feed page", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(Error::New("decode feed page: not an object"));
  FeedPage p;
  try {
    if (auto it = j.find("emails"); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        db::CloudMailRow r;
        wire::ReadCloudMailRow(e, r);
        p.Emails.push_back(std::move(r));
      }
    }
    wire::ReadKey(j, "cursor", p.Cursor);
    wire::ReadKey(j, "more", p.More);
    OptKey(j, "backfillComplete", p.BackfillComplete);
    if (auto it = j.find("triageFailures"); it != j.end() && it->is_array()) p.TriageFailures = *it;
    if (auto it = j.find("agentOutputs"); it != j.end() && it->is_array()) p.AgentOutputs = *it;
    if (auto it = j.find("accountHealth"); it != j.end() && it->is_object()) p.AccountHealth = *it;
    wire::ReadKey(j, "tombstones", p.Tombstones);
    OptKey(j, "tagHead", p.TagHead);
    OptKey(j, "receiptHead", p.ReceiptHead);
    OptKey(j, "calendarHead", p.CalendarHead);
    OptKey(j, "feedHead", p.FeedHead);
    wire::ReadKey(j, "receiptFeed", p.ReceiptFeed);
    if (auto it = j.find("tombstonesPruned"); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        db::FeedTombstonePrune pr;
        wire::ReadFeedTombstonePrune(e, pr);
        p.TombstonesPruned.push_back(std::move(pr));
      }
    }
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("decode feed page: ") + e.what()));
  }
  return p;
}

std::pair<bool, std::string> mailFeedReset(int64_t cursor, std::optional<int64_t> feed_head, const std::string& stored,
                                           const std::string& received) {
  if (!stored.empty() && !received.empty() && stored != received) {
    return {true, "the sync server's mail store changed (a reset or another server)"};
  }
  if (feed_head && *feed_head > 0 && *feed_head < cursor) {
    return {true, "the cursor " + std::to_string(cursor) + " is above the sync server's feed head " +
                      std::to_string(*feed_head) + " (the server was reset)"};
  }
  return {false, ""};
}

std::vector<db::EmailDB> recentArrivals(const std::vector<db::EmailDB>& rows, Duration window, TimePoint now) {
  std::vector<db::EmailDB> out;
  for (const auto& r : rows) {
    auto t = ParseRFC3339(r.Timestamp);
    if (t && *t > now - window) out.push_back(r);
  }
  return out;
}

bool CloudPuller::pace(const Context& ctx) {
  if (Pace) return Pace(ctx);
  return SleepFor(ctx, kPace);
}

Result<std::string> CloudPuller::getAccount(const Context& ctx, const std::string& path, const db::Account& account) {
  return Host->Requester()->Get(ctx, path, account.Email);
}

std::string CloudPuller::triageFailureCursor(const db::Account& account) {
  return std::to_string(ParseSeq(setting(TriageFailKey(account.ID))));
}

std::string CloudPuller::agentOutputCursor(const db::Account& account) {
  return std::to_string(ParseSeq(setting(AgentOutKey(account.GroupID))));
}

std::optional<int64_t> CloudPuller::tagHead(int64_t id) {
  std::lock_guard lk(heads_mu_);
  auto it = tag_heads_.find(id);
  return it == tag_heads_.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

std::optional<int64_t> CloudPuller::calHead(int64_t id) {
  std::lock_guard lk(heads_mu_);
  auto it = cal_heads_.find(id);
  return it == cal_heads_.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

std::optional<std::pair<int64_t, std::string>> CloudPuller::receiptHead(int64_t id) {
  std::lock_guard lk(heads_mu_);
  auto it = receipt_heads_.find(id);
  return it == receipt_heads_.end() ? std::nullopt : std::optional<std::pair<int64_t, std::string>>(it->second);
}

bool CloudPuller::tombstoneCapable(int64_t id) {
  std::lock_guard lk(heads_mu_);
  return tombstone_capable_.count(id) > 0;
}

bool CloudPuller::healMailFeedCursor(const std::string& cursor_text, std::optional<int64_t> feed_head,
                                     const std::string& identity, const db::Account& account) {
  if (!DB) return false;
  const int64_t cursor = ParseSeq(cursor_text);
  const std::string stored(TrimSpace(setting(MailFeedKey(account.ID))));
  const std::string received(TrimSpace(identity));
  auto [reset, reason] = mailFeedReset(cursor, feed_head, stored, received);
  if (reset) {
    Logf("cloudpull: account %s: %s \xE2\x80\x94 pulling the mail again from the start", account.Email.c_str(),
         reason.c_str());
    for (const auto& k : pullStateKeys(account.ID)) drop(k);
    drop("cloudpull.backfill." + std::to_string(account.ID));
  }
  if (!received.empty() && (reset || received != stored)) put(MailFeedKey(account.ID), received);
  return reset;
}

CloudPuller::PageApplied CloudPuller::applyCloudPage(const Context& ctx, const std::vector<db::CloudMailRow>& rows,
                                                     int64_t budget, bool collect_new, const db::Account& account,
                                                     const tabs::catContext& cat) {
  PageApplied out;
  if (rows.empty() || budget <= 0) return out;
  const size_t n = std::min(rows.size(), static_cast<size_t>(budget));
  // A move reaches the feed as the row in its new folder, then the
  // tombstone of the folder it left; a later change of the row (its body,
  // a flag, a tab) numbers it after that tombstone. Taken in feed order, the
  // tombstone would delete this desktop's own copy, and with it what the
  // user set on it (a snooze, a note), before the row could move it. So a
  // message's live rows later in the page go before its tombstone, and a
  // tombstone of a folder that one of them is back in is stale.
  std::unordered_map<std::string, std::vector<size_t>> live_after;
  for (size_t i = 0; i < n; ++i) {
    if (!rows[i].Deleted && !rows[i].MessageID.empty()) live_after[rows[i].MessageID].push_back(i);
  }
  std::vector<bool> done_early(n, false);
  auto ingest = [&](const db::CloudMailRow& row, int64_t* applied) -> Error {
    auto got = ingestCloudMailErr(account, row, cat);
    if (!got) return got.error();
    settleDeliveredHubSend(account, row);
    if (got->stored) {
      *applied = 1;
      if (collect_new && got->isNew) out.newRows.push_back(got->record);
    }
    return {};
  };
  for (size_t start = 0; start < n; start += kChunk) {
    if (start > 0 && !pace(ctx)) return out;
    const size_t end = std::min(n, start + kChunk);
    for (size_t i = start; i < end; ++i) {
      const auto& row = rows[i];
      Error failed;
      int64_t applied = 0;
      if (done_early[i]) {
        // Applied before an earlier tombstone of its message.
      } else if (row.Deleted) {
        bool stale = false;
        std::vector<size_t> later;
        if (auto it = live_after.find(row.MessageID); it != live_after.end()) {
          for (size_t j : it->second) {
            if (j <= i || done_early[j]) continue;
            if (rows[j].Folder == row.Folder) stale = true;
            later.push_back(j);
          }
        }
        if (!stale) {
          for (size_t j : later) {
            int64_t early = 0;
            // One that fails here is tried again in its own place.
            if (!ingest(rows[j], &early)) {
              done_early[j] = true;
              out.applied += early;
            }
          }
          auto removed = applyCloudTombstoneErr(account, row);
          if (!removed) failed = removed.error();
          else applied = *removed ? 1 : 0;
        }
      } else {
        failed = ingest(row, &applied);
      }
      if (failed && !cloudRowGiveUp(account.ID, row.Seq, failed)) return out;
      out.applied += applied;
      ++out.consumed;
      out.highest = std::max(out.highest, row.Seq);
    }
  }
  return out;
}

void CloudPuller::settleDeliveredHubSend(const db::Account& account, const db::CloudMailRow& row) {
  if (row.MessageID.empty()) return;
  std::string type = row.FolderType;
  if (TrimSpace(type).empty()) {
    if (auto f = db::GetFolderByRemoteName(*DB, account.ID, row.Folder)) type = f->FolderType.value_or("");
  }
  if (!EqualFoldASCII(TrimSpace(type), "sent")) return;
  auto settled = db::ConfirmHubFailedSendDelivered(*DB, account.ID, row.MessageID);
  if (!settled) {
    Logf("cloudpull: settle delivered send %s: %s", row.MessageID.c_str(), settled.error().Message().c_str());
    return;
  }
  if (*settled == 0) return;
  Logf("cloudpull: account %s: send %s reached Sent after the hub reported it failed; no longer failed",
       account.Email.c_str(), row.MessageID.c_str());
  Host->Emit("operations:changed", nlohmann::json::object());
}

CloudPuller::AccountPull CloudPuller::pullCloudAccount(const Context& ctx, cloudPullActivity& activity,
                                                       const db::Account& account) {
  AccountPull out;
  std::string cursor = setting(CursorKey(account.ID));
  const tabs::catContext cat = tabs::loadCatContext(*DB, account);
  const bool was_caught_up = setting(CaughtUpKey(account.ID)) == "1";
  const bool draining = cloudHistoryDraining(account.ID);
  int64_t consumed = 0;
  bool caught_up = false, any_ok = false, agent_changed = false;
  std::optional<bool> backfill_complete;
  bool answer_applied = false;
  std::vector<db::EmailDB> fresh;

  for (int i = 0; i < kMaxPages && !ctx.Done() && consumed < kRowBudget; ++i) {
    // Keys in sorted order.
    std::string q = "agentSince=" + hubclient::QueryEscape(agentOutputCursor(account)) +
                    "&failuresSince=" + hubclient::QueryEscape(triageFailureCursor(account));
    if (i == 0 && was_caught_up && !draining) q += "&inlineNew=1";
    q += "&limit=200&since=" + hubclient::QueryEscape(cursor) + "&tombstones=1";
    const uint64_t asked_in = outages_->load();
    auto body = getAccount(ctx, "/mail/changes?" + q, account);
    Result<FeedPage> page = body ? ParseFeedPage(*body) : Result<FeedPage>(Fail(body.error()));
    if (!page) {
      Logf("cloudpull: account %s: %s", account.Email.c_str(), page.error().Message().c_str());
      if (!body && Is(body.error(), hubclient::kErrHubUnreachable)) Host->setReachErr(body.error());
      break;
    }
    any_ok = true;
    Host->setReachErr({});
    if (healMailFeedCursor(cursor, page->FeedHead, page->ReceiptFeed, account)) {
      cursor = "0";
      continue;
    }
    answer_applied = true;
    backfill_complete = page->BackfillComplete;
    {
      std::lock_guard lk(heads_mu_);
      if (page->Tombstones) tombstone_capable_.insert(account.ID);
      if (page->TagHead) tag_heads_[account.ID] = *page->TagHead;
      if (page->CalendarHead) cal_heads_[account.ID] = *page->CalendarHead;
      if (page->ReceiptHead) receipt_heads_[account.ID] = {*page->ReceiptHead, page->ReceiptFeed};
    }
    if (page->ReceiptHead && NoteReceiptHead) NoteReceiptHead(account.ID, *page->ReceiptHead, page->ReceiptFeed);
    noteCloudHealth(page->AccountHealth, account, asked_in);
    applyTriageFailures(page->TriageFailures, account);
    if (applyAgentOutputs(page->AgentOutputs, account)) agent_changed = true;
    if (!page->Emails.empty()) activity.begin();
    if (!page->TombstonesPruned.empty()) {
      auto pruned = reconcilePrunedTombstones(ctx, page->TombstonesPruned, account);
      if (!pruned) {
        Logf("cloudpull: account %s: folder reconcile: %s", account.Email.c_str(), pruned.error().Message().c_str());
        break;
      }
      out.applied += *pruned;
    }

    const int64_t old_cursor = ParseSeq(cursor);
    PageApplied got = applyCloudPage(ctx, page->Emails, kRowBudget - consumed, was_caught_up, account, cat);
    out.applied += got.applied;
    for (auto& r : got.newRows) fresh.push_back(std::move(r));
    if (got.consumed < page->Emails.size()) {
      if (got.highest > old_cursor) {
        cursor = std::to_string(got.highest);
        put(CursorKey(account.ID), cursor);
      }
      break;
    }
    cursor = std::to_string(page->Cursor);
    put(CursorKey(account.ID), cursor);
    if (old_cursor >= page->Cursor || !page->More || page->Emails.empty()) {
      caught_up = true;
      break;
    }
    consumed += static_cast<int64_t>(got.consumed);
  }

  if (out.applied > 0) markDirty(account.ID);
  if (answer_applied && backfill_complete) {
    put(BackfillDoneKey(account.ID), *backfill_complete ? "1" : "0");
  } else {
    drop(BackfillDoneKey(account.ID));
  }
  put(CaughtUpKey(account.ID), caught_up ? "1" : "0");
  if (any_ok) {
    auto st = DB->Exec("UPDATE accounts SET last_sync = CURRENT_TIMESTAMP WHERE id = ?", {account.ID});
    if (!st) Logf("cloudpull: stamp last_sync for %s: %s", account.Email.c_str(), st.error().Message().c_str());
  }
  repairUncategorizedCloudMail(out.applied == 0 && caught_up, account);
  if (was_caught_up && NotifyNewMail) {
    auto recent = recentArrivals(fresh, kNotifyWindow, clock->Now());
    if (!recent.empty()) NotifyNewMail(recent);
  }
  if (agent_changed) Host->Emit("edition:changed", nlohmann::json{{"groupId", account.GroupID}});
  out.cursor = ParseSeq(cursor);
  out.caughtUp = caught_up;
  return out;
}

void CloudPuller::repairUncategorizedCloudMail(bool run, const db::Account& account) {
  if (!run || !OnCloudCategorizeNeeded) return;
  if (setting(CategorizedKey(account.ID)) == "1") return;
  auto sent = db::SentRowCount(*DB, account.ID);
  if (!sent) return;
  OnCloudCategorizeNeeded(account.ID);
  auto allowed = db::ListAllowedSenders(*DB, account.ID);
  if (allowed && allowed->empty() && *sent == 0) {
    Logf("cloudpull: account %s categorize repair seeded from an empty Sent folder \xE2\x80\x94 leaving it open to retry",
         account.Email.c_str());
    return;
  }
  put(CategorizedKey(account.ID), "1");
}

}  // namespace kestiva::services::cloudpull
