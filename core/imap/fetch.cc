// Message lists for sync and display: by UID list, by UID range, the newest
// N, envelopes only, and raw sources; with previews and chunk recovery.
#include <algorithm>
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

namespace {

// A claimed list answer: its message, or the first parse error of the
// command (which then fails as a whole). Always true: the answer is taken.
bool TakeListAnswer(Response& r, std::vector<FetchItem>* items, Error* parse_err) {
  auto it = ParseFetchItem(std::move(r));
  if (!it) {
    if (!*parse_err) *parse_err = it.error();
  } else {
    items->push_back(std::move(*it));
  }
  return true;
}

// List-fetch answers of one chunk of a UID list sent in one flight with the
// others: a FETCH of a UID in the chunk that carries an item asked for and
// never sent with a flag change, so such a change does not become a
// message, while an answer that fails to parse still fails the chunk.
struct ChunkAnswers {
  std::vector<uint32_t> sorted;
  std::vector<FetchItem> items;
  Error parse_err;

  bool Claim(Response& r) {
    uint32_t uid = 0;
    const bool asked = PeekFetch(r, "ENVELOPE", &uid) || PeekFetch(r, "BODYSTRUCTURE", &uid) ||
                       PeekFetch(r, "INTERNALDATE", &uid) || PeekFetch(r, "BODY[", &uid);
    if (!asked || !std::binary_search(sorted.begin(), sorted.end(), uid)) return false;
    return TakeListAnswer(r, &items, &parse_err);
  }
};

}  // namespace

Result<std::vector<FetchItem>> Client::fetchChunksPipelined(const std::string& mailbox,
                                                            const std::vector<std::vector<uint32_t>>& chunks) {
  auto c = Conn();
  if (!c) return Fail(c.error());
  Connection& conn = **c;
  // Shared records: a claim may outlive this call when the connection is
  // cut under it.
  std::vector<std::shared_ptr<ChunkAnswers>> answers;
  std::vector<Result<std::shared_ptr<PendingCommand>>> sent;
  for (const auto& chunk : chunks) {
    auto a = std::make_shared<ChunkAnswers>();
    a->sorted = chunk;
    std::sort(a->sorted.begin(), a->sorted.end());
    Command cmd;
    cmd.Raw("UID FETCH ").Raw(FormatSeqSet(chunk)).Sp().Raw(kFullItems);
    sent.push_back(conn.Send(cmd, [a](Response& r) { return a->Claim(r); }));
    answers.push_back(std::move(a));
  }
  Ignore(conn.Flush());
  // Every answer is read before a failed chunk is recovered: recovery runs
  // plain commands, which would finish the flight anyway.
  std::vector<Error> failed(chunks.size());
  Error dead;
  for (size_t i = 0; i < chunks.size(); i++) {
    Error err = sent[i] ? conn.Await(*sent[i]) : sent[i].error();
    if (err) {
      if (!dead) dead = err;
      continue;
    }
    const Response& done = (*sent[i])->completion;
    failed[i] = done.status == "OK" ? answers[i]->parse_err : StatusToError(done);
  }
  if (dead) return Fail(Wrap("fetch by uids " + Quote(mailbox), dead));
  std::vector<FetchItem> out;
  for (size_t i = 0; i < chunks.size(); i++) {
    if (!failed[i]) {
      for (auto& it : answers[i]->items) out.push_back(std::move(it));
      continue;
    }
    if (isConnDeadErr(failed[i])) return Fail(Wrap("fetch by uids " + Quote(mailbox), failed[i]));
    std::vector<uint32_t> skipped;
    auto items = fetchUIDsResilient(chunks[i], &skipped);
    if (!items) return Fail(Wrap("fetch by uids " + Quote(mailbox), items.error()));
    if (!skipped.empty()) {
      const size_t start = i * kFetchChunk;
      Logf("imap: fetch by uids chunk %zu-%zu: %s \xE2\x80\x94 recovered %zu, skipped %zu unparseable UID(s) %s", start,
           start + chunks[i].size(), failed[i].Message().c_str(), items->size(), skipped.size(),
           UIDList(skipped).c_str());
    }
    for (auto& it : *items) out.push_back(std::move(it));
  }
  return out;
}

Result<std::vector<FetchedMessage>> Client::FetchByUIDs(const std::string& mailbox, const std::vector<uint32_t>& uids,
                                                        bool paced) {
  if (uids.empty()) return std::vector<FetchedMessage>{};
  auto d = paced ? Select(mailbox, false) : ensureSelected(mailbox);
  if (!d) return Fail(Wrap("select folder", d.error()));
  std::vector<FetchedMessage> out;
  if (!paced) {
    std::vector<std::vector<uint32_t>> chunks;
    for (size_t start = 0; start < uids.size(); start += kFetchChunk) {
      chunks.emplace_back(uids.begin() + static_cast<long>(start),
                          uids.begin() + static_cast<long>(std::min(uids.size(), start + kFetchChunk)));
    }
    auto items = fetchChunksPipelined(mailbox, chunks);
    if (!items) return Fail(items.error());
    BuildMessages(mailbox, *items, true, &out);
    return out;
  }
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
  // Selected once per mailbox, not once per range.
  auto d = ensureSelected(mailbox);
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

// ---- The pipelined range fetch of forward sync --------------------------------

namespace {

// List-fetch answers of one command: a FETCH carrying an ENVELOPE whose UID
// lies in first..last (last 0: no upper end) is this command's. With no
// upper end, a list answer below first ("n:*" past the end still returns
// the newest message) is taken too and dropped later.
struct ListAnswers {
  uint32_t first = 0, last = 0;
  std::vector<FetchItem> items;
  Error parse_err;

  bool Claim(Response& r) {
    uint32_t uid = 0;
    if (!PeekFetch(r, "ENVELOPE", &uid)) return false;
    bool in_range = uid >= first && (last == 0 || uid <= last);
    if (!in_range && !(last == 0)) return false;
    return TakeListAnswer(r, &items, &parse_err);
  }
};

// Answers of one preview fetch: the part `path` of the group's messages,
// turned into previews as they arrive.
struct PreviewAnswers {
  std::string path;
  std::string item;  // "BODY[<path>]"
  std::map<uint32_t, textPart> parts;
  std::shared_ptr<std::map<uint32_t, std::string>> previews;

  bool Claim(Response& r) {
    uint32_t uid = 0;
    if (!PeekFetch(r, item, &uid)) return false;
    auto p = parts.find(uid);
    if (p == parts.end()) return false;
    auto it = ParseFetchItem(std::move(r));
    if (!it) return true;  // only costs this preview
    const std::string* bytes = it->Section(path);
    if (bytes == nullptr || bytes->empty()) return true;
    std::string text = decodeBodyPart(*bytes, p->second.encoding, p->second.charset);
    if (auto inner = textOfUnsplitMultipart(text)) {
      text = std::move(*inner);
    } else if (p->second.isHTML) {
      text = stripHTMLToText(text);
    }
    (*previews)[uid] = extractPreview(text);
    return true;
  }
};

}  // namespace

struct Client::RangePrefetch {
  std::string mailbox;
  uint32_t first = 0, last = 0;
  std::shared_ptr<ListAnswers> answers;
  std::shared_ptr<PendingCommand> cmd;
  uint64_t started = 0;  // the connection's command count right after sending
};

Result<Client::RangeFetch> Client::FetchRangeForSync(const std::string& mailbox, uint32_t first, uint32_t last,
                                                     uint32_t then_first, uint32_t then_last) {
  auto c = Conn();
  if (!c) return Fail(c.error());
  Connection& conn = **c;
  // Answers are collected through shared records: a claim may outlive this
  // call when the connection is cut under it.
  auto select_cmd = [&](const std::shared_ptr<SelectData>& d) {
    Command cmd;
    cmd.Raw("SELECT ").Mailbox(mailbox);
    return conn.Send(cmd, [d](Response& r) { return TakeSelectData(r, d.get()); });
  };
  auto list_cmd = [&](const std::shared_ptr<ListAnswers>& a) {
    std::string set = a->first == 0 && a->last == 0 ? "*" : FormatRange(a->first == 0 ? 1 : a->first, a->last);
    Command cmd;
    cmd.Raw("UID FETCH ").Raw(set).Sp().Raw(kFullItems);
    return conn.Send(cmd, [a](Response& r) { return a->Claim(r); });
  };
  auto refusal = [](const std::shared_ptr<PendingCommand>& p) {
    return p->completion.status == "OK" ? Error() : StatusToError(p->completion);
  };

  // The list fetch sent ahead by the previous call, when it is this range
  // and nothing else ran on the connection since (else the mailbox may have
  // changed under it). A refused one is simply asked again.
  std::shared_ptr<ListAnswers> list;
  std::shared_ptr<PendingCommand> list_sent;
  if (auto ahead = std::move(prefetch_); ahead && ahead->mailbox == mailbox && ahead->first == first &&
                                         ahead->last == last && ahead->started == conn.commands_started()) {
    if (Error err = conn.Await(ahead->cmd)) return Fail(Wrap("failed to fetch new messages", err));
    if (!refusal(ahead->cmd) && !ahead->answers->parse_err) {
      list = ahead->answers;
      list_sent = ahead->cmd;
    }
  }
  if (!list) {
    // A mailbox selected already (by the pass's state read or the range
    // before) stays selected: the list fetch goes alone. Otherwise SELECT
    // and the list fetch go out together; when the SELECT fails no mailbox
    // is selected, so the server refuses the FETCH as well and the SELECT's
    // error is the one reported.
    const bool selected = SelectedUIDValidity(mailbox).has_value();
    auto chosen = std::make_shared<SelectData>();
    Result<std::shared_ptr<PendingCommand>> sel = std::shared_ptr<PendingCommand>();
    if (!selected) {
      sel = select_cmd(chosen);
      if (!sel) {
        noteSelected("", 0);
        return Fail(Wrap("failed to select folder", sel.error()));
      }
    }
    list = std::make_shared<ListAnswers>();
    list->first = first;
    list->last = last;
    auto sent = list_cmd(list);
    if (!selected) {
      if (Error err = conn.Await(*sel)) {
        noteSelected("", 0);
        return Fail(Wrap("failed to select folder", err));
      }
      if (Error err = refusal(*sel)) {
        noteSelected("", 0);
        if (sent) Ignore(conn.Await(*sent));
        return Fail(Wrap("failed to select folder", err));
      }
      noteSelected(mailbox, chosen->uid_validity);
    }
    if (!sent) return Fail(Wrap("failed to fetch new messages", sent.error()));
    list_sent = *sent;
  }
  if (Error err = conn.Await(list_sent)) return Fail(Wrap("failed to fetch new messages", err));
  if (Error err = refusal(list_sent)) return Fail(Wrap("failed to fetch new messages", err));
  if (list->parse_err) return Fail(Wrap("failed to fetch new messages", list->parse_err));
  std::vector<FetchItem> items;
  items.reserve(list->items.size());
  for (auto& it : list->items) {
    if (it.uid >= first) items.push_back(std::move(it));
  }
  list->items.clear();

  // Preview fetches (one per distinct part path), the SELECT that reads
  // UIDVALIDITY after the fetch, and the next range's list fetch go out
  // before the messages are built.
  auto previews = std::make_shared<std::map<uint32_t, std::string>>();
  std::map<std::string, std::shared_ptr<PreviewAnswers>> groups;
  for (const auto& it : items) {
    if (!it.body_structure) continue;
    auto tp = findTextPart(&*it.body_structure);
    if (!tp) continue;
    std::string key = pathKey(tp->path);
    auto& g = groups[key];
    if (!g) {
      g = std::make_shared<PreviewAnswers>();
      g->path = key;
      g->item = "BODY[" + key + "]";
      g->previews = previews;
    }
    g->parts.emplace(it.uid, std::move(*tp));
  }
  std::vector<std::shared_ptr<PendingCommand>> preview_cmds;
  for (const auto& [path, g] : groups) {
    std::vector<uint32_t> uids;
    uids.reserve(g->parts.size());
    for (const auto& [uid, tp] : g->parts) uids.push_back(uid);
    Command cmd;
    cmd.Raw("UID FETCH ").Raw(FormatSeqSet(uids)).Raw(" (UID BODY.PEEK[" + path + "]<0.4096>)");
    auto sent = conn.Send(cmd, [g = g](Response& r) { return g->Claim(r); });
    if (sent) preview_cmds.push_back(*sent);  // a failed one only costs previews
  }
  // The ids carry the selection's UIDVALIDITY; only a server that named
  // none is asked again after the fetch.
  const std::optional<uint32_t> known = SelectedUIDValidity(mailbox);
  auto after = std::make_shared<SelectData>();
  std::optional<Result<std::shared_ptr<PendingCommand>>> validity;
  if (!known) validity = select_cmd(after);
  if (then_first != 0 && (!validity || *validity)) {
    auto ahead = std::make_shared<RangePrefetch>();
    ahead->mailbox = mailbox;
    ahead->first = then_first;
    ahead->last = then_last;
    ahead->answers = std::make_shared<ListAnswers>();
    ahead->answers->first = then_first;
    ahead->answers->last = then_last;
    if (auto sent = list_cmd(ahead->answers)) {
      ahead->cmd = *sent;
      ahead->started = conn.commands_started();
      prefetch_ = std::move(ahead);
    }
  }

  // The server works on these while the messages are built; a failed write
  // shows in the answers awaited below.
  Ignore(conn.Flush());

  RangeFetch out;
  out.messages.reserve(items.size());
  std::vector<std::string> fallback(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    FetchItem& it = items[i];
    FetchedMessage m = buildFetchedMessage(it);
    m.FolderName = mailbox;
    for (auto& [key, bytes] : it.sections) {
      if (key.rfind("TEXT", 0) == 0 && fallback[i].empty()) {
        fallback[i] = std::move(bytes);
      } else if (key.rfind("HEADER.FIELDS", 0) == 0) {
        BulkHeaders h = extractBulkHeaders(bytes);
        m.References = std::move(h.References);
        m.ListUnsubscribe = std::move(h.ListUnsubscribe);
        m.ListUnsubscribePost = std::move(h.ListUnsubscribePost);
        m.Precedence = std::move(h.Precedence);
      }
    }
    out.messages.push_back(std::move(m));
  }
  items.clear();

  Error dead;
  for (const auto& p : preview_cmds) {
    if ((dead = conn.Await(p))) break;
  }
  if (known) {
    // No SELECT follows to report a connection that died under the
    // previews: the range is asked again rather than kept half-built.
    if (dead) return Fail(Wrap("failed to fetch new messages", dead));
    out.uid_validity = *known;
  } else {
    Error validity_err = *validity ? conn.Await(**validity) : validity->error();
    if (!validity_err && *validity) validity_err = refusal(**validity);
    if (validity_err) {
      noteSelected("", 0);
      out.validity_error = Wrap("get uid validity", validity_err);
    } else {
      noteSelected(mailbox, after->uid_validity);
      out.uid_validity = after->uid_validity;
    }
  }
  for (size_t i = 0; i < out.messages.size(); i++) {
    FetchedMessage& m = out.messages[i];
    auto e = previews->find(m.UID);
    if (e != previews->end() && !e->second.empty()) {
      m.Preview = std::move(e->second);
    } else if (!fallback[i].empty()) {
      auto inner = textOfUnsplitMultipart(fallback[i]);
      m.Preview = extractPreview(inner ? *inner : fallback[i]);
    }
  }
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
