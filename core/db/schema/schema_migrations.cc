// The ordered migration list. Statements are only ever appended: the index
// of each is logged and part of the file's history, so none is ever removed
// or reordered (a retired step stays as a statement that does nothing).
#include "core/db/schema/schema.h"

namespace kestiva::db {

// Supplies the ordered SQLite statements that bring a mail database up to the current schema:
// added columns and tables, replaced indexes and triggers, and data fills. Order carries meaning:
// a trigger is dropped before it is redefined, and old per-message flags are copied into their own
// tables before their columns go. One-time fills test a stored mark, such as a row in
// migration_latches or a timestamp in email_feed_state, which a later statement sets. The feed
// triggers draw numbers from the next_seq counter in the single row of email_feed_state, and the
// search triggers carry changes of emails and email_bodies into emails_fts.
const std::vector<std::string>& Migrations() {
  // Built once, on the first call, and C++ makes that initialisation thread-safe. The comma after
  // each raw string matters: without it the compiler joins two neighbouring literals into one
  // entry, and every later index moves down by one. The feed heals show why a fill and its mark
  // are ordered steps: with next_seq at 500 and no higher feed_seq stored, rows with rowid 3 and 7
  // get 503 and 507, then the next statement raises next_seq to 507 and stamps the mark. The next
  // trigger hands out 508; without that raise it would hand out 501, behind the healed rows.
  static const std::vector<std::string> kList = {
      /* 0 */ R"SQL(ALTER TABLE accounts ADD COLUMN smtp_host TEXT)SQL",
      /* 1 */ R"SQL(ALTER TABLE accounts ADD COLUMN smtp_port INTEGER)SQL",
      /* 2 */ R"SQL(ALTER TABLE accounts ADD COLUMN auth_method TEXT)SQL",
      /* 3 */ R"SQL(ALTER TABLE accounts ADD COLUMN setup_completed BOOLEAN DEFAULT 0)SQL",
      /* 4 */ R"SQL(ALTER TABLE accounts ADD COLUMN setup_step TEXT)SQL",
      /* 5 */ R"SQL(ALTER TABLE accounts ADD COLUMN sync_enabled BOOLEAN DEFAULT 0)SQL",
      /* 6 */ R"SQL(ALTER TABLE folders ADD COLUMN folder_type TEXT)SQL",
      /* 7 */ R"SQL(ALTER TABLE folders ADD COLUMN split_inbox_id TEXT REFERENCES split_inboxes(id))SQL",
      /* 8 */ R"SQL(ALTER TABLE folders ADD COLUMN last_uid INTEGER)SQL",
      /* 9 */ R"SQL(ALTER TABLE emails ADD COLUMN content_html TEXT)SQL",
      /* 10 */ R"SQL(ALTER TABLE emails ADD COLUMN labels TEXT)SQL",
      /* 11 */ R"SQL(ALTER TABLE emails ADD COLUMN split_inbox_id TEXT)SQL",
      /* 12 */ R"SQL(ALTER TABLE emails ADD COLUMN folder_name TEXT)SQL",
      /* 13 */ R"SQL(ALTER TABLE emails ADD COLUMN attachment_count INTEGER DEFAULT 0)SQL",
      /* 14 */ R"SQL(ALTER TABLE emails ADD COLUMN attachment_metadata TEXT)SQL",
      /* 15 */ R"SQL(ALTER TABLE emails ADD COLUMN in_reply_to TEXT)SQL",
      /* 16 */ R"SQL(ALTER TABLE emails ADD COLUMN thread_id TEXT)SQL",
      /* 17 */ R"SQL(ALTER TABLE emails ADD COLUMN provider_message_id TEXT)SQL",
      /* 18 */ R"SQL(UPDATE emails SET folder_name = (SELECT f.remote_name FROM folders f WHERE f.id = emails.folder_id)
WHERE folder_name IS NULL AND EXISTS (SELECT 1 FROM folders f WHERE f.id = emails.folder_id))SQL",
      /* 19 */ R"SQL(UPDATE emails SET provider_message_id =
  COALESCE((SELECT f.uid_validity FROM folders f WHERE f.id = emails.folder_id), 0) || ':' || uid
WHERE provider_message_id IS NULL OR provider_message_id = '')SQL",
      /* 20 */ R"SQL(ALTER TABLE emails ADD COLUMN email_references TEXT)SQL",
      /* 21 */ R"SQL(ALTER TABLE emails ADD COLUMN to_addrs TEXT)SQL",
      /* 22 */ R"SQL(ALTER TABLE emails ADD COLUMN cc_addrs TEXT)SQL",
      /* 23 */ R"SQL(UPDATE emails SET thread_id = COALESCE(NULLIF(message_id, ''), id) WHERE thread_id IS NULL)SQL",
      /* 24 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_thread ON emails(account_id, thread_id))SQL",
      /* 25 */ R"SQL(DROP INDEX IF EXISTS idx_emails_message_id)SQL",
      /* 26 */ R"SQL(ALTER TABLE emails ADD COLUMN gmail_thread_id TEXT)SQL",
      /* 27 */ R"SQL(ALTER TABLE emails ADD COLUMN is_deleted BOOLEAN DEFAULT 0)SQL",
      /* 28 */ R"SQL(ALTER TABLE folders ADD COLUMN uid_validity INTEGER)SQL",
      /* 29 */ R"SQL(ALTER TABLE folders ADD COLUMN total_messages INTEGER)SQL",
      /* 30 */ R"SQL(ALTER TABLE folders ADD COLUMN is_excluded BOOLEAN DEFAULT 0)SQL",
      /* 31 */ R"SQL(ALTER TABLE folders ADD COLUMN oldest_uid INTEGER)SQL",
      /* 32 */ R"SQL(ALTER TABLE folders ADD COLUMN uid_next_watermark INTEGER)SQL",
      /* 33 */ R"SQL(ALTER TABLE folders ADD COLUMN last_mod_seq INTEGER)SQL",
      // 34, 56, 175, 382 and 387 once created indexes that no query of the
      // store needs (two of them prefixes of longer indexes): each cost every
      // insert a B-tree update. They now drop them, and are no-ops after.
      // 35 created the index of the sender address as written; the lookups
      // of an exact address now seek the case-folded address index (398)
      // and compare the address as written on the rows it finds, so it goes
      // too.
      /* 34 */ R"SQL(DROP INDEX IF EXISTS idx_emails_split_inbox)SQL",
      /* 35 */ R"SQL(DROP INDEX IF EXISTS idx_emails_sender)SQL",
      /* 36 */ R"SQL(ALTER TABLE split_inboxes ADD COLUMN icon TEXT)SQL",
      /* 37 */ R"SQL(ALTER TABLE split_inboxes ADD COLUMN color TEXT)SQL",
      /* 38 */ R"SQL(ALTER TABLE split_inboxes ADD COLUMN hide_when_empty INTEGER DEFAULT 0)SQL",
      /* 39 */ R"SQL(ALTER TABLE split_inboxes ADD COLUMN show_in_other INTEGER DEFAULT 0)SQL",
      /* 40 */ R"SQL(ALTER TABLE account_group_split_inboxes ADD COLUMN sort_order INTEGER DEFAULT 0)SQL",
      /* 41 */ R"SQL(ALTER TABLE emails ADD COLUMN list_unsubscribe TEXT)SQL",
      /* 42 */ R"SQL(ALTER TABLE emails ADD COLUMN precedence TEXT)SQL",
      /* 43 */ R"SQL(ALTER TABLE emails ADD COLUMN list_unsubscribe_post TEXT)SQL",
      /* 44 */ R"SQL(ALTER TABLE folders ADD COLUMN last_sync_at TEXT)SQL",
      /* 45 */ R"SQL(ALTER TABLE folders ADD COLUMN last_sync_op TEXT)SQL",
      /* 46 */ R"SQL(ALTER TABLE folders ADD COLUMN last_sync_status TEXT)SQL",
      /* 47 */ R"SQL(ALTER TABLE folders ADD COLUMN last_sync_error_code TEXT)SQL",
      /* 48 */ R"SQL(ALTER TABLE folders ADD COLUMN is_idle_watched BOOLEAN NOT NULL DEFAULT 0)SQL",
      /* 49 */ R"SQL(UPDATE folders SET is_excluded = 0 WHERE folder_type = 'drafts' AND is_excluded != 0)SQL",
      /* 50 */ R"SQL(CREATE UNIQUE INDEX IF NOT EXISTS idx_folders_account_remote ON folders(account_id, remote_name))SQL",
      /* 51 */ R"SQL(ALTER TABLE emails ADD COLUMN manual_split_inbox_id TEXT)SQL",
      /* 52 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_manual_split_inbox ON emails(manual_split_inbox_id))SQL",
      /* 53 */ R"SQL(ALTER TABLE emails ADD COLUMN is_set_aside BOOLEAN DEFAULT 0)SQL",
      /* 54 */ R"SQL(ALTER TABLE emails ADD COLUMN set_aside_at TEXT)SQL",
      /* 55 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_set_aside ON emails(is_set_aside, set_aside_at))SQL",
      /* 56 */ R"SQL(DROP INDEX IF EXISTS idx_emails_folder)SQL",
      /* 57 */ R"SQL(CREATE TABLE IF NOT EXISTS email_bodies (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  content TEXT NOT NULL DEFAULT '',
  content_html TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))SQL",
      /* 58 */ R"SQL(ALTER TABLE email_bodies ADD COLUMN content_md TEXT NOT NULL DEFAULT '')SQL",
      /* 59 */ R"SQL(DROP VIEW IF EXISTS emails_fts_src)SQL",
      /* 60 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_ai)SQL",
      /* 61 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_ad)SQL",
      /* 62 */ R"SQL(CREATE VIEW emails_fts_src AS
SELECT e.rowid AS rowid, e.subject AS subject, e.sender_name AS sender_name, e.sender_email AS sender_email,
       e.preview AS preview, COALESCE(b.content, '') AS body
FROM emails e LEFT JOIN email_bodies b ON b.email_id = e.id)SQL",
      /* 63 */ R"SQL(CREATE VIRTUAL TABLE IF NOT EXISTS emails_fts USING fts5(
  subject, sender_name, sender_email, preview, body,
  content = 'emails_fts_src', content_rowid = 'rowid',
  tokenize = 'unicode61 remove_diacritics 2'
))SQL",
      /* 64 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_au)SQL",
      /* 65 */ R"SQL(CREATE TRIGGER emails_fts_ai AFTER INSERT ON emails BEGIN
  INSERT INTO emails_fts(rowid, subject, sender_name, sender_email, preview, body)
  VALUES (new.rowid, new.subject, new.sender_name, new.sender_email, new.preview, COALESCE((SELECT b.content FROM email_bodies b WHERE b.email_id = new.id), ''));
END)SQL",
      /* 66 */ R"SQL(CREATE TRIGGER emails_fts_ad AFTER DELETE ON emails BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, sender_name, sender_email, preview, body)
  VALUES ('delete', old.rowid, old.subject, old.sender_name, old.sender_email, old.preview, COALESCE((SELECT b.content FROM email_bodies b WHERE b.email_id = old.id), ''));
END)SQL",
      /* 67 */ R"SQL(CREATE TRIGGER emails_fts_au AFTER UPDATE OF subject, sender_name, sender_email, preview ON emails BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, sender_name, sender_email, preview, body)
  VALUES ('delete', old.rowid, old.subject, old.sender_name, old.sender_email, old.preview, COALESCE((SELECT b.content FROM email_bodies b WHERE b.email_id = old.id), ''));
  INSERT INTO emails_fts(rowid, subject, sender_name, sender_email, preview, body)
  VALUES (new.rowid, new.subject, new.sender_name, new.sender_email, new.preview, COALESCE((SELECT b.content FROM email_bodies b WHERE b.email_id = new.id), ''));
END)SQL",
      /* 68 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_account_ts ON emails(account_id, timestamp DESC))SQL",
      /* 69 */ R"SQL(ALTER TABLE accounts ADD COLUMN display_name TEXT)SQL",
      /* 70 */ R"SQL(SELECT 1 WHERE 0)SQL",
      /* 71 */ R"SQL(CREATE TABLE IF NOT EXISTS email_marks_done (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  done_at TEXT NOT NULL
))SQL",
      /* 72 */ R"SQL(CREATE TABLE IF NOT EXISTS email_set_aside (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  set_aside_at TEXT NOT NULL
))SQL",
      /* 73 */ R"SQL(CREATE TABLE IF NOT EXISTS email_manual_split_inbox (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  split_inbox_id TEXT NOT NULL,
  set_at TEXT NOT NULL
))SQL",
      /* 74 */ R"SQL(CREATE TABLE IF NOT EXISTS email_needs_sender_decision (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  detected_at TEXT NOT NULL
))SQL",
      /* 75 */ R"SQL(CREATE TABLE IF NOT EXISTS email_snooze (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  snooze_until TEXT NOT NULL,
  created_at TEXT NOT NULL
))SQL",
      /* 76 */ R"SQL(ALTER TABLE email_snooze ADD COLUMN condition TEXT NOT NULL DEFAULT 'always')SQL",
      /* 77 */ R"SQL(ALTER TABLE email_snooze ADD COLUMN fired_at TEXT)SQL",
      /* 78 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_snooze_until ON email_snooze(snooze_until))SQL",
      /* 79 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_set_aside_at ON email_set_aside(set_aside_at))SQL",
      /* 80 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_manual_split_inbox_tab ON email_manual_split_inbox(split_inbox_id))SQL",
      /* 81 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_marks_done_at ON email_marks_done(done_at))SQL",
      /* 82 */ R"SQL(CREATE TABLE IF NOT EXISTS email_first_contact_prompt (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  prompted_at TEXT NOT NULL
))SQL",
      /* 83 */ R"SQL(INSERT OR IGNORE INTO email_marks_done (email_id, done_at) SELECT id, datetime('now') FROM emails WHERE is_done = 1)SQL",
      /* 84 */ R"SQL(INSERT OR IGNORE INTO email_set_aside (email_id, set_aside_at) SELECT id, COALESCE(NULLIF(set_aside_at, ''), strftime('%Y-%m-%dT%H:%M:%SZ','now')) FROM emails WHERE is_set_aside = 1)SQL",
      /* 85 */ R"SQL(INSERT OR IGNORE INTO email_manual_split_inbox (email_id, split_inbox_id, set_at) SELECT id, manual_split_inbox_id, datetime('now') FROM emails WHERE manual_split_inbox_id IS NOT NULL AND manual_split_inbox_id != '')SQL",
      /* 86 */ R"SQL(INSERT OR IGNORE INTO email_needs_sender_decision (email_id, detected_at) SELECT id, datetime('now') FROM emails WHERE needs_sender_decision = 1)SQL",
      /* 87 */ R"SQL(DROP INDEX IF EXISTS idx_emails_manual_split_inbox)SQL",
      /* 88 */ R"SQL(DROP INDEX IF EXISTS idx_emails_set_aside)SQL",
      /* 89 */ R"SQL(ALTER TABLE emails DROP COLUMN is_done)SQL",
      /* 90 */ R"SQL(ALTER TABLE emails DROP COLUMN is_selected)SQL",
      /* 91 */ R"SQL(ALTER TABLE emails DROP COLUMN needs_sender_decision)SQL",
      /* 92 */ R"SQL(ALTER TABLE emails DROP COLUMN manual_split_inbox_id)SQL",
      /* 93 */ R"SQL(ALTER TABLE emails DROP COLUMN is_set_aside)SQL",
      /* 94 */ R"SQL(ALTER TABLE emails DROP COLUMN set_aside_at)SQL",
      /* 95 */ R"SQL(UPDATE accounts SET smtp_host = 'smtp.gmail.com', smtp_port = 587 WHERE provider = 'gmail' AND (smtp_host IS NULL OR smtp_host = ''))SQL",
      /* 96 */ R"SQL(UPDATE accounts SET smtp_host = 'smtp.mail.me.com', smtp_port = 587 WHERE provider = 'icloud' AND (smtp_host IS NULL OR smtp_host = ''))SQL",
      /* 97 */ R"SQL(UPDATE accounts SET smtp_host = 'smtp.office365.com', smtp_port = 587 WHERE provider = 'outlook' AND (smtp_host IS NULL OR smtp_host = ''))SQL",
      /* 98 */ R"SQL(UPDATE accounts SET smtp_host = 'smtp.mail.yahoo.com', smtp_port = 587 WHERE provider = 'yahoo' AND (smtp_host IS NULL OR smtp_host = ''))SQL",
      /* 99 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_folders_account ON folders(account_id))SQL",
      /* 100 */ R"SQL(DROP TABLE IF EXISTS email_local_mutations)SQL",
      /* 101 */ R"SQL(CREATE TABLE IF NOT EXISTS operations (
  id TEXT PRIMARY KEY,
  email_id TEXT NOT NULL,
  account_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  coalesce_key TEXT NOT NULL,
  payload TEXT NOT NULL,
  source_remote TEXT NOT NULL DEFAULT '',
  provider_msgid TEXT NOT NULL DEFAULT '',
  rfc_message_id TEXT NOT NULL DEFAULT '',
  batch_id TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  mod_seq INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))SQL",
      /* 102 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_operations_state ON operations(state, next_attempt_at))SQL",
      /* 103 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_operations_email ON operations(email_id, kind, state))SQL",
      /* 104 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_operations_account ON operations(account_id, state))SQL",
      /* 105 */ R"SQL(CREATE TABLE IF NOT EXISTS migration_latches (
  id TEXT PRIMARY KEY,
  done_at TEXT NOT NULL
))SQL",
      /* 106 */ R"SQL(UPDATE emails SET timestamp = strftime('%Y-%m-%dT%H:%M:%SZ', timestamp)
WHERE NOT EXISTS (SELECT 1 FROM migration_latches WHERE id = 'emails_timestamp_utc')
  AND timestamp NOT LIKE '%Z' AND strftime('%Y-%m-%dT%H:%M:%SZ', timestamp) IS NOT NULL)SQL",
      /* 107 */ R"SQL(INSERT OR IGNORE INTO migration_latches (id, done_at) VALUES ('emails_timestamp_utc', strftime('%Y-%m-%dT%H:%M:%SZ','now')))SQL",
      /* 108 */ R"SQL(ALTER TABLE folders ADD COLUMN history_complete BOOLEAN NOT NULL DEFAULT 0)SQL",
      /* 109 */ R"SQL(ALTER TABLE folders ADD COLUMN deepen_skip_below_uid INTEGER NOT NULL DEFAULT 0)SQL",
      /* 110 */ R"SQL(ALTER TABLE folders ADD COLUMN seed_window_days INTEGER NOT NULL DEFAULT 0)SQL",
      /* 111 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_attachments_email ON attachments(email_id))SQL",
      /* 112 */ R"SQL(ALTER TABLE accounts ADD COLUMN history_window_days INTEGER NOT NULL DEFAULT 0)SQL",
      /* 113 */ R"SQL(CREATE TABLE IF NOT EXISTS group_auto_extend (
  group_id INTEGER PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
))SQL",
      /* 114 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_sync_events_account ON sync_events(account_id, started_at DESC))SQL",
      /* 115 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_ai)SQL",
      /* 116 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_ad)SQL",
      /* 117 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_au)SQL",
      /* 118 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_body_ai)SQL",
      /* 119 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_body_au)SQL",
      /* 120 */ R"SQL(INSERT OR IGNORE INTO email_bodies (email_id, content, content_html)
SELECT id, COALESCE(content, ''), content_html FROM emails
WHERE (content IS NOT NULL AND content != '') OR (content_html IS NOT NULL AND content_html != ''))SQL",
      /* 121 */ R"SQL(ALTER TABLE email_bodies ADD COLUMN content_md TEXT NOT NULL DEFAULT '')SQL",
      /* 122 */ R"SQL(DROP VIEW IF EXISTS emails_fts_src)SQL",
      /* 123 */ R"SQL(ALTER TABLE email_bodies ADD COLUMN body_seq INTEGER NOT NULL DEFAULT 0)SQL",
      /* 124 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_bodies_updated ON email_bodies(updated_at))SQL",
      /* 125 */ R"SQL(CREATE VIEW emails_fts_src AS
SELECT e.rowid AS rowid, e.subject AS subject, e.sender_name AS sender_name, e.sender_email AS sender_email,
       e.preview AS preview,
       COALESCE(NULLIF(b.content_md, ''), b.content, '') AS body
FROM emails e LEFT JOIN email_bodies b ON b.email_id = e.id)SQL",
      /* 126 */ R"SQL(CREATE VIRTUAL TABLE IF NOT EXISTS emails_fts USING fts5(
  subject, sender_name, sender_email, preview, body,
  content = 'emails_fts_src', content_rowid = 'rowid',
  tokenize = 'unicode61 remove_diacritics 2'
))SQL",
      /* 127 */ R"SQL(CREATE TRIGGER emails_fts_ai AFTER INSERT ON emails BEGIN
  INSERT INTO emails_fts(rowid, subject, sender_name, sender_email, preview, body)
  VALUES (new.rowid, new.subject, new.sender_name, new.sender_email, new.preview, COALESCE((SELECT COALESCE(NULLIF(b.content_md, ''), b.content, '') FROM email_bodies b WHERE b.email_id = new.id), ''));
END)SQL",
      /* 128 */ R"SQL(CREATE TRIGGER emails_fts_ad AFTER DELETE ON emails BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, sender_name, sender_email, preview, body)
  VALUES ('delete', old.rowid, old.subject, old.sender_name, old.sender_email, old.preview, COALESCE((SELECT COALESCE(NULLIF(b.content_md, ''), b.content, '') FROM email_bodies b WHERE b.email_id = old.id), ''));
END)SQL",
      /* 129 */ R"SQL(CREATE TRIGGER emails_fts_au AFTER UPDATE OF subject, sender_name, sender_email, preview ON emails BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, sender_name, sender_email, preview, body)
  VALUES ('delete', old.rowid, old.subject, old.sender_name, old.sender_email, old.preview, COALESCE((SELECT COALESCE(NULLIF(b.content_md, ''), b.content, '') FROM email_bodies b WHERE b.email_id = old.id), ''));
  INSERT INTO emails_fts(rowid, subject, sender_name, sender_email, preview, body)
  VALUES (new.rowid, new.subject, new.sender_name, new.sender_email, new.preview, COALESCE((SELECT COALESCE(NULLIF(b.content_md, ''), b.content, '') FROM email_bodies b WHERE b.email_id = new.id), ''));
END)SQL",
      /* 130 */ R"SQL(CREATE TRIGGER emails_fts_body_ai AFTER INSERT ON email_bodies BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, sender_name, sender_email, preview, body)
  SELECT 'delete', e.rowid, e.subject, e.sender_name, e.sender_email, e.preview, '' FROM emails e WHERE e.id = new.email_id;
  INSERT INTO emails_fts(rowid, subject, sender_name, sender_email, preview, body)
  SELECT e.rowid, e.subject, e.sender_name, e.sender_email, e.preview,
         COALESCE(NULLIF(new.content_md, ''), new.content, '') FROM emails e WHERE e.id = new.email_id;
END)SQL",
      /* 131 */ R"SQL(CREATE TRIGGER emails_fts_body_au AFTER UPDATE OF content, content_md ON email_bodies BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, sender_name, sender_email, preview, body)
  SELECT 'delete', e.rowid, e.subject, e.sender_name, e.sender_email, e.preview,
         COALESCE(NULLIF(old.content_md, ''), old.content, '') FROM emails e WHERE e.id = new.email_id;
  INSERT INTO emails_fts(rowid, subject, sender_name, sender_email, preview, body)
  SELECT e.rowid, e.subject, e.sender_name, e.sender_email, e.preview,
         COALESCE(NULLIF(new.content_md, ''), new.content, '') FROM emails e WHERE e.id = new.email_id;
END)SQL",
      /* 132 */ R"SQL(ALTER TABLE emails DROP COLUMN content)SQL",
      /* 133 */ R"SQL(ALTER TABLE emails DROP COLUMN content_html)SQL",
      /* 134 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN user_overrides TEXT NOT NULL DEFAULT '{}')SQL",
      /* 135 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN tags TEXT NOT NULL DEFAULT '[]')SQL",
      /* 136 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN user_notes TEXT NOT NULL DEFAULT '')SQL",
      /* 137 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN ai_instruction TEXT NOT NULL DEFAULT '')SQL",
      /* 138 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN curation_updated_at TIMESTAMP)SQL",
      /* 139 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_sender_profiles_email ON sender_profiles(email))SQL",
      /* 140 */ R"SQL(ALTER TABLE drafts ADD COLUMN body_html TEXT NOT NULL DEFAULT '')SQL",
      /* 141 */ R"SQL(ALTER TABLE drafts ADD COLUMN message_id TEXT NOT NULL DEFAULT '')SQL",
      /* 142 */ R"SQL(ALTER TABLE drafts ADD COLUMN attachments TEXT NOT NULL DEFAULT '[]')SQL",
      /* 143 */ R"SQL(ALTER TABLE drafts ADD COLUMN send_at TEXT)SQL",
      /* 144 */ R"SQL(ALTER TABLE drafts ADD COLUMN group_id INTEGER NOT NULL DEFAULT 0)SQL",
      /* 145 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_drafts_group ON drafts(group_id, updated_at DESC))SQL",
      /* 146 */ R"SQL(ALTER TABLE sender_preferences ADD COLUMN disable_subject_threading INTEGER NOT NULL DEFAULT 0)SQL",
      /* 147 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_sender_preferences_decision ON sender_preferences(account_id, decision))SQL",
      /* 148 */ R"SQL(ALTER TABLE split_inboxes ADD COLUMN preload INTEGER DEFAULT 0)SQL",
      /* 149 */ R"SQL(ALTER TABLE split_inboxes ADD COLUMN is_default BOOLEAN DEFAULT 0)SQL",
      /* 150 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_filter_conditions_tab ON filter_conditions(split_inbox_id))SQL",
      /* 151 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_classifications_tag ON classifications(tag))SQL",
      /* 152 */ R"SQL(CREATE TABLE IF NOT EXISTS message_id_aliases (
  account_id INTEGER NOT NULL,
  old_message_id TEXT NOT NULL,
  new_message_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, old_message_id)
))SQL",
      /* 153 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_message_id_aliases_new ON message_id_aliases(account_id, new_message_id))SQL",
      /* 154 */ R"SQL(DELETE FROM email_needs_sender_decision WHERE EXISTS (
  SELECT 1 FROM emails e
  WHERE e.id = email_needs_sender_decision.email_id AND (EXISTS (SELECT 1 FROM sender_preferences sp
                WHERE sp.account_id = e.account_id AND lower(sp.sender_email) = lower(e.sender_email))
     OR (e.split_inbox_id IS NOT NULL AND e.split_inbox_id != ''
         AND e.split_inbox_id NOT IN ('vip', 'paper_trail', 'calendar', 'feed', 'imbox', 'other')))))SQL",
      /* 155 */ R"SQL(ALTER TABLE account_groups ADD COLUMN group_uuid TEXT)SQL",
      /* 156 */ R"SQL(CREATE UNIQUE INDEX IF NOT EXISTS idx_account_groups_uuid ON account_groups(group_uuid))SQL",
      /* 157 */ R"SQL(ALTER TABLE accounts ADD COLUMN xdevice_sync_enabled INTEGER NOT NULL DEFAULT 0)SQL",
      /* 158 */ R"SQL(CREATE TABLE IF NOT EXISTS metasync_outbox (
  id TEXT PRIMARY KEY,
  namespace TEXT NOT NULL,
  logical_key TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '',
  hlc TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  origin_device TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))SQL",
      /* 159 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_metasync_outbox_state ON metasync_outbox(state, created_at))SQL",
      /* 160 */ R"SQL(CREATE TABLE IF NOT EXISTS metasync_applied_hlc (
  namespace TEXT NOT NULL,
  logical_key TEXT NOT NULL,
  hlc TEXT NOT NULL,
  PRIMARY KEY (namespace, logical_key)
))SQL",
      /* 161 */ R"SQL(CREATE TABLE IF NOT EXISTS user_settings (
  scope TEXT NOT NULL DEFAULT 'global',
  key TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (scope, key)
))SQL",
      /* 162 */ R"SQL(CREATE TABLE IF NOT EXISTS pending_metadata (
  account_email TEXT NOT NULL,
  message_id TEXT NOT NULL,
  namespace TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '',
  hlc TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  received_at INTEGER NOT NULL,
  PRIMARY KEY (account_email, message_id, namespace)
))SQL",
      /* 163 */ R"SQL(ALTER TABLE pending_metadata ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0)SQL",
      /* 164 */ R"SQL(ALTER TABLE accounts ADD COLUMN cloud_mode INTEGER NOT NULL DEFAULT 0)SQL",
      /* 165 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_pending_metadata_received ON pending_metadata(received_at))SQL",
      /* 166 */ R"SQL(ALTER TABLE accounts ADD COLUMN sync_transport TEXT NOT NULL DEFAULT '')SQL",
      /* 167 */ R"SQL(ALTER TABLE accounts ADD COLUMN backfill_ceiling_days INTEGER NOT NULL DEFAULT 0)SQL",
      /* 168 */ R"SQL(ALTER TABLE emails ADD COLUMN effective_ts TEXT)SQL",
      /* 169 */ R"SQL(UPDATE emails SET effective_ts = COALESCE(
    (SELECT sz.snooze_until FROM email_snooze sz WHERE sz.email_id = emails.id AND sz.fired_at IS NOT NULL),
    timestamp)
WHERE (effective_ts IS NULL OR effective_ts = '')
  AND NOT EXISTS (SELECT 1 FROM migration_latches WHERE id = 'emails_effective_ts_backfill'))SQL",
      /* 170 */ R"SQL(INSERT OR IGNORE INTO migration_latches (id, done_at) VALUES ('emails_effective_ts_backfill', strftime('%Y-%m-%dT%H:%M:%SZ','now')))SQL",
      /* 171 */ R"SQL(CREATE TRIGGER IF NOT EXISTS emails_effective_ts_ai AFTER INSERT ON emails
WHEN new.effective_ts IS NULL OR new.effective_ts = '' BEGIN
  UPDATE emails SET effective_ts = new.timestamp WHERE id = new.id;
END)SQL",
      /* 172 */ R"SQL(CREATE TRIGGER IF NOT EXISTS email_snooze_effective_ts_ai AFTER INSERT ON email_snooze BEGIN
  UPDATE emails SET effective_ts = CASE WHEN new.fired_at IS NOT NULL THEN new.snooze_until ELSE timestamp END
  WHERE id = new.email_id;
END)SQL",
      /* 173 */ R"SQL(CREATE TRIGGER IF NOT EXISTS email_snooze_effective_ts_au AFTER UPDATE ON email_snooze BEGIN
  UPDATE emails SET effective_ts = CASE WHEN new.fired_at IS NOT NULL THEN new.snooze_until ELSE timestamp END
  WHERE id = new.email_id;
END)SQL",
      /* 174 */ R"SQL(CREATE TRIGGER IF NOT EXISTS email_snooze_effective_ts_ad AFTER DELETE ON email_snooze BEGIN
  UPDATE emails SET effective_ts = timestamp WHERE id = old.email_id;
END)SQL",
      /* 175 */ R"SQL(DROP INDEX IF EXISTS idx_emails_effective_ts)SQL",
      /* 176 */ R"SQL(UPDATE OR IGNORE sender_profiles SET email = lower(email) WHERE email != lower(email))SQL",
      /* 177 */ R"SQL(DELETE FROM sender_profiles WHERE email != lower(email))SQL",
      /* 178 */ R"SQL(ALTER TABLE email_snooze ADD COLUMN kind TEXT NOT NULL DEFAULT 'snooze')SQL",
      /* 179 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_snooze_kind ON email_snooze(kind, fired_at))SQL",
      /* 180 */ R"SQL(ALTER TABLE accounts ADD COLUMN last_synced_at TEXT)SQL",
      /* 181 */ R"SQL(UPDATE accounts SET last_synced_at = strftime('%Y-%m-%dT%H:%M:%SZ', last_sync)
WHERE (last_synced_at IS NULL OR last_synced_at = '') AND last_sync IS NOT NULL
  AND strftime('%Y-%m-%dT%H:%M:%SZ', last_sync) IS NOT NULL)SQL",
      /* 182 */ R"SQL(ALTER TABLE emails ADD COLUMN feed_seq INTEGER)SQL",
      /* 183 */ R"SQL(CREATE TABLE IF NOT EXISTS email_feed_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  next_seq INTEGER NOT NULL DEFAULT 0,
  healed_at TEXT
))SQL",
      /* 184 */ R"SQL(INSERT OR IGNORE INTO email_feed_state (id, next_seq) VALUES (1, (SELECT COALESCE(MAX(rowid), 0) FROM emails)))SQL",
      /* 185 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_feed_seq ON emails(account_id, feed_seq))SQL",
      /* 186 */ R"SQL(UPDATE emails SET feed_seq = rowid WHERE feed_seq IS NULL)SQL",
      /* 187 */ R"SQL(CREATE TRIGGER IF NOT EXISTS emails_feed_seq_ai AFTER INSERT ON emails BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE rowid = new.rowid;
END)SQL",
      /* 188 */ R"SQL(DROP TRIGGER IF EXISTS emails_feed_seq_au)SQL",
      /* 189 */ R"SQL(CREATE TRIGGER emails_feed_seq_au AFTER UPDATE OF is_read, is_important, is_deleted ON emails BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE rowid = new.rowid;
END)SQL",
      /* 190 */ R"SQL(UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) + rowid
WHERE (SELECT healed_at FROM email_feed_state WHERE id = 1) IS NULL AND EXISTS (SELECT 1 FROM email_feed_state WHERE id = 1)
  AND is_deleted = 0 AND uid > 0 AND message_id IS NOT NULL AND message_id != '' AND timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-14 days'))SQL",
      /* 191 */ R"SQL(UPDATE email_feed_state
SET next_seq = MAX(next_seq, (SELECT COALESCE(MAX(feed_seq), 0) FROM emails)), healed_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
WHERE id = 1 AND healed_at IS NULL)SQL",
      /* 192 */ R"SQL(ALTER TABLE email_feed_state ADD COLUMN attach_healed_at TEXT)SQL",
      /* 193 */ R"SQL(UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) + rowid
WHERE (SELECT attach_healed_at FROM email_feed_state WHERE id = 1) IS NULL AND EXISTS (SELECT 1 FROM email_feed_state WHERE id = 1)
  AND is_deleted = 0 AND uid > 0 AND message_id IS NOT NULL AND message_id != '' AND has_attachment = 1 AND timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-14 days'))SQL",
      /* 194 */ R"SQL(UPDATE email_feed_state
SET next_seq = MAX(next_seq, (SELECT COALESCE(MAX(feed_seq), 0) FROM emails)), attach_healed_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
WHERE id = 1 AND attach_healed_at IS NULL)SQL",
      /* 195 */ R"SQL(ALTER TABLE email_feed_state ADD COLUMN thread_healed_at TEXT)SQL",
      /* 196 */ R"SQL(UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) + rowid
WHERE (SELECT thread_healed_at FROM email_feed_state WHERE id = 1) IS NULL AND EXISTS (SELECT 1 FROM email_feed_state WHERE id = 1)
  AND is_deleted = 0 AND uid > 0 AND message_id IS NOT NULL AND message_id != '' AND timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-14 days'))SQL",
      /* 197 */ R"SQL(UPDATE email_feed_state
SET next_seq = MAX(next_seq, (SELECT COALESCE(MAX(feed_seq), 0) FROM emails)), thread_healed_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
WHERE id = 1 AND thread_healed_at IS NULL)SQL",
      /* 198 */ R"SQL(DROP TRIGGER IF EXISTS emails_feed_seq_au)SQL",
      /* 199 */ R"SQL(CREATE TRIGGER emails_feed_seq_au AFTER UPDATE OF is_read, is_important, is_deleted, split_inbox_id, folder_id ON emails BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE rowid = new.rowid;
END)SQL",
      /* 200 */ R"SQL(CREATE TRIGGER IF NOT EXISTS emails_feed_seq_attach_au AFTER UPDATE OF attachment_metadata ON emails
WHEN COALESCE(old.attachment_metadata, '') != COALESCE(new.attachment_metadata, '') BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE rowid = new.rowid;
END)SQL",
      /* 201 */ R"SQL(ALTER TABLE folders ADD COLUMN allowlist_scan_floor TEXT)SQL",
      /* 202 */ R"SQL(ALTER TABLE folders ADD COLUMN allowlist_scan_complete BOOLEAN NOT NULL DEFAULT 0)SQL",
      /* 203 */ R"SQL(CREATE TABLE IF NOT EXISTS bundle_rules (
  account_id INTEGER NOT NULL,
  sender_email TEXT NOT NULL,
  mode TEXT NOT NULL,
  created_at TEXT,
  PRIMARY KEY (account_id, sender_email)
))SQL",
      /* 204 */ R"SQL(CREATE TABLE IF NOT EXISTS thread_mutes (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  thread_id TEXT NOT NULL,
  muted_at TEXT NOT NULL,
  PRIMARY KEY (account_id, thread_id)
))SQL",
      /* 205 */ R"SQL(CREATE TABLE IF NOT EXISTS sender_rules (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  pattern TEXT NOT NULL,
  action TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (account_id, pattern, action)
))SQL",
      /* 206 */ R"SQL(CREATE TABLE IF NOT EXISTS sender_suggestion_state (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  target TEXT NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  decided_at TEXT NOT NULL,
  PRIMARY KEY (account_id, target, kind)
))SQL",
      /* 207 */ R"SQL(ALTER TABLE sender_features ADD COLUMN message_count INTEGER NOT NULL DEFAULT 0)SQL",
      /* 208 */ R"SQL(ALTER TABLE sender_features ADD COLUMN first_seen TEXT NOT NULL DEFAULT '')SQL",
      /* 209 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_sender_features_group ON sender_features(group_id, message_count DESC))SQL",
      /* 210 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_first_contact_prompt_at ON email_first_contact_prompt(prompted_at))SQL",
      /* 211 */ R"SQL(DELETE FROM email_first_contact_prompt WHERE EXISTS (
  SELECT 1 FROM emails e
  WHERE e.id = email_first_contact_prompt.email_id AND EXISTS (SELECT 1 FROM sender_preferences sp
                WHERE sp.account_id = e.account_id AND lower(sp.sender_email) = lower(e.sender_email))))SQL",
      /* 212 */ R"SQL(CREATE TABLE IF NOT EXISTS calendar_events (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  ical_uid TEXT NOT NULL,
  recurrence_id TEXT NOT NULL DEFAULT '',
  sequence INTEGER NOT NULL DEFAULT 0,
  dtstamp TEXT NOT NULL DEFAULT '',
  method TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  cancelled INTEGER NOT NULL DEFAULT 0,
  summary TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  organizer_email TEXT NOT NULL DEFAULT '',
  organizer_name TEXT NOT NULL DEFAULT '',
  start_local TEXT NOT NULL DEFAULT '',
  end_local TEXT NOT NULL DEFAULT '',
  start_utc TEXT,
  end_utc TEXT,
  all_day INTEGER NOT NULL DEFAULT 0,
  rrule TEXT NOT NULL DEFAULT '',
  my_partstat TEXT NOT NULL DEFAULT '',
  source_email_id TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, ical_uid, recurrence_id)
))SQL",
      /* 213 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_calendar_events_start ON calendar_events(start_utc))SQL",
      /* 214 */ R"SQL(CREATE TABLE IF NOT EXISTS calendar_event_replies (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  ical_uid TEXT NOT NULL,
  recurrence_id TEXT NOT NULL DEFAULT '',
  attendee_email TEXT NOT NULL,
  attendee_name TEXT NOT NULL DEFAULT '',
  partstat TEXT NOT NULL DEFAULT '',
  sequence INTEGER NOT NULL DEFAULT 0,
  dtstamp TEXT NOT NULL DEFAULT '',
  is_self INTEGER NOT NULL DEFAULT 0,
  source_email_id TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, ical_uid, recurrence_id, attendee_email)
))SQL",
      /* 215 */ R"SQL(CREATE TABLE IF NOT EXISTS email_calendar_parts (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL,
  state TEXT NOT NULL,
  events INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  parsed_at TEXT NOT NULL
))SQL",
      /* 216 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN start_kind TEXT NOT NULL DEFAULT '')SQL",
      /* 217 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN start_tzid TEXT NOT NULL DEFAULT '')SQL",
      /* 218 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN tz_known INTEGER NOT NULL DEFAULT 1)SQL",
      /* 219 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN exdates TEXT NOT NULL DEFAULT '')SQL",
      /* 220 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN rdates TEXT NOT NULL DEFAULT '')SQL",
      /* 221 */ R"SQL(CREATE TABLE IF NOT EXISTS agent_outputs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL REFERENCES account_groups(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  subject_key TEXT NOT NULL DEFAULT '',
  source_message_ids TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  prompt_version INTEGER NOT NULL DEFAULT 0,
  produced_by TEXT NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  expires_at TEXT
))SQL",
      // 222 once created idx_agent_outputs_kind, a prefix of the subject
      // index the agent store reads by; it now drops it.
      /* 222 */ R"SQL(DROP INDEX IF EXISTS idx_agent_outputs_kind)SQL",
      /* 223 */ R"SQL(CREATE TABLE IF NOT EXISTS agent_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL UNIQUE,
  group_id INTEGER NOT NULL REFERENCES account_groups(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  params TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL,
  output_id INTEGER REFERENCES agent_outputs(id) ON DELETE SET NULL,
  error_message TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  started_at TEXT
))SQL",
      /* 224 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_agent_requests_status ON agent_requests(status, id))SQL",
      /* 225 */ R"SQL(CREATE TABLE IF NOT EXISTS agent_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  request_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  error_code TEXT NOT NULL DEFAULT '',
  error_message TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  completed_at TEXT
))SQL",
      /* 226 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_agent_events_group ON agent_events(group_id, started_at))SQL",
      /* 227 */ R"SQL(CREATE TABLE IF NOT EXISTS agent_signals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  sender TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
))SQL",
      /* 228 */ R"SQL(ALTER TABLE agent_signals ADD COLUMN email_id TEXT NOT NULL DEFAULT '')SQL",
      /* 229 */ R"SQL(CREATE TABLE IF NOT EXISTS agent_learnings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  text TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'user',
  status TEXT NOT NULL DEFAULT 'active',
  action TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))SQL",
      /* 230 */ R"SQL(CREATE TABLE IF NOT EXISTS ask_turns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  thread_key TEXT NOT NULL,
  question TEXT NOT NULL,
  answer TEXT NOT NULL,
  read_count INTEGER NOT NULL DEFAULT 0,
  thread_count INTEGER NOT NULL DEFAULT 0,
  partial INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
))SQL",
      /* 231 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_ask_turns_thread ON ask_turns(group_id, thread_key, id))SQL",
      /* 232 */ R"SQL(CREATE TABLE IF NOT EXISTS thread_ask_state (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  thread_key TEXT NOT NULL,
  state TEXT NOT NULL,
  decided_at TEXT NOT NULL,
  PRIMARY KEY (account_id, thread_key)
))SQL",
      // A verdict is kept per rule version: the key holds it (files made
      // with the first text get the four-part key as a unique index, 458).
      /* 233 */ R"SQL(CREATE TABLE IF NOT EXISTS ask_feedback (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  thread_key TEXT NOT NULL,
  ask_group TEXT NOT NULL,
  rule_version INTEGER NOT NULL,
  verdict TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (account_id, thread_key, ask_group, rule_version)
))SQL",
      /* 234 */ R"SQL(ALTER TABLE ask_feedback ADD COLUMN threshold TEXT NOT NULL DEFAULT '')SQL",
      /* 235 */ R"SQL(ALTER TABLE ask_turns ADD COLUMN focus_email_id TEXT NOT NULL DEFAULT '')SQL",
      /* 236 */ R"SQL(ALTER TABLE ask_turns ADD COLUMN focus_message_id TEXT NOT NULL DEFAULT '')SQL",
      /* 237 */ R"SQL(ALTER TABLE ask_turns ADD COLUMN focus_subject TEXT NOT NULL DEFAULT '')SQL",
      /* 238 */ R"SQL(CREATE TABLE IF NOT EXISTS directives (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  matcher TEXT DEFAULT '',
  spec TEXT DEFAULT '',
  source TEXT DEFAULT 'persona',
  is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL
))SQL",
      /* 239 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_directives_group ON directives(group_id, is_active))SQL",
      /* 240 */ R"SQL(CREATE TABLE IF NOT EXISTS connectors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  base_url TEXT NOT NULL DEFAULT '',
  auth_user TEXT NOT NULL DEFAULT '',
  auth_secret TEXT NOT NULL DEFAULT '',
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (group_id, kind)
))SQL",
      /* 241 */ R"SQL(CREATE TABLE IF NOT EXISTS checklist_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  dedupe_key TEXT NOT NULL,
  source_email_id TEXT DEFAULT '',
  sender TEXT DEFAULT '',
  subject TEXT DEFAULT '',
  text TEXT NOT NULL,
  due TEXT DEFAULT '',
  amount TEXT DEFAULT '',
  state TEXT DEFAULT 'open',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))SQL",
      /* 242 */ R"SQL(CREATE UNIQUE INDEX IF NOT EXISTS idx_checklist_items_dedupe ON checklist_items(group_id, dedupe_key))SQL",
      /* 243 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN list_id INTEGER DEFAULT 0)SQL",
      /* 244 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN uid TEXT DEFAULT '')SQL",
      /* 245 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN source TEXT DEFAULT 'ai')SQL",
      /* 246 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN message_id TEXT DEFAULT '')SQL",
      /* 247 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN week_of TEXT DEFAULT '')SQL",
      /* 248 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN sched_account TEXT DEFAULT '')SQL",
      /* 249 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN sched_calendar TEXT DEFAULT '')SQL",
      /* 250 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN sched_event TEXT DEFAULT '')SQL",
      /* 251 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN sched_source TEXT DEFAULT '')SQL",
      /* 252 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN sched_start TEXT DEFAULT '')SQL",
      /* 253 */ R"SQL(ALTER TABLE checklist_items ADD COLUMN due_at TEXT DEFAULT '')SQL",
      /* 254 */ R"SQL(CREATE UNIQUE INDEX IF NOT EXISTS idx_checklist_items_uid ON checklist_items(group_id, uid) WHERE uid != '')SQL",
      /* 255 */ R"SQL(ALTER TABLE email_feed_state ADD COLUMN msgid_healed_at TEXT)SQL",
      /* 256 */ R"SQL(UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) + rowid
WHERE (SELECT msgid_healed_at FROM email_feed_state WHERE id = 1) IS NULL AND EXISTS (SELECT 1 FROM email_feed_state WHERE id = 1)
  AND is_deleted = 0 AND uid > 0 AND message_id IS NOT NULL AND message_id != '' AND timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-14 days'))SQL",
      /* 257 */ R"SQL(UPDATE email_feed_state
SET next_seq = MAX(next_seq, (SELECT COALESCE(MAX(feed_seq), 0) FROM emails)), msgid_healed_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
WHERE id = 1 AND msgid_healed_at IS NULL)SQL",
      /* 258 */ R"SQL(DROP TRIGGER IF EXISTS email_bodies_feed_seq_ai)SQL",
      /* 259 */ R"SQL(ALTER TABLE email_bodies ADD COLUMN updated_at TEXT NOT NULL DEFAULT (datetime('now')))SQL",
      /* 260 */ R"SQL(ALTER TABLE email_feed_state ADD COLUMN body_healed_at TEXT)SQL",
      /* 261 */ R"SQL(UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) + rowid
WHERE (SELECT body_healed_at FROM email_feed_state WHERE id = 1) IS NULL AND EXISTS (SELECT 1 FROM email_feed_state WHERE id = 1)
  AND is_deleted = 0 AND uid > 0 AND EXISTS (SELECT 1 FROM email_bodies b WHERE b.email_id = emails.id)
  AND timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-90 days'))SQL",
      /* 262 */ R"SQL(UPDATE email_feed_state
SET next_seq = MAX(next_seq, (SELECT COALESCE(MAX(feed_seq), 0) FROM emails)), body_healed_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
WHERE id = 1 AND body_healed_at IS NULL)SQL",
      /* 263 */ R"SQL(CREATE TRIGGER email_bodies_feed_seq_ai AFTER INSERT ON email_bodies BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE email_bodies SET body_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE email_id = new.email_id;
END)SQL",
      /* 264 */ R"SQL(DROP TRIGGER IF EXISTS email_bodies_feed_seq_au)SQL",
      /* 265 */ R"SQL(CREATE TRIGGER email_bodies_feed_seq_au AFTER UPDATE OF content, content_html ON email_bodies
WHEN COALESCE(old.content, '') != COALESCE(new.content, '') OR COALESCE(old.content_html, '') != COALESCE(new.content_html, '') BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE email_bodies SET body_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE email_id = new.email_id;
END)SQL",
      /* 266 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_bodies_body_seq ON email_bodies(body_seq))SQL",
      /* 267 */ R"SQL(ALTER TABLE email_feed_state ADD COLUMN attach_healed_v2_at TEXT)SQL",
      /* 268 */ R"SQL(UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) + rowid
WHERE (SELECT attach_healed_v2_at FROM email_feed_state WHERE id = 1) IS NULL AND EXISTS (SELECT 1 FROM email_feed_state WHERE id = 1)
  AND is_deleted = 0 AND uid > 0 AND message_id IS NOT NULL AND message_id != '' AND has_attachment = 1 AND timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-14 days'))SQL",
      /* 269 */ R"SQL(UPDATE email_feed_state
SET next_seq = MAX(next_seq, (SELECT COALESCE(MAX(feed_seq), 0) FROM emails)), attach_healed_v2_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
WHERE id = 1 AND attach_healed_v2_at IS NULL)SQL",
      /* 270 */ R"SQL(CREATE TABLE IF NOT EXISTS backfill_ceiling_migration (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  migrated_at TEXT
))SQL",
      /* 271 */ R"SQL(UPDATE accounts SET backfill_ceiling_days = 365
WHERE backfill_ceiling_days = 0
  AND NOT EXISTS (SELECT 1 FROM backfill_ceiling_migration WHERE id = 1 AND migrated_at IS NOT NULL))SQL",
      /* 272 */ R"SQL(INSERT OR IGNORE INTO backfill_ceiling_migration (id, migrated_at) VALUES (1, strftime('%Y-%m-%dT%H:%M:%SZ','now')))SQL",
      /* 273 */ R"SQL(CREATE TABLE IF NOT EXISTS backfill_ceiling_migration_v2 (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  migrated_at TEXT
))SQL",
      /* 274 */ R"SQL(UPDATE accounts SET backfill_ceiling_days = 90
WHERE backfill_ceiling_days = 365
  AND NOT EXISTS (SELECT 1 FROM backfill_ceiling_migration_v2 WHERE id = 1 AND migrated_at IS NOT NULL))SQL",
      /* 275 */ R"SQL(INSERT OR IGNORE INTO backfill_ceiling_migration_v2 (id, migrated_at) VALUES (1, strftime('%Y-%m-%dT%H:%M:%SZ','now')))SQL",
      /* 276 */ R"SQL(CREATE TABLE IF NOT EXISTS email_privacy (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  trackers INTEGER NOT NULL DEFAULT 0,
  services TEXT NOT NULL DEFAULT '[]',
  images INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'local',
  computed_at TEXT NOT NULL
))SQL",
      /* 277 */ R"SQL(ALTER TABLE emails ADD COLUMN drive_links TEXT)SQL",
      /* 278 */ R"SQL(CREATE TABLE IF NOT EXISTS sender_enrichment_state (
  group_id INTEGER NOT NULL,
  email TEXT NOT NULL,
  parser_version INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL DEFAULT '',
  published_hash TEXT NOT NULL DEFAULT '',
  enriched_at TEXT NOT NULL DEFAULT '',
  skipped INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, email)
))SQL",
      /* 279 */ R"SQL(ALTER TABLE email_feed_state ADD COLUMN attach_healed_v3_at TEXT)SQL",
      /* 280 */ R"SQL(UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) + rowid
WHERE (SELECT attach_healed_v3_at FROM email_feed_state WHERE id = 1) IS NULL AND EXISTS (SELECT 1 FROM email_feed_state WHERE id = 1)
  AND is_deleted = 0 AND uid > 0 AND message_id IS NOT NULL AND message_id != '' AND has_attachment = 1 AND timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-30 days'))SQL",
      /* 281 */ R"SQL(UPDATE email_feed_state
SET next_seq = MAX(next_seq, (SELECT COALESCE(MAX(feed_seq), 0) FROM emails)), attach_healed_v3_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
WHERE id = 1 AND attach_healed_v3_at IS NULL)SQL",
      /* 282 */ R"SQL(ALTER TABLE work_items ADD COLUMN actions_json TEXT NOT NULL DEFAULT '')SQL",
      /* 283 */ R"SQL(ALTER TABLE email_feed_state ADD COLUMN vip_thread_healed_at TEXT)SQL",
      /* 284 */ R"SQL(UPDATE emails SET split_inbox_id = 'vip'
WHERE (SELECT vip_thread_healed_at FROM email_feed_state WHERE id = 1) IS NULL AND EXISTS (SELECT 1 FROM email_feed_state WHERE id = 1)
  AND is_deleted = 0 AND split_inbox_id IS NOT NULL AND split_inbox_id != '' AND split_inbox_id != 'vip'
  AND thread_id IS NOT NULL AND thread_id != ''
  AND NOT EXISTS (SELECT 1 FROM email_manual_split_inbox m WHERE m.email_id = emails.id)
  AND EXISTS (
    SELECT 1 FROM emails v
    JOIN sender_preferences sp ON sp.account_id = v.account_id AND lower(sp.sender_email) = lower(v.sender_email)
    WHERE v.account_id = emails.account_id AND v.thread_id = emails.thread_id AND sp.decision = 'vip'
      AND v.is_deleted = 0 AND v.split_inbox_id IS NOT NULL AND v.split_inbox_id != ''
      AND NOT EXISTS (SELECT 1 FROM email_manual_split_inbox m2 WHERE m2.email_id = v.id)))SQL",
      /* 285 */ R"SQL(UPDATE email_feed_state SET vip_thread_healed_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = 1 AND vip_thread_healed_at IS NULL)SQL",
      /* 286 */ R"SQL(CREATE TABLE IF NOT EXISTS account_signatures (
  account_id INTEGER PRIMARY KEY,
  text TEXT NOT NULL DEFAULT '',
  html TEXT NOT NULL DEFAULT '',
  on_new INTEGER NOT NULL DEFAULT 1,
  on_reply INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT
))SQL",
      /* 287 */ R"SQL(CREATE TABLE IF NOT EXISTS group_default_from (
  group_id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  updated_at TEXT
))SQL",
      /* 288 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_source TEXT NOT NULL DEFAULT '')SQL",
      /* 289 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_calendar_id TEXT NOT NULL DEFAULT '')SQL",
      /* 290 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_event_id TEXT NOT NULL DEFAULT '')SQL",
      /* 291 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_attendees TEXT NOT NULL DEFAULT '')SQL",
      /* 292 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_hash TEXT NOT NULL DEFAULT '')SQL",
      /* 293 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_rev INTEGER NOT NULL DEFAULT 0)SQL",
      /* 294 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_description TEXT NOT NULL DEFAULT '')SQL",
      /* 295 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_video_url TEXT NOT NULL DEFAULT '')SQL",
      /* 296 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_transparent INTEGER NOT NULL DEFAULT 0)SQL",
      /* 297 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_calendar_events_api ON calendar_events(account_id, api_source, api_calendar_id, api_event_id))SQL",
      /* 298 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_calendar_events_rev ON calendar_events(api_rev))SQL",
      /* 299 */ R"SQL(CREATE TABLE IF NOT EXISTS calendar_api_sync (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  calendar_id TEXT NOT NULL,
  provider TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  sync_token TEXT NOT NULL DEFAULT '',
  window_from TEXT NOT NULL DEFAULT '',
  window_to TEXT NOT NULL DEFAULT '',
  last_sync_at TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (account_id, calendar_id)
))SQL",
      /* 300 */ R"SQL(UPDATE calendar_events
SET api_rev = (SELECT MAX(api_rev) FROM calendar_events) + rowid
WHERE api_source != '' AND api_rev > 0 AND api_rev IN (
  SELECT api_rev FROM calendar_events WHERE api_source != '' AND api_rev > 0 GROUP BY api_rev HAVING COUNT(*) > 1))SQL",
      /* 301 */ R"SQL(ALTER TABLE calendar_api_sync ADD COLUMN anchored_at TEXT NOT NULL DEFAULT '')SQL",
      /* 302 */ R"SQL(ALTER TABLE calendar_api_sync ADD COLUMN last_error TEXT NOT NULL DEFAULT '')SQL",
      /* 303 */ R"SQL(CREATE TABLE IF NOT EXISTS calendar_api_accounts (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  provider TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  failures INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL DEFAULT '',
  last_sync_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT ''
))SQL",
      /* 304 */ R"SQL(ALTER TABLE calendar_api_accounts ADD COLUMN write_granted INTEGER NOT NULL DEFAULT 0)SQL",
      /* 305 */ R"SQL(CREATE TABLE IF NOT EXISTS calendar_lists (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  calendar_id TEXT NOT NULL,
  provider TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  is_primary INTEGER NOT NULL DEFAULT 0,
  access_role TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (account_id, calendar_id)
))SQL",
      /* 306 */ R"SQL(ALTER TABLE calendar_lists ADD COLUMN selected INTEGER NOT NULL DEFAULT 1)SQL",
      /* 307 */ R"SQL(ALTER TABLE calendar_lists ADD COLUMN sync_state TEXT NOT NULL DEFAULT '')SQL",
      /* 308 */ R"SQL(ALTER TABLE calendar_lists ADD COLUMN sync_error TEXT NOT NULL DEFAULT '')SQL",
      /* 309 */ R"SQL(CREATE TABLE IF NOT EXISTS calendar_list_accounts (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  provider TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  write_granted INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT ''
))SQL",
      /* 310 */ R"SQL(CREATE TABLE IF NOT EXISTS calendar_hidden (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  calendar_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (account_id, calendar_id)
))SQL",
      /* 311 */ R"SQL(CREATE TABLE IF NOT EXISTS calendar_shown (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  calendar_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (account_id, calendar_id)
))SQL",
      /* 312 */ R"SQL(CREATE TABLE IF NOT EXISTS calendar_day_labels (
  day TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  updated_at TEXT NOT NULL
))SQL",
      /* 313 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_organizer_self INTEGER NOT NULL DEFAULT 0)SQL",
      /* 314 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN api_reminders TEXT NOT NULL DEFAULT '')SQL",
      /* 315 */ R"SQL(ALTER TABLE calendar_events ADD COLUMN recurrence_range TEXT NOT NULL DEFAULT '')SQL",
      /* 316 */ R"SQL(CREATE TABLE IF NOT EXISTS topic_lists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'user',
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))SQL",
      /* 317 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_checklist_items_list ON checklist_items(group_id, list_id, state))SQL",
      /* 318 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_checklist_items_week ON checklist_items(group_id, week_of))SQL",
      /* 319 */ R"SQL(UPDATE checklist_items SET week_of = substr(created_at, 1, 10) WHERE (week_of IS NULL OR week_of = '') AND length(created_at) >= 10)SQL",
      /* 320 */ R"SQL(CREATE TABLE IF NOT EXISTS highlight_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  thread_key TEXT NOT NULL,
  email_id TEXT NOT NULL DEFAULT '',
  sender TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  why TEXT NOT NULL DEFAULT '',
  vip INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'open',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))SQL",
      /* 321 */ R"SQL(CREATE UNIQUE INDEX IF NOT EXISTS idx_highlight_items_thread ON highlight_items(group_id, thread_key))SQL",
      /* 322 */ R"SQL(ALTER TABLE highlight_items ADD COLUMN reopened_at TEXT NOT NULL DEFAULT '')SQL",
      /* 323 */ R"SQL(CREATE TABLE IF NOT EXISTS watch_prompts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL REFERENCES account_groups(id) ON DELETE CASCADE,
  scope TEXT NOT NULL,
  scope_key TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  retired_at TEXT
))SQL",
      /* 324 */ R"SQL(CREATE TABLE IF NOT EXISTS watch_hits (
  prompt_id INTEGER NOT NULL REFERENCES watch_prompts(id) ON DELETE CASCADE,
  thread_key TEXT NOT NULL,
  email_id TEXT NOT NULL,
  said TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  PRIMARY KEY (prompt_id, thread_key)
))SQL",
      /* 325 */ R"SQL(CREATE TABLE IF NOT EXISTS watch_scans (
  email_id TEXT NOT NULL,
  prompt_id INTEGER NOT NULL REFERENCES watch_prompts(id) ON DELETE CASCADE,
  scanned_at TEXT NOT NULL,
  PRIMARY KEY (email_id, prompt_id)
))SQL",
      /* 326 */ R"SQL(CREATE TABLE IF NOT EXISTS watch_feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  prompt_id INTEGER NOT NULL REFERENCES watch_prompts(id) ON DELETE CASCADE,
  verdict TEXT NOT NULL,
  created_at TEXT NOT NULL
))SQL",
      /* 327 */ R"SQL(CREATE TABLE IF NOT EXISTS work_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  source_email_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'queued',
  report TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))SQL",
      /* 328 */ R"SQL(ALTER TABLE email_feed_state ADD COLUMN labels_healed_at TEXT)SQL",
      /* 329 */ R"SQL(UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) + rowid
WHERE (SELECT labels_healed_at FROM email_feed_state WHERE id = 1) IS NULL AND EXISTS (SELECT 1 FROM email_feed_state WHERE id = 1)
  AND is_deleted = 0 AND uid > 0 AND message_id IS NOT NULL AND message_id != '' AND labels IS NOT NULL AND labels != '' AND labels != '[]' AND timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-14 days'))SQL",
      /* 330 */ R"SQL(UPDATE email_feed_state
SET next_seq = MAX(next_seq, (SELECT COALESCE(MAX(feed_seq), 0) FROM emails)), labels_healed_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
WHERE id = 1 AND labels_healed_at IS NULL)SQL",
      /* 331 */ R"SQL(DROP TRIGGER IF EXISTS emails_feed_seq_au)SQL",
      /* 332 */ R"SQL(CREATE TRIGGER emails_feed_seq_au AFTER UPDATE OF is_read, is_important, is_deleted, split_inbox_id, folder_id ON emails
WHEN old.is_read IS NOT new.is_read OR old.is_important IS NOT new.is_important OR old.is_deleted IS NOT new.is_deleted
  OR old.split_inbox_id IS NOT new.split_inbox_id OR old.folder_id IS NOT new.folder_id BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE rowid = new.rowid;
END)SQL",
      /* 333 */ R"SQL(CREATE TRIGGER IF NOT EXISTS emails_feed_seq_labels_au AFTER UPDATE OF labels ON emails
WHEN COALESCE(old.labels, '') != COALESCE(new.labels, '') BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE rowid = new.rowid;
END)SQL",
      /* 334 */ R"SQL(CREATE TABLE IF NOT EXISTS pending_config (
  namespace TEXT NOT NULL,
  logical_key TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '',
  hlc TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  received_at INTEGER NOT NULL,
  PRIMARY KEY (namespace, logical_key)
))SQL",
      /* 335 */ R"SQL(CREATE TABLE IF NOT EXISTS pending_retry (
  namespace TEXT NOT NULL,
  logical_key TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '',
  hlc TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  sealed INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  received_at INTEGER NOT NULL,
  PRIMARY KEY (namespace, logical_key)
))SQL",
      /* 336 */ R"SQL(CREATE TABLE IF NOT EXISTS email_feed_tombstones (
  feed_seq INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  folder_name TEXT NOT NULL,
  folder_type TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL,
  created_at TEXT NOT NULL
))SQL",
      /* 337 */ R"SQL(CREATE TABLE IF NOT EXISTS email_feed_tombstone_prunes (
  account_id INTEGER NOT NULL,
  folder_name TEXT NOT NULL,
  through_seq INTEGER NOT NULL,
  PRIMARY KEY (account_id, folder_name)
))SQL",
      /* 338 */ R"SQL(UPDATE calendar_api_sync SET sync_token = ''
WHERE sync_token != ''
  AND NOT EXISTS (SELECT 1 FROM calendar_events WHERE api_source != '' AND api_reminders != ''))SQL",
      /* 339 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_feed_tombstones_account ON email_feed_tombstones(account_id, feed_seq))SQL",
      /* 340 */ R"SQL(ALTER TABLE mcp_servers ADD COLUMN resource TEXT NOT NULL DEFAULT '')SQL",
      /* 341 */ R"SQL(ALTER TABLE mcp_servers ADD COLUMN transport TEXT NOT NULL DEFAULT 'http')SQL",
      /* 342 */ R"SQL(ALTER TABLE mcp_servers ADD COLUMN command TEXT NOT NULL DEFAULT '')SQL",
      /* 343 */ R"SQL(ALTER TABLE mcp_servers ADD COLUMN args TEXT NOT NULL DEFAULT '')SQL",
      /* 344 */ R"SQL(ALTER TABLE mcp_servers ADD COLUMN env_enc TEXT NOT NULL DEFAULT '')SQL",
      /* 345 */ R"SQL(CREATE UNIQUE INDEX IF NOT EXISTS idx_mcp_servers_group_name ON mcp_servers(group_id, name))SQL",
      /* 346 */ R"SQL(ALTER TABLE operations ADD COLUMN rearms INTEGER NOT NULL DEFAULT 0)SQL",
      /* 347 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN signature_block_text TEXT NOT NULL DEFAULT '')SQL",
      /* 348 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN phone TEXT NOT NULL DEFAULT '')SQL",
      /* 349 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN relationship_type TEXT NOT NULL DEFAULT '')SQL",
      /* 350 */ R"SQL(CREATE TABLE IF NOT EXISTS classification_feed (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  email_id TEXT NOT NULL REFERENCES emails(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL,
  family TEXT NOT NULL,
  UNIQUE (email_id, family)
))SQL",
      /* 351 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_classification_feed_account ON classification_feed(account_id, seq))SQL",
      /* 352 */ R"SQL(CREATE TABLE IF NOT EXISTS classification_pending (
  account_id INTEGER NOT NULL,
  message_id TEXT NOT NULL,
  family TEXT NOT NULL,
  payload TEXT NOT NULL,
  received_at TEXT NOT NULL,
  PRIMARY KEY (account_id, message_id, family)
))SQL",
      /* 353 */ R"SQL(CREATE TABLE IF NOT EXISTS classification_scans (
  email_id TEXT NOT NULL REFERENCES emails(id) ON DELETE CASCADE,
  pass TEXT NOT NULL,
  version INTEGER NOT NULL,
  partial INTEGER NOT NULL DEFAULT 0,
  scanned_at TEXT NOT NULL,
  PRIMARY KEY (email_id, pass)
))SQL",
      /* 354 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN avatar_source TEXT NOT NULL DEFAULT '')SQL",
      /* 355 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN avatar_cache_path TEXT NOT NULL DEFAULT '')SQL",
      /* 356 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN enriched_at TIMESTAMP)SQL",
      /* 357 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN enrichment_json TEXT NOT NULL DEFAULT '')SQL",
      /* 358 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN enrichment_origin TEXT NOT NULL DEFAULT '')SQL",
      /* 359 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN enrichment_version INTEGER NOT NULL DEFAULT 0)SQL",
      /* 360 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN avatar_checked_at TIMESTAMP)SQL",
      /* 361 */ R"SQL(ALTER TABLE sender_profiles ADD COLUMN social_links TEXT)SQL",
      /* 362 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_sender_enrichment_state_enriched ON sender_enrichment_state(group_id, enriched_at))SQL",
      /* 363 */ R"SQL(CREATE TABLE IF NOT EXISTS account_aliases (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (account_id, address)
))SQL",
      /* 364 */ R"SQL(CREATE TABLE IF NOT EXISTS account_detected_aliases (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  source TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, address, source)
))SQL",
      /* 365 */ R"SQL(CREATE TABLE IF NOT EXISTS split_inbox_notify (
  split_inbox_id TEXT PRIMARY KEY,
  notify INTEGER NOT NULL,
  updated_at TEXT
))SQL",
      /* 366 */ R"SQL(CREATE TABLE IF NOT EXISTS split_inbox_rules (
  group_id INTEGER NOT NULL,
  split_inbox_id TEXT NOT NULL,
  query TEXT NOT NULL DEFAULT '',
  updated_at TEXT,
  PRIMARY KEY (group_id, split_inbox_id)
))SQL",
      /* 367 */ R"SQL(CREATE TABLE IF NOT EXISTS split_inbox_arrive_read (
  group_id INTEGER NOT NULL,
  split_inbox_id TEXT NOT NULL,
  arrive_as_read INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT,
  PRIMARY KEY (group_id, split_inbox_id)
))SQL",
      /* 368 */ R"SQL(CREATE TABLE IF NOT EXISTS email_handles (
  email_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  url TEXT NOT NULL DEFAULT '',
  extracted_at TEXT NOT NULL,
  PRIMARY KEY (email_id, kind, value)
))SQL",
      /* 369 */ R"SQL(CREATE TABLE IF NOT EXISTS email_handle_scans (
  email_id TEXT PRIMARY KEY,
  scanner_version INTEGER NOT NULL,
  scanned_at TEXT NOT NULL
))SQL",
      /* 370 */ R"SQL(CREATE TABLE IF NOT EXISTS thread_completions (
  account_id INTEGER NOT NULL,
  thread_key TEXT NOT NULL,
  completed_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (account_id, thread_key)
))SQL",
      /* 371 */ R"SQL(CREATE TABLE IF NOT EXISTS receipt_extracts (
  email_id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL,
  rkey TEXT NOT NULL,
  message_id TEXT NOT NULL DEFAULT '',
  ts TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL,
  version INTEGER NOT NULL
))SQL",
      /* 372 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_receipt_extracts_rkey ON receipt_extracts(account_id, rkey))SQL",
      /* 373 */ R"SQL(CREATE TABLE IF NOT EXISTS receipts (
  account_id INTEGER NOT NULL,
  rkey TEXT NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  month TEXT NOT NULL DEFAULT '',
  occurred_at TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  vendor TEXT NOT NULL DEFAULT '',
  vendor_domain TEXT NOT NULL DEFAULT '',
  amount_minor INTEGER,
  currency TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  due_at TEXT NOT NULL DEFAULT '',
  expected_at TEXT NOT NULL DEFAULT '',
  order_number TEXT NOT NULL DEFAULT '',
  track_url TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL DEFAULT '',
  first_message_id TEXT NOT NULL DEFAULT '',
  message_count INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (account_id, rkey)
))SQL",
      /* 374 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_receipts_month ON receipts(month, occurred_at DESC, account_id, kind))SQL",
      /* 375 */ R"SQL(CREATE TABLE IF NOT EXISTS receipt_feed_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  next_seq INTEGER NOT NULL
))SQL",
      /* 376 */ R"SQL(CREATE TABLE IF NOT EXISTS receipt_coverage (
  account_id INTEGER PRIMARY KEY,
  seq INTEGER NOT NULL DEFAULT 0,
  scanned_from TEXT NOT NULL DEFAULT '',
  held_from TEXT NOT NULL DEFAULT '',
  complete INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT ''
))SQL",
      /* 377 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_receipts_seq ON receipts(account_id, seq))SQL",
      /* 378 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_classification_scans_parked ON classification_scans(pass, email_id) WHERE partial = 1)SQL",
      /* 379 */ R"SQL(ALTER TABLE account_groups ADD COLUMN sort_order INTEGER DEFAULT 0)SQL",
      /* 380 */ R"SQL(ALTER TABLE sender_features ADD COLUMN last_seen TEXT NOT NULL DEFAULT '')SQL",
      // 381-400: the message store's lookup and list indexes, and the sync
      // event index by folder. 401-408: the final feed triggers: a change of
      // thread, Gmail thread or Message-ID, and of the attachment flag, moves
      // a row to the end of the feed; a body moves it only when it is a real
      // body of a live message of the last 90 days.
      /* 381 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_timestamp ON emails(timestamp))SQL",
      /* 382 */ R"SQL(DROP INDEX IF EXISTS idx_emails_split_inbox_id)SQL",
      /* 383 */ R"SQL(DROP INDEX IF EXISTS idx_emails_folder_name)SQL",
      /* 384 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_has_attachment ON emails(has_attachment))SQL",
      /* 385 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_account_split_inbox ON emails(account_id, split_inbox_id, is_deleted))SQL",
      /* 386 */ R"SQL(DROP INDEX IF EXISTS idx_emails_provider_message_id)SQL",
      /* 387 */ R"SQL(DROP INDEX IF EXISTS idx_emails_thread_id)SQL",
      /* 388 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_subject_threading ON emails(account_id, lower(trim(subject)))
WHERE in_reply_to IS NULL AND thread_id IS NOT NULL AND is_deleted = 0)SQL",
      /* 389 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_account_message_id ON emails(account_id, message_id))SQL",
      /* 390 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_account_in_reply_to ON emails(account_id, in_reply_to))SQL",
      /* 391 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_account_folder_ts ON emails(account_id, folder_id, timestamp))SQL",
      /* 392 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_tab_effective_ts ON emails(split_inbox_id, is_deleted, effective_ts DESC, uid DESC))SQL",
      /* 393 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_thread_ts ON emails(thread_id, timestamp DESC, uid DESC))SQL",
      /* 394 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_folder_deleted ON emails(folder_id, is_deleted))SQL",
      /* 395 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_account_provider_message_id ON emails(account_id, provider_message_id))SQL",
      /* 396 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_gmail_thread_id ON emails(account_id, gmail_thread_id))SQL",
      /* 397 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_effts_drift ON emails(thread_id) WHERE effective_ts IS NOT timestamp)SQL",
      /* 398 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_sender_lower_ts ON emails(lower(sender_email), timestamp DESC))SQL",
      /* 399 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_drive_links ON emails(timestamp DESC) WHERE drive_links IS NOT NULL AND drive_links <> '[]')SQL",
      /* 400 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_sync_events_account_folder_time ON sync_events(account_id, folder_id, started_at DESC))SQL",
      /* 401 */ R"SQL(DROP TRIGGER IF EXISTS emails_feed_seq_au)SQL",
      /* 402 */ R"SQL(CREATE TRIGGER emails_feed_seq_au AFTER UPDATE OF is_read, is_important, is_deleted, split_inbox_id, folder_id, thread_id, gmail_thread_id, message_id ON emails
WHEN old.is_read IS NOT new.is_read OR old.is_important IS NOT new.is_important OR old.is_deleted IS NOT new.is_deleted
  OR old.split_inbox_id IS NOT new.split_inbox_id OR old.folder_id IS NOT new.folder_id OR old.thread_id IS NOT new.thread_id
  OR old.gmail_thread_id IS NOT new.gmail_thread_id OR old.message_id IS NOT new.message_id BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE rowid = new.rowid;
END)SQL",
      /* 403 */ R"SQL(DROP TRIGGER IF EXISTS emails_feed_seq_labels_au)SQL",
      /* 404 */ R"SQL(CREATE TRIGGER emails_feed_seq_labels_au AFTER UPDATE OF labels, has_attachment ON emails
WHEN COALESCE(old.labels, '') != COALESCE(new.labels, '') OR old.has_attachment IS NOT new.has_attachment BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE rowid = new.rowid;
END)SQL",
      /* 405 */ R"SQL(DROP TRIGGER IF EXISTS email_bodies_feed_seq_ai)SQL",
      /* 406 */ R"SQL(CREATE TRIGGER email_bodies_feed_seq_ai AFTER INSERT ON email_bodies
WHEN new.content <> '' OR new.content_html IS NOT NULL BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1
    AND EXISTS (SELECT 1 FROM emails e WHERE e.id = new.email_id AND e.is_deleted = 0
                AND e.timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-90 days'));
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1)
    WHERE id = new.email_id AND is_deleted = 0 AND timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-90 days');
  UPDATE email_bodies SET body_seq = COALESCE((SELECT next_seq FROM email_feed_state WHERE id = 1), 0)
    WHERE email_id = new.email_id;
END)SQL",
      /* 407 */ R"SQL(DROP TRIGGER IF EXISTS email_bodies_feed_seq_au)SQL",
      /* 408 */ R"SQL(CREATE TRIGGER email_bodies_feed_seq_au AFTER UPDATE OF content, content_html ON email_bodies
WHEN (new.content <> '' OR new.content_html IS NOT NULL)
  AND (old.content IS NOT new.content OR old.content_html IS NOT new.content_html) BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1
    AND EXISTS (SELECT 1 FROM emails e WHERE e.id = new.email_id AND e.is_deleted = 0
                AND e.timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-90 days'));
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1)
    WHERE id = new.email_id AND is_deleted = 0 AND timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-90 days');
  UPDATE email_bodies SET body_seq = COALESCE((SELECT next_seq FROM email_feed_state WHERE id = 1), 0)
    WHERE email_id = new.email_id;
END)SQL",
      /* 409 */ R"SQL(DROP VIEW IF EXISTS emails_fts_src)SQL",
      /* 410 */ R"SQL(CREATE VIEW emails_fts_src AS
SELECT e.rowid AS rowid, e.subject AS subject, e.preview AS preview,
       COALESCE(NULLIF(b.content_md, ''), b.content, '') AS body,
       e.sender_name AS sender_name, e.sender_email AS sender_email, e.to_addrs AS to_addrs, e.labels AS labels
FROM emails e LEFT JOIN email_bodies b ON b.email_id = e.id)SQL",
      /* 411 */ R"SQL(CREATE VIRTUAL TABLE IF NOT EXISTS emails_fts USING fts5(subject, preview, body, sender_name, sender_email, to_addrs, labels, content = 'emails_fts_src', content_rowid = 'rowid', tokenize = 'unicode61 remove_diacritics 2'))SQL",
      /* 412 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_ai)SQL",
      /* 413 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_ad)SQL",
      /* 414 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_au)SQL",
      /* 415 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_body_ai)SQL",
      /* 416 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_body_au)SQL",
      /* 417 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_body_ad)SQL",
      /* 418 */ R"SQL(CREATE TRIGGER emails_fts_ai AFTER INSERT ON emails BEGIN
  INSERT INTO emails_fts(rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  VALUES (new.rowid, new.subject, new.preview, COALESCE((SELECT COALESCE(NULLIF(b.content_md, ''), b.content, '') FROM email_bodies b WHERE b.email_id = new.id), ''), new.sender_name, new.sender_email, COALESCE(new.to_addrs, ''), COALESCE(new.labels, ''));
END)SQL",
      /* 419 */ R"SQL(CREATE TRIGGER emails_fts_ad BEFORE DELETE ON emails BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  VALUES ('delete', old.rowid, old.subject, old.preview, COALESCE((SELECT COALESCE(NULLIF(b.content_md, ''), b.content, '') FROM email_bodies b WHERE b.email_id = old.id), ''), old.sender_name, old.sender_email, COALESCE(old.to_addrs, ''), COALESCE(old.labels, ''));
END)SQL",
      /* 420 */ R"SQL(CREATE TRIGGER emails_fts_au AFTER UPDATE OF subject, preview, sender_name, sender_email, to_addrs, labels ON emails
WHEN old.subject IS NOT new.subject OR old.preview IS NOT new.preview OR old.sender_name IS NOT new.sender_name
  OR old.sender_email IS NOT new.sender_email OR COALESCE(old.to_addrs, '') IS NOT COALESCE(new.to_addrs, '')
  OR COALESCE(old.labels, '') IS NOT COALESCE(new.labels, '') BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  VALUES ('delete', old.rowid, old.subject, old.preview, COALESCE((SELECT COALESCE(NULLIF(b.content_md, ''), b.content, '') FROM email_bodies b WHERE b.email_id = old.id), ''), old.sender_name, old.sender_email, COALESCE(old.to_addrs, ''), COALESCE(old.labels, ''));
  INSERT INTO emails_fts(rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  VALUES (new.rowid, new.subject, new.preview, COALESCE((SELECT COALESCE(NULLIF(b.content_md, ''), b.content, '') FROM email_bodies b WHERE b.email_id = new.id), ''), new.sender_name, new.sender_email, COALESCE(new.to_addrs, ''), COALESCE(new.labels, ''));
END)SQL",
      /* 421 */ R"SQL(CREATE TRIGGER emails_fts_body_ai AFTER INSERT ON email_bodies BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  SELECT 'delete', e.rowid, e.subject, e.preview, '', e.sender_name, e.sender_email, COALESCE(e.to_addrs, ''), COALESCE(e.labels, '') FROM emails e WHERE e.id = new.email_id;
  INSERT INTO emails_fts(rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  SELECT e.rowid, e.subject, e.preview, COALESCE(NULLIF(new.content_md, ''), new.content, ''), e.sender_name, e.sender_email, COALESCE(e.to_addrs, ''), COALESCE(e.labels, '') FROM emails e WHERE e.id = new.email_id;
END)SQL",
      /* 422 */ R"SQL(CREATE TRIGGER emails_fts_body_au AFTER UPDATE OF content, content_md ON email_bodies
WHEN COALESCE(NULLIF(old.content_md, ''), old.content, '') IS NOT COALESCE(NULLIF(new.content_md, ''), new.content, '') BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  SELECT 'delete', e.rowid, e.subject, e.preview, COALESCE(NULLIF(old.content_md, ''), old.content, ''), e.sender_name, e.sender_email, COALESCE(e.to_addrs, ''), COALESCE(e.labels, '') FROM emails e WHERE e.id = new.email_id;
  INSERT INTO emails_fts(rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  SELECT e.rowid, e.subject, e.preview, COALESCE(NULLIF(new.content_md, ''), new.content, ''), e.sender_name, e.sender_email, COALESCE(e.to_addrs, ''), COALESCE(e.labels, '') FROM emails e WHERE e.id = new.email_id;
END)SQL",
      /* 423 */ R"SQL(CREATE TRIGGER emails_fts_body_ad AFTER DELETE ON email_bodies BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  SELECT 'delete', e.rowid, e.subject, e.preview, COALESCE(NULLIF(old.content_md, ''), old.content, ''), e.sender_name, e.sender_email, COALESCE(e.to_addrs, ''), COALESCE(e.labels, '') FROM emails e WHERE e.id = old.email_id;
  INSERT INTO emails_fts(rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  SELECT e.rowid, e.subject, e.preview, '', e.sender_name, e.sender_email, COALESCE(e.to_addrs, ''), COALESCE(e.labels, '') FROM emails e WHERE e.id = old.email_id;
END)SQL",
      /* 424 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_handles_ref ON email_handles(kind, value))SQL",
      /* 425 */ R"SQL(CREATE UNIQUE INDEX IF NOT EXISTS idx_attachments_email_part ON attachments(email_id, part_num))SQL",
      /* 426 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_attachments_account_id ON attachments(account_id))SQL",
      /* 427 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_attachments_email_id ON attachments(email_id))SQL",
      /* 428 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_attachments_mime_type ON attachments(mime_type))SQL",
      /* 429 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_attachments_size_bytes ON attachments(size_bytes))SQL",
      /* 430 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_attachments_filename ON attachments(filename COLLATE NOCASE))SQL",
      // The table's UNIQUE (key, group_id) lets NULL groups repeat, so a
      // global preference could be stored twice. Keep the last one stored,
      // then let the database refuse a second global row.
      /* 431 */ R"SQL(DELETE FROM preferences WHERE group_id IS NULL AND EXISTS (
  SELECT 1 FROM preferences p WHERE p.group_id IS NULL AND p.key = preferences.key AND p.rowid > preferences.rowid))SQL",
      /* 432 */ R"SQL(CREATE UNIQUE INDEX IF NOT EXISTS idx_preferences_key_scope ON preferences(key, IFNULL(group_id, 0)))SQL",
      // The newest-first list over all accounts walks this in order and
      // stops at the page's end instead of sorting every live message.
      /* 433 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_live_effts ON emails(is_deleted, effective_ts DESC, uid DESC))SQL",
      // The change feed is read per account. A file whose index still has
      // the older one-column shape gets the new one once: the runner leaves
      // both steps alone when the stored index already matches.
      /* 434 */ R"SQL(DROP INDEX IF EXISTS idx_emails_feed_seq)SQL",
      /* 435 */ R"SQL(CREATE INDEX idx_emails_feed_seq ON emails(account_id, feed_seq))SQL",
      // A chunk of new messages is numbered by the bulk upsert in the same
      // order the trigger would number it, in the insert itself; the trigger
      // numbers every other new row.
      /* 436 */ R"SQL(DROP TRIGGER IF EXISTS emails_feed_seq_ai)SQL",
      /* 437 */ R"SQL(CREATE TRIGGER emails_feed_seq_ai AFTER INSERT ON emails WHEN new.feed_seq IS NULL BEGIN
  UPDATE email_feed_state SET next_seq = next_seq + 1 WHERE id = 1;
  UPDATE emails SET feed_seq = (SELECT next_seq FROM email_feed_state WHERE id = 1) WHERE rowid = new.rowid;
END)SQL",
      // Sender store: the feature columns that older sender_features tables
      // lack, and the indexes its lookups are written for.
      /* 434 */ R"SQL(ALTER TABLE sender_features ADD COLUMN sender_response_rate REAL NOT NULL DEFAULT 0)SQL",
      /* 435 */ R"SQL(ALTER TABLE sender_features ADD COLUMN sender_response_samples INTEGER NOT NULL DEFAULT 0)SQL",
      /* 436 */ R"SQL(ALTER TABLE sender_features ADD COLUMN archive_unread_samples INTEGER NOT NULL DEFAULT 0)SQL",
      /* 437 */ R"SQL(ALTER TABLE sender_features ADD COLUMN engagement_depth REAL NOT NULL DEFAULT 0)SQL",
      /* 438 */ R"SQL(ALTER TABLE sender_features ADD COLUMN engagement_samples INTEGER NOT NULL DEFAULT 0)SQL",
      /* 439 */ R"SQL(ALTER TABLE sender_features ADD COLUMN thread_count INTEGER NOT NULL DEFAULT 0)SQL",
      /* 440 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_classifications_family_tag ON classifications(family, tag))SQL",
      /* 441 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_sender_prefs_account ON sender_preferences(account_id))SQL",
      // The parked-scan index covered the wrong rows (partial = 1): parked
      // marks are partial = 2, and a lookup that names the index for them
      // cannot be planned. Re-created once; an up-to-date file skips both.
      /* 442 */ R"SQL(DROP INDEX IF EXISTS idx_classification_scans_parked)SQL",
      /* 443 */ R"SQL(CREATE INDEX idx_classification_scans_parked ON classification_scans(pass, email_id) WHERE partial = 2)SQL",
      // Bundle rules are listed per account.
      /* 444 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_bundle_rules_account ON bundle_rules(account_id))SQL",
      // The operations queue: a table created in its first form lacks the
      // retry gate that every claim reads, and the claim walks pending rows
      // in age order (sends by kind first) instead of sorting all of them.
      /* 445 */ R"SQL(ALTER TABLE operations ADD COLUMN next_attempt_at INTEGER NOT NULL DEFAULT 0)SQL",
      /* 446 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_operations_drain ON operations(account_id, state, created_at))SQL",
      /* 447 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_operations_batch ON operations(batch_id))SQL",
      /* 448 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_operations_claim ON operations(state, created_at))SQL",
      /* 449 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_operations_claim_kind ON operations(state, kind, created_at))SQL",
      // Counts the claims of a row, so that a send handed out before (a crash
      // mid-send, a requeue) is looked for in Sent before it goes again.
      /* 450 */ R"SQL(ALTER TABLE operations ADD COLUMN claims INTEGER NOT NULL DEFAULT 0)SQL",
      // The agent store and the assistant's stores read by these: the newest
      // output per subject and per kind, expired outputs of a kind (named by
      // the prune, which fails without it), events of a kind since a time,
      // a group's pending requests, its signals by sender and its learnings
      // by status; and the four-part key of a verdict, which a table from
      // the first layout lacks.
      /* 451 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_agent_outputs_subject ON agent_outputs(group_id, kind, subject_key, created_at DESC))SQL",
      /* 452 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_agent_outputs_group_kind_created ON agent_outputs(group_id, kind, created_at DESC))SQL",
      /* 453 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_agent_outputs_kind_expires ON agent_outputs(kind, expires_at) WHERE expires_at IS NOT NULL AND expires_at != '')SQL",
      /* 454 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_agent_events_kind_started ON agent_events(kind, started_at))SQL",
      /* 455 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_agent_requests_group_status ON agent_requests(group_id, status, created_at))SQL",
      /* 456 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_agent_signals_group ON agent_signals(group_id, sender, id))SQL",
      /* 457 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_agent_learnings_group_status ON agent_learnings(group_id, status, id))SQL",
      /* 458 */ R"SQL(CREATE UNIQUE INDEX IF NOT EXISTS idx_ask_feedback_key ON ask_feedback(account_id, thread_key, ask_group, rule_version))SQL",
      // Checklist: the open and state lists of a group walk its items by
      // state in id order.
      /* 459 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_checklist_items_state ON checklist_items(group_id, state, id))SQL",
      // Calendar store: the window, series, override, feed and event-id reads
      // of an account go through an index that starts with the account (the
      // first start index read every account's rows), and an event still
      // running at a window's start is found from its end.
      /* 460 */ R"SQL(DROP INDEX IF EXISTS idx_calendar_events_start)SQL",
      /* 461 */ R"SQL(CREATE INDEX idx_calendar_events_start ON calendar_events(account_id, start_utc))SQL",
      /* 462 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_calendar_events_end ON calendar_events(account_id, end_utc, start_utc))SQL",
      /* 463 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_calendar_events_series ON calendar_events(account_id, start_utc) WHERE recurrence_id = '' AND (rrule <> '' OR rdates <> ''))SQL",
      /* 464 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_calendar_events_overrides ON calendar_events(account_id, ical_uid) WHERE recurrence_id <> '')SQL",
      /* 465 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_calendar_events_api_rev ON calendar_events(account_id, api_rev))SQL",
      /* 466 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_calendar_events_api_event ON calendar_events(account_id, api_event_id))SQL",
      // The invitation summary of an opened message finds its rows by the
      // message.
      /* 467 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_calendar_events_source ON calendar_events(source_email_id) WHERE source_email_id IS NOT NULL)SQL",
      // Deleting an output sets the requests that name it to none: without an
      // index on that column every deleted output reads every request.
      /* 468 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_agent_requests_output ON agent_requests(output_id))SQL",
      // Every time-based read leaves out mail rows that a provider row of the
      // same UID stands for; the probe reads this small index.
      /* 469 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_calendar_events_provider_uid ON calendar_events(account_id, ical_uid) WHERE api_source <> '')SQL",
      // Marks a send found in flight when the program started again: it may
      // have been handed over, so it runs the Sent check and is never sent
      // again until the user says so.
      /* 470 */ R"SQL(ALTER TABLE operations ADD COLUMN interrupted INTEGER NOT NULL DEFAULT 0)SQL",
      // MCP connectors: tables made before the allow list existed get it
      // (the other later columns came with 340-344, the unique index of
      // group and name with 345).
      /* 471 */ R"SQL(ALTER TABLE mcp_servers ADD COLUMN allowed_tools TEXT NOT NULL DEFAULT '')SQL",
      // How far back the history download has stored a folder without a
      // hole: every message on the server dated at or after it is stored.
      /* 472 */ R"SQL(ALTER TABLE folders ADD COLUMN history_covered_since TEXT)SQL",
      // Trash remembers where each message the user trashed came from, so
      // that Restore puts it back there; the row goes with its message.
      /* 473 */ R"SQL(CREATE TABLE IF NOT EXISTS email_trash_origins (email_id TEXT PRIMARY KEY, folder_id INTEGER NOT NULL, trashed_at TEXT NOT NULL))SQL",
      /* 474 */ R"SQL(CREATE TRIGGER IF NOT EXISTS email_trash_origins_ad AFTER DELETE ON emails BEGIN
        DELETE FROM email_trash_origins WHERE email_id = old.id;
      END)SQL",
      // Highlights: the open list and the closed index read a group's rows
      // by state; the phone companion finds the open row of a message in
      // any group, and a pick checks whether its message was closed.
      /* 475 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_highlight_group_state ON highlight_items(group_id, state, id))SQL",
      /* 476 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_highlight_email ON highlight_items(email_id, state))SQL",
      // Topic lists: one list per name in a group (no writer existed before
      // this index, so no file holds a name twice), listed by activity.
      /* 477 */ R"SQL(CREATE UNIQUE INDEX IF NOT EXISTS idx_topic_lists_name ON topic_lists(group_id, name))SQL",
      /* 478 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_topic_lists_group ON topic_lists(group_id, is_active, name))SQL",
      // Receipts: month reads are of live rows only, so the month index
      // holds no tombstones. Re-created once; an up-to-date file skips both.
      /* 479 */ R"SQL(DROP INDEX IF EXISTS idx_receipts_month)SQL",
      /* 480 */ R"SQL(CREATE INDEX idx_receipts_month ON receipts(month, occurred_at DESC, account_id, kind) WHERE deleted = 0)SQL",
      // The first image analyser stored an empty summary for every body,
      // which readers prefer to a fresh analysis: the rows go, and the idle
      // privacy pass analyses those bodies again from their stored HTML.
      /* 481 */ R"SQL(DELETE FROM email_privacy WHERE source = 'local' AND version = 1 AND trackers = 0 AND images = 0 AND services = '[]')SQL",
      // Cross-device bookkeeping: the outbox by record key (the late
      // catch-up asks whether a newer local change waits), feed tombstones
      // by age (pruning), and the held and parked records in the order
      // their bounded drains walk them.
      /* 482 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_metasync_outbox_nskey ON metasync_outbox(namespace, logical_key))SQL",
      /* 483 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_email_feed_tombstones_created ON email_feed_tombstones(created_at))SQL",
      /* 484 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_pending_config_received ON pending_config(received_at, namespace, logical_key))SQL",
      /* 485 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_pending_retry_received ON pending_retry(received_at, namespace, logical_key))SQL",
      // Watches: a group's watches by scope, a thread's findings, a watch's
      // verdicts; and the findings the user dismissed, so that the hub's
      // copy of one does not bring it back until newer mail arrives.
      /* 486 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_watch_prompts_scope ON watch_prompts(group_id, scope, scope_key, is_active))SQL",
      /* 487 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_watch_hits_thread ON watch_hits(thread_key))SQL",
      /* 488 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_watch_feedback_prompt ON watch_feedback(prompt_id))SQL",
      /* 489 */ R"SQL(CREATE TABLE IF NOT EXISTS watch_dismissals (
  prompt_id INTEGER NOT NULL REFERENCES watch_prompts(id) ON DELETE CASCADE,
  thread_key TEXT NOT NULL,
  dismissed_at TEXT NOT NULL,
  PRIMARY KEY (prompt_id, thread_key)
))SQL",
      // Work items: how often each was started, so one that keeps stopping
      // the program fails instead of running at every start; the workers
      // claim the oldest queued item of any group.
      /* 490 */ R"SQL(ALTER TABLE work_items ADD COLUMN starts INTEGER NOT NULL DEFAULT 0)SQL",
      /* 491 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_work_status ON work_items(status, id))SQL",
      // A first sync completes the threads of its stored batches only at its
      // end; the batches still owed that completion are kept with the
      // account, so that a first sync taken up after a crash completes them.
      /* 492 */ R"SQL(CREATE TABLE IF NOT EXISTS seed_completion_batches (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  uids TEXT NOT NULL
))SQL",
      /* 493 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_seed_completion_batches_account ON seed_completion_batches(account_id, id))SQL",
      // The user's answer to each proposed action, by the proposal's id:
      // the row that an approval writes before the action runs is what
      // keeps it from running a second time (in another window, after a
      // restart), and what the card shows when it is listed again.
      /* 494 */ R"SQL(CREATE TABLE IF NOT EXISTS agent_action_decisions (
  proposal_id TEXT PRIMARY KEY,
  group_id INTEGER NOT NULL,
  tool TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  say TEXT NOT NULL DEFAULT '',
  decided_at TEXT NOT NULL
))SQL",
      // A bulk chunk of new messages indexes them with one statement
      // instead of one per row. The chunk's transaction holds one row here
      // (the highest message rowid before its insert) while the insert
      // runs, and removes it before it commits, so no other connection,
      // and no file left by a crash, ever sees it. While the row is there
      // the per-row insert triggers that keep derived tables leave the new
      // rows alone, and its removal indexes every row above it at once.
      /* 495 */ R"SQL(CREATE TABLE IF NOT EXISTS emails_bulk_chunk (after_rowid INTEGER NOT NULL))SQL",
      /* 496 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_ai)SQL",
      /* 497 */ R"SQL(CREATE TRIGGER emails_fts_ai AFTER INSERT ON emails WHEN NOT EXISTS (SELECT 1 FROM emails_bulk_chunk) BEGIN
  INSERT INTO emails_fts(rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  VALUES (new.rowid, new.subject, new.preview, COALESCE((SELECT COALESCE(NULLIF(b.content_md, ''), b.content, '') FROM email_bodies b WHERE b.email_id = new.id), ''), new.sender_name, new.sender_email, COALESCE(new.to_addrs, ''), COALESCE(new.labels, ''));
END)SQL",
      // Before the row goes, so that the guard still holds while it runs.
      /* 498 */ R"SQL(DROP TRIGGER IF EXISTS emails_fts_bulk_chunk_bd)SQL",
      /* 499 */ R"SQL(CREATE TRIGGER emails_fts_bulk_chunk_bd BEFORE DELETE ON emails_bulk_chunk BEGIN
  INSERT INTO emails_fts(rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels)
  SELECT e.rowid, e.subject, e.preview, COALESCE((SELECT COALESCE(NULLIF(b.content_md, ''), b.content, '') FROM email_bodies b WHERE b.email_id = e.id), ''), e.sender_name, e.sender_email, COALESCE(e.to_addrs, ''), COALESCE(e.labels, '')
  FROM emails e NOT INDEXED WHERE e.rowid > old.after_rowid ORDER BY e.rowid;
END)SQL",
      // The provider event made for a device's client key, by account
      // address: what answers the same create from another device, also
      // after a restart.
      /* 500 */ R"SQL(CREATE TABLE IF NOT EXISTS calendar_create_keys (
  address TEXT NOT NULL,
  client_key TEXT NOT NULL,
  account_id INTEGER NOT NULL,
  api_source TEXT NOT NULL,
  api_event_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (address, client_key)
))SQL",
      // The folder-name and provider-id fills (18 and 19) run at every open
      // and are the only readers of those columns across accounts: they
      // find their rows through indexes of the rows still missing a value,
      // which every stored message leaves, instead of whole-column indexes
      // that every insert paid for.
      /* 501 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_folder_name_unset ON emails(folder_id) WHERE folder_name IS NULL)SQL",
      /* 502 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_emails_provider_message_id_unset ON emails(folder_id)
WHERE provider_message_id IS NULL OR provider_message_id = '')SQL",
      // Marks a send whose message reached the mail server whole (the end
      // of its data went out): one found in flight at the next start is
      // counted as sent and gets its Sent copy, instead of being asked
      // about as a send that may have gone.
      /* 503 */ R"SQL(ALTER TABLE operations ADD COLUMN data_ended INTEGER NOT NULL DEFAULT 0)SQL",
      // Marks a row that waits for its mail server to be reachable again
      // (its last try could not reach it): shown as waiting, not failing,
      // and tried as soon as the account's session connects again.
      /* 504 */ R"SQL(ALTER TABLE operations ADD COLUMN waiting_server INTEGER NOT NULL DEFAULT 0)SQL",
      // When a row's server first answered that it cannot take it now (an
      // SMTP 4xx, a busy IMAP server, a 429): such a row is tried again on
      // a growing schedule, and given up only once its server has kept
      // saying so for a day. 0 while its last try ended otherwise.
      /* 505 */ R"SQL(ALTER TABLE operations ADD COLUMN asked_later_at INTEGER NOT NULL DEFAULT 0)SQL",
      // A copy of a message that the mirror of the hub's mail removed: its
      // id, so that an action started on it reaches the copy that stands
      // for the message now, and what the user had set on it ("{}" when
      // nothing waits) until the message's next copy takes it.
      /* 506 */ R"SQL(CREATE TABLE IF NOT EXISTS removed_copies (
  email_id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT '{}',
  removed_at INTEGER NOT NULL
))SQL",
      /* 507 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_removed_copies_message ON removed_copies(account_id, message_id))SQL",
      /* 508 */ R"SQL(CREATE INDEX IF NOT EXISTS idx_removed_copies_removed_at ON removed_copies(removed_at))SQL",
      // How a row's last try ended, as its transport recorded it (who
      // answered, in which protocol, with which code; '' before any try or
      // for a row of an older build): read by Cancel sending and the
      // Outbox instead of the words of last_error.
      /* 509 */ R"SQL(ALTER TABLE operations ADD COLUMN outcome TEXT NOT NULL DEFAULT '')SQL",
      // Messages judged to hold no calendar part by a read that could not
      // know their parts (an invitation's alternative beside its text was
      // not in the stored list, or the list was not there yet): read once
      // more, now that such a read asks the mail server first.
      /* 510 */ R"SQL(DELETE FROM email_calendar_parts
WHERE NOT EXISTS (SELECT 1 FROM migration_latches WHERE id = 'calendar_parts_read_again')
  AND state = 'unparseable' AND error = 'no calendar part')SQL",
      /* 511 */ R"SQL(INSERT OR IGNORE INTO migration_latches (id, done_at) VALUES ('calendar_parts_read_again', strftime('%Y-%m-%dT%H:%M:%SZ','now')))SQL",
      // Which drainer's worker took a row in flight (its claim token; ''
      // for rows of an older build): a drainer starting beside another one
      // on the same database leaves the rows that one still runs alone.
      /* 512 */ R"SQL(ALTER TABLE operations ADD COLUMN claimed_by TEXT NOT NULL DEFAULT '')SQL",
      // Rows filed by a server's report of where a message is (a move made
      // by another client, found again by its Message-ID; the answer to a
      // move) kept the name of the folder they had left: the lists, the
      // search rows and the in: term read that name. It is the folder's,
      // once.
      // The folders are taken from the folders table, and none once the
      // latch is set, so that a later open reads no message through the
      // folder index.
      /* 513 */ R"SQL(UPDATE emails SET folder_name = (SELECT f.remote_name FROM folders f WHERE f.id = emails.folder_id)
WHERE folder_id IN (SELECT f.id FROM folders f
                    WHERE NOT EXISTS (SELECT 1 FROM migration_latches WHERE id = 'folder_name_of_folder_id'))
  AND folder_name IS NOT (SELECT f.remote_name FROM folders f WHERE f.id = emails.folder_id))SQL",
      /* 514 */ R"SQL(INSERT OR IGNORE INTO migration_latches (id, done_at) VALUES ('folder_name_of_folder_id', strftime('%Y-%m-%dT%H:%M:%SZ','now')))SQL",
      // Marks a change that failed for good and was undone in the window
      // (the message shown again as the server has it): a retry applies it
      // there again as it goes.
      /* 515 */ R"SQL(ALTER TABLE operations ADD COLUMN undone INTEGER NOT NULL DEFAULT 0)SQL",
      // Changes that failed for good under older builds were left made in
      // the window (read, flagged, filed away) while the server never took
      // them: the drainer's next start undoes them once.
      /* 516 */ R"SQL(UPDATE operations SET undone = -1
WHERE NOT EXISTS (SELECT 1 FROM migration_latches WHERE id = 'failed_changes_undone')
  AND state = 'failed' AND kind IN ('move', 'delete', 'set_flag') AND undone = 0)SQL",
      /* 517 */ R"SQL(INSERT OR IGNORE INTO migration_latches (id, done_at) VALUES ('failed_changes_undone', strftime('%Y-%m-%dT%H:%M:%SZ','now')))SQL",
  };
  // The reference is to the function's static list, so it stays valid after the call returns and
  // no strings are copied here. Every call gives the same const object, so an index into it names
  // the same statement for the whole run.
  return kList;
}

}  // namespace kestiva::db
