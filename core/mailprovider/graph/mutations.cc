// Read state, flags, bulk read marks, moves and deletion on Graph.
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mailprovider/graph/provider.h"

namespace kestiva::mailprovider::graph {

namespace {

// Takes the Graph id that decodeMessageID returns, not the provider id callers hold. Escaping
// keeps characters such as a slash inside the id from splitting the path into further segments.
std::string MessagePath(const std::string& gid) { return "/me/messages/" + PathEscape(gid); }

}  // namespace

// The folder argument is left unnamed because Graph finds a message by its id alone. MarkFlagged
// works the same way with another body.
Error Provider::MarkRead(const Context& ctx, const std::string&, const std::string& id, bool read) {
  if (Error err = connected(ctx)) return err;
  auto gid = decodeMessageID(id);
  if (!gid) return gid.error();
  std::string body = DumpJSON(Json{{"isRead", read}});
  Error err = SendJSONOpts(ctx, "PATCH", MessagePath(*gid), nullptr, &body, {});
  // A 404 is turned into the shared sentinel so that callers can recognise a vanished message with
  // Is, without looking at HTTP details.
  if (err && IsNotFound(err)) return ErrNotFoundAtPointer;
  return err;
}

Error Provider::MarkFlagged(const Context& ctx, const std::string&, const std::string& id, bool flagged) {
  if (Error err = connected(ctx)) return err;
  auto gid = decodeMessageID(id);
  if (!gid) return gid.error();
  std::string body = DumpJSON(Json{{"flag", {{"flagStatus", flagged ? "flagged" : "notFlagged"}}}});
  Error err = SendJSONOpts(ctx, "PATCH", MessagePath(*gid), nullptr, &body, {});
  if (err && IsNotFound(err)) return ErrNotFoundAtPointer;
  return err;
}

// Unlike MarkRead, this counts a vanished message as done, so one deleted mail does not fail the
// whole selection.
Error Provider::MarkReadBulk(const Context& ctx, const std::string&, const std::vector<std::string>& ids, bool read) {
  if (ids.empty()) return {};
  if (Error err = connected(ctx)) return err;
  std::string body = DumpJSON(Json{{"isRead", read}});
  std::vector<BatchSub> subs;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto gid = decodeMessageID(ids[i]);
    // Ids that cannot be decoded are skipped without an error. The sub-request id is the position
    // in ids, so skipping leaves gaps: for {" ", X} only sub-request "1" is sent.
    if (!gid || gid->empty()) continue;
    subs.push_back({std::to_string(i), "PATCH", MessagePath(*gid), {}, body});
  }
  if (subs.empty()) return {};
  auto results = RunBatch(ctx, std::move(subs));
  if (!results) return results.error();
  for (const auto& [sub_id, r] : *results) {
    if ((r.status >= 200 && r.status <= 299) || r.status == 404) continue;
    // The first failure met in the results is the one reported. Other sub-requests may have taken
    // effect by then, so an error does not mean that nothing changed.
    return Wrap("graph: bulk mark read", MakeGraphError(GraphErrorFromBody(r.status, r.body)));
  }
  return {};
}

// A failed lookup is returned at once, while a lookup that succeeds without an id means the folder
// does not exist yet and is created.
Result<std::string> Provider::moveDestination(const Context& ctx, const std::string& name) {
  auto id = resolveFolderID(ctx, name);
  if (!id) return Fail(id.error());
  if (*id && !(*id)->empty()) return **id;
  if (Error err = CreateFolder(ctx, name)) return Fail(err);
  // Without this the second lookup could be answered from the folder data cached before the
  // creation and miss the new folder.
  folders_->invalidate();
  id = resolveFolderID(ctx, name);
  if (!id) return Fail(id.error());
  if (*id && !(*id)->empty()) return **id;
  return Fail(Errorf("graph: move: target folder %s unresolved after create", Quote(name).c_str()));
}

// Only a 404 means the message is gone. Any other failure stays an error, so that MoveMessage does
// not report a move as done because of, say, a 503. Selecting just the id keeps the answer small.
Result<bool> Provider::messageExists(const Context& ctx, const std::string& graph_id) {
  Error err = GetJSON(ctx, MessagePath(graph_id) + "?$select=id", nullptr);
  if (!err) return true;
  if (IsNotFound(err)) return false;
  return Fail(err);
}

Result<std::string> Provider::MoveMessage(const Context& ctx, const std::string& from, const std::string& id,
                                          const std::string& to) {
  if (Error err = connected(ctx)) return Fail(err);
  auto gid = decodeMessageID(id);
  if (!gid) return Fail(gid.error());
  auto dest = moveDestination(ctx, to);
  if (!dest) return Fail(dest.error());
  auto post = [&](const std::string& dest_id, Json* answer) {
    std::string body = DumpJSON(Json{{"destinationId", dest_id}});
    return SendJSONOpts(ctx, "POST", MessagePath(*gid) + "/move", answer, &body, {});
  };
  Json answer;
  Error err = post(*dest, &answer);
  // A 404 on a move can mean a missing message or a missing destination, so the message is looked
  // up to tell the two apart.
  if (err && IsNotFound(err)) {
    auto exists = messageExists(ctx, *gid);
    if (!exists) return Fail(exists.error());
    if (!*exists) {
      Logf("graph: move %s → %s: message no longer exists — treating as done", email_.c_str(), Quote(to).c_str());
      // An empty id with no error tells the caller that there was nothing left to move.
      return std::string();
    }
    // The message is there, so the cached destination id went stale.
    folders_->invalidate();
    dest = moveDestination(ctx, to);
    if (!dest) return Fail(dest.error());
    err = post(*dest, &answer);
    // The destination was resolved afresh just before this attempt, so a second 404 is reported as
    // a missing folder and not retried again.
    if (err && IsNotFound(err)) {
      return Fail(Wrap("graph: move: target folder " + Quote(to) + " does not exist (NONEXISTENT)", err));
    }
  }
  if (err) return Fail(err);
  // An answer that is no object, or whose id is no string, ends up as an empty id and is refused
  // below. The old id cannot stand in for it, because Graph may give a moved message a new one.
  std::string new_id = answer.is_object() && answer.value("id", Json()).is_string() ? answer.value("id", "") : "";
  if (new_id.empty()) {
    return Fail(Errorf("graph: move %s→%s: response carried no id", Quote(from).c_str(), Quote(to).c_str()));
  }
  return encodeMessageID(new_id);
}

// Deleting twice succeeds, since a 404 from either request means the message is already gone.
Error Provider::DeleteMessage(const Context& ctx, const std::string&, const std::string& id) {
  if (Error err = connected(ctx)) return err;
  auto gid = decodeMessageID(id);
  if (!gid) return gid.error();
  Error err = SendJSONOpts(ctx, "POST", MessagePath(*gid) + "/permanentDelete", nullptr, nullptr, {});
  if (!err || IsNotFound(err)) return {};
  const GraphError* ge = FindGraphError(err);
  // These statuses are read as the permanentDelete action not being available, and a plain DELETE
  // is tried instead. Others, such as 403, are returned as they are without a second attempt.
  if (ge && (ge->Status == 400 || ge->Status == 405 || ge->Status == 501)) {
    Error del = SendJSONOpts(ctx, "DELETE", MessagePath(*gid), nullptr, nullptr, {});
    if (!del || IsNotFound(del)) return {};
    return del;
  }
  return err;
}

}  // namespace kestiva::mailprovider::graph
