// Message lists for sync and display: by UID list, by UID range, the newest
// N, envelopes only, and raw sources; with previews and chunk recovery.
#include <map>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/imap/client.h"
#include "core/imap/internal.h"
#include "core/imap/preview.h"
#include "core/imap/seqset.h"

namespace kestiva::imap {
namespace {

constexpr size_t kFetchChunk = 50;
constexpr int kMaxConsecutiveFailures = 6;

const char kFullItems[] =
    "(UID ENVELOPE FLAGS INTERNALDATE BODYSTRUCTURE BODY.PEEK[TEXT]<0.512> "
    "BODY.PEEK[HEADER.FIELDS (List-Unsubscribe List-Unsubscribe-Post Precedence References)])";
const char kFullItemsNoStructure[] =
    "(UID ENVELOPE FLAGS INTERNALDATE BODY.PEEK[TEXT]<0.512> "
    "BODY.PEEK[HEADER.FIELDS (List-Unsubscribe List-Unsubscribe-Post Precedence References)])";
const char kMinimalItems[] = "(UID ENVELOPE FLAGS INTERNALDATE)";
const char kRecentItems[] = "(UID ENVELOPE FLAGS INTERNALDATE BODYSTRUCTURE BODY.PEEK[TEXT]<0.512>)";

std::string UIDList(const std::vector<uint32_t>& uids) {
  std::string out = "[";
  for (size_t i = 0; i < uids.size(); i++) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(uids[i]);
  }
  return out + "]";
}

}  // namespace

Result<std::vector<FetchItem>> Client::UIDFetch(const std::string& set, const std::string& items, bool by_uid) {
  auto c = Conn();
  if (!c) return Fail(c.error());
  Command cmd;
  cmd.Raw(by_uid ? "UID FETCH " : "FETCH ").Raw(set).Sp().Raw(items);
  std::vector<FetchItem> out;
  Error parse_err;
  auto r = (*c)->Execute(cmd, [&](const Response& u) {
    if (!(u.has_number && u.name == "FETCH")) return false;
    auto it = ParseFetchItem(u);
    if (!it) {
      if (!parse_err) parse_err = it.error();
    } else {
      out.push_back(std::move(*it));
    }
    return true;
  });
  if (!r) return Fail(r.error());
  if (parse_err) return Fail(parse_err);
  return out;
}

std::map<uint32_t, std::string> Client::enrichPreviewsFromTextPart(const std::vector<FetchItem>& items) {
  std::map<uint32_t, std::string> previews;
  // One fetch per distinct part path, not per message.
  std::map<std::string, std::vector<std::pair<uint32_t, textPart>>> groups;
  for (const auto& it : items) {
    if (!it.body_structure) continue;
    auto tp = findTextPart(&*it.body_structure);
    if (!tp) continue;
    groups[pathKey(tp->path)].emplace_back(it.uid, *tp);
  }
  for (const auto& [path, members] : groups) {
    std::vector<uint32_t> uids;
    std::map<uint32_t, const textPart*> parts;
    for (const auto& [uid, tp] : members) {
      uids.push_back(uid);
      parts[uid] = &tp;
    }
    auto got = UIDFetch(FormatSeqSet(uids), "(UID BODY.PEEK[" + path + "]<0.4096>)");
    if (!got) continue;  // only costs previews
    for (const auto& it : *got) {
      auto p = parts.find(it.uid);
      const std::string* bytes = it.Section(path);
      if (p == parts.end() || bytes == nullptr || bytes->empty()) continue;
      std::string text = decodeBodyPart(*bytes, p->second->encoding, p->second->charset);
      if (auto inner = textOfUnsplitMultipart(text)) {
        text = std::move(*inner);
      } else if (p->second->isHTML) {
        text = stripHTMLToText(text);
      }
      previews[it.uid] = extractPreview(text);
    }
  }
  return previews;
}

void Client::BuildMessages(const std::string& mailbox, const std::vector<FetchItem>& items, bool previews,
                           std::vector<FetchedMessage>* out) {
  std::map<uint32_t, std::string> enriched;
  if (previews) enriched = enrichPreviewsFromTextPart(items);
  for (const auto& it : items) {
    FetchedMessage m = buildFetchedMessage(it);
    m.FolderName = mailbox;
    if (previews) {
      auto e = enriched.find(it.uid);
      if (e != enriched.end() && !e->second.empty()) {
        m.Preview = e->second;
      } else if (const std::string* text = it.Section("TEXT")) {
        auto inner = textOfUnsplitMultipart(*text);
        m.Preview = extractPreview(inner ? *inner : *text);
      }
      if (const std::string* hdr = it.Section("HEADER.FIELDS")) {
        BulkHeaders h = extractBulkHeaders(*hdr);
        m.References = std::move(h.References);
        m.ListUnsubscribe = std::move(h.ListUnsubscribe);
        m.ListUnsubscribePost = std::move(h.ListUnsubscribePost);
        m.Precedence = std::move(h.Precedence);
      }
    }
    out->push_back(std::move(m));
  }
}

Result<std::vector<FetchItem>> Client::fetchUIDsResilient(const std::vector<uint32_t>& uids,
                                                          std::vector<uint32_t>* skipped) {
  auto again = UIDFetch(FormatSeqSet(uids), kFullItemsNoStructure);
  if (again) return again;
  if (isConnDeadErr(again.error())) return Fail(again.error());
  std::vector<FetchItem> recovered;
  int consecutive = 0;
  for (size_t i = 0; i < uids.size(); i++) {
    auto one = UIDFetch(std::to_string(uids[i]), kMinimalItems);
    if (one) {
      for (auto& it : *one) recovered.push_back(std::move(it));
      consecutive = 0;
      continue;
    }
    if (isConnDeadErr(one.error())) return Fail(one.error());
    skipped->push_back(uids[i]);
    consecutive++;
    if (consecutive >= kMaxConsecutiveFailures && recovered.empty()) {
      // Nothing works in this chunk: do not spend a round trip per UID.
      skipped->insert(skipped->end(), uids.begin() + static_cast<long>(i) + 1, uids.end());
      break;
    }
  }
  return recovered;
}

Result<std::vector<FetchedMessage>> Client::FetchByUIDs(const std::string& mailbox,
                                                        const std::vector<uint32_t>& uids) {
  if (uids.empty()) return std::vector<FetchedMessage>{};
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  std::vector<FetchedMessage> out;
  for (size_t start = 0; start < uids.size(); start += kFetchChunk) {
    size_t end = std::min(uids.size(), start + kFetchChunk);
    std::vector<uint32_t> chunk(uids.begin() + static_cast<long>(start), uids.begin() + static_cast<long>(end));
    auto items = UIDFetch(FormatSeqSet(chunk), kFullItems);
    if (!items) {
      Error fetch_err = items.error();
      if (isConnDeadErr(fetch_err)) return Fail(Wrap("fetch by uids " + Quote(mailbox), fetch_err));
      std::vector<uint32_t> skipped;
      items = fetchUIDsResilient(chunk, &skipped);
      if (!items) return Fail(Wrap("fetch by uids " + Quote(mailbox), items.error()));
      if (!skipped.empty()) {
        Logf("imap: fetch by uids chunk %zu-%zu: %s \xE2\x80\x94 recovered %zu, skipped %zu unparseable UID(s) %s",
             start, end, fetch_err.Message().c_str(), items->size(), skipped.size(), UIDList(skipped).c_str());
      }
    }
    BuildMessages(mailbox, *items, true, &out);
    if (end < uids.size()) SleepFor(life_, chunk_pause_);
  }
  return out;
}

Result<std::vector<FetchedMessage>> Client::FetchEnvelopesByUIDs(const std::string& mailbox,
                                                                 const std::vector<uint32_t>& uids,
                                                                 std::vector<FetchedMessage>* partial) {
  if (uids.empty()) return std::vector<FetchedMessage>{};
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  std::vector<FetchedMessage> out;
  for (size_t start = 0; start < uids.size(); start += kFetchChunk) {
    size_t end = std::min(uids.size(), start + kFetchChunk);
    std::vector<uint32_t> chunk(uids.begin() + static_cast<long>(start), uids.begin() + static_cast<long>(end));
    auto items = UIDFetch(FormatSeqSet(chunk), kMinimalItems);
    if (!items) {
      if (partial != nullptr) *partial = std::move(out);
      return Fail(Wrap("fetch envelopes " + Quote(mailbox), items.error()));
    }
    BuildMessages(mailbox, *items, false, &out);
  }
  return out;
}

Result<std::vector<FetchedMessage>> Client::FetchNewMessages(const std::string& mailbox, uint32_t first_uid) {
  return FetchNewMessagesRange(mailbox, first_uid, 0);
}

Result<std::vector<FetchedMessage>> Client::FetchNewMessagesRange(const std::string& mailbox, uint32_t first_uid,
                                                                  uint32_t last_uid) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("failed to select folder", d.error()));
  // Both ends 0 (an empty cursor) asks for the newest message only, not
  // for the whole folder in one unchunked fetch.
  std::string set = first_uid == 0 && last_uid == 0 ? "*" : FormatRange(first_uid == 0 ? 1 : first_uid, last_uid);
  auto items = UIDFetch(set, kFullItems);
  if (!items) return Fail(Wrap("failed to fetch new messages", items.error()));
  // "n:*" with n above the highest UID still returns the last message.
  std::vector<FetchItem> kept;
  for (auto& it : *items) {
    if (it.uid >= first_uid) kept.push_back(std::move(it));
  }
  std::vector<FetchedMessage> out;
  BuildMessages(mailbox, kept, true, &out);
  return out;
}

Result<std::pair<std::vector<FetchedMessage>, SyncRange>> Client::FetchRecentMessages(const std::string& mailbox,
                                                                                       uint32_t count) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("failed to select folder", d.error()));
  SyncRange range;
  range.FolderName = mailbox;
  if (d->exists == 0) return std::make_pair(std::vector<FetchedMessage>{}, range);
  uint32_t lo = count < d->exists ? d->exists + 1 - count : 1;
  uint32_t hi = d->exists;
  auto items = UIDFetch(FormatRange(lo, hi), kRecentItems, false);
  if (!items) return Fail(Wrap("failed to fetch messages", items.error()));
  std::vector<FetchedMessage> out;
  BuildMessages(mailbox, *items, true, &out);
  range.MessagesFetched = static_cast<int64_t>(out.size());
  for (const auto& m : out) {
    if (!range.HighestUID || m.UID > *range.HighestUID) range.HighestUID = m.UID;
    if (!range.LowestUID || m.UID < *range.LowestUID) range.LowestUID = m.UID;
  }
  range.HighestSeq = hi;
  range.LowestSeq = lo;
  return std::make_pair(std::move(out), range);
}

Result<std::string> Client::FetchRawSource(const std::string& mailbox, uint32_t uid) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  auto items = UIDFetch(std::to_string(uid), "(UID BODY.PEEK[])");
  if (!items) return Fail(Wrap("fetch raw source", items.error()));
  for (const auto& it : *items) {
    for (const auto& [k, v] : it.sections) {
      if (!v.empty()) return v;
    }
  }
  return Fail(ErrMessageNotFound);
}

}  // namespace kestiva::imap
