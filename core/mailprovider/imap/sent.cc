// Notice mails in the account's Sent mailbox: placing one, and finding the
// ones that carry a given header value.
//
// The server's HEADER search finds candidates cheaply; on servers that
// refuse it (remembered for the process) a bounded scan reads one header
// field of the newest Sent messages and compares values exactly.
#include <chrono>
#include <cstdio>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mailprovider/imap/internal.h"
#include "core/mailprovider/imap/provider.h"

namespace kestiva::mailprovider::imap {

namespace kimap = kestiva::imap;

namespace {

const std::vector<std::string> kSentFolderCandidates = {"Sent", "Sent Messages", "Sent Items", "[Gmail]/Sent Mail"};
// Bounds the scan by count as well as by date: the dated search and the undated fallback both take
// at most this many of the newest messages, so an older notice beyond them is not found by
// scanning.
constexpr int kSentScanDepth = 50;

// Gives the scan's lower date bound. IMAP's SINCE compares whole days and ignores time and zone,
// so a given time is moved back a day: 10 May 09:00 becomes 9 May 09:00. Without one, the last 48
// hours are read.
TimePoint scanSince(const Context& ctx, TimePoint since) {
  using namespace std::chrono_literals;
  if (since == TimePoint{}) return ctx.clock().Now() - 48h;
  return since - 24h;
}

std::string DayText(TimePoint t) {
  // Flooring to days yields the UTC calendar date, so 23:59 UTC still prints as the same day.
  std::chrono::year_month_day ymd(std::chrono::floor<std::chrono::days>(t));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// On Gmail a notice sent to oneself lies in INBOX too.
void markInInbox(std::vector<SentItem>& items, const Result<std::set<std::string>>& inbox) {
  for (auto& item : items) {
    // When the INBOX lookup failed, every item is marked as being in INBOX, so a failed lookup is
    // not told apart from a real match.
    if (!inbox) {
      item.InInbox = true;
      continue;
    }
    // The map lookup is case-sensitive, so this relies on header names being stored in exactly
    // this spelling.
    auto it = item.Header.find("Message-Id");
    if (it == item.Header.end()) continue;
    for (const auto& v : it->second) {
      if (inbox->count(kimap::NormalizeMessageID(v))) {
        item.InInbox = true;
        break;
      }
    }
  }
}

}  // namespace

Result<Provider::SentBox> Provider::sentByIdentity() {
  auto c = current();
  if (!c) return Fail(c.error());
  auto box = (*c)->SentMailbox(kSentFolderCandidates);
  if (!box) {
    // Translated to the provider-neutral error, so callers need not know the IMAP library's own;
    // other errors pass through unchanged.
    if (Is(box.error(), kimap::ErrNoSentMailbox)) return Fail(ErrNoSentFolder);
    return Fail(box.error());
  }
  return SentBox{*c, box->name};
}

Error Provider::InsertIntoSent(const Context&, const std::string& raw, const std::map<std::string, std::string>&) {
  auto box = sentByIdentity();
  if (!box) return Wrap("insert into sent", box.error());
  // Stored with the \Seen flag so that the placed copy does not show up as unread mail.
  return box->client->AppendToFolder(box->mailbox, raw, {"\\Seen"});
}

Result<Provider::ScanResult> Provider::scanSentNotices(const Context& ctx, kimap::Client& c, const std::string& mailbox,
                                                       const SentNoticeQuery& q) {
  if (Error err = ctx.Err()) return Fail(err);
  std::map<uint32_t, std::string> headers;
  ScanResult out;
  auto recent = c.NewestUIDsSince(mailbox, scanSince(ctx, q.Since), kSentScanDepth);
  if (!recent) {
    // Only a refused command leads to the undated fetch; any other error ends the scan.
    if (!kimap::IsCommandRefused(recent.error())) return Fail(recent.error());
    // No date search either: the newest messages without a date bound.
    auto got = c.FetchNewestHeaderFields(mailbox, kSentScanDepth, {q.Header});
    if (!got) return Fail(got.error());
    headers = std::move(got->headers);
    out.uid_validity = got->uid_validity;
  } else {
    if (Error err = ctx.Err()) return Fail(err);
    auto got = c.FetchHeaderFields(mailbox, recent->uids, {q.Header});
    if (!got) return Fail(got.error());
    headers = std::move(*got);
    // The UIDVALIDITY comes from the answer that listed the UIDs, since a UID means something only
    // together with it.
    out.uid_validity = recent->uid_validity;
  }
  out.uids = matchHeaderValue(headers, q.Header, q.Value);
  return out;
}

Result<std::vector<SentItem>> Provider::FindSentNotices(const Context& ctx, const SentNoticeQuery& q) {
  auto box = sentByIdentity();
  if (!box) return Fail(box.error());
  kimap::Client& c = *box->client;
  const std::string& mailbox = box->mailbox;
  // Out-of-range limits fall back to 10 rather than being clamped: 25 stays 25, but 0 and 26 both
  // become 10.
  const size_t limit = q.Limit >= 1 && q.Limit <= 25 ? static_cast<size_t>(q.Limit) : 10;

  std::vector<uint32_t> uids;
  uint32_t validity = 0;
  // Cleared only by a search that succeeded, so an accepted search with no hits is final and does
  // not start a scan.
  bool scan = true;
  const std::string key = refusalKey();
  if (!headerSearchRefused(sentSearchRefusals(), key)) {
    kimap::SearchCriteria crit;
    crit.Header.emplace_back(q.Header, q.Value);
    auto found = c.UIDSearchCriteria(mailbox, &crit);
    if (found) {
      uids = std::move(found->uids);
      validity = found->uid_validity;
      scan = false;
    } else if (!kimap::IsCommandRefused(found.error())) {
      return Fail(Wrap("search sent", found.error()));
    } else if (rememberHeaderRefused(sentSearchRefusals(), key)) {
      Logf("join: imap HEADER search refused (%s); reading the newest %d Sent headers since %s",
           RedactIn(found.error().Message(), cfg_->email).c_str(), kSentScanDepth,
           DayText(scanSince(ctx, q.Since)).c_str());
    }
  }
  if (scan) {
    auto scanned = scanSentNotices(ctx, c, mailbox, q);
    if (!scanned) return Fail(Wrap("search sent", scanned.error()));
    uids = std::move(scanned->uids);
    validity = scanned->uid_validity;
  }
  // Drops from the front, which keeps the newest as long as the UIDs are in ascending order: with
  // 14 UIDs and a limit of 10, the first 4 go.
  if (uids.size() > limit) uids.erase(uids.begin(), uids.end() - static_cast<std::ptrdiff_t>(limit));

  std::vector<SentItem> items;
  for (uint32_t uid : uids) {
    if (Error err = ctx.Err()) return Fail(err);
    auto block = c.FetchHeaderBlock(mailbox, uid);
    if (!block) continue;  // unreadable candidates are skipped, not reported
    auto header = TopLevelHeader(*block);
    if (!header) continue;
    SentItem item;
    item.ID = FormatMessageID(validity, uid);
    item.Kind = "imap";
    item.Header = std::move(*header);
    item.InSent = true;
    item.KeepsMessageID = true;
    items.push_back(std::move(item));
  }
  // The INBOX query is spent only on Gmail and only when there is something to mark; elsewhere
  // InInbox stays false.
  if (!items.empty() && c.IsGmail()) markInInbox(items, c.InboxHeaderMessageIDs(q.Header, q.Value));
  return items;
}

}  // namespace kestiva::mailprovider::imap
