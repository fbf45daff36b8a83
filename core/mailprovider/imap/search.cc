// Server-side search and thread completion.
//
// Thread completion asks for the ancestors a message names in References
// with one combined HEADER Message-ID search. Some servers refuse HEADER
// searches outright; those are remembered for the life of the process, per
// server and account, so later completions go straight to reading the
// Message-IDs of the folder's newest messages instead of asking again.
#include <algorithm>
#include <mutex>
#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mailprovider/imap/internal.h"
#include "core/mailprovider/imap/provider.h"

namespace kestiva::mailprovider::imap {

namespace kimap = kestiva::imap;

namespace {
// Limits the cost of a scan in a large folder. Ancestors older than the newest 200 messages are
// not found this way.
constexpr int kAncestorScanDepth = 200;
}  // namespace

// ---- Refusal memories --------------------------------------------------------------

class RefusalSet {
 public:
  bool Has(const std::string& key) {
    std::lock_guard lk(mu_);
    return keys_.count(key) > 0;
  }
  // Returns true for the first caller with this key and false afterwards. Test and insert share
  // one lock, so of several threads refused at once, one gets true and logs.
  bool Add(const std::string& key) {
    std::lock_guard lk(mu_);
    return keys_.insert(key).second;
  }

 private:
  std::mutex mu_;  // guards keys_
  std::set<std::string> keys_;
};

// Created on first use and never destroyed, so threads still running at process exit can go on
// using it.
RefusalSet& threadSearchRefusals() {
  static RefusalSet* s = new RefusalSet();
  return *s;
}

// Kept apart from the thread set: a refusal noted for one kind of lookup does not change the
// other.
RefusalSet& sentSearchRefusals() {
  static RefusalSet* s = new RefusalSet();
  return *s;
}

bool headerSearchRefused(RefusalSet& set, const std::string& key) { return set.Has(key); }
bool rememberHeaderRefused(RefusalSet& set, const std::string& key) { return set.Add(key); }

std::string refusalKeyFor(const std::string& host, const std::string& email) {
  return ToLowerASCII(TrimSpace(host)) + "|" + ToLowerASCII(TrimSpace(email));
}

std::string Provider::refusalKey() const { return refusalKeyFor(cfg_->host, cfg_->email); }

// ---- Search ----------------------------------------------------------------------------

kimap::SearchCriteria compileSearchCriteria(const SearchCriteria& c) {
  kimap::SearchCriteria out;
  out.From = c.From;
  out.To = c.To;
  out.Cc = c.Cc;
  out.Bcc = c.Bcc;
  out.Subject = c.Subject;
  out.Body = c.Body;
  out.Text = c.Text;
  out.Since = c.Since;
  out.Before = c.Before;
  // An unset optional adds no key. True asks for the flag and false for its absence, so Seen =
  // false is sent as UNSEEN.
  if (c.Seen) (*c.Seen ? out.Flag : out.NotFlag).push_back("\\Seen");
  if (c.Flagged) (*c.Flagged ? out.Flag : out.NotFlag).push_back("\\Flagged");
  // Blanks alone count as no query, but a real query is passed on untrimmed.
  if (!TrimSpace(c.RawGmail).empty()) out.GmailRaw = c.RawGmail;
  // The range depends on UIDMax: 0 and 9 give 1:9, while a lower bound without an upper one adds
  // nothing.
  if (c.UIDMax != 0) out.UID.emplace_back(c.UIDMin == 0 ? 1 : c.UIDMin, c.UIDMax);
  return out;
}

kimap::SearchCriteria messageIDSearchCriteria(const std::vector<std::string>& ids) {
  auto one = [](const std::string& id) {
    kimap::SearchCriteria c;
    c.Header.emplace_back("Message-ID", id);
    return c;
  };
  // Empty criteria match all messages, so callers must not pass an empty list when they mean
  // "nothing".
  if (ids.empty()) return {};
  // OR (id1) (OR (id2) (... (idn))), nested to the right.
  kimap::SearchCriteria acc = one(ids.back());
  // The last id is already in acc, so three ids visit index 1, then 0. A single id skips the loop
  // and stays a plain HEADER key without OR.
  for (size_t i = ids.size() - 1; i-- > 0;) {
    kimap::SearchCriteria node;
    node.Or.push_back({one(ids[i]), std::move(acc)});
    acc = std::move(node);
  }
  return acc;
}

Result<std::vector<std::string>> Provider::Search(const Context&, const std::string& folder,
                                                  const SearchCriteria& criteria, int limit) {
  auto c = current();
  if (!c) return Fail(c.error());
  kimap::SearchCriteria keys = compileSearchCriteria(criteria);
  auto r = (*c)->UIDSearchCriteria(folder, &keys);
  if (!r) return Fail(Wrap("search " + folder, r.error()));
  std::vector<uint32_t> uids = std::move(r->uids);
  // Drops from the front. With UIDs in ascending order this keeps the newest: a limit of 3 turns
  // 4, 9, 12, 20 into 9, 12, 20.
  if (limit > 0 && uids.size() > static_cast<size_t>(limit)) uids.erase(uids.begin(), uids.end() - limit);
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (uint32_t uid : uids) out.push_back(FormatMessageID(r->uid_validity, uid));
  return out;
}

// ---- Thread completion -------------------------------------------------------------

Result<std::vector<uint32_t>> Provider::scanThreadAncestors(const Context& ctx, kimap::Client& c,
                                                            const std::string& folder,
                                                            const std::vector<std::string>& wanted) {
  // The fetch below is not given the context, so this is the one point where a cancelled scan
  // stops.
  if (Error err = ctx.Err()) return Fail(err);
  std::set<std::string> want;
  for (const auto& id : wanted) {
    std::string n = kimap::NormalizeMessageID(id);
    // An empty entry would match messages whose own Message-ID is missing or normalises to
    // nothing.
    if (!n.empty()) want.insert(std::move(n));
  }
  auto got = c.FetchNewestHeaderFields(folder, kAncestorScanDepth, {"Message-ID"});
  if (!got) return Fail(Wrap("scan thread ancestors", got.error()));
  std::vector<uint32_t> out;
  for (const auto& [uid, block] : got->headers) {
    if (want.count(kimap::NormalizeMessageIDHeader(block))) out.push_back(uid);
  }
  return out;  // the map is ordered, so ascending
}

// Tries the combined search, then one search per id, then the scan, and fetches whatever UIDs
// result. A remembered refusal leads straight to the scan.
Result<std::vector<ProviderMessage>> Provider::CompleteThread(const Context& ctx, const std::string& folder,
                                                              const std::vector<std::string>& referenced,
                                                              const std::map<std::string, bool>* known) {
  auto cur = current();
  if (!cur) return Fail(cur.error());
  kimap::Client& c = **cur;
  if (folder.empty() || referenced.empty()) return std::vector<ProviderMessage>{};

  // Nearest ancestor first.
  std::vector<std::string> wanted;
  std::set<std::string> taken;
  for (auto it = referenced.rbegin(); it != referenced.rend(); ++it) {
    std::string id(TrimSpace(*it));
    // Ids are compared as trimmed text here, case included. For known ids the presence of the key
    // counts, not its bool.
    if (id.empty() || taken.count(id) || (known != nullptr && known->count(id))) continue;
    taken.insert(id);
    wanted.push_back(std::move(id));
  }
  if (wanted.empty()) return std::vector<ProviderMessage>{};

  std::vector<uint32_t> uids;
  const std::string key = refusalKey();
  if (headerSearchRefused(threadSearchRefusals(), key)) {
    auto scanned = scanThreadAncestors(ctx, c, folder, wanted);
    if (!scanned) return Fail(scanned.error());
    uids = std::move(*scanned);
  } else {
    kimap::SearchCriteria all = messageIDSearchCriteria(wanted);
    auto combined = c.UIDSearchCriteria(folder, &all);
    // Success settles it even when no UID was found; the searches per id are for a failed command.
    if (combined) {
      uids = std::move(combined->uids);
    } else {
      for (size_t i = 0; i < wanted.size(); i++) {
        kimap::SearchCriteria one = messageIDSearchCriteria({wanted[i]});
        auto r = c.UIDSearchCriteria(folder, &one);
        if (r) {
          uids.insert(uids.end(), r->uids.begin(), r->uids.end());
          continue;
        }
        // Only a refusal of the first id means the server rejects such searches as a whole. Other
        // failures, and refusals of later ids, skip that id and keep the UIDs found so far.
        if (i != 0 || !kimap::IsCommandRefused(r.error())) continue;
        if (rememberHeaderRefused(threadSearchRefusals(), key)) {
          // The server's reply may repeat the account's address, so it is masked there as well.
          Logf(
              "imap provider: HEADER Message-ID search refused (%s) for %s; thread completion reads the newest %d "
              "Message-IDs of the folder instead",
              RedactIn(r.error().Message(), cfg_->email).c_str(), RedactEmail(cfg_->email).c_str(), kAncestorScanDepth);
        }
        auto scanned = scanThreadAncestors(ctx, c, folder, wanted);
        if (!scanned) return Fail(scanned.error());
        // The scan looked for all wanted ids, so its result replaces the list and the loop ends.
        uids = std::move(*scanned);
        break;
      }
    }
  }
  // Also reached when the single searches failed without a refusal of the first: the caller then
  // gets an empty list, not an error.
  if (uids.empty()) return std::vector<ProviderMessage>{};
  auto fetched = c.FetchByUIDs(folder, uids);
  if (!fetched) return Fail(Wrap("fetch thread ancestors", fetched.error()));
  auto v = currentUIDValidity(folder);
  // If the UIDVALIDITY cannot be read, the fetched messages are still returned, converted with 0
  // in its place.
  return convertFetchedMessages(std::move(*fetched), v ? *v : 0);
}

}  // namespace kestiva::mailprovider::imap
