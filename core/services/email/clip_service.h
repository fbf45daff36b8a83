// Clips: text the user selected in a message and saved, listed per account
// group newest first, counted in the side drawer, and published to the
// user's other devices as group-scoped records of kind "clip" (a deletion
// carries the clip's fields with the deletion flag). Publishing never fails
// a call. The hub does not run this service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/messages/notes.h"
#include "core/db/sqlite/database.h"
#include "core/services/tabs/manage/outbox.h"

namespace kestiva::services::email {

inline constexpr char kClipRecord[] = "clip";

struct CreateClipRequest {
  int64_t GroupID = 0;
  int64_t AccountID = 0;
  std::string SourceEmailID;
  std::string SourceSubject;
  std::string SourceSender;
  std::string Text;
};

class ClipService {
 public:
  std::shared_ptr<db::Database> DB;  // required
  // Absent: nothing is published.
  std::shared_ptr<tabs::TabRecordOutbox> Metasync;

  // A null request or a blank text fails with "clip: empty text"; the text
  // is stored as sent otherwise. The returned clip carries the creation time
  // the database set (empty when the stored row could not be read back).
  Result<db::Clip> CreateClip(const CreateClipRequest* req);
  Result<std::vector<db::Clip>> ListClipsForGroup(int64_t group_id);
  // An empty or unknown id succeeds and publishes nothing.
  Error DeleteClip(const std::string& id);
  Result<int64_t> CountClipsForGroup(int64_t group_id);
  // Every clip, newest first, of each group whose sync the user switched
  // on; a failed listing ends it.
  Error BackfillSync();

 private:
  void enqueueClipSync(bool deleted, const db::Clip& c);
};

// The record's payload: account_id, source_email_id, source_subject,
// source_sender, text, created_at, in that order.
std::string clipSyncPayload(const db::Clip& c);

}  // namespace kestiva::services::email
