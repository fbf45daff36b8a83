/*
 * Picks the one tab a message shows in. loadCatContext reads an account's decisions, aliases, tabs
 * and own addresses once; catContext::resolve hands them to resolveSplitInboxID, which settles
 * mail in folders outside the inbox by itself and sends the rest to categorizeWalkSelf. That walk
 * tries its steps in a fixed order, from security mail through rule texts, sender decisions and
 * built-in conditions down to "other", so moving a step changes which tab wins. Sender addresses
 * are normalised both when the sets are filled and when they are looked up; both sides must stay
 * alike or matches are lost.
 */
#include "core/services/tabs/resolve/resolve.h"

#include "core/base/text.h"
#include "core/db/senders/decisions.h"
#include "core/db/tabs/first_contact.h"
#include "core/services/tabs/resolve/internal.h"

namespace kestiva::services::tabs {

using internal::Lower;
using internal::Norm;

namespace {

// The pointer leads into the caller's vector and is valid only while that vector lives unchanged.
// The first of duplicate ids counts; null means the id is not in the list.
const SplitInbox* FindTab(const std::vector<SplitInbox>& inboxes, std::string_view id) {
  for (const SplitInbox& t : inboxes) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

// The built-in tab when the list holds it and it is switched on.
const SplitInbox* Usable(const std::vector<SplitInbox>& inboxes, std::string_view id) {
  const SplitInbox* t = FindTab(inboxes, id);
  return t && t->IsActive ? t : nullptr;
}

// Conditions are alternatives: one match is enough, and a tab without conditions never matches
// here.
bool AnyCondition(const SplitInbox& t, const std::vector<std::string>& labels, const db::EmailDB& e) {
  for (const FilterCondition& c : t.Conditions) {
    if (matchEmailDBCondition(labels, e, c)) return true;
  }
  return false;
}

// False when the calendar tab is off or absent, so the steps that stand back for calendar mail do
// so only if that tab can take it.
bool matchesActiveCalendar(const std::vector<SplitInbox>& inboxes, const std::vector<std::string>& labels,
                           const db::EmailDB& e) {
  const SplitInbox* cal = Usable(inboxes, kCalendar);
  return cal && AnyCondition(*cal, labels, e);
}

bool matchStrictImbox(const db::EmailDB& e, const SenderSet* allowed) {
  // Hard bulk mail is refused first, so neither the important flag nor an allowed sender can bring
  // it into "imbox" at this step.
  if (isHardBulkMail(e) || !EqualFoldASCII(e.FolderName, "INBOX")) return false;
  return e.IsImportant || (allowed && allowed->count(Norm(e.SenderEmail)));
}

bool sameCustomDomainImbox(const std::vector<SplitInbox>& inboxes, const std::vector<std::string>& labels,
                           const db::EmailDB& e, const std::string& primary) {
  std::string own = accountCustomDomain(primary);
  // An account on a public mail domain has an empty custom domain, which stops here before
  // strangers at the same provider count as colleagues.
  if (own.empty() || domainOf(e.SenderEmail) != own) return false;
  if (!EqualFoldASCII(TrimUnicodeSpace(e.FolderName), "INBOX")) return false;
  // Only hard bulk is turned away: a colleague's mail with just an unsubscribe header passes,
  // while one with precedence "bulk" goes on to "feed".
  if (isHardBulkMail(e) || matchesActiveCalendar(inboxes, labels, e)) return false;
  return lookupSenderMap(knownServiceSenders(), e.SenderEmail) != kCalendar;
}

}  // namespace

// Built on the first call; the language makes concurrent first calls wait for that one
// construction. The map is never deleted, so the reference stays valid until the process ends.
const SenderMap& knownServiceSenders() {
  static const SenderMap* m = [] {
    auto* map = new SenderMap();
    const char* paper[] = {
        // Payments and money transfer.
        "paypal.com",
        "venmo.com",
        "stripe.com",
        "squareup.com",
        "cash.app",
        "wise.com",
        "zellepay.com",
        "remitly.com",
        // Tax and finance software.
        "intuit.com",
        // Online retail and its mail-sending domain.
        "amazon.com",
        "marketplace.amazon.com",
        // Brokers and a crypto exchange.
        "robinhood.com",
        "schwab.com",
        "fidelity.com",
        "vanguard.com",
        "etrade.com",
        "wealthfront.com",
        "betterment.com",
        "coinbase.com",
        // Banks and card issuers.
        "chase.com",
        "bankofamerica.com",
        "wellsfargo.com",
        "citi.com",
        "capitalone.com",
        "americanexpress.com",
        "aexp.com",
        "discover.com",
        "usbank.com",
        "ally.com",
        "sofi.com",
        "pnc.com",
        "td.com",
        "barclays.co.uk",
        "hsbc.com",
        "monzo.com",
        "revolut.com",
        "n26.com",
        "chime.com",
        // Buy now, pay later.
        "affirm.com",
        "klarna.com",
        "afterpay.com",
        // Online-shop platform.
        "shopify.com",
        // Parcel carriers.
        "ups.com",
        "fedex.com",
        "usps.com",
        "dhl.com",
        "dhl.de",
        "royalmail.com",
        // Ride-hailing.
        "uber.com",
        "lyft.com",
        // Food and grocery delivery.
        "doordash.com",
        "grubhub.com",
        "instacart.com",
        "deliveroo.com",
        "postmates.com",
        "seamless.com",
        // Travel and lodging.
        "airbnb.com",
        "booking.com",
        "expedia.com",
        "hotels.com",
        "kayak.com",
        "united.com",
        "delta.com",
        "aa.com",
        "southwest.com",
        "vrbo.com",
        // Cloud hosting.
        "digitalocean.com",
        "heroku.com",
        "linode.com",
        "hetzner.com",
        "vultr.com",
        "netlify.com",
        // Mobile carriers.
        "verizonwireless.com",
        "t-mobile.com",
        "att.com",
        "mintmobile.com",
        // Cable and internet providers.
        "xfinity.com",
        "spectrum.com",
        "cox.com",
        "optimum.com",
        // Power utilities.
        "pge.com",
        "coned.com",
        "duke-energy.com",
        "sce.com",
        "nationalgrid.com",
        // One country domain of a large internet company.
        "amazon.co.uk",
    };
    // The "@" makes a domain key: "@uber.com" answers for uber.com and, through the parent walk of
    // lookupSenderMap, for mail.uber.com too.
    for (const char* d : paper) (*map)[std::string("@") + d] = kPaperTrail;
    const char* feed[] = {"github.com",       "linkedin.com", "twitter.com",  "x.com",           "facebook.com",
                          "facebookmail.com", "medium.com",   "substack.com", "linkedinmail.com"};
    for (const char* d : feed) (*map)[std::string("@") + d] = kFeed;
    (*map)["info@twitter.com"] = kFeed;
    // Whole addresses keep the match narrow: a "@google.com" key would claim every sender of that
    // domain for the calendar.
    for (const char* k : {"calendar-notification@google.com", "meetings-noreply@google.com", "@zoom.us", "@zoom.com",
                          "@calendar.google.com"}) {
      (*map)[k] = kCalendar;
    }
    return map;
  }();
  return *m;
}

// Asked later than the known services, after the paper-trail conditions and the bulk step, so an
// invoice from one of these senders still reaches "paper_trail".
const SenderMap& softSenders() {
  static const SenderMap* m = new SenderMap{
      {"@netflix.com", kFeed},           {"@mailer.netflix.com", kFeed},      {"@nextdoor.com", kFeed},
      {"@is.email.nextdoor.com", kFeed}, {"info@members.netflix.com", kFeed}, {"reply@rs.email.nextdoor.com", kFeed},
  };
  return *m;
}

std::string lookupSenderMap(const SenderMap& map, std::string_view sender) {
  if (sender.empty()) return "";
  std::string key = Norm(sender);
  // A whole-address entry beats an entry for its domain.
  if (auto it = map.find(key); it != map.end()) return it->second;
  size_t at = key.rfind('@');
  if (at == std::string::npos) return "";
  std::string domain = key.substr(at + 1);
  for (;;) {
    if (auto it = map.find("@" + domain); it != map.end()) return it->second;
    size_t dot = domain.find('.');
    if (dot == std::string::npos) return "";
    domain = domain.substr(dot + 1);
  }
}

std::string categorizeWalkSelf(const std::vector<std::string>& labels, const std::vector<SplitInbox>& inboxes,
                               const std::vector<SplitInbox>& customs, const db::EmailDB& e, const SenderSet* allowed,
                               const SenderSet* vip, const db::SelfIdentity* self, std::vector<catHit>* hits) {
  // Tested before the manual choice, so done mail has no tab even if the user picked one.
  if (e.IsDone) return "";
  // The id is returned without a check that the tab exists or is switched on, and it is not added
  // to hits.
  if (e.ManualSplitInboxID && !e.ManualSplitInboxID->empty()) return *e.ManualSplitInboxID;

  std::string first;
  // A hit ends the walk unless every hit is being recorded.
  auto hit = [&](const std::string& tab, const char* rule) {
    // When hits are recorded this returns false, which makes the surrounding test fail and the
    // walk go on, while first keeps the earliest tab. The call must stay the last operand of each
    // test, or misses would be recorded as well.
    if (hits) hits->push_back({tab, rule});
    if (first.empty()) first = tab;
    return hits == nullptr;
  };
  const bool imbox = Usable(inboxes, kImbox) != nullptr;
  const std::string sender = Norm(e.SenderEmail);

  // Security mail comes before every rule.
  if (IsSecurityCodeMail(e)) {
    // With "imbox" off, security mail is not held back but runs through the steps below like other
    // mail.
    if (imbox && hit(kImbox, "security_code")) return first;
  } else if (IsSecurityAlertMail(e)) {
    if (imbox && hit(kImbox, "security_alert")) return first;
  }

  // Rule texts: the group's stored tabs first, then the built-ins' rules.
  for (const SplitInbox& c : customs) {
    // List order decides between overlapping tabs. A tab without a parsed rule is passed over, and
    // the empty rule name marks a rule-text hit.
    if (c.IsActive && c.parsedQuery && c.parsedQuery->Match(labels, e) && hit(c.ID, "")) return first;
  }
  for (const std::string& id : builtinOrder()) {
    const SplitInbox* t = Usable(inboxes, id);
    if (t && t->parsedQuery && t->parsedQuery->Match(labels, e) && hit(id, "")) return first;
  }

  const SplitInbox* vip_tab = Usable(inboxes, kVIP);
  if (vip && !vip->empty() && !sender.empty() && vip->count(sender) && vip_tab && hit(kVIP, "vip_sender")) {
    return first;
  }
  // Separate from the sender step above, so flagged mail from a stranger reaches "vip" too, and a
  // recording walk can list both.
  if (vip_tab && AnyCondition(*vip_tab, labels, e) && hit(kVIP, "vip")) return first;

  // The user's own mail about a meeting is left for the calendar step further down. With both
  // "imbox" and "vip" off, nothing hits here.
  if (self && self->IsSelf(e.SenderEmail) && !matchesActiveCalendar(inboxes, labels, e)) {
    if (imbox) {
      if (hit(kImbox, "self")) return first;
    } else if (vip_tab) {
      if (hit(kVIP, "self")) return first;
    }
  }
  if (self && imbox && sameCustomDomainImbox(inboxes, labels, e, self->Primary()) && hit(kImbox, "same_domain")) {
    return first;
  }

  std::string known = lookupSenderMap(knownServiceSenders(), e.SenderEmail);
  // Comes before the bulk step, so a receipt from stripe.com with precedence "bulk" lands in
  // "paper_trail". If the named tab is off, the walk goes on.
  if (!known.empty() && Usable(inboxes, known) && hit(known, "known_service")) return first;

  const SplitInbox* paper = Usable(inboxes, kPaperTrail);
  if (paper && AnyCondition(*paper, labels, e) && hit(kPaperTrail, "paper_trail")) return first;

  // An allowed sender is spared for soft bulk only: with an unsubscribe header the mail can still
  // reach "imbox", with precedence "list" it goes to "feed". A null set allows nobody.
  if (isBulkMail(e) && (isHardBulkMail(e) || !allowed || !allowed->count(sender)) && Usable(inboxes, kFeed) &&
      hit(kFeed, "feed_bulk")) {
    return first;
  }

  std::string soft = lookupSenderMap(softSenders(), e.SenderEmail);
  if (!soft.empty() && Usable(inboxes, soft) && hit(soft, "soft_sender")) return first;

  for (const std::string& id : builtinOrder()) {
    // Both had their conditions tested above; testing them again would record the same hit twice.
    if (id == kVIP || id == kPaperTrail) continue;
    const SplitInbox* t = Usable(inboxes, id);
    if (!t) continue;
    if (id == kCalendar) {
      if (AnyCondition(*t, labels, e) && hit(kCalendar, "calendar")) return first;
    } else if (id == kFeed) {
      if (AnyCondition(*t, labels, e) && hit(kFeed, "feed")) return first;
    } else if (id == kImbox) {
      if (matchStrictImbox(e, allowed) && hit(kImbox, "imbox_allowed")) return first;
    } else if (id == kOther) {
      // Reaching "other" ends the walk, so built-ins ordered after it are not tested. It is not
      // recorded as a hit.
      return first.empty() ? kOther : first;
    }
  }
  // Reached when "other" is off or absent; the answer is still a tab, never "".
  return first.empty() ? kOther : first;
}

ResolveResult resolveSplitInboxID(const std::vector<std::string>& labels, const std::vector<SplitInbox>& inboxes,
                                  const std::vector<SplitInbox>& customs, const db::EmailDB& e,
                                  const std::optional<db::Folder>& folder, const SenderSet* allowed,
                                  const SenderSet* vip, const db::SelfIdentity* self, const firstContactCtx&) {
  ResolveResult r;
  // An absent folder or a folder without a type goes straight to the walk.
  if (folder && folder->FolderType) {
    const std::string& type = *folder->FolderType;
    static const char* const kOutside[] = {"sent", "spam", "trash", "drafts", "archive", "blocked", "all_mail"};
    for (const char* t : kOutside) {
      if (type != t) continue;
      // Mail outside the inbox folders shows in a tab only when a fired
      // reminder brings it back or the user marked it important.
      bool binned = type == "trash" || type == "spam";
      // The reminder is tested before the flag, so important mail with a fired reminder gets
      // "imbox", not "vip". An empty fired time counts as not fired.
      if (e.SnoozeKind == "reminder" && e.SnoozeFiredAt && !e.SnoozeFiredAt->empty() && !binned) {
        r.tab = kImbox;
      } else if (e.IsImportant && !binned) {
        r.tab = kVIP;
      }
      // Returns without the walk, so manual choices, rule texts and security tests have no effect
      // in these folders.
      return r;
    }
  }
  std::string tab = categorizeWalkSelf(labels, inboxes, customs, e, allowed, vip, self, nullptr);
  // An empty answer leaves the optional unset instead of storing an empty id.
  if (!tab.empty()) r.tab = std::move(tab);
  return r;
}

ResolveResult catContext::resolve(const std::vector<std::string>& labels, const db::EmailDB& e,
                                  const std::optional<db::Folder>& folder) const {
  return resolveSplitInboxID(labels, inboxes, customs, e, folder, &allowed, &vipSenders, &self, firstContact);
}

ResolveResult catContext::resolveArrival(const std::vector<std::string>& labels, const db::EmailDB& e,
                                         const std::optional<db::Folder>& folder) const {
  // Works on a copy: the method is const and the context may be serving other walks, so the
  // arrival mark must not stay in it.
  firstContactCtx fc = firstContact;
  fc.arrival = true;
  return resolveSplitInboxID(labels, inboxes, customs, e, folder, &allowed, &vipSenders, &self, fc);
}

catContext loadCatContext(db::Database& db, const db::Account& account) {
  catContext ctx;
  std::unordered_map<std::string, std::string> decisions;
  if (auto d = db::ListSenderDecisions(db, account.ID)) decisions = std::move(*d);
  // A "vip" sender enters both sets, so the tests for allowed senders hold for it too. Other
  // decisions, such as "block", enter neither.
  for (const auto& [sender, decision] : decisions) {
    std::string s = Norm(sender);
    if (decision == "vip") {
      ctx.allowed.insert(s);
      ctx.vipSenders.insert(s);
    } else if (decision == "allow") {
      ctx.allowed.insert(s);
    }
  }
  std::vector<std::string> aliases;
  if (auto a = db::AccountAliases(db, account.ID)) aliases = std::move(*a);
  ctx.firstContact = newFirstContactCtx(aliases, decisions, std::nullopt, account);
  // Must follow the assignment above, which replaces the whole object and would drop ids inserted
  // earlier.
  if (auto p = db::ListFirstContactPromptIDs(db, {account.ID})) {
    ctx.firstContact.prompted.insert(p->begin(), p->end());
  }
  ctx.inboxes = loadDefaultsWithRules(&db, account.GroupID);
  ctx.customs = loadActiveCustomsForAccount(db, account.ID);
  ctx.self = db::AccountSelfIdentity(db, account.ID);
  return ctx;
}

// A null database, an empty account list or a failed read gives a context with no prompted ids;
// the other fields keep their defaults in every case.
firstContactCtx stickyFirstContact(db::Database* db, const std::vector<int64_t>& account_ids) {
  firstContactCtx fc;
  if (!db || account_ids.empty()) return fc;
  if (auto p = db::ListFirstContactPromptIDs(*db, account_ids)) fc.prompted.insert(p->begin(), p->end());
  return fc;
}

}  // namespace kestiva::services::tabs
