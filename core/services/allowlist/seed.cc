// Seeding the allow-list from Sent mail (the store's copy and a provider
// scan), the account's own display name, and the feed list from received
// mail.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/wipes.h"
#include "core/db/senders/allowlist_reads.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/profiles.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/allowlist/internal.h"
#include "core/services/sync/folders/folders.h"

namespace kestiva::services::allowlist {

using internal::LL;

namespace {

// Texts that say the server is busy for a moment; a listing that fails
// with one is worth another try.
bool isTransientIMAPError(const Error& err) {
  if (!err) return false;
  const std::string& m = err.Message();
  // The match is a case-sensitive search anywhere in the message, so "LIMIT" is found inside a
  // longer word but "limit" is not.
  for (const char* word : {"UNAVAILABLE", "SERVERBUG", "INUSE", "TRYAGAIN", "LIMIT", "Server Busy", "Please try again",
                           "Too many simultaneous"}) {
    if (m.find(word) != std::string::npos) return true;
  }
  return false;
}

// The ids of the folder's messages since `since`, retrying transient errors
// after 1 s, 3 s and 10 s.
Result<std::vector<std::string>> listSinceWithRetry(const Context& ctx, mailprovider::MailProvider& provider,
                                                    const std::string& folder, TimePoint since, int64_t account_id) {
  // One wait fewer than attempts: the loop breaks after attempt 4 before it would index a fourth
  // wait. The waits add up to 14 s, which has to fit in the 60 s deadline the scan puts around
  // this whole function.
  static constexpr Duration kWaits[] = {std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(10)};
  constexpr int kAttempts = 4;
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto ids = provider.ListMessageIDsSince(ctx, folder, since);
    if (ids) {
      if (attempt > 1)
        Logf("sync[%lld]: seed %s recovered on attempt %d", LL(account_id), Quote(folder).c_str(), attempt);
      return ids;
    }
    last = ids.error();
    // An error that is not transient goes back at once and unwrapped, so the caller sees the
    // provider's own error.
    if (!isTransientIMAPError(last)) return ids;
    if (attempt == kAttempts) break;
    Duration wait = kWaits[attempt - 1];
    Logf("sync[%lld]: seed %s transient error (attempt %d/%d, retry in %s): %s", LL(account_id), Quote(folder).c_str(),
         attempt, kAttempts, FormatDuration(wait).c_str(), last.Message().c_str());
    // The sleep is cut short when the context ends, and the context's error is then reported
    // instead of the last listing error.
    if (!SleepFor(ctx, wait)) return Fail(ctx.Err());
  }
  return Fail(Wrap("exhausted " + std::to_string(kAttempts) + " retries", last));
}

bool IsSentFolder(const db::Folder& f) { return f.FolderType && *f.FolderType == "sent"; }

}  // namespace

// Writes what a seeding run gathered: decisions for the recipients, then profile names, then the
// account's own address. A failed write is logged and skipped, so the run commits as much as it
// can. Returns the addresses whose decision changed, which the caller needs for re-filing, and the
// number of profile names written.
std::pair<std::vector<std::string>, int64_t> AllowList::commitAllowList(const db::Account& account,
                                                                        const RecipientSet& set,
                                                                        const RecipientNames& names) {
  std::vector<std::string> promoted;
  int64_t named = 0;
  for (const std::string& addr : set) {
    auto changed = db::PromoteSenderPreferenceToAllow(*DB, account.ID, addr, kSourceSent);
    if (!changed) {
      Logf("bootstrap[%lld]: promote %s: %s", LL(account.ID), Quote(addr).c_str(), changed.error().Message().c_str());
      continue;
    }
    if (*changed) promoted.push_back(addr);
  }
  // Profiles are stored per group, so an account without one gets its decisions but no names.
  if (account.GroupID > 0) {
    for (const auto& [addr, name] : names) {
      if (Error err = db::UpsertSenderProfileName(*DB, account.GroupID, addr, name)) {
        Logf("bootstrap[%lld]: upsert profile %s: %s", LL(account.ID), Quote(addr).c_str(), err.Message().c_str());
        continue;
      }
      ++named;
    }
  }
  // Done even when the set is empty, so an account without any Sent mail still has its own address
  // put forward. It joins the promoted list like any recipient, and its stored mail can be
  // re-filed too.
  std::string self = ToLowerASCII(TrimSpace(account.Email));
  if (!self.empty()) {
    auto changed = db::PromoteSenderPreferenceToAllow(*DB, account.ID, self, kSourceSelf);
    if (!changed) {
      Logf("bootstrap[%lld]: promote self %s: %s", LL(account.ID), Quote(self).c_str(),
           changed.error().Message().c_str());
    } else if (*changed) {
      promoted.push_back(self);
    }
  }
  return {promoted, named};
}

// Gathers recipients from all stored Sent lists before writing anything, so an address in many
// messages is promoted once. Only a failed read of the lists is returned as an error; failed
// writes are logged in commitAllowList. A null account or database gives an empty list.
Result<std::vector<std::string>> AllowList::bootstrapAllowListFromSent(const db::Account* account) {
  if (!account || !DB) return std::vector<std::string>{};
  auto lists = db::SentRecipientLists(*DB, account->ID);
  if (!lists) return Fail(lists.error());
  RecipientSet set;
  RecipientNames names;
  for (const std::string& text : *lists) {
    // A value that is not a JSON list of texts says nothing about anybody.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) continue;
    std::vector<std::string> entries;
    bool ok = true;
    for (const auto& v : parsed) {
      if (!v.is_string()) {
        ok = false;
        break;
      }
      entries.push_back(v.get<std::string>());
    }
    // Entries are held back until the whole list has been checked, so a list with one bad value
    // adds none of its addresses.
    if (ok) collectRecipients(set, names, entries);
  }
  auto [promoted, named] = commitAllowList(*account, set, names);
  Logf(
      "bootstrap[%lld]: allow-list from Sent: %zu recipient(s) seen, %zu newly allow-listed (%lld with display "
      "names → sender_profiles)",
      LL(account->ID), set.size(), promoted.size(), LL(named));
  return promoted;
}

// For each Sent folder it lists ids within the window, trims them to the cap and fetches envelopes
// in chunks, all into one set of collections. Nothing is written until the folders are done.
// Errors and a spent budget only shorten the gathering: whatever was collected is still committed,
// and the outcome appears in the log, not in a return value.
void AllowList::bootstrapAllowListFromSentScan(const Context& ctx, const ProviderPtr& provider,
                                               const db::Account* account, const std::vector<db::Folder>& folders,
                                               const ScanParams& params) {
  if (!account || !DB || !provider) return;
  const int64_t id = account->ID;
  const TimePoint start = clockRef().Now();
  auto elapsed = [&] { return clockRef().Now() - start; };
  int64_t sent_folders = 0, scanned = 0, failed = 0;
  bool over_budget = false;
  RecipientSet set;
  RecipientNames names;
  OwnNameTally tally;
  auto progress = [&](int64_t n) {
    if (NoteProgress && n > 0) NoteProgress(ctx, n);
  };

  for (const db::Folder& folder : folders) {
    if (folder.IsExcluded || !IsSentFolder(folder)) continue;
    ++sent_folders;
    const std::string& name = folder.RemoteName;
    // A budget that ran out inside the previous folder also ends here. The folder has been counted
    // by now, so the logged number of Sent folders can include one that was not read.
    if (over_budget || elapsed() > params.budget) {
      Logf("sync[%lld]: allow-list scan hit %s budget before folder %s (%zu recipients so far)", LL(id),
           FormatDuration(params.budget).c_str(), Quote(name).c_str(), set.size());
      over_budget = true;
      break;
    }
    TimePoint since = clockRef().Now() - std::chrono::hours(24) * params.windowDays;
    // The 60 s cover the listing with all its retries and waits, not each attempt.
    auto ids = sync::runIMAPWithDeadline<std::vector<std::string>>(
        ctx, provider, std::chrono::seconds(60), "allowlist list " + Quote(name),
        [ctx, provider, name, since, id]() { return listSinceWithRetry(ctx, *provider, name, since, id); },
        sync::errIMAPOpStalled);
    if (!ids) {
      Logf("sync[%lld]: allow-list scan list %s failed (continuing): %s", LL(id), Quote(name).c_str(),
           ids.error().Message().c_str());
      ++failed;
      continue;
    }
    // The added 1 makes an empty listing count as progress, since the callback is skipped for
    // zero: 40 ids report 41 and none reports 1.
    progress(static_cast<int64_t>(ids->size()) + 1);
    if (ids->empty()) continue;
    std::vector<std::string> keep = std::move(*ids);
    // The cap applies to each folder separately, and 0 or less means no cap. With a cap of 2 and
    // newestFirst, UIDs 5, 9 and 7 leave 9 and 7. A list within the cap keeps the order it was
    // listed in.
    if (params.cap > 0 && static_cast<int64_t>(keep.size()) > params.cap) {
      std::stable_sort(keep.begin(), keep.end(), [&](const std::string& a, const std::string& b) {
        // UIDs are compared as numbers, because as text "7:10" would sort before "7:9".
        int64_t ua = sync::folders::parseUIDFromProviderID(a), ub = sync::folders::parseUIDFromProviderID(b);
        return params.newestFirst ? ua > ub : ua < ub;
      });
      keep.resize(static_cast<size_t>(params.cap));
    }
    for (size_t from = 0; from < keep.size(); from += kEnvelopesPerFetch) {
      // The budget is checked between chunks only. A fetch already running is bounded by its own
      // 120 s deadline, so the scan can end somewhat later than its budget.
      if (elapsed() > params.budget) {
        Logf("sync[%lld]: allow-list scan hit %s budget mid-%s at %lld msgs", LL(id),
             FormatDuration(params.budget).c_str(), Quote(name).c_str(), LL(scanned));
        over_budget = true;
        break;
      }
      size_t to = std::min(keep.size(), from + kEnvelopesPerFetch);
      std::vector<std::string> chunk(keep.begin() + from, keep.begin() + to);
      char label[64];
      std::snprintf(label, sizeof label, " [%zu:%zu]", from, to);
      auto envs = internal::FetchEnvelopes(ctx, provider, name, chunk, "allowlist envelopes " + Quote(name) + label);
      if (!envs) {
        Logf("sync[%lld]: allow-list envelopes %s%s failed (continuing): %s", LL(id), Quote(name).c_str(), label,
             envs.error().Message().c_str());
        // After a stall or a dead connection the next chunk needs a new one, so the provider is
        // closed and connected again. If that fails the loop still goes on, and later chunks fail
        // and are counted one by one. The failed chunk itself is not fetched again.
        if (sync::isStallOrDead(envs.error())) {
          Ignore(provider->Close());
          if (Error err = sync::connectBounded(ctx, *provider)) {
            Logf("sync[%lld]: allow-list scan reconnect failed: %s", LL(id), err.Message().c_str());
          }
        }
        ++failed;
        continue;
      }
      progress(static_cast<int64_t>(envs->size()) + 1);
      for (const auto& m : *envs) {
        internal::CollectEnvelope(m, set, names, tally);
        ++scanned;
      }
    }
  }

  // Reached after a spent budget or failed steps as well, so a partial scan still seeds what it
  // saw.
  auto [promoted, named] = commitAllowList(*account, set, names);
  setDisplayNameFromScan(*account, tally);
  // The order of the tests matters: a spent budget hides failed steps. Two failed steps with 300
  // messages read give "partial", the same two with none read give "failed", and an empty Sent
  // folder without errors gives "ok".
  const char* outcome = sent_folders == 0 ? "no-sent-folder"
                        : over_budget     ? "budget"
                        : failed == 0     ? "ok"
                        : scanned > 0     ? "partial"
                                          : "failed";
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed());
  Logf(
      "sync[%lld]: allow-list Sent scan: outcome=%s, %zu recipients from %lld Sent messages in %lld Sent folder(s), "
      "%zu newly allow-listed (%lld display names), %lld failed step(s), %s of %s budget",
      LL(id), outcome, set.size(), LL(scanned), LL(sent_folders), promoted.size(), LL(named), LL(failed),
      FormatDuration(took).c_str(), FormatDuration(params.budget).c_str());
  // Runs last, because re-filing builds on the decisions committed above. The time logged before
  // it does not include this step.
  refileForAllowlistGrowth(account, promoted);
}

// Fills in the display name from stored mail through a database query, where
// setDisplayNameFromScan uses a tally of envelopes. DB must be set before the call. Errors are
// logged and leave the name as it was.
void AllowList::autoDiscoverDisplayName(int64_t account_id) {
  auto account = db::GetAccount(*DB, account_id);
  if (!account) {
    Logf("sync[%lld]: autoDiscoverDisplayName: load account: %s", LL(account_id), account.error().Message().c_str());
    return;
  }
  // A name of blanks alone counts as missing, and any other name is kept.
  if (account->DisplayName && !TrimSpace(*account->DisplayName).empty()) return;
  auto name = db::AutoDiscoverAccountDisplayName(*DB, account_id);
  if (!name) {
    Logf("sync[%lld]: autoDiscoverDisplayName: query: %s", LL(account_id), name.error().Message().c_str());
    return;
  }
  if (name->empty()) return;
  if (Error err = db::UpdateAccountDisplayName(*DB, account_id, *name)) {
    Logf("sync[%lld]: autoDiscoverDisplayName: persist %s: %s", LL(account_id), Quote(*name).c_str(),
         err.Message().c_str());
    return;
  }
  Logf("sync[%lld]: auto-discovered display_name=%s", LL(account_id), Quote(*name).c_str());
}

void AllowList::setDisplayNameFromScan(const db::Account& account, const OwnNameTally& tally) {
  if (account.DisplayName && !TrimSpace(*account.DisplayName).empty()) return;
  std::string best;
  int64_t best_count = 0;
  for (const auto& [raw, count] : tally) {
    std::string name(TrimSpace(raw));
    // A From name that only repeats the account's address says nothing new and cannot win.
    if (name.empty() || EqualFoldASCII(name, TrimSpace(account.Email))) continue;
    // With "A" seen twice and "B" once, "A" wins in whichever order the map yields them. On a tie
    // the first one met stays, and the map's order is unspecified, so either may win.
    if (best.empty() || count > best_count) {
      best = name;
      best_count = count;
    }
  }
  if (best.empty()) return;
  if (Error err = db::UpdateAccountDisplayName(*DB, account.ID, best)) {
    Logf("sync[%lld]: set display_name from Sent scan: %s", LL(account.ID), err.Message().c_str());
    return;
  }
  Logf("sync[%lld]: display_name from Sent scan = %s", LL(account.ID), Quote(best).c_str());
}

// Offers each distinct received sender a feed decision. Only a failed read of the senders is
// returned as an error; a failed write is logged and the rest go on.
Error AllowList::bootstrapFeedFromInbox(const db::Account* account) {
  if (!account || !DB) return {};
  auto senders = db::ReceivedSenderEmails(*DB, account->ID);
  if (!senders) return senders.error();
  std::string self = ToLowerASCII(TrimSpace(account->Email));
  RecipientSet offered;
  for (const std::string& text : *senders) {
    std::string bare = extractBareEmail(text);
    // The account's own address is left out because commitAllowList puts it forward for an allow.
    if (bare.empty() || bare == self) continue;
    offered.insert(bare);
  }
  int64_t count = 0;
  for (const std::string& addr : offered) {
    if (Error err = db::UpsertSenderPreferenceIfAbsent(*DB, account->ID, addr, "feed", kSourceReceived)) {
      Logf("bootstrap[%lld]: upsert feed %s: %s", LL(account->ID), Quote(addr).c_str(), err.Message().c_str());
      continue;
    }
    // Counts writes that returned no error, so a sender who already had a decision is included in
    // the logged number.
    ++count;
  }
  Logf("bootstrap[%lld]: feed-list seeded with %lld distinct received senders", LL(account->ID), LL(count));
  return {};
}

}  // namespace kestiva::services::allowlist
