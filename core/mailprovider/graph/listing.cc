// Listing, batch fetching, bodies, attachments and own addresses of the
// Graph provider.
#include <algorithm>
#include <set>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/mailheader/params.h"
#include "core/mailprovider/graph/convert.h"
#include "core/mailprovider/graph/provider.h"

namespace kestiva::mailprovider::graph {

namespace {

// An empty result ends the paging loops below, so a malformed page stops the listing instead of
// failing it.
std::string NextLink(const Json& page) {
  if (!page.is_object()) return "";
  auto it = page.find("@odata.nextLink");
  return it != page.end() && it->is_string() ? it->get<std::string>() : "";
}

// The reference points into page or to the static empty array, so page must outlive its use. The
// static array is what makes it possible to return a reference when there is nothing to point at.
const Json& Values(const Json& page) {
  static const Json kEmpty = Json::array();
  if (!page.is_object()) return kEmpty;
  auto it = page.find("value");
  return it != page.end() && it->is_array() ? *it : kEmpty;
}

// The provider layer's not-found error for a message that is gone.
Error MapNotFound(Error err) {
  // Callers compare against one error for a missing message; all other errors pass through
  // unchanged.
  if (IsNotFound(err)) return ErrNotFoundAtPointer;
  return err;
}

// A blank or unreadable cursor gives nullopt, and ListNewMessages then behaves as on a first run.
std::optional<TimePoint> CursorTime(const std::string& cursor) {
  auto t = ParseRFC3339(TrimSpace(cursor));
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// A limit of 0 or less means no limit. The caller checks the connection first, because
// resolveFolderID answers a well-known name without doing so.
Result<std::vector<ProviderMessage>> Provider::listMessages(const Context& ctx, const std::string& folder,
                                                            const std::string& filter, int limit) {
  auto id = resolveFolderID(ctx, folder);
  if (!id) return Fail(id.error());
  std::vector<ProviderMessage> out;
  // An unknown folder lists as empty, in line with FolderState.
  if (!*id) return out;
  std::string path = messagesPath(**id, kEnvelopeSelect, filter);
  while (!path.empty()) {
    Json page;
    if (Error err = GetJSON(ctx, path, &page)) return Fail(Wrap("graph: list messages", err));
    for (const auto& m : Values(page)) {
      ProviderMessage pm = convertMessage(m);
      // A message without a usable id could not be fetched again later, so it is dropped and does
      // not count towards the limit.
      if (pm.MessageID.empty()) continue;
      // Uses the name as the caller wrote it, so "inbox" is not turned into "INBOX" here.
      if (!folder.empty()) pm.Folders = {folder};
      out.push_back(std::move(pm));
      // Checked after each message, so a limit reached in the middle of a page returns without
      // requesting the next one.
      if (limit > 0 && static_cast<int>(out.size()) >= limit) return out;
    }
    // The link replaces the whole path and the filter is not added again.
    path = NextLink(page);
  }
  return out;
}

Result<std::vector<std::string>> Provider::listMessageIDs(const Context& ctx, const std::string& folder,
                                                          const std::string& filter, int limit) {
  auto id = resolveFolderID(ctx, folder);
  if (!id) return Fail(id.error());
  std::vector<std::string> out;
  if (!*id) return out;
  std::string path = messagesPath(**id, "id", filter);
  while (!path.empty()) {
    Json page;
    if (Error err = GetJSON(ctx, path, &page)) return Fail(Wrap("graph: list message ids", err));
    for (const auto& m : Values(page)) {
      auto enc = encodeMessageID(JStr(m, "id"));
      // An id that encodeMessageID refuses, being empty or holding a colon, is skipped; one odd
      // message does not fail the listing.
      if (!enc) continue;
      out.push_back(std::move(*enc));
      if (limit > 0 && static_cast<int>(out.size()) >= limit) return out;
    }
    path = NextLink(page);
  }
  return out;
}

Result<std::vector<ProviderMessage>> Provider::ListRecentMessages(const Context& ctx, const std::string& folder,
                                                                  int limit) {
  if (Error err = connected(ctx)) return Fail(err);
  return listMessages(ctx, folder, "", limit);
}

Result<std::vector<ProviderMessage>> Provider::ListNewMessages(const Context& ctx, const std::string& folder,
                                                               const std::string& cursor) {
  if (Error err = connected(ctx)) return Fail(err);
  // "gt" leaves out a message received exactly at the cursor, which would otherwise return on
  // every poll. No limit applies, so nothing after the cursor is cut off.
  if (auto t = CursorTime(cursor)) return listMessages(ctx, folder, "receivedDateTime gt " + graphTime(*t), 0);
  // Without a usable cursor the listing is capped at 50 messages instead of reading the whole
  // folder.
  return listMessages(ctx, folder, "", 50);
}

Result<std::vector<std::string>> Provider::ListAllMessageIDs(const Context& ctx, const std::string& folder) {
  if (Error err = connected(ctx)) return Fail(err);
  return listMessageIDs(ctx, folder, "", 0);
}

Result<std::vector<std::string>> Provider::ListMessageIDsSince(const Context& ctx, const std::string& folder,
                                                               TimePoint since) {
  if (Error err = connected(ctx)) return Fail(err);
  // "ge" includes the moment itself, unlike the cursor in ListNewMessages.
  return listMessageIDs(ctx, folder, "receivedDateTime ge " + graphTime(since), 0);
}

Result<std::vector<std::string>> Provider::ListMessageIDsRange(const Context& ctx, const std::string& folder,
                                                               TimePoint from, TimePoint to) {
  if (Error err = connected(ctx)) return Fail(err);
  std::vector<std::string> parts;
  // The range includes from and excludes to, so adjoining ranges share no message. A default
  // TimePoint leaves that side open; with both open the filter is empty and the whole folder is
  // listed.
  if (from != TimePoint{}) parts.push_back("receivedDateTime ge " + graphTime(from));
  if (to != TimePoint{}) parts.push_back("receivedDateTime lt " + graphTime(to));
  std::string filter;
  for (const auto& p : parts) filter += (filter.empty() ? "" : " and ") + p;
  return listMessageIDs(ctx, folder, filter, 0);
}

Result<int64_t> Provider::CountMessagesSince(const Context& ctx, const std::string& folder, TimePoint since) {
  // Counts by listing every id, so the cost grows with the number of pages, and messages whose id
  // was skipped are not counted.
  auto ids = ListMessageIDsSince(ctx, folder, since);
  if (!ids) return Fail(ids.error());
  return static_cast<int64_t>(ids->size());
}

// Sorts the answers into bodies and gone, both keyed by the id strings the caller passed. An id in
// neither map had an empty answer, could not be decoded or failed for another reason, and must not
// be taken for deleted.
Result<Provider::BatchGot> Provider::batchGet(const Context& ctx, const std::vector<std::string>& ids,
                                              const std::string& select) {
  BatchGot got;
  std::vector<BatchSub> subs;
  std::map<std::string, std::string> by_sub;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto gid = decodeMessageID(ids[i]);
    if (!gid) continue;
    BatchSub s;
    // The position serves as the sub-request id and by_sub leads back to the caller's id. With
    // {"abc:1", " ", "x:2"} the blank one is skipped and the requests are "0" and "2".
    s.id = std::to_string(i);
    s.method = "GET";
    s.url = "/me/messages/" + PathEscape(*gid) + "?" + FormQuery({{"$select", select}});
    by_sub[s.id] = ids[i];
    subs.push_back(std::move(s));
  }
  if (subs.empty()) return got;
  auto results = RunBatch(ctx, std::move(subs));
  if (!results) return Fail(results.error());
  for (auto& [sub_id, r] : *results) {
    auto it = by_sub.find(sub_id);
    if (it == by_sub.end()) continue;
    const std::string& id = it->second;
    if (r.status == 200 && !r.body.empty()) {
      got.bodies[id] = std::move(r.body);
    } else if (r.status == 404) {
      got.gone[id] = true;
    } else if (r.status >= 200 && r.status <= 299) {
      // Nothing to read, nothing gone.
    } else if (IsNotFound(MakeGraphError(GraphErrorFromBody(r.status, r.body)))) {
      // The service can report a missing item under another status; the error in the body decides
      // here. Other failures, such as 503, are recorded nowhere.
      got.gone[id] = true;
    }
  }
  return got;
}

std::vector<ProviderMessage> Provider::batchFetchEnvelopes(const Context& ctx, const std::string& folder,
                                                           const std::vector<std::string>& ids,
                                                           const std::string& select, Error* err) {
  std::vector<ProviderMessage> out;
  // The error goes out through err, which may be null; the returned vector is then empty.
  if (Error e = connected(ctx)) {
    if (err) *err = e;
    return out;
  }
  auto got = batchGet(ctx, ids, select);
  if (!got) {
    if (err) *err = got.error();
    return out;
  }
  // Iterates over ids and not over the result map, so the output keeps the caller's order. Ids
  // that are gone or failed are left out without setting err.
  for (const auto& id : ids) {
    auto it = got->bodies.find(id);
    if (it == got->bodies.end()) continue;
    auto m = ParseJSON(it->second);
    if (!m || !m->is_object()) continue;
    ProviderMessage pm = convertMessage(*m);
    if (pm.MessageID.empty()) continue;
    // The message's present parent folder wins over the folder the caller named, since the message
    // may have been moved. When the parent cannot be named, the caller's folder is used. The first
    // unknown parent may cost a folder walk.
    std::string name = folderNameForID(ctx, JStr(*m, "parentFolderId"));
    if (!name.empty()) {
      pm.Folders = {name};
    } else if (!folder.empty()) {
      pm.Folders = {folder};
    }
    out.push_back(std::move(pm));
  }
  return out;
}

std::vector<ProviderMessage> Provider::FetchByMessageIDs(const Context& ctx, const std::string& folder,
                                                         const std::vector<std::string>& ids, Error* err) {
  return batchFetchEnvelopes(ctx, folder, ids, kEnvelopeSelect, err);
}

std::vector<ProviderMessage> Provider::FetchRecipientsByMessageIDs(const Context& ctx, const std::string& folder,
                                                                   const std::vector<std::string>& ids, Error* err) {
  return batchFetchEnvelopes(ctx, folder, ids, kRecipientsSelect, err);
}

// The folder is not needed, as the message id alone addresses the message. Ids that are gone or
// failed are absent from the map, which differs from being present with both flags false.
Result<std::map<std::string, MessageFlags>> Provider::FetchFlags(const Context& ctx, const std::string&,
                                                                 const std::vector<std::string>& ids) {
  if (Error err = connected(ctx)) return Fail(err);
  auto got = batchGet(ctx, ids, kFlagsSelect);
  if (!got) return Fail(got.error());
  std::map<std::string, MessageFlags> out;
  for (const auto& [id, body] : got->bodies) {
    auto m = ParseJSON(body);
    if (!m || !m->is_object()) continue;
    MessageFlags f;
    if (auto r = m->find("isRead"); r != m->end() && r->is_boolean()) f.IsRead = r->get<bool>();
    if (auto fl = m->find("flag"); fl != m->end() && fl->is_object()) {
      // Only "flagged" counts; a follow-up marked "complete" reads as not flagged.
      f.IsFlagged = EqualFoldASCII(JStr(*fl, "flagStatus"), "flagged");
    }
    out[id] = f;
  }
  return out;
}

Result<std::string> Provider::getRaw(const Context& ctx, const std::string& path) {
  net::Request req = NewRequest("GET", path, nullptr);
  // The answer is raw content of any type, not JSON.
  req.headers.Set("Accept", "*/*");
  auto a = DoOpts(ctx, std::move(req), {});
  if (!a) return Fail(a.error());
  // The body is moved out before Close, while the response is still held.
  std::string body = std::move(a->response.body);
  a->Close();
  return body;
}

Result<MessageBody> Provider::FetchBody(const Context& ctx, const std::string&, const std::string& id) {
  if (Error err = connected(ctx)) return Fail(err);
  auto gid = decodeMessageID(id);
  if (!gid) return Fail(gid.error());
  Json m;
  if (Error err = GetJSON(ctx, "/me/messages/" + PathEscape(*gid) + "?$select=body,hasAttachments", &m)) {
    return Fail(MapNotFound(err));
  }
  MessageBody body;
  // The type is checked first because the typed value() call throws when the field holds something
  // other than a boolean.
  bool has_attachments =
      m.is_object() && m.value("hasAttachments", Json(false)).is_boolean() && m.value("hasAttachments", false);
  Json b = m.is_object() ? m.value("body", Json()) : Json();
  std::string content = JStr(b, "content");
  // Any type other than html, including a missing one, is treated as plain text, so exactly one of
  // the two fields is filled.
  if (EqualFoldASCII(JStr(b, "contentType"), "html")) {
    body.HTML = std::move(content);
  } else {
    body.Plain = std::move(content);
  }
  // Graph's hasAttachments leaves out inline attachments, so a message with only embedded images
  // reports false. A "cid:" reference in the HTML shows that there are parts to list all the same.
  if (has_attachments || ToLowerASCII(body.HTML).find("cid:") != std::string::npos) {
    // If the listing fails, the body is still returned, with no attachments.
    if (auto atts = listAttachments(ctx, *gid)) body.Attachments = std::move(*atts);
  }
  return body;
}

Result<std::string> Provider::FetchAttachment(const Context& ctx, const std::string&, const std::string& id,
                                              const std::string& part_id) {
  if (Error err = connected(ctx)) return Fail(err);
  auto gid = decodeMessageID(id);
  if (!gid) return Fail(gid.error());
  // part_id is the PartNum that listAttachments filled in, a Graph attachment id, so it has to be
  // escaped like the message id.
  auto raw = getRaw(ctx, "/me/messages/" + PathEscape(*gid) + "/attachments/" + PathEscape(part_id) + "/$value");
  if (!raw) return Fail(MapNotFound(raw.error()));
  return raw;
}

Result<std::vector<AttachmentInfo>> Provider::FetchAttachmentMetadata(const Context& ctx, const std::string&,
                                                                      const std::string& id) {
  if (Error err = connected(ctx)) return Fail(err);
  auto gid = decodeMessageID(id);
  if (!gid) return Fail(gid.error());
  auto atts = listAttachments(ctx, *gid);
  if (!atts) return Fail(MapNotFound(atts.error()));
  return atts;
}

Result<std::string> Provider::FetchRawSource(const Context& ctx, const std::string&, const std::string& id) {
  if (Error err = connected(ctx)) return Fail(err);
  auto gid = decodeMessageID(id);
  if (!gid) return Fail(gid.error());
  auto raw = getRaw(ctx, "/me/messages/" + PathEscape(*gid) + "/$value");
  if (!raw) return Fail(MapNotFound(raw.error()));
  return raw;
}

// Takes the decoded Graph id, not the provider id. Errors are returned as they come;
// FetchAttachmentMetadata maps not-found, while FetchBody ignores them.
Result<std::vector<AttachmentInfo>> Provider::listAttachments(const Context& ctx, const std::string& graph_id) {
  const std::string base = "/me/messages/" + PathEscape(graph_id) + "/attachments";
  std::vector<Json> listed;
  std::string path = base + "?$select=id,name,contentType,size,isInline";
  while (!path.empty()) {
    Json page;
    if (Error err = GetJSON(ctx, path, &page)) return Fail(err);
    for (const auto& a : Values(page)) {
      if (a.is_object()) listed.push_back(a);
    }
    path = NextLink(page);
  }
  // The listing's $select cannot name contentId, so inline file parts are
  // read whole, in one batch, to learn theirs.
  std::vector<BatchSub> subs;
  std::set<std::string> asked;
  for (const auto& a : listed) {
    std::string type = JStr(a, "@odata.type"), aid = JStr(a, "id");
    bool is_inline = a.value("isInline", Json(false)).is_boolean() && a.value("isInline", false);
    // The attachment id doubles as the sub-request id, which must be unique within a batch, so a
    // part listed twice is asked for once.
    if (!is_inline || aid.empty() || asked.count(aid)) continue;
    // A part without a type is still asked for; one that states another type is not a file.
    if (!type.empty() && !EqualFoldASCII(type, "#microsoft.graph.fileAttachment")) continue;
    asked.insert(aid);
    subs.push_back({aid, "GET", base + "/" + PathEscape(aid), {}, ""});
  }
  std::map<std::string, std::string> cids;
  if (!subs.empty()) {
    // A failed batch or sub-request costs only the content ids; the attachments themselves are
    // still returned.
    if (auto results = RunBatch(ctx, std::move(subs))) {
      for (const auto& [aid, r] : *results) {
        if (r.status < 200 || r.status > 299) continue;
        auto j = ParseJSON(r.body);
        if (!j) continue;
        std::string cid = JStr(*j, "contentId");
        if (!cid.empty()) cids[aid] = cid;
      }
    }
  }
  std::vector<AttachmentInfo> out;
  for (const auto& a : listed) {
    std::string type = JStr(a, "@odata.type"), aid = JStr(a, "id");
    int64_t size = a.value("size", Json(0)).is_number_integer() ? a.value("size", int64_t{0}) : 0;
    // A reference attachment is a link to a file stored elsewhere, with no content of its own to
    // fetch.
    if (EqualFoldASCII(type, "#microsoft.graph.referenceAttachment")) continue;
    AttachmentInfo info;
    info.Size = size;
    info.PartNum = aid;
    if (EqualFoldASCII(type, "#microsoft.graph.itemAttachment")) {
      std::string name(TrimSpace(mailheader::CleanFilename(JStr(a, "name"))));
      if (name.empty()) name = "attached-message";
      // The extension is looked for after the last slash only, so a dot in an earlier segment does
      // not count. "Minutes" becomes "Minutes.eml", "Minutes.EML" stays, and an empty name ends as
      // "attached-message.eml".
      std::string last = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
      size_t dot = last.rfind('.');
      if (dot == std::string::npos || !EqualFoldASCII(last.substr(dot), ".eml")) name += ".eml";
      info.Filename = name;
      info.MimeType = "message/rfc822";
    } else {
      info.Filename = mailheader::CleanFilename(JStr(a, "name"));
      info.MimeType = JStr(a, "contentType");
      auto c = cids.find(aid);
      // The value read from the part itself comes first; the listing's own field is the fallback
      // when the part was not asked for or its read failed.
      info.ContentID = stripAngles(c != cids.end() ? c->second : JStr(a, "contentId"));
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<std::string>> Provider::SelfAddresses(const Context& ctx) {
  if (Error err = connected(ctx)) return Fail(err);
  Json me;
  if (Error err = GetJSON(ctx, "/me?$select=mail,proxyAddresses", &me)) return Fail(err);
  std::vector<std::string> proxies;
  if (me.is_object()) {
    if (auto p = me.find("proxyAddresses"); p != me.end() && p->is_array()) {
      for (const auto& v : *p) {
        // Entries that are not strings are skipped, so one bad value does not lose the other
        // addresses.
        if (v.is_string()) proxies.push_back(v.get<std::string>());
      }
    }
  }
  return graphSelfAddresses(JStr(me, "mail"), proxies);
}

}  // namespace kestiva::mailprovider::graph
