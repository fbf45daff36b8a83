/*
 * Stores clips in the database and queues a record for the outbox after each change that
 * succeeded. Creating, deleting and backfilling all end in the same private step, which alone
 * decides whether a group's clips may leave the device. That step returns nothing, so the callers'
 * results depend on the database calls alone.
 */
#include "core/services/email/clip_service.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"

namespace kestiva::services::email {

// The ordered JSON type keeps the fields in the order they are assigned here, so moving a line
// changes the published text.
std::string clipSyncPayload(const db::Clip& c) {
  OrderedJson j;
  j["account_id"] = c.AccountID;
  j["source_email_id"] = c.SourceEmailID;
  j["source_subject"] = c.SourceSubject;
  j["source_sender"] = c.SourceSender;
  j["text"] = c.Text;
  j["created_at"] = c.CreatedAt;
  return DumpJSON(j);
}

Result<db::Clip> ClipService::CreateClip(const CreateClipRequest* req) {
  if (!req || TrimUnicodeSpace(req->Text).empty()) return Fail(Error::New("clip: empty text"));
  db::Clip c;
  c.ID = NewUUID();
  c.GroupID = req->GroupID;
  c.AccountID = req->AccountID;
  c.SourceEmailID = req->SourceEmailID;
  c.SourceSubject = req->SourceSubject;
  c.SourceSender = req->SourceSender;
  c.Text = req->Text;
  // A failed insert returns before anything is queued, so no record goes out for a clip that was
  // not saved.
  if (Error err = db::InsertClip(*DB, c)) return Fail(Wrap("clip", Wrap("insert", err)));
  // Read back for the creation time the database set; without it the clip
  // is still saved and goes out as sent.
  if (auto list = db::ListClipsForGroup(*DB, c.GroupID)) {
    // The list covers the whole group, so the new clip is found by its id; its position is not
    // relied on.
    for (const db::Clip& stored : *list) {
      if (stored.ID == c.ID) {
        enqueueClipSync(false, stored);
        return stored;
      }
    }
  }
  enqueueClipSync(false, c);
  return c;
}

Result<std::vector<db::Clip>> ClipService::ListClipsForGroup(int64_t group_id) {
  return db::ListClipsForGroup(*DB, group_id);
}

Error ClipService::DeleteClip(const std::string& id) {
  if (id.empty()) return Error();
  std::optional<db::Clip> found;
  // Read before the delete, since the record needs the group and fields that are gone afterwards.
  // A clip that is not found leaves this empty, and nothing is queued.
  if (auto got = db::GetClipByID(*DB, id)) found = *got;
  if (Error err = db::DeleteClip(*DB, id)) return err;
  if (found) enqueueClipSync(true, *found);
  return Error();
}

Result<int64_t> ClipService::CountClipsForGroup(int64_t group_id) { return db::CountClipsForGroup(*DB, group_id); }

Error ClipService::BackfillSync() {
  if (!Metasync || !DB) return Error();
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) return groups.error();
  for (const auto& g : *groups) {
    // Tests the group's marker, and each clip still passes the checks in the enqueue step.
    if (!Metasync->GroupMarkerOn(g.ID)) continue;
    auto clips = db::ListClipsForGroup(*DB, g.ID);
    if (!clips) return clips.error();
    for (const db::Clip& c : *clips) enqueueClipSync(false, c);
  }
  return Error();
}

void ClipService::enqueueClipSync(bool deleted, const db::Clip& c) {
  if (!Metasync || c.ID.empty()) return;
  // The group-scoped path: only a group whose configuration travels.
  if (!Metasync->SyncEnabled() || !Metasync->GroupConfigSyncs(c.GroupID)) return;
  // Without a group UUID there is no key to file the record under, so the change is dropped
  // silently.
  std::optional<std::string> uuid = Metasync->GroupUUID(c.GroupID);
  if (!uuid || uuid->empty()) return;
  // The key is the group's UUID, "|" and the clip's id, the same for saving and deleting, so a
  // deletion refers to the record published earlier.
  Metasync->EnqueueChange(kClipRecord, *uuid + "|" + c.ID, clipSyncPayload(c), deleted);
}

}  // namespace kestiva::services::email
