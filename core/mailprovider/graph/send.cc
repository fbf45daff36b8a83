// Sending a ready-made message through Graph (draft from MIME, blind
// copies and large attachments added, then send), drafts, and finding a
// message by its Message-ID.
//
// A send can fail half-way or succeed while its answer is lost, so every
// send first looks for an earlier attempt with the same Message-ID: a copy
// in Sent Items means it went out; leftover drafts are deleted first.
#include "core/mailprovider/graph/send.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/mailprovider/graph/convert.h"
#include "core/mailprovider/graph/mime.h"
#include "core/mailprovider/graph/provider.h"

namespace kestiva::mailprovider::graph {

// Sends mail by building a draft in steps: create it from MIME, patch in blind copies, attach what
// did not fit, then post /send. The Message-ID ties the parts together, since
// findByInternetMessageID serves the check before a send, the check after a lost draft, the
// replacement of drafts and the public lookup. Cleanup has to run before createFromMIME, because a
// new draft carries the same Message-ID and would be found as a leftover. Size decides the route
// twice, once for the whole message in base64 and once for each attachment in raw bytes.
size_t Base64Len(size_t n) { return 4 * ((n + 2) / 3); }

// An error that holds no GraphError, such as one raised before Graph answered, gives false. The
// message text is searched in lower case as a last resort, for answers whose status and code do
// not tell.
bool isTooLarge(const Error& err) {
  const GraphError* ge = FindGraphError(err);
  if (!ge) return false;
  if (ge->Status == 413 || EqualFoldASCII(ge->Code, "ErrorMessageSizeExceeded")) return true;
  std::string m = ToLowerASCII(ge->Message);
  return m.find("too large") != std::string::npos || m.find("exceeds the maximum") != std::string::npos;
}

// An id of a@x and a server id of <A@X> give "", as does an empty server id. With an empty id,
// whatever the server assigned is returned.
std::string serverIDIfDifferent(std::string_view id, std::string_view server_id) {
  std::string s = stripAngles(server_id);
  if (s.empty() || EqualFoldASCII(s, stripAngles(id))) return "";
  return s;
}

namespace {

// The flag is tested first, so the folder name is looked up only for hits not flagged as drafts.
bool IsDraftHit(Provider& p, const Context& ctx, const Provider::MessageHit& h) {
  return h.IsDraft || p.folderNameForID(ctx, h.ParentFolderID) == "Drafts";
}

}  // namespace

// Expects the id without brackets and adds them itself. Returns at most ten hits from the whole
// mailbox; an answer without a value array counts as no hits, not as an error.
Result<std::vector<Provider::MessageHit>> Provider::findByInternetMessageID(const Context& ctx,
                                                                            const std::string& bare_id) {
  Json page;
  std::string path = "/me/messages?" + FormQuery({{"$filter", "internetMessageId eq '<" + ODataQuote(bare_id) + ">'"},
                                                  {"$select", "id,parentFolderId,isDraft"},
                                                  {"$top", "10"}});
  if (Error err = GetJSON(ctx, path, &page)) return Fail(err);
  std::vector<MessageHit> hits;
  if (page.is_object() && page.value("value", Json()).is_array()) {
    for (const auto& m : page["value"]) {
      MessageHit h;
      h.ID = JStr(m, "id");
      h.ParentFolderID = JStr(m, "parentFolderId");
      // A missing or non-boolean isDraft reads as false; the folder test in IsDraftHit can still
      // recognise the draft.
      h.IsDraft = m.is_object() && m.value("isDraft", Json(false)).is_boolean() && m.value("isDraft", false);
      hits.push_back(std::move(h));
    }
  }
  return hits;
}

// Returns the draft's id and the Message-ID the server reports, which may be empty. The limit
// applies to the base64 text: 2,850,000 raw bytes encode to exactly 3,800,000 and pass, while one
// byte more gives 3,800,004 and is refused before any request.
Result<std::pair<std::string, std::string>> Provider::createFromMIME(const Context& ctx, const std::string& path,
                                                                     const std::string& raw) {
  if (Base64Len(raw.size()) > kMaxMIMEBase64) {
    return Fail(
        Errorf("graph: message body too large for one request (%zu bytes base64, limit %zu) even without "
               "its attachments",
               Base64Len(raw.size()), kMaxMIMEBase64));
  }
  std::string body = encryption::Base64Encode(raw);
  net::Request req = NewRequest("POST", path, &body);
  // Graph takes a text/plain body here as base64 MIME; with a JSON content type it would expect a
  // message object.
  req.headers.Set("Content-Type", "text/plain");
  RequestOpts opts;
  // Each POST that gets through makes another draft, so a blind repeat could leave two.
  opts.NonIdempotent = true;
  auto a = DoOpts(ctx, std::move(req), opts);
  if (!a) return Fail(a.error());
  auto j = ParseJSON(a->response.body);
  if (!j) return Fail(Wrap("graph: create message from MIME: decode response", j.error()));
  std::string id = JStr(*j, "id");
  // Later steps address the draft by this id, so an answer without one cannot be used.
  if (id.empty()) return Fail(Error::New("graph: create message from MIME: response carried no id"));
  return std::make_pair(id, JStr(*j, "internetMessageId"));
}

// True means the message already went out and must not be sent again; false means the way is
// clear. Copies in other folders neither stop the send nor get deleted.
Result<bool> Provider::cleanupPriorAttempt(const Context& ctx, const std::string& bare_id) {
  auto hits = findByInternetMessageID(ctx, bare_id);
  if (!hits) return Fail(hits.error());
  // All hits are checked for a sent copy before the first delete, so when one exists the drafts
  // are left alone.
  for (const auto& h : *hits) {
    if (!IsDraftHit(*this, ctx, h) && folderNameForID(ctx, h.ParentFolderID) == "Sent Items") return true;
  }
  for (const auto& h : *hits) {
    if (!IsDraftHit(*this, ctx, h)) continue;
    if (Error err = DeleteMessage(ctx, "", h.ID)) return Fail(Wrap("remove stale draft", err));
  }
  return false;
}

// Folder names are compared without regard to case, and a hit that counts as a draft never
// matches.
Result<bool> Provider::findInFolder(const Context& ctx, const std::string& bare_id, const std::string& folder) {
  auto hits = findByInternetMessageID(ctx, bare_id);
  if (!hits) return Fail(hits.error());
  for (const auto& h : *hits) {
    if (!IsDraftHit(*this, ctx, h) && EqualFoldASCII(folderNameForID(ctx, h.ParentFolderID), folder)) return true;
  }
  return false;
}

Error Provider::addAttachment(const Context& ctx, const std::string& draft, std::string name, std::string type,
                              const std::string& content_id, bool inline_part, const std::string& data) {
  if (type.empty()) type = "application/octet-stream";
  // Compares raw bytes, unlike the limit for a whole message, which is measured in base64.
  if (data.size() >= kUploadSessionFrom) {
    return uploadLargeAttachment(ctx, draft, name, type, content_id, inline_part, data);
  }
  Json body = {{"@odata.type", "#microsoft.graph.fileAttachment"},
               {"name", name},
               {"contentType", type},
               {"contentBytes", encryption::Base64Encode(data)}};
  // isInline travels only together with a contentId, the name by which the HTML body refers to an
  // inline part.
  if (!content_id.empty()) {
    body["contentId"] = content_id;
    body["isInline"] = inline_part;
  }
  std::string text = DumpJSON(body);
  return SendJSONOpts(ctx, "POST", "/me/messages/" + PathEscape(draft) + "/attachments", nullptr, &text, {});
}

// Opens an upload session for the draft, then PUTs the data in order, chunk by chunk. Graph adds
// the attachment once the last byte has arrived, so no closing call follows. A failed chunk ends
// the upload with an error.
Error Provider::uploadLargeAttachment(const Context& ctx, const std::string& draft, const std::string& name,
                                      const std::string& type, const std::string& content_id, bool inline_part,
                                      const std::string& data) {
  Json item = {{"attachmentType", "file"}, {"name", name}, {"size", data.size()}, {"contentType", type}};
  if (!content_id.empty()) {
    item["contentId"] = content_id;
    item["isInline"] = inline_part;
  }
  std::string body = DumpJSON(Json{{"AttachmentItem", item}});
  Json answer;
  if (Error err = SendJSONOpts(ctx, "POST", "/me/messages/" + PathEscape(draft) + "/attachments/createUploadSession",
                               &answer, &body, {})) {
    return Wrap("create upload session", err);
  }
  std::string url = JStr(answer, "uploadUrl");
  if (url.empty()) return Error::New("create upload session: no uploadUrl");
  const size_t total = data.size();
  // 7,000,000 bytes go out as 0-3276799, 3276800-6553599 and 6553600-6999999. The end of a
  // Content-Range is inclusive, hence the minus one.
  for (size_t off = 0; off < total; off += kUploadChunk) {
    const size_t n = std::min(kUploadChunk, total - off);
    net::Request req;
    req.method = "PUT";
    req.url = url;
    req.body.assign(data, off, n);
    req.headers.Set("Content-Type", "application/octet-stream");
    req.headers.Set("Content-Range",
                    "bytes " + std::to_string(off) + "-" + std::to_string(off + n - 1) + "/" + std::to_string(total));
    RequestOpts opts;
    // The upload URL carries its own authorization, so the access token is left off.
    opts.NoAuth = true;
    auto a = DoOpts(ctx, std::move(req), opts);
    if (!a) return Wrap(Errorf("upload bytes %zu-%zu/%zu", off, off + n - 1, total).Message(), a.error());
  }
  return {};
}

// Returns "" when the message went out under its own Message-ID or had been sent before, otherwise
// the id the server gave it. Callers that later look for the sent copy need that returned id.
Result<std::string> Provider::SendMessage(const Context& ctx, const std::vector<std::string>& recipients,
                                          const std::string& raw_in, const std::string& rfc_message_id,
                                          const std::string&) {
  if (Error err = connected(ctx)) return Fail(err);
  auto header = readHeader(raw_in);
  if (!header) return Fail(Wrap("graph: send: parse message", header.error()));
  // The id in the message wins over the argument, because it is the one an earlier draft or sent
  // copy carries. If both are empty, the check for an earlier attempt is skipped.
  std::string id = stripAngles(FirstValue(*header, "Message-Id"));
  if (id.empty()) id = stripAngles(rfc_message_id);
  if (!id.empty()) {
    auto sent = cleanupPriorAttempt(ctx, id);
    if (!sent) return Fail(Wrap("graph: send: check prior attempt", sent.error()));
    if (*sent) {
      Logf("graph: send %s: <%s> already in Sent Items — not sending twice", email_.c_str(), id.c_str());
      return std::string();
    }
  }
  std::string raw;
  // msg points at the caller's text until a step rewrites it; from then on it points at raw, which
  // spares a copy for messages that need no change.
  const std::string* msg = &raw_in;
  // An existing Thread-Index is kept. A new one is inserted before the size is measured, so its
  // bytes count towards the limit.
  if (header->find("Thread-Index") == header->end()) {
    std::string ti = replyThreadIndex(ctx, FirstValue(*header, "In-Reply-To"), FirstValue(*header, "References"));
    if (!ti.empty()) {
      raw = insertHeader(raw_in, "Thread-Index", ti);
      msg = &raw;
    }
  }
  std::vector<mimeAttachment> parts;
  // Shrinks the message in stages: ordinary attachments come out first, and inline parts only if
  // the rest is still too big. If that does not suffice either, createFromMIME refuses the
  // message.
  if (Base64Len(msg->size()) > kMaxMIMEBase64) {
    auto split = splitAttachments(*msg);
    if (!split) return Fail(Wrap("graph: send", split.error()));
    parts = std::move(split->parts);
    raw = std::move(split->raw);
    msg = &raw;
    if (Base64Len(msg->size()) > kMaxMIMEBase64) {
      auto lifted = liftInlineParts(*msg);
      if (!lifted) return Fail(Wrap("graph: send", lifted.error()));
      for (auto& p : lifted->parts) parts.push_back(std::move(p));
      raw = std::move(lifted->raw);
      msg = &raw;
    }
    // Checked before the draft exists, so an attachment over the limit leaves nothing behind in
    // the mailbox. The limit of 157,286,400 bytes is 150 times 1,048,576.
    for (const auto& p : parts) {
      if (p.Data.size() > kMaxAttachment) {
        return Fail(
            Errorf("graph: send: attachment %s is too large (%zu MB) — over Microsoft's %d MB limit per "
                   "attachment",
                   Quote(p.Name).c_str(), p.Data.size() / 1048576, 150));
      }
    }
  }
  // From here on a failure can leave a draft behind. The next send with the same Message-ID
  // removes it through cleanupPriorAttempt.
  auto draft = createFromMIME(ctx, "/me/messages", *msg);
  if (!draft) return Fail(Wrap("graph: send (create from MIME)", draft.error()));
  const std::string draft_path = "/me/messages/" + PathEscape(draft->first);
  // Blind copies are set on the draft as a separate step and must be in place before /send, which
  // takes its recipients from the draft.
  std::vector<std::string> bcc = bccRecipients(*header, recipients);
  if (!bcc.empty()) {
    Json list = Json::array();
    for (const auto& a : bcc) list.push_back({{"emailAddress", {{"name", ""}, {"address", a}}}});
    std::string body = DumpJSON(Json{{"bccRecipients", list}});
    if (Error err = SendJSONOpts(ctx, "PATCH", draft_path, nullptr, &body, {})) {
      return Fail(Wrap("graph: send (set bcc)", err));
    }
  }
  for (const auto& p : parts) {
    if (Error err = addAttachment(ctx, draft->first, p.Name, p.ContentType, p.ContentID, p.Inline, p.Data)) {
      return Fail(Wrap("graph: send (attach " + Quote(p.Name) + ")", err));
    }
  }
  Error err = SendJSONOpts(ctx, "POST", draft_path + "/send", nullptr, nullptr, {});
  if (!err) return serverIDIfDifferent(id, draft->second);
  // A 404 alone proves nothing, so only a copy in Sent Items turns it into success. If that lookup
  // fails or finds none, the original error is reported.
  if (IsNotFound(err) && !id.empty()) {
    // A repeat of a send that went through finds its draft gone.
    auto found = findInFolder(ctx, id, "Sent Items");
    if (found && *found) return serverIDIfDifferent(id, draft->second);
  }
  if (isTooLarge(err)) return Fail(Wrap("graph: send: message too large for this mailbox", err));
  return Fail(Wrap("graph: send (POST /send)", err));
}

Error Provider::AppendToSent(const Context&, const std::string&, const std::string&) {
  // Graph files a sent message in Sent Items by itself.
  return {};
}

// Saves a draft in place of earlier ones with the same Message-ID. Attachments are taken out only
// when the whole message exceeds the one-request limit, and are added again once the new draft has
// an id.
Error Provider::AppendDraft(const Context& ctx, const std::string&, const std::string& raw_in) {
  if (Error err = connected(ctx)) return err;
  std::string raw = raw_in;
  std::vector<mimeAttachment> parts;
  if (Base64Len(raw.size()) > kMaxMIMEBase64) {
    auto split = splitAttachments(raw);
    if (!split) return Wrap("graph: append draft", split.error());
    raw = std::move(split->raw);
    parts = std::move(split->parts);
  }
  // Removing old copies is best effort: an unreadable header, a failed lookup or a failed delete
  // does not stop the save. It comes before the create, since afterwards the lookup could return
  // the new draft as well.
  if (auto h = readHeader(raw)) {
    std::string id = stripAngles(FirstValue(*h, "Message-Id"));
    if (!id.empty()) {
      if (auto hits = findByInternetMessageID(ctx, id)) {
        for (const auto& hit : *hits) {
          if (IsDraftHit(*this, ctx, hit)) Ignore(DeleteMessage(ctx, "", hit.ID));
        }
      }
    }
  }
  auto draft = createFromMIME(ctx, "/me/messages", raw);
  if (!draft) return Wrap("graph: append draft", draft.error());
  for (const auto& p : parts) {
    if (Error err = addAttachment(ctx, draft->first, p.Name, p.ContentType, p.ContentID, p.Inline, p.Data)) {
      return Wrap("graph: append draft (attach " + Quote(p.Name) + ")", err);
    }
  }
  return {};
}

// Returns the first acceptable hit in the order Graph lists them, or nullopt when the id is empty
// or nothing fits. A failed lookup is an error, so callers can tell it from not found.
Result<std::optional<MessageLocation>> Provider::FindByRFCMessageID(const Context& ctx, const std::string& message_id,
                                                                    const std::vector<std::string>& folders) {
  if (Error err = connected(ctx)) return Fail(err);
  std::string id = stripAngles(message_id);
  if (id.empty()) return std::optional<MessageLocation>();
  auto hits = findByInternetMessageID(ctx, id);
  if (!hits) return Fail(hits.error());
  std::set<std::string> wanted;
  for (const auto& f : folders) {
    // Names are trimmed and lower-cased to match the comparison below. Blank ones are dropped, so
    // a list of only blanks accepts any folder, just like an empty list.
    if (!TrimSpace(f).empty()) wanted.insert(ToLowerASCII(TrimSpace(f)));
  }
  for (const auto& h : *hits) {
    std::string name = folderNameForID(ctx, h.ParentFolderID);
    if (!wanted.empty() && !wanted.count(ToLowerASCII(name))) continue;
    // Drafts count only when the caller names that folder. A message flagged as a draft but lying
    // in Archive is passed over when only Archive was asked for.
    if (IsDraftHit(*this, ctx, h) && !wanted.count("drafts")) continue;
    auto enc = encodeMessageID(h.ID);
    // A hit whose id cannot be encoded is passed over, and a later copy may still be returned.
    if (!enc) continue;
    return std::optional<MessageLocation>(MessageLocation{name, *enc});
  }
  return std::optional<MessageLocation>();
}

}  // namespace kestiva::mailprovider::graph
