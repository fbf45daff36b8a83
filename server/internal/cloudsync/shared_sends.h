// What the devices' sends (device/) and the phone's (lumbet/) share: the
// guard against sending one Message-ID twice and the files uploaded before
// a send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/db/sqlite/database.h"

namespace kestiva::server::cloudsync {

// What became of an earlier send of (account, Message-ID), as the send
// pipeline's guard judges it: accepted, or failed with its outcome unknown
// while no copy in Sent settles it.
enum class Earlier { kNone, kAccepted, kOutcomeUnknown };
Earlier EarlierSend(db::Database* d, int64_t account_id, const std::string& message_id);
// Whether a send of (account, Message-ID) was accepted already: open or
// delivered, or failed with its outcome unknown, or a copy stored outside
// Drafts. A blank Message-ID never is.
bool SendAlreadyAccepted(db::Database* d, int64_t account_id, const std::string& message_id);

// The files devices upload before a send.
class UploadStore {
 public:
  struct Upload {
    std::string path;
    std::string filename;  // empty: none recorded
  };
  virtual ~UploadStore() = default;
  // Only ids of 32 lower-case hex digits resolve.
  virtual std::optional<Upload> Resolve(const std::string& user_id, const std::string& id) = 0;
  virtual void Remove(const std::string& user_id, const std::string& id) = 0;
};
// Under <data dir>/lumbet_uploads/<user id>/: the file under its id, a ".meta"
// JSON ({"filename", "mimeType"}) beside it.
std::shared_ptr<UploadStore> DirUploadStore(const std::string& data_dir);

}  // namespace kestiva::server::cloudsync
