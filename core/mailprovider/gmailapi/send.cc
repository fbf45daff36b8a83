// Sending, drafts, writing straight into Sent and finding our own notices
// among the sent mail.
#include <algorithm>
#include <set>

#include "core/base/text.h"
#include "core/imap/mime.h"
#include "core/mailprovider/gmailapi/convert.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/provider.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

// Each hit can cost a further header request in threadIDForReply, so this also bounds the work
// done before a reply is sent.
constexpr int kThreadLookupHits = 3;
constexpr int kNoticeDefaultLimit = 15;
constexpr int kNoticeMaxLimit = 25;
constexpr int kNoticeByIDHits = 5;

bool HasLabel(const std::vector<std::string>& labels, std::string_view l) {
  return std::find(labels.begin(), labels.end(), l) != labels.end();
}

// Needs a message with a payload, which getHeaders guarantees. Header names are brought to one
// spelling and repeated headers keep all their values in order, which is what matchesNotice relies
// on.
SentItem gmailSentItem(const Message& m) {
  SentItem it;
  it.ID = m.id;
  it.Kind = "gmail";
  for (const auto& h : m.payload->headers) it.Header[CanonicalHeaderKey(h.name)].push_back(h.value);
  it.InSent = HasLabel(m.labelIds, "SENT");
  it.InInbox = HasLabel(m.labelIds, "INBOX");
  it.KeepsMessageID = true;
  return it;
}

// Either proof is enough: a value of the marker header that equals the query's once trimmed, or
// the same Message-ID. The second one still works when the marker header is missing.
bool matchesNotice(const std::map<std::string, std::vector<std::string>>& header, const SentNoticeQuery& q) {
  if (auto it = header.find(CanonicalHeaderKey(q.Header)); it != header.end()) {
    for (const auto& v : it->second) {
      if (TrimSpace(v) == q.Value) return true;
    }
  }
  if (q.MessageID.empty()) return false;
  // The key must be spelled as CanonicalHeaderKey writes it, because gmailSentItem filed the
  // headers under that form.
  if (auto it = header.find("Message-Id"); it != header.end()) {
    for (const auto& v : it->second) {
      if (SameMessageID(v, q.MessageID)) return true;
    }
  }
  return false;
}

}  // namespace

Result<Message> Provider::getHeaders(const Context& ctx, const Service& svc, const std::string& hex,
                                     const std::vector<std::string>& headers, const std::string& fields) {
  auto m =
      DoValue<Message>(ctx, cost::kMessagesGet, [&] { return svc.GetMessage(ctx, hex, "metadata", headers, fields); });
  // Turned into an error here so that callers may dereference the payload after checking the
  // result alone.
  if (m && !m->payload) return Fail(Error::WithCause("message without payload", ErrMalformedResource));
  return m;
}

// Joining a thread is a courtesy: whatever fails on the way gives an empty id, and the mail goes
// out without a thread instead of being held up.
std::string Provider::threadIDForReply(const Context& ctx, const std::string& raw) {
  std::string_view body;
  auto fields = imap::ParseHeaderBlock(raw, &body);
  if (!fields) return "";
  std::string parent = stripAngles(imap::HeaderValue(*fields, "In-Reply-To").value_or(""));
  if (parent.empty()) {
    auto refs = parseReferences(imap::HeaderValue(*fields, "References").value_or(""));
    // The last reference is taken as the parent: with "<a@x> <b@x>" and no In-Reply-To, b@x is
    // looked up.
    if (!refs.empty()) parent = refs.back();
  }
  // An id that would change the query is not looked up: the reply then
  // starts its own conversation rather than joining a stranger's.
  auto term = MessageIDTerm(parent);
  if (!term) return "";
  auto svc = connected(ctx);
  if (!svc) return "";
  ListQuery q;
  q.q = *term;
  q.maxResults = kThreadLookupHits;
  auto hits = DoValue<MessageList>(ctx, cost::kMessagesListPage, [&] { return (*svc)->ListMessages(ctx, q); });
  if (!hits) return "";
  // A search hit is only a candidate: the thread is joined only when the
  // hit's own Message-ID is the parent's.
  for (const auto& h : hits->messages) {
    auto m = getHeaders(ctx, **svc, h.id, {"Message-ID"});
    // A candidate whose headers cannot be read is passed over and the next one is tried.
    if (m && SameMessageID(HeaderOf(*m->payload, "Message-ID"), parent)) {
      return m->threadId.empty() ? h.threadId : m->threadId;
    }
  }
  return "";
}

Result<std::string> Provider::SendMessage(const Context& ctx, const std::vector<std::string>& recipients,
                                          const std::string& raw, const std::string&, const std::string&) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  const std::string encoded = EncodeB64URL(withBccHeader(raw, recipients));
  // Looked up before the send, as the thread id is part of the request. It reads the raw mail as
  // given, without the Bcc header added for sending.
  const std::string thread_id = threadIDForReply(ctx, raw);
  auto sent =
      DoValue<MessageRef>(ctx, cost::kMessagesSend, [&] { return (*svc)->SendMessage(ctx, encoded, thread_id); });
  if (!sent) return Fail(Wrap("gmailapi: send", sent.error()));
  // sentMessageID: a failed read costs only the id, never the send.
  if (sent->id.empty()) return std::string();
  auto m = getHeaders(ctx, **svc, sent->id, {"Message-Id"});
  if (!m) return std::string();
  return stripAngles(HeaderOf(*m->payload, "Message-Id"));
}

// Gmail files a sent message under Sent by itself, so reporting success without doing anything
// avoids a second copy.
Error Provider::AppendToSent(const Context&, const std::string&, const std::string&) { return {}; }

Error Provider::AppendDraft(const Context& ctx, const std::string&, const std::string& raw) {
  auto svc = connected(ctx);
  if (!svc) return svc.error();
  const std::string encoded = EncodeB64URL(raw);
  Error err = Do(
      ctx, [&] { return ResultError((*svc)->CreateDraft(ctx, encoded)); }, cost::kDraftsCreate);
  if (err) return Wrap("gmailapi: append draft", err);
  return {};
}

Error Provider::InsertIntoSent(const Context& ctx, const std::string& raw, const std::map<std::string, std::string>&) {
  auto svc = connected(ctx);
  if (!svc) return svc.error();
  const std::string encoded = EncodeB64URL(raw);
  Error err = Do(
      ctx, [&] { return ResultError((*svc)->InsertMessage(ctx, encoded, {"SENT"}, "receivedTime")); },
      cost::kMessagesInsert);
  if (err) return Wrap("gmailapi: insert into sent", err);
  return {};
}

// Gathers candidates from two lists, the latest sent mail and a search by Message-ID, then reads
// the headers of each and keeps those that match. One list may fail as long as the other succeeds.
Result<std::vector<SentItem>> Provider::FindSentNotices(const Context& ctx, const SentNoticeQuery& query) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto list = [&](ListQuery q) -> Result<std::vector<std::string>> {
    auto page = DoValue<MessageList>(ctx, cost::kMessagesListPage, [&] { return (*svc)->ListMessages(ctx, q); });
    if (!page) return Fail(page.error());
    std::vector<std::string> ids;
    for (auto& m : page->messages) ids.push_back(std::move(m.id));
    return ids;
  };
  ListQuery recent;
  recent.labelIds = {"SENT"};
  recent.fields = "messages/id";
  // A limit outside 1 to 25 falls back to the default and is not clamped: 25 stays 25, but 0 and
  // 26 both become 15.
  recent.maxResults =
      query.Limit >= 1 && query.Limit <= kNoticeMaxLimit ? static_cast<int>(query.Limit) : kNoticeDefaultLimit;
  // A failure is not reported yet, since the search by Message-ID may still find the notice.
  auto first = list(recent);
  std::vector<std::string> ids;
  if (first) ids = std::move(*first);
  if (!query.MessageID.empty()) {
    Error second_err;
    if (auto term = MessageIDTerm(query.MessageID)) {
      // Copied from the first query, so the search stays within SENT and returns only ids.
      ListQuery by_id = recent;
      by_id.q = *term;
      by_id.maxResults = kNoticeByIDHits;
      auto second = list(by_id);
      if (second) {
        ids.insert(ids.end(), second->begin(), second->end());
      } else {
        second_err = second.error();
      }
    } else {
      second_err = Error::New("Message-ID cannot be searched for");
    }
    // Both ways failed, and the error of the second is the one reported. If only the second
    // failed, the recent mail is still examined.
    if (!first && second_err) return Fail(Wrap("gmailapi: find sent notice", second_err));
  } else if (!first) {
    return Fail(Wrap("gmailapi: list sent", first.error()));
  }

  std::vector<SentItem> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    // A recent notice can turn up in both lists; it is fetched and returned once.
    if (!seen.insert(id).second) continue;
    auto m = getHeaders(ctx, **svc, id, {}, "id,labelIds,payload/headers");
    // One unreadable message does not spoil the others, so an empty result can also mean that a
    // candidate was skipped.
    if (!m) continue;
    SentItem item = gmailSentItem(*m);
    if (matchesNotice(item.Header, query)) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace kestiva::mailprovider::gmailapi
