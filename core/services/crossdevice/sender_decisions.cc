#include "core/services/crossdevice/sender_decisions.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/messages/emails.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/profiles.h"
#include "core/db/sqlite/database.h"
#include "core/db/tabs/first_contact.h"
#include "core/metasync/metasync.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/tabs/resolve/resolve.h"
#include "core/services/tabs/resolve/settle.h"

namespace kestiva::services::crossdevice {

namespace {
constexpr auto kRecentWindow = std::chrono::hours(24 * 30);
}  // namespace

std::optional<std::string> senderDecisionFor(const std::string& ns) {
  if (ns == "sender_vip") return "vip";
  if (ns == "sender_block") return "block";
  if (ns == "sender_allow") return "allow";
  if (ns == "sender_feed") return "feed";
  return std::nullopt;
}

bool SenderDecisionOutranked(db::Database& db, int64_t account_id, const std::string& sender_in, const std::string& ns,
                             const std::string& key, const std::string& hlc) {
  const std::string sender = ToLowerASCII(TrimSpace(sender_in));
  if (account_id == 0 || sender.empty()) return false;
  auto held = db::GetSenderPreference(db, account_id, sender);
  if (!held || !*held) return false;
  for (std::string_view kind : metasync::kSenderDecisionKinds) {
    const std::string k(kind);
    if (k == ns || senderDecisionFor(k) != (*held)->Decision) continue;
    auto clock = db::AppliedHLC(db, k, key);
    return clock && !clock->empty() && !ClockLater(hlc, *clock);
  }
  return false;
}

Result<bool> StoreSyncedSenderDecision(db::Database* db, int64_t account_id, const std::string& sender_in,
                                       const std::string& decision, bool present) {
  const std::string sender = ToLowerASCII(TrimSpace(sender_in));
  if (!db || account_id == 0 || sender.empty()) return false;
  if (decision != "vip" && decision != "block" && decision != "allow" && decision != "feed") return false;
  if (present) {
    if (Error e = db::UpsertSenderPreference(*db, account_id, sender, decision, "user")) {
      return Fail(Wrap("sender_decision: upsert " + decision, e));
    }
    Ignore(db::ClearSenderDecision(*db, account_id, sender));
  } else {
    auto prior = db::GetSenderPreference(*db, account_id, sender);
    if (!prior) return Fail(Wrap("sender_decision: read prior", prior.error()));
    // The tombstone of an old decision never removes a newer one.
    if (!*prior || (*prior)->Decision != decision) return false;
    if (Error e = db::DeleteSenderPreference(*db, account_id, sender)) return Fail(Wrap("sender_decision: delete", e));
  }
  Ignore(db::ClearFirstContactPromptsForSender(*db, account_id, sender));
  return true;
}

namespace {

// The sender's recent mail re-sorted once a stored decision changed.
Result<int64_t> refileIfStored(db::Database* db, int64_t account_id, const std::string& sender_in,
                               const Result<bool>& stored) {
  if (!stored) return Fail(stored.error());
  if (!*stored) return int64_t{0};
  return recategorizeRecentSenderEmails(*db, account_id, ToLowerASCII(TrimSpace(sender_in)));
}

}  // namespace

Result<int64_t> ApplySyncedSenderDecision(db::Database* db, int64_t account_id, const std::string& sender_in,
                                          const std::string& decision, bool present) {
  return refileIfStored(db, account_id, sender_in,
                        StoreSyncedSenderDecision(db, account_id, sender_in, decision, present));
}

Result<std::optional<int64_t>> ApplyPulledSenderDecision(db::Database& db, int64_t account_id,
                                                         const std::string& sender_in, const std::string& ns,
                                                         const std::string& key, const std::string& hlc,
                                                         const std::string& decision, bool present) {
  Result<bool> stored = false;
  {
    auto turn = db::SenderDecisionTurn(db, account_id, ToLowerASCII(TrimSpace(sender_in)));
    // Two decisions about one sender travel under two kinds that their own
    // clocks do not order: one made before the decision held here is spent.
    if (present && SenderDecisionOutranked(db, account_id, sender_in, ns, key, hlc)) return std::optional<int64_t>();
    stored = StoreSyncedSenderDecision(&db, account_id, sender_in, decision, present);
  }
  auto moved = refileIfStored(&db, account_id, sender_in, stored);
  if (!moved) return Fail(moved.error());
  return std::optional<int64_t>(*moved);
}

Result<int64_t> recategorizeRecentSenderEmails(db::Database& db, int64_t account_id, const std::string& sender) {
  return recategorizeRecentSendersEmails(db, account_id, {sender});
}

Result<int64_t> recategorizeRecentSendersEmails(db::Database& db, int64_t account_id,
                                                const std::vector<std::string>& senders) {
  const std::string since =
      FormatLocalRFC3339(std::chrono::floor<std::chrono::seconds>(db.clock().Now() - kRecentWindow));
  std::vector<std::string> ids;
  std::set<std::string> listed;
  for (const auto& sender : senders) {
    auto got = db::ListRecentEmailIDsBySender(db, account_id, sender, since);
    if (!got) return Fail(Wrap("sender_decision: list recent emails", got.error()));
    for (auto& id : *got) {
      if (listed.insert(id).second) ids.push_back(std::move(id));
    }
  }
  if (ids.empty()) return int64_t{0};
  auto account = db::GetAccount(db, account_id);
  if (!account) {
    if (Is(account.error(), db::kErrNoRows)) {
      return Fail(Error::New("sender_decision: account " + std::to_string(account_id) + " not found"));
    }
    return Fail(Wrap("sender_decision: load account " + std::to_string(account_id), account.error()));
  }
  const tabs::catContext ctx = tabs::loadCatContext(db, *account);
  tabs::tabSettler settler(db, tabs::singleAccountCat(account_id, &ctx));
  std::vector<std::string> threads;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    auto [taken, changed] = settler.addID(id);
    (void)changed;
    if (!taken) continue;
    auto e = db::GetEmail(db, id);
    if (!e || !e->ThreadID || e->ThreadID->empty()) continue;
    if (seen.insert(*e->ThreadID).second) threads.push_back(*e->ThreadID);
  }
  if (!threads.empty()) {
    if (Error e = settler.addThreads(account_id, threads)) {
      std::printf("warn: sender_decision: recompute threads: %s\n", e.Message().c_str());
    } else {
      settler.unify(account_id, threads);
    }
  }
  return settler.write("sender_decision");
}

}  // namespace kestiva::services::crossdevice
