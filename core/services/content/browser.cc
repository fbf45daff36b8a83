// The attachment browser's lists, the preview queue and the asset routes
// of one service.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/db/accounts/accounts.h"
#include "core/events/emitter.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {

// Bounds the link query alone: the clock starts after the scope is found and the fill is kicked.
constexpr Duration kDriveLinkListDeadline = std::chrono::seconds(5);

// The bool says whether there is a scope to query. Accounts {3, 4} with group 9 give {3, 4} and
// true, and the group is not looked up. A group without shown accounts gives an empty list and
// false, as does a request with neither.
Result<std::pair<std::vector<int64_t>, bool>> ContentService::browserAccountIDs(const AttachmentBrowserRequest& req) {
  using Out = std::pair<std::vector<int64_t>, bool>;
  if (!req.AccountIDs.empty()) return Out{req.AccountIDs, true};
  if (req.GroupID > 0) {
    auto ids = db::ListShownAccountIDsByGroup(*DB, req.GroupID);
    if (!ids) return Fail(ids.error());
    // Must be read before the move below empties the list.
    bool any = !ids->empty();
    return Out{std::move(*ids), any};
  }
  return Out{{}, false};
}

Result<std::vector<db::AttachmentBrowserRow>> ContentService::ListAttachmentsForBrowser(
    const AttachmentBrowserRequest* req_in) {
  AttachmentBrowserRequest req = req_in ? *req_in : AttachmentBrowserRequest{};
  db::AttachmentListFilter f;
  // A request with neither accounts nor group skips the helper, whose false would turn "every
  // account" into an empty result.
  if (req.AccountIDs.empty() && req.GroupID > 0) {
    auto scope = browserAccountIDs(req);
    if (!scope) return Fail(scope.error());
    // An empty id list in the filter means every account, so a group with no shown accounts has to
    // stop here.
    if (!scope->second) return std::vector<db::AttachmentBrowserRow>{};
    f.AccountIDs = scope->first;
  } else {
    f.AccountIDs = req.AccountIDs;  // none: every account
  }
  f.MimeTypePrefix = req.MimeTypePrefix;
  f.Category = req.Category;
  f.SenderEmail = req.SenderEmail;
  f.FilenameQuery = req.FilenameQuery;
  f.DateFrom = req.DateFrom;
  f.DateTo = req.DateTo;
  f.Sort = req.Sort;
  f.Limit = req.Limit;
  f.Offset = req.Offset;
  f.IncludeDecorativeImages = req.IncludeDecorative;
  return db::ListAttachmentsForBrowser(*DB, f);
}

Result<std::vector<db::DriveLinkBrowserRow>> ContentService::ListDriveLinksForBrowser(
    const AttachmentBrowserRequest* req_in) {
  AttachmentBrowserRequest req = req_in ? *req_in : AttachmentBrowserRequest{};
  auto scope = browserAccountIDs(req);
  if (!scope) return Fail(scope.error());
  if (!scope->second) return std::vector<db::DriveLinkBrowserRow>{};
  // A hook that is set replaces the built-in fill. Either one gets the resolved ids, and neither
  // runs for an empty scope.
  if (KickDriveLinkFill) {
    KickDriveLinkFill(scope->first);
  } else {
    kickDriveLinkFill(scope->first);
  }
  db::DriveLinkListFilter f;
  f.AccountIDs = scope->first;
  f.SenderEmail = req.SenderEmail;
  // The request has one text field for both browsers; here it is matched against link titles.
  f.TitleQuery = req.FilenameQuery;
  f.Kind = req.DriveKind;
  f.DateFrom = req.DateFrom;
  f.DateTo = req.DateTo;
  f.Sort = req.Sort;
  f.Limit = req.Limit;
  f.Offset = req.Offset;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDriveLinkListDeadline);
  auto rows = db::ListDriveLinksForBrowser(ctx, *DB, f);
  cancel();
  return rows;
}

// Built on first use, and call_once makes concurrent first callers share one queue. DB and Files
// are read only then, so they must be set earlier.
ThumbnailQueue& ContentService::Thumbnails() {
  std::call_once(thumbs_once_, [this] {
    thumbs_ = std::make_unique<ThumbnailQueue>();
    thumbs_->DB = DB;
    std::string root = Files && !Files->BasePath.empty() ? Files->BasePath : DefaultFileStorePath();
    // The directory is made when the queue asks for it, so a failure reaches the queue as an error
    // and does not stop the construction.
    thumbs_->Dir = [dir = (std::filesystem::path(root) / "thumbnails").string()]() -> Result<std::string> {
      if (Error e = MakeDirs(dir)) return Fail(Wrap("create thumbnails dir", e));
      return dir;
    };
    // Emitter is looked up at each announcement, so it may be set after the queue is built.
    thumbs_->OnMade = [this](int64_t id, const std::string& path) {
      if (Emitter) Emitter->Emit("attachment:thumbnail", {{"id", id}, {"previewPath", path}});
    };
  });
  return *thumbs_;
}

int ContentService::EnsureAttachmentThumbnails(const std::vector<int64_t>& ids) {
  return Thumbnails().EnsureAttachmentThumbnails(ids);
}

// The service must be owned by a shared_ptr; otherwise weak_from_this is empty and Resolve fails
// at once.
AssetRoutes ContentService::Routes() {
  AssetRoutes r;
  r.DB = DB;
  // The shell may hold the routes past the service's life: they reach it
  // only while it exists.
  std::weak_ptr<ContentService> self = weak_from_this();
  // The locked pointer keeps the service alive until the path is resolved.
  r.Resolve = [self](const std::string& email_id, const std::string& part) -> Result<std::string> {
    auto svc = self.lock();
    if (!svc) return Fail(Error::New("mail service stopped"));
    return svc->ResolveAttachmentPath(email_id, part);
  };
  r.QueueThumbnail = [self](int64_t id) {
    // With the service gone the id is dropped silently, since a preview is optional to the caller.
    if (auto svc = self.lock()) svc->Thumbnails().Queue(id);
  };
  return r;
}

}  // namespace kestiva::services::content
