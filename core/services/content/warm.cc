// Bodies made ready ahead of need: the reader's warm request for a message
// about to be opened, and the missing bodies of a set of messages that a
// feature is about to read.
#include "core/base/log.h"
#include "core/db/attachments/handles.h"
#include "core/db/messages/emails.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {

namespace {
constexpr size_t kMostEnsured = 25;
}

Result<bool> ContentService::WarmBody(const std::string& id) {
  if (pendingBody(id)) {
    ++Stats->WarmLocal;
    return true;
  }
  auto row = db::GetEmail(*DB, id);
  if (!row) return Fail(Wrap("get email", row.error()));
  if (storedBody(*row)) {
    ++Stats->WarmLocal;
    Stats->maybeLog();
    return true;
  }
  bool ok = false;
  if (!accountCloudMode(row->AccountID, &ok) || !ok) {
    auto body = warmFetchCtx(Context::Background(), *row);
    if (!body) return Fail(body.error());
    return true;
  }
  if (CrossDevice) CrossDevice->BeginPriorityWarm();
  auto body = fetchCloudBodyAs(*row, CloudMode::kPriorityWarm);
  if (CrossDevice) CrossDevice->EndPriorityWarm();
  if (body) {
    ++Stats->WarmHub;
  } else if (Is(body.error(), errCloudBodyBusy)) {
    ++Stats->WarmBusy;
  } else {
    ++Stats->WarmMiss;
  }
  Stats->maybeLog();
  if (!body) return Fail(body.error());
  return true;
}

EnsureBodiesResult ContentService::EnsureBodies(const Context& ctx, const std::vector<std::string>& ids) {
  EnsureBodiesResult out;
  out.Requested = static_cast<int>(ids.size());
  if (!DB || ids.empty()) return out;
  auto missing = db::EmailsMissingBodies(*DB, ids);
  if (!missing) {
    Logf("ensure bodies: %s", missing.error().Message().c_str());
    return out;
  }
  out.AlreadyHad = out.Requested - static_cast<int>(missing->size());
  if (missing->size() > kMostEnsured) {
    out.Skipped = static_cast<int>(missing->size() - kMostEnsured);
    missing->resize(kMostEnsured);
  }
  for (size_t i = 0; i < missing->size(); ++i) {
    if (ctx.Done()) {
      out.Skipped += static_cast<int>(missing->size() - i);
      return out;
    }
    // The same path as a user's open: background backfill yields to it.
    if (fetchFullBodyNoLinks((*missing)[i])) {
      ++out.Fetched;
    } else {
      ++out.Failed;
    }
  }
  return out;
}

Result<EnsureBodiesResult> ContentService::EnsureThreadBodies(const Context& ctx, const std::string& thread_id) {
  if (!DB || thread_id.empty()) return EnsureBodiesResult{};
  auto ids = db::EmailIDsInThread(*DB, thread_id);
  if (!ids) return Fail(ids.error());
  return EnsureBodies(ctx, *ids);
}

}  // namespace kestiva::services::content
