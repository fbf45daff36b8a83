// Translation of a fetched batch: the per-batch reads, then one row per
// message with its thread, its tab and, for live arrivals, whether its
// sender awaits the user's decision.
#include <chrono>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/senders/decisions.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/ingest/batch/internal.h"
#include "core/services/tabs/resolve/resolve.h"
#include "core/services/tabs/resolve/security.h"

namespace kestiva::services::ingest {

namespace {

using Steady = std::chrono::steady_clock;

std::string Ms(Steady::duration d) { return FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d)); }

}  // namespace

// A failed decision, VIP or Gmail-thread read is logged and the batch goes on with that lookup
// empty. decisions_loaded and gmail_threads_loaded let later code tell "read, and nothing there"
// from "could not be read".
BatchLookups LoadBatchLookups(db::Database& db, const db::Account& account, const Messages& messages, bool live) {
  BatchLookups l;
  l.inboxes = tabs::loadDefaultsWithRules(&db, account.GroupID);
  if (auto d = db::ListSenderDecisions(db, account.ID)) {
    l.decisions = std::move(*d);
    l.decisions_loaded = true;
  } else {
    Logf("sync[%lld]: list sender decisions: %s", ll(account.ID), d.error().Message().c_str());
  }
  for (const auto& [sender, decision] : l.decisions) {
    // Only "allow" and "vip" put a sender in allowed. A "feed" or "block" sender stays in
    // decisions alone, which still counts as decided. Keys are normalised because
    // senderAwaitsDecision looks them up by NormSender.
    if (decision == "allow" || decision == "vip") l.allowed.insert(NormSender(sender));
  }
  // Within this translation only senderAwaitsDecision reads the trusted domains, and it runs for
  // live batches alone, so seeding leaves them empty.
  if (live) l.trusted_domains = tabs::buildTrustedDomains(l.decisions);
  if (auto v = db::ListVIPSenders(db, account.ID)) {
    for (const auto& s : *v) l.vip.insert(NormSender(s));
  } else {
    Logf("sync[%lld]: list vip senders: %s", ll(account.ID), v.error().Message().c_str());
  }
  l.customs = tabs::loadActiveCustomsForAccount(db, account.ID);
  l.ancestors = prefetchAncestorThreadIDs(db, account.ID, messages);
  l.subjects = prefetchSubjectThreadIDs(db, account.ID, messages);
  std::vector<std::string> gmail;
  for (const auto& m : messages) {
    if (!m.GmailThreadID.empty()) gmail.push_back(m.GmailThreadID);
  }
  // With no Gmail thread id in the batch there is nothing to ask, so the empty map counts as a
  // complete answer and is still handed to assignThreadIdentity.
  if (gmail.empty()) {
    l.gmail_threads_loaded = true;
  } else if (auto g = db::LookupThreadIDsByGmailThreadIDs(db, account.ID, gmail)) {
    l.gmail_threads = std::move(*g);
    l.gmail_threads_loaded = true;
  } else {
    Logf("sync[%lld]: gmail-thread lookup failed: %s", ll(account.ID), g.error().Message().c_str());
  }
  l.self = db::AccountSelfIdentity(db, account.ID);
  return l;
}

// Runs the checks in memory first and asks the store last. The row must already have its tab,
// since a custom tab settles the question.
bool senderAwaitsDecision(db::Database& db, int64_t account_id, const BatchLookups& l, const db::EmailDB& row) {
  std::string sender = NormSender(row.SenderEmail);
  if (sender.empty()) return false;
  if (row.SplitInboxID && tabs::IsUserCustomSplitInbox(*row.SplitInboxID)) return false;
  if (tabs::IsSecurityCodeMail(row)) return false;
  if (tabs::domainAlreadyKnown(l.trusted_domains, sender)) return false;
  if (l.allowed.count(sender)) return false;
  // The batch read every preference row of the account already: a sender
  // it did not hold has none (the store keys rows by the same trimmed,
  // lower-cased address). Only when that read failed is the row asked for.
  if (l.decisions_loaded) return l.decisions.count(sender) == 0;
  auto pref = db::GetSenderPreference(db, account_id, sender);
  if (!pref) {
    Logf("sync[%lld]: GetSenderPreference %s: %s", ll(account_id), Quote(sender).c_str(),
         pref.error().Message().c_str());
    // A failed read counts as undecided, so the message is marked rather than let through unasked.
    return true;
  }
  return !pref->has_value();
}

// Row i of the result belongs to messages[i], and rules[i] says how that row got its thread;
// joinThreadsWithinBatch needs the two lists in step.
Rows translateAndCategorize(db::Database& db, const db::Account& account, const Messages& messages, bool live,
                            const db::Folder& folder, TimePoint now, Rows* built) {
  Steady::time_point start = Steady::now();
  BatchLookups l = LoadBatchLookups(db, account, messages, live);
  Steady::duration loads = Steady::now() - start, assign{}, resolve{};
  const std::optional<db::Folder> in_folder = folder;
  const tabs::firstContactCtx no_first_contact;
  Rows rows;
  rows.reserve(messages.size());
  std::vector<ThreadRule> rules;
  rules.reserve(messages.size());
  // Rows built beforehand are used only when there is one per message, and they must be in message
  // order because they are paired by index. They are moved from, so the caller must not read them
  // afterwards.
  const bool take_built = built && built->size() == messages.size();
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    db::EmailDB row = take_built ? std::move((*built)[i]) : sync::folders::BuildEmailDB(account.ID, folder, m, now);
    Steady::time_point t0 = Steady::now();
    // A null map tells assignThreadIdentity that the Gmail lookup failed; an empty one says that
    // no such thread is stored.
    ThreadRule rule = assignThreadIdentity(db, account.ID, row, m.InReplyTo, m.References, l.ancestors, m.GmailThreadID,
                                           l.subjects, l.gmail_threads_loaded ? &l.gmail_threads : nullptr);
    rules.push_back(rule);
    Steady::time_point t1 = Steady::now();
    assign += t1 - t0;
    tabs::ResolveResult tab = tabs::resolveSplitInboxID(tabs::parseLabelsJSON(row.Labels), l.inboxes, l.customs, row,
                                                        in_folder, &l.allowed, &l.vip, &l.self, no_first_contact);
    // Must be set before senderAwaitsDecision, which reads the tab from the row.
    row.SplitInboxID = tab.tab;
    resolve += Steady::now() - t1;
    if (live && senderAwaitsDecision(db, account.ID, l, row)) row.NeedsSenderDecision = true;
    rows.push_back(std::move(row));
  }
  Steady::time_point t2 = Steady::now();
  // Waits for the whole batch, because a reply may be listed before its parent.
  joinThreadsWithinBatch(rows, rules);
  assign += Steady::now() - t2;
  Steady::duration total = Steady::now() - start;
  if (total > std::chrono::seconds(1)) {
    // The total also covers building rows and checking senders, so the three parts can add up to
    // less than it.
    Logf("translateAndCat[%lld] %s: %zu msgs in %s — loads=%s assignThread=%s resolveSplit=%s", ll(account.ID),
         Quote(folder.RemoteName).c_str(), messages.size(), Ms(total).c_str(), Ms(loads).c_str(), Ms(assign).c_str(),
         Ms(resolve).c_str());
  }
  return rows;
}

}  // namespace kestiva::services::ingest
