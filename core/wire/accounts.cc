// The JSON forms of accounts, their folders and settings. See accounts.h.
#include "core/wire/accounts.h"

#include "core/base/text.h"

namespace kestiva::wire {

// Color and icon keep their keys when they have no value, so a reader can count on the same set of
// keys for each group.
void to_json(OrderedJson& j, const db::AccountGroup& g) {
  j = {{"id", g.ID},       {"name", g.Name},           {"color", OrNull(g.Color)},
       {"icon", OrNull(g.Icon)}, {"sort_order", g.SortOrder}, {"created_at", FormatRFC3339(g.CreatedAt, true)}};
}

// Starting from an empty object drops whatever j held before. Each key is written for each
// account, with the optional columns passed through OrNull and the last sync through TimeOrNull,
// so a reader tests the value and not whether the key is there.
void to_json(OrderedJson& j, const db::Account& a) {
  j = OrderedJson::object();
  j["id"] = a.ID;
  j["group_id"] = a.GroupID;
  j["email"] = a.Email;
  j["provider"] = a.Provider;
  j["imap_host"] = a.IMAPHost;
  j["imap_port"] = a.IMAPPort;
  j["smtp_host"] = OrNull(a.SMTPHost);
  j["smtp_port"] = OrNull(a.SMTPPort);
  j["auth_method"] = OrNull(a.AuthMethod);
  j["is_active"] = a.IsActive;
  j["setup_completed"] = a.SetupCompleted;
  j["setup_step"] = OrNull(a.SetupStep);
  j["sync_enabled"] = a.SyncEnabled;
  j["created_at"] = FormatRFC3339(a.CreatedAt, true);
  j["last_sync"] = TimeOrNull(a.LastSync);
  j["display_name"] = OrNull(a.DisplayName);
  j["history_window_days"] = a.HistoryWindowDays;
  j["cloud_mode"] = a.CloudMode;
  j["sync_transport"] = a.SyncTransport;
  j["backfill_ceiling_days"] = a.BackfillCeilingDays;
}

// The password and token values go out as the record holds them: nothing is decrypted, masked or
// left out here. Whoever serialises this record therefore passes them on, unlike
// OAuthOverrideStatus, which has no field for its secret.
void to_json(OrderedJson& j, const db::AccountCredential& c) {
  j = OrderedJson::object();
  j["id"] = c.ID;
  j["account_id"] = c.AccountID;
  j["auth_type"] = c.AuthType;
  j["password_encrypted"] = OrNull(c.PasswordEncrypted);
  j["access_token_encrypted"] = OrNull(c.AccessTokenEncrypted);
  j["refresh_token_encrypted"] = OrNull(c.RefreshTokenEncrypted);
  j["token_expiry"] = TimeOrNull(c.TokenExpiry);
  j["oauth_provider"] = OrNull(c.OAuthProvider);
  j["oauth_scope"] = OrNull(c.OAuthScope);
  j["created_at"] = FormatRFC3339(c.CreatedAt, true);
  j["updated_at"] = FormatRFC3339(c.UpdatedAt, true);
}

void from_json(const Json& j, db::NewAccountGroup& g) {
  ReadKey(j, "name", g.Name);
  ReadKey(j, "color", g.Color);
  ReadKey(j, "icon", g.Icon);
  ReadKey(j, "sort_order", g.SortOrder);
}

// Only these keys are taken from the input. An id, is_active, sync_enabled or created_at sent
// along has no effect, even though the account's output form carries them. The key names must stay
// equal to those written for db::Account, or the two directions drift apart.
void from_json(const Json& j, db::NewAccount& a) {
  ReadKey(j, "group_id", a.GroupID);
  ReadKey(j, "email", a.Email);
  ReadKey(j, "provider", a.Provider);
  ReadKey(j, "imap_host", a.IMAPHost);
  ReadKey(j, "imap_port", a.IMAPPort);
  ReadKey(j, "smtp_host", a.SMTPHost);
  ReadKey(j, "smtp_port", a.SMTPPort);
  ReadKey(j, "auth_method", a.AuthMethod);
  ReadKey(j, "setup_completed", a.SetupCompleted);
  ReadKey(j, "setup_step", a.SetupStep);
}

// Sync positions and the last result keep their keys even when unset, as for a folder without a
// recorded sync. last_sync_at passes through OrNull rather than TimeOrNull, so no time formatting
// is asked for, unlike an account's last_sync.
void to_json(OrderedJson& j, const db::Folder& f) {
  j = OrderedJson{
      {"id", f.ID},
      {"account_id", f.AccountID},
      {"remote_name", f.RemoteName},
      {"folder_type", OrNull(f.FolderType)},
      {"split_inbox_id", OrNull(f.SplitInboxID)},
      {"last_uid", OrNull(f.LastUID)},
      {"oldest_uid", OrNull(f.OldestUID)},
      {"uid_validity", OrNull(f.UIDValidity)},
      {"uid_next_watermark", OrNull(f.UIDNextWatermark)},
      {"total_messages", OrNull(f.TotalMessages)},
      {"last_mod_seq", OrNull(f.LastModSeq)},
      {"is_excluded", f.IsExcluded},
      {"last_sync_at", OrNull(f.LastSyncAt)},
      {"last_sync_op", OrNull(f.LastSyncOp)},
      {"last_sync_status", OrNull(f.LastSyncStatus)},
      {"last_sync_error_code", OrNull(f.LastSyncErrorCode)},
      {"is_idle_watched", f.IsIDLEWatched},
      {"history_complete", f.HistoryComplete},
      {"seed_window_days", f.SeedWindowDays},
  };
}

void to_json(OrderedJson& j, const db::SelfAddress& a) {
  j = OrderedJson{{"address", a.Address}, {"source", a.Source}};
}

// group_id is written even for a preference without a group, so that case shows in the value and
// not as a missing key.
void to_json(OrderedJson& j, const db::Preference& p) {
  j = OrderedJson::object();
  j["key"] = p.Key;
  j["group_id"] = OrNull(p.GroupID);
  j["value"] = p.Value;
  j["updated_at"] = TimeOrNull(p.UpdatedAt);
}

void to_json(OrderedJson& j, const db::AccountSignature& s) {
  j = {{"account_id", s.AccountID}, {"text", s.Text},          {"html", s.HTML},
       {"on_new", s.OnNew},         {"on_reply", s.OnReply},   {"updated_at", s.UpdatedAt}};
}

// Unlike a folder, an event leaves out the optional keys that have no value. One without folder,
// error or snapshot has just the twelve unconditional keys, so readers must check for presence
// first.
void to_json(OrderedJson& j, const db::SyncEvent& ev) {
  j = OrderedJson::object();
  j["id"] = ev.ID;
  j["account_id"] = ev.AccountID;
  if (ev.FolderID) j["folder_id"] = *ev.FolderID;
  j["op_type"] = ev.OpType;
  j["started_at"] = ev.StartedAt;
  j["duration_ms"] = ev.DurationMs;
  j["status"] = ev.Status;
  j["count_added"] = ev.CountAdded;
  j["count_flags_changed"] = ev.CountFlagsChanged;
  j["count_deleted"] = ev.CountDeleted;
  j["count_recovered"] = ev.CountRecovered;
  j["count_skipped"] = ev.CountSkipped;
  j["attempts"] = ev.Attempts;
  if (ev.ErrorCode) j["error_code"] = *ev.ErrorCode;
  if (ev.ErrorMessage) j["error_message"] = *ev.ErrorMessage;
  // The tests ask whether a value is set, not whether it is non-zero: a snapshot UID of 0 is still
  // written.
  if (ev.SnapshotLastUID) j["snapshot_last_uid"] = *ev.SnapshotLastUID;
  if (ev.SnapshotUIDValidity) j["snapshot_uid_validity"] = *ev.SnapshotUIDValidity;
  if (ev.SnapshotLastModSeq) j["snapshot_last_mod_seq"] = *ev.SnapshotLastModSeq;
}

// The counters are written even at 0. The two times are plain strings in which empty means none,
// and their keys are then omitted: an account without either yields five keys.
void to_json(OrderedJson& j, const db::AccountSyncSummary& s) {
  j = OrderedJson::object();
  j["account_id"] = s.AccountID;
  j["events_last_24h"] = s.EventsLast24h;
  j["added_last_24h"] = s.AddedLast24h;
  j["failed_last_24h"] = s.FailedLast24h;
  j["retried_last_24h"] = s.RetriedLast24h;
  if (!s.LastEventAt.empty()) j["last_event_at"] = s.LastEventAt;
  if (!s.LastReconcileAt.empty()) j["last_reconcile_at"] = s.LastReconcileAt;
}

}  // namespace kestiva::wire
