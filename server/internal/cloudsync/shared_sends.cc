// The duplicate-send guard and the upload store, shared by the devices'
// sends (device/) and the phone's (lumbet/).
#include "server/internal/cloudsync/shared_sends.h"

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/sends.h"
#include "core/services/operations/errors.h"
#include "core/services/send/send.h"
#include "server/internal/cloudsync/engine.h"

namespace kestiva::server::cloudsync {

Earlier EarlierSend(db::Database* d, int64_t account_id, const std::string& message_id) {
  if (TrimSpace(message_id).empty() || d == nullptr) return Earlier::kNone;
  // The queue keeps Message-IDs as the send pipeline's guard writes them.
  auto rec = db::SendRecordFor(*d, account_id, services::send::GuardMessageID(message_id));
  if (!rec) return Earlier::kNone;
  if (!services::send::sendRecordAccepted(rec->OpState, rec->LastError, rec->HasCopy, rec->Outcome)) {
    return Earlier::kNone;
  }
  if (rec->OpState != db::kOpFailed || !services::operations::sendOutcomeUnknown(rec->Outcome, rec->LastError)) {
    return Earlier::kAccepted;
  }
  // An attempt whose answer never came may or may not have gone out. The
  // provider's own copy in Sent settles it; the copy stored when it was
  // queued says nothing.
  auto delivered = db::SentCopyDelivered(*d, account_id, services::send::GuardMessageID(message_id));
  return delivered && *delivered ? Earlier::kAccepted : Earlier::kOutcomeUnknown;
}

bool SendAlreadyAccepted(db::Database* d, int64_t account_id, const std::string& message_id) {
  return EarlierSend(d, account_id, message_id) != Earlier::kNone;
}

// ---- The files devices upload before a send, under the user's upload
// directory: the bytes under the id, a ".meta" JSON beside them.
namespace {

bool uploadID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class dirUploads final : public UploadStore {
 public:
  explicit dirUploads(std::string root) : root_(std::move(root)) {}
  std::optional<Upload> Resolve(const std::string& user_id, const std::string& id) override {
    if (!ValidUserID(user_id) || !uploadID(id)) return std::nullopt;
    const std::string path = root_ + "/" + user_id + "/" + id;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Upload u{path, ""};
    std::ifstream meta(path + ".meta", std::ios::binary);
    if (meta) {
      auto j = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(meta), {}), nullptr, false);
      if (j.is_object() && j.contains("filename") && j["filename"].is_string()) u.filename = j["filename"];
    }
    return u;
  }
  void Remove(const std::string& user_id, const std::string& id) override {
    if (!ValidUserID(user_id) || !uploadID(id)) return;
    const std::string path = root_ + "/" + user_id + "/" + id;
    ::unlink(path.c_str());
    ::unlink((path + ".meta").c_str());
  }

 private:
  std::string root_;
};

}  // namespace

std::shared_ptr<UploadStore> DirUploadStore(const std::string& data_dir) {
  return std::make_shared<dirUploads>(data_dir + "/lumbet_uploads");
}

}  // namespace kestiva::server::cloudsync
