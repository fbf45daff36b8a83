// Gmail REST calls and Google's error document.
#include "core/mailprovider/gmailapi/api.h"

#include <cstdio>

#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/net/transient.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

// Google writes 64-bit numbers (history ids) as JSON strings and small ones
// as numbers; either is read, anything else is 0.
uint64_t ReadUint(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  // Tested before the signed case because is_number_integer is true for unsigned numbers as well,
  // and reading one above INT64_MAX as int64_t would turn it negative and so into 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(it->get<int64_t>());
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // The largest uint64_t, 18446744073709551615, has 20 digits, so a longer string is refused
    // before the loop.
    if (s.empty() || s.size() > 20) return 0;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
      // Catches wrap-around at 20 digits. For "18446744073709551616" the last step has v =
      // 1844674407370955161 and next wraps to 0; 0 / 10 is not v, so the result is 0 rather than a
      // wrong id.
      if (next / 10 != v) return 0;
      v = next;
    }
    return v;
  }
  return 0;
}

// A missing key and a value of another type both read as "", so callers cannot tell them from an
// empty string.
std::string ReadString(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// No field is required. A label sent without counts reads as zero messages, so a zero here may
// also mean that the answer did not carry the number.
Label ReadLabel(const Json& j) {
  Label l;
  l.id = ReadString(j, "id");
  l.name = ReadString(j, "name");
  l.type = ReadString(j, "type");
  l.messageListVisibility = ReadString(j, "messageListVisibility");
  l.labelListVisibility = ReadString(j, "labelListVisibility");
  l.messagesTotal = static_cast<int64_t>(ReadUint(j, "messagesTotal"));
  l.messagesUnread = static_cast<int64_t>(ReadUint(j, "messagesUnread"));
  return l;
}

// Gate for the answers decoded below: the Read helpers look keys up in an object, so arrays, bare
// values and syntax errors are stopped here. Both failures carry ErrMalformedResource as their
// cause, and `what` names the resource in the text.
Result<Json> ParseObject(std::string_view what, const std::string& body) {
  auto j = ParseJSON(body);
  if (!j) {
    return Fail(Wrap(std::string("gmail api: decode ") + std::string(what),
                     Error::WithCause(j.error().Message(), ErrMalformedResource)));
  }
  if (!j->is_object()) {
    return Fail(Wrap(std::string("gmail api: decode ") + std::string(what),
                     Error::WithCause("not a JSON object", ErrMalformedResource)));
  }
  return j;
}

// Turns an answer outside 2xx into an Error with three layers: readable text, the ApiError payload
// for FindApiError, and the outcome record for retry decisions.
Error MakeApiError(const net::Response& resp) {
  ApiError e;
  e.status = resp.status;
  e.body = resp.body;
  e.header = resp.headers;
  // A body that is not Google's error document, such as a proxy's HTML page, is no failure here:
  // message and reasons stay empty and the raw body is used for the text further down.
  if (auto j = ParseJSON(resp.body); j && j->is_object()) {
    auto err = j->find("error");
    if (err != j->end() && err->is_object()) {
      e.message = ReadString(*err, "message");
      auto items = err->find("errors");
      if (items != err->end() && items->is_array()) {
        for (const auto& item : *items) {
          if (item.is_object()) e.reasons.push_back(ReadString(item, "reason"));
        }
      }
    }
  }
  // Text in the form Google's own client libraries use, so that logs and
  // the text tests of callers ("notFound", "409") read the same.
  std::string text = "googleapi: Error " + std::to_string(e.status);
  // Status 404 with message "Not Found" and reason "notFound" gives "googleapi: Error 404: Not
  // Found, notFound".
  if (!e.message.empty()) text += ": " + ToValidUTF8(e.message);
  for (const auto& r : e.reasons) text += ", " + ToValidUTF8(r);
  // The body is repaired to valid UTF-8 before it is cut, and kept to 200 so that an error page
  // does not flood the log. The payload still holds all of it.
  if (e.message.empty() && e.reasons.empty() && !e.body.empty()) {
    text += ": " + std::string(CutUTF8(ToValidUTF8(e.body), 200));
  }
  // The record of Gmail's answer: its own rate limits (a 403 that names
  // one, as well as 429) are its answer for now only.
  const Duration wait =
      net::ParseRetryAfter(e.header.Get("Retry-After"), RealClock().Now(), std::chrono::hours(24));
  const std::string reason = e.reasons.empty() ? "" : e.reasons.front();
  AttemptOutcome o = net::HTTPAnswerOutcome(e.status, wait, AttemptOutcome::Protocol::kHTTP, reason, e.message);
  // Runs after the general outcome is built, because it overrides it. The matching reason also
  // replaces the first one, so a rate limit listed second is still the one recorded.
  for (const auto& r : e.reasons) {
    if (e.status == 403 && (r == "rateLimitExceeded" || r == "userRateLimitExceeded")) {
      o.said = AttemptOutcome::Said::kLater;
      o.reason = r;
    }
  }
  // Both moves come last: the text, the wait and the outcome are all read from e above.
  return WithOutcome(Error::WithPayload(std::move(text), std::move(e)), std::move(o));
}

}  // namespace

// Lets a caller tell a body that could not be decoded from an error answer of the server, which
// carries an ApiError instead.
const Error ErrMalformedResource = Error::New("malformed API resource");

const ApiError* FindApiError(const Error& err) { return FindPayload<ApiError>(err); }

// Keeps the unreserved URL characters and writes other bytes as %XX, so "a/b" becomes "a%2Fb" and
// an id cannot add a path segment or start a query. AddParam uses it for query values too.
std::string EscapePathSegment(std::string_view s) {
  std::string out;
  // Unsigned, since passing a negative char to isalnum is undefined; UTF-8 text is escaped byte by
  // byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Exactly a percent sign, two hex digits and the terminating zero.
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The token source is used without a null check, so it must be set. The base URL is given without
// a trailing slash, as Call adds one.
Service::Service(net::Client http, std::string base_url, std::shared_ptr<TokenSource> tokens)
    : http_(std::move(http)), base_url_(std::move(base_url)), tokens_(std::move(tokens)) {}

// The one way out to the network for the methods below. `path` is appended as it stands, so
// callers escape ids and parameters first. The result is the undecoded body of a 2xx answer.
Result<std::string> Service::Call(const Context& ctx, std::string_view method, std::string_view path,
                                  std::string body) const {
  // Asked for on each call rather than kept, so a token renewed by the source is picked up by the
  // next request.
  auto token = tokens_->GetToken();
  if (!token) return Fail(Wrap("gmail api: token", token.error()));
  net::Request req;
  req.method = std::string(method);
  req.url = base_url_ + "/gmail/v1/users/me/" + std::string(path);
  req.headers.Set("Authorization", token->token_type + " " + token->access_token);
  req.headers.Set("Accept", "application/json");
  // Bodyless calls, among them the POSTs for trash and stop, go out without a content type.
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  auto resp = http_.Do(ctx, std::move(req));
  // A transport failure is passed on unwrapped and has no ApiError; only an answer that arrived
  // with a status gets one.
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(MakeApiError(*resp));
  return std::move(resp->body);
}

Result<Profile> Service::GetProfile(const Context& ctx) const {
  auto body = Call(ctx, "GET", "profile", "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("profile", *body);
  if (!j) return Fail(j.error());
  Profile p;
  p.emailAddress = ReadString(*j, "emailAddress");
  p.messagesTotal = static_cast<int64_t>(ReadUint(*j, "messagesTotal"));
  p.threadsTotal = static_cast<int64_t>(ReadUint(*j, "threadsTotal"));
  // Stays unsigned 64-bit, the type ListHistory takes as its starting point.
  p.historyId = ReadUint(*j, "historyId");
  return p;
}

Result<std::vector<Label>> Service::ListLabels(const Context& ctx) const {
  auto body = Call(ctx, "GET", "labels", "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("labels", *body);
  if (!j) return Fail(j.error());
  std::vector<Label> out;
  auto labels = j->find("labels");
  // An answer without a "labels" array is an empty list, not an error; entries that are not
  // objects are skipped.
  if (labels != j->end() && labels->is_array()) {
    for (const auto& l : *labels) {
      if (l.is_object()) out.push_back(ReadLabel(l));
    }
  }
  return out;
}

Result<Label> Service::GetLabel(const Context& ctx, const std::string& id) const {
  auto body = Call(ctx, "GET", "labels/" + EscapePathSegment(id), "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("label", *body);
  if (!j) return Fail(j.error());
  return ReadLabel(*j);
}

// Sends only the name and the two visibility settings; id, type and counts of the argument are
// ignored. The returned label is the server's version, with the id it was given.
Result<Label> Service::CreateLabel(const Context& ctx, const Label& label) const {
  OrderedJson req = {{"name", label.name},
                     {"labelListVisibility", label.labelListVisibility},
                     {"messageListVisibility", label.messageListVisibility}};
  auto body = Call(ctx, "POST", "labels", DumpJSON(req));
  if (!body) return Fail(body.error());
  auto j = ParseObject("label", *body);
  if (!j) return Fail(j.error());
  return ReadLabel(*j);
}

Result<Label> Service::PatchLabelName(const Context& ctx, const std::string& id, const std::string& name) const {
  // Only the name is in the body, so the PATCH leaves the label's visibility settings as they are.
  OrderedJson req = {{"name", name}};
  auto body = Call(ctx, "PATCH", "labels/" + EscapePathSegment(id), DumpJSON(req));
  if (!body) return Fail(body.error());
  auto j = ParseObject("label", *body);
  if (!j) return Fail(j.error());
  return ReadLabel(*j);
}

// ---- Messages, drafts, threads, history, settings and push.

namespace {

// The first parameter gets '?', later ones '&': "messages" grows to "messages?q=is%3Aunread" and
// then "messages?q=is%3Aunread&maxResults=50". Looking for '?' works because ids are escaped
// before they enter the path. The name is not escaped, so it must be a plain literal.
void AddParam(std::string& path, std::string_view name, std::string_view value) {
  path += path.find('?') == std::string::npos ? '?' : '&';
  path += name;
  path += '=';
  path += EscapePathSegment(value);
}

std::vector<std::string> ReadStrings(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// For values that may be JSON numbers or digit strings, such as "1700000000000". A negative number
// is kept, but a negative string reads as 0, because ReadUint accepts digits only.
int64_t ReadInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  uint64_t v = ReadUint(j, key);
  // A string value too large for int64_t becomes 0 instead of wrapping to a negative number.
  return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
}

// A part tree from a peer may be nested without end: the walk stops at
// kMaxPartDepth and keeps what lies above.
MessagePart ReadPart(const Json& j, int depth) {
  MessagePart p;
  p.partId = ReadString(j, "partId");
  p.mimeType = ReadString(j, "mimeType");
  p.filename = ReadString(j, "filename");
  if (auto h = j.find("headers"); h != j.end() && h->is_array()) {
    for (const auto& f : *h) {
      // Headers stay a list in the order received, so repeated names such as "Received" are all
      // kept.
      if (f.is_object()) p.headers.push_back({ReadString(f, "name"), ReadString(f, "value")});
    }
  }
  if (auto b = j.find("body"); b != j.end() && b->is_object()) {
    p.body.attachmentId = ReadString(*b, "attachmentId");
    p.body.size = ReadInt(*b, "size");
    // Kept in the base64url form the API sends; nothing is decoded here.
    p.body.data = ReadString(*b, "data");
  }
  // The payload is depth 0. A part at depth kMaxPartDepth is still read itself, but its children
  // are not, which bounds the recursion.
  if (depth < kMaxPartDepth) {
    if (auto c = j.find("parts"); c != j.end() && c->is_array()) {
      for (const auto& child : *c) {
        if (child.is_object()) p.parts.push_back(ReadPart(child, depth + 1));
      }
    }
  }
  return p;
}

// Serves every message format: whichever of payload and raw the answer leaves out simply stays
// empty.
Message ReadMessage(const Json& j) {
  Message m;
  m.id = ReadString(j, "id");
  m.threadId = ReadString(j, "threadId");
  m.labelIds = ReadStrings(j, "labelIds");
  m.snippet = ReadString(j, "snippet");
  m.historyId = ReadUint(j, "historyId");
  m.internalDate = ReadInt(j, "internalDate");
  if (auto p = j.find("payload"); p != j.end() && p->is_object()) m.payload = ReadPart(*p, 0);
  m.raw = ReadString(j, "raw");
  return m;
}

MessageRef ReadRef(const Json& j) { return MessageRef{ReadString(j, "id"), ReadString(j, "threadId")}; }

// The message ids of one history record's entries of `key`
// ("messagesAdded": [{"message": {"id": ...}}, ...]).
std::vector<std::string> HistoryIDs(const Json& rec, const char* key) {
  std::vector<std::string> out;
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto m = e.find("message");
    if (m == e.end() || !m->is_object()) continue;
    std::string id = ReadString(*m, "id");
    // Only the message id survives, in the order sent and with repeats kept. For label changes
    // this means that which labels changed is not passed on.
    if (!id.empty()) out.push_back(std::move(id));
  }
  return out;
}

Json StringArray(const std::vector<std::string>& v) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// Needs no Service, so a message body obtained by other means can be decoded the same way as
// GetMessage does it.
Result<Message> ParseMessage(const std::string& body) {
  auto j = ParseObject("message", body);
  if (!j) return Fail(j.error());
  return ReadMessage(*j);
}

Result<MessageList> Service::ListMessages(const Context& ctx, const ListQuery& q) const {
  std::string path = "messages";
  // send_q forces the parameter out even when the query is empty, as "q="; otherwise an empty
  // query is left off.
  if (q.send_q || !q.q.empty()) AddParam(path, "q", q.q);
  if (q.maxResults > 0) AddParam(path, "maxResults", std::to_string(q.maxResults));
  if (!q.fields.empty()) AddParam(path, "fields", q.fields);
  // Repeated once for each label, as in "labelIds=INBOX&labelIds=UNREAD", not joined into one
  // value.
  for (const auto& l : q.labelIds) AddParam(path, "labelIds", l);
  if (q.includeSpamTrash) AddParam(path, "includeSpamTrash", "true");
  if (!q.pageToken.empty()) AddParam(path, "pageToken", q.pageToken);
  auto body = Call(ctx, "GET", path, "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("message list", *body);
  if (!j) return Fail(j.error());
  MessageList out;
  // One page per call; the caller passes this token back for the next. A `fields` filter must
  // include nextPageToken, or it reads as "" and the listing seems to end here.
  out.nextPageToken = ReadString(*j, "nextPageToken");
  if (auto m = j->find("messages"); m != j->end() && m->is_array()) {
    for (const auto& e : *m) {
      if (e.is_object()) out.messages.push_back(ReadRef(e));
    }
  }
  return out;
}

Result<Message> Service::GetMessage(const Context& ctx, const std::string& id, const std::string& format,
                                    const std::vector<std::string>& metadataHeaders, const std::string& fields) const {
  std::string path = "messages/" + EscapePathSegment(id);
  AddParam(path, "format", format);
  for (const auto& h : metadataHeaders) AddParam(path, "metadataHeaders", h);
  if (!fields.empty()) AddParam(path, "fields", fields);
  auto body = Call(ctx, "GET", path, "");
  if (!body) return Fail(body.error());
  return ParseMessage(*body);
}

Result<std::string> Service::GetAttachment(const Context& ctx, const std::string& message_id,
                                           const std::string& attachment_id) const {
  auto body = Call(
      ctx, "GET", "messages/" + EscapePathSegment(message_id) + "/attachments/" + EscapePathSegment(attachment_id), "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("attachment", *body);
  if (!j) return Fail(j.error());
  // Returns the data still base64url-encoded. An answer without it gives "" and no error.
  return ReadString(*j, "data");
}

Error Service::ModifyMessage(const Context& ctx, const std::string& id, const std::vector<std::string>& add,
                             const std::vector<std::string>& remove) const {
  // Both lists are always sent, if need be as []; BatchModify leaves an empty one out. The
  // modified message in the answer is discarded.
  Json req = {{"addLabelIds", StringArray(add)}, {"removeLabelIds", StringArray(remove)}};
  return ResultError(Call(ctx, "POST", "messages/" + EscapePathSegment(id) + "/modify", DumpJSON(req)));
}

Error Service::BatchModify(const Context& ctx, const std::vector<std::string>& ids, const std::vector<std::string>& add,
                           const std::vector<std::string>& remove) const {
  // All ids go into a single request. Nothing splits them, so keeping within the API's batch limit
  // is up to the caller.
  Json req = {{"ids", StringArray(ids)}};
  if (!add.empty()) req["addLabelIds"] = StringArray(add);
  if (!remove.empty()) req["removeLabelIds"] = StringArray(remove);
  return ResultError(Call(ctx, "POST", "messages/batchModify", DumpJSON(req)));
}

Error Service::TrashMessage(const Context& ctx, const std::string& id) const {
  return ResultError(Call(ctx, "POST", "messages/" + EscapePathSegment(id) + "/trash", ""));
}

// `raw` must already be the base64url-encoded message, as it is sent unchanged.
Result<MessageRef> Service::SendMessage(const Context& ctx, const std::string& raw,
                                        const std::string& thread_id) const {
  Json req = {{"raw", raw}};
  // Left out when empty, so the message is sent without asking for an existing thread.
  if (!thread_id.empty()) req["threadId"] = thread_id;
  auto body = Call(ctx, "POST", "messages/send", DumpJSON(req));
  if (!body) return Fail(body.error());
  auto j = ParseObject("sent message", *body);
  if (!j) return Fail(j.error());
  return ReadRef(*j);
}

Result<MessageRef> Service::InsertMessage(const Context& ctx, const std::string& raw,
                                          const std::vector<std::string>& labelIds,
                                          const std::string& internalDateSource) const {
  // Posts to the collection itself, which stores the message in the mailbox; messages/send is the
  // path that delivers one. The date source is a query parameter, not part of the body.
  std::string path = "messages";
  if (!internalDateSource.empty()) AddParam(path, "internalDateSource", internalDateSource);
  Json req = {{"raw", raw}, {"labelIds", StringArray(labelIds)}};
  auto body = Call(ctx, "POST", path, DumpJSON(req));
  if (!body) return Fail(body.error());
  auto j = ParseObject("inserted message", *body);
  if (!j) return Fail(j.error());
  return ReadRef(*j);
}

Result<DraftRef> Service::CreateDraft(const Context& ctx, const std::string& raw) const {
  // The double braces around "raw" matter: they make an object, {"message": {"raw": ...}}, where a
  // single pair would make the array ["raw", ...].
  Json req = {{"message", {{"raw", raw}}}};
  auto body = Call(ctx, "POST", "drafts", DumpJSON(req));
  if (!body) return Fail(body.error());
  auto j = ParseObject("draft", *body);
  if (!j) return Fail(j.error());
  DraftRef d;
  d.id = ReadString(*j, "id");
  // A draft has its own id beside that of the message in it. ListDrafts reads the same pair.
  if (auto m = j->find("message"); m != j->end() && m->is_object()) d.messageId = ReadString(*m, "id");
  return d;
}

Result<DraftList> Service::ListDrafts(const Context& ctx, int maxResults, const std::string& pageToken) const {
  std::string path = "drafts";
  if (maxResults > 0) AddParam(path, "maxResults", std::to_string(maxResults));
  if (!pageToken.empty()) AddParam(path, "pageToken", pageToken);
  auto body = Call(ctx, "GET", path, "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("draft list", *body);
  if (!j) return Fail(j.error());
  DraftList out;
  out.nextPageToken = ReadString(*j, "nextPageToken");
  if (auto d = j->find("drafts"); d != j->end() && d->is_array()) {
    for (const auto& e : *d) {
      if (!e.is_object()) continue;
      DraftRef r;
      r.id = ReadString(e, "id");
      // A draft whose message is missing stays in the list with an empty messageId, since its own
      // id is enough to delete it.
      if (auto m = e.find("message"); m != e.end() && m->is_object()) r.messageId = ReadString(*m, "id");
      out.drafts.push_back(std::move(r));
    }
  }
  return out;
}

// Takes the draft's id, DraftRef::id, not the id of the message inside.
Error Service::DeleteDraft(const Context& ctx, const std::string& id) const {
  return ResultError(Call(ctx, "DELETE", "drafts/" + EscapePathSegment(id), ""));
}

Result<std::vector<Message>> Service::GetThread(const Context& ctx, const std::string& id, const std::string& format,
                                                const std::vector<std::string>& metadataHeaders) const {
  std::string path = "threads/" + EscapePathSegment(id);
  AddParam(path, "format", format);
  for (const auto& h : metadataHeaders) AddParam(path, "metadataHeaders", h);
  auto body = Call(ctx, "GET", path, "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("thread", *body);
  if (!j) return Fail(j.error());
  std::vector<Message> out;
  if (auto m = j->find("messages"); m != j->end() && m->is_array()) {
    // Messages keep the order of the answer; nothing is sorted here.
    for (const auto& e : *m) {
      if (e.is_object()) out.push_back(ReadMessage(e));
    }
  }
  return out;
}

Result<HistoryPage> Service::ListHistory(const Context& ctx, uint64_t startHistoryId, int maxResults,
                                         const std::string& fields, const std::string& pageToken) const {
  std::string path = "history";
  // Always sent, even when 0. If the server no longer has history from that id, its error answer
  // comes back as an ApiError, whose status the caller can test.
  AddParam(path, "startHistoryId", std::to_string(startHistoryId));
  if (maxResults > 0) AddParam(path, "maxResults", std::to_string(maxResults));
  if (!fields.empty()) AddParam(path, "fields", fields);
  if (!pageToken.empty()) AddParam(path, "pageToken", pageToken);
  auto body = Call(ctx, "GET", path, "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("history", *body);
  if (!j) return Fail(j.error());
  HistoryPage out;
  // As with message lists, a `fields` filter that omits historyId or nextPageToken makes them read
  // as 0 and "".
  out.historyId = ReadUint(*j, "historyId");
  out.nextPageToken = ReadString(*j, "nextPageToken");
  if (auto h = j->find("history"); h != j->end() && h->is_array()) {
    for (const auto& e : *h) {
      if (!e.is_object()) continue;
      HistoryRecord r;
      r.id = ReadUint(e, "id");
      r.messagesAdded = HistoryIDs(e, "messagesAdded");
      r.messagesDeleted = HistoryIDs(e, "messagesDeleted");
      r.labelsAdded = HistoryIDs(e, "labelsAdded");
      r.labelsRemoved = HistoryIDs(e, "labelsRemoved");
      // Added even when all four lists are empty, so the record's id still reaches the caller.
      out.history.push_back(std::move(r));
    }
  }
  return out;
}

Result<std::vector<SendAs>> Service::ListSendAs(const Context& ctx) const {
  auto body = Call(ctx, "GET", "settings/sendAs", "");
  if (!body) return Fail(body.error());
  std::vector<SendAs> out;
  // A blank body counts as no aliases. Without this check ParseObject would report it as
  // malformed.
  if (TrimSpace(*body).empty()) return out;
  auto j = ParseObject("sendAs list", *body);
  if (!j) return Fail(j.error());
  if (auto s = j->find("sendAs"); s != j->end() && s->is_array()) {
    for (const auto& e : *s) {
      if (e.is_object()) out.push_back({ReadString(e, "sendAsEmail"), ReadString(e, "verificationStatus")});
    }
  }
  return out;
}

Result<WatchResponse> Service::Watch(const Context& ctx, const std::string& topic,
                                     const std::vector<std::string>& labelIds,
                                     const std::string& labelFilterAction) const {
  Json req = {{"topicName", topic}, {"labelIds", StringArray(labelIds)}, {"labelFilterAction", labelFilterAction}};
  auto body = Call(ctx, "POST", "watch", DumpJSON(req));
  if (!body) return Fail(body.error());
  auto j = ParseObject("watch", *body);
  if (!j) return Fail(j.error());
  // Both values may arrive as strings. A missing expiration reads as 0 and not as an error.
  return WatchResponse{ReadUint(*j, "historyId"), ReadInt(*j, "expiration")};
}

// Only success or failure is reported; the answer's body is not looked at, so an empty one is
// fine.
Error Service::Stop(const Context& ctx) const { return ResultError(Call(ctx, "POST", "stop", "")); }

}  // namespace kestiva::mailprovider::gmailapi
