// The base schema: every table that a new file starts with, in its newest
// layout. Tables that only the migration list creates are declared there.
#include "core/db/schema/schema.h"

namespace kestiva::db {

// Supplies the SQL text that gives a new database file its tables and indexes, built once and
// handed out by reference; nothing is executed here. IF NOT EXISTS looks only at the name, so a
// table already in the file keeps its old columns even when the text below lists more. A new
// column therefore needs two edits: one here for new files and an appended migration for existing
// ones. An index statement goes after its table, and the columns it names must already exist in
// the file's own copy of that table, which may be older than the layout here.
const std::string& BaseSchema() {
  // The static is built on the first call, and C++ makes that initialization thread-safe. The raw
  // literal ends only at )SQL", so quotes and parentheses in the SQL need no escaping. Keys set
  // what counts as a duplicate: in emails, uid 7 may occur in two folders of one account, but a
  // second uid 7 in the same folder conflicts. With SQLite foreign keys enforced, deleting an
  // email also removes its email_bodies and attachments rows, while email_handles declares no
  // reference and keeps its rows. An account cannot be deleted while folders or emails rows still
  // point to it, since those references have no delete action.
  static const std::string kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS account_groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  color TEXT,
  icon TEXT,
  sort_order INTEGER DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  group_uuid TEXT
);
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL REFERENCES account_groups(id),
  email TEXT NOT NULL UNIQUE,
  provider TEXT NOT NULL,
  imap_host TEXT NOT NULL,
  imap_port INTEGER NOT NULL,
  smtp_host TEXT,
  smtp_port INTEGER,
  auth_method TEXT,
  is_active BOOLEAN DEFAULT 1,
  setup_completed BOOLEAN DEFAULT 0,
  setup_step TEXT,
  sync_enabled BOOLEAN DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  last_sync TIMESTAMP,
  display_name TEXT,
  history_window_days INTEGER NOT NULL DEFAULT 0,
  xdevice_sync_enabled INTEGER NOT NULL DEFAULT 0,
  cloud_mode INTEGER NOT NULL DEFAULT 0,
  sync_transport TEXT NOT NULL DEFAULT '',
  backfill_ceiling_days INTEGER NOT NULL DEFAULT 0,
  last_synced_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_accounts_group_id ON accounts(group_id);
CREATE TABLE IF NOT EXISTS account_credentials (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL UNIQUE REFERENCES accounts(id) ON DELETE CASCADE,
  auth_type TEXT NOT NULL,
  password_encrypted TEXT,
  access_token_encrypted TEXT,
  refresh_token_encrypted TEXT,
  token_expiry TIMESTAMP,
  oauth_provider TEXT,
  oauth_scope TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS account_aliases (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (account_id, address)
);
CREATE INDEX IF NOT EXISTS idx_account_aliases_address ON account_aliases(address);
CREATE TABLE IF NOT EXISTS account_detected_aliases (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  source TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, address, source)
);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  encrypted INTEGER NOT NULL DEFAULT 0,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS preferences (
  key TEXT NOT NULL,
  group_id INTEGER REFERENCES account_groups(id),
  value TEXT NOT NULL,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (key, group_id)
);
CREATE TABLE IF NOT EXISTS connectors (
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
);
CREATE TABLE IF NOT EXISTS split_inboxes (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  is_active BOOLEAN DEFAULT 1,
  is_default BOOLEAN DEFAULT 0,
  query TEXT,
  icon TEXT,
  color TEXT,
  hide_when_empty INTEGER DEFAULT 0,
  show_in_other INTEGER DEFAULT 0,
  preload INTEGER DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  remote_name TEXT NOT NULL,
  folder_type TEXT,
  split_inbox_id TEXT REFERENCES split_inboxes(id),
  last_uid INTEGER,
  oldest_uid INTEGER,
  uid_validity INTEGER,
  uid_next_watermark INTEGER,
  total_messages INTEGER,
  last_mod_seq INTEGER,
  is_excluded BOOLEAN DEFAULT 0,
  last_sync_at TEXT,
  last_sync_op TEXT,
  last_sync_status TEXT,
  last_sync_error_code TEXT,
  is_idle_watched BOOLEAN NOT NULL DEFAULT 0,
  history_complete BOOLEAN NOT NULL DEFAULT 0,
  deepen_skip_below_uid INTEGER NOT NULL DEFAULT 0,
  seed_window_days INTEGER NOT NULL DEFAULT 0,
  allowlist_scan_floor TEXT,
  allowlist_scan_complete BOOLEAN NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS emails (
  id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  folder_id INTEGER NOT NULL REFERENCES folders(id),
  uid INTEGER NOT NULL,
  message_id TEXT,
  sender_name TEXT NOT NULL,
  sender_email TEXT NOT NULL,
  sender_avatar TEXT,
  subject TEXT NOT NULL,
  preview TEXT NOT NULL,
  content TEXT,
  timestamp TEXT NOT NULL,
  is_read BOOLEAN DEFAULT 0,
  is_important BOOLEAN DEFAULT 0,
  has_attachment BOOLEAN DEFAULT 0,
  labels TEXT,
  split_inbox_id TEXT,
  folder_name TEXT,
  attachment_count INTEGER DEFAULT 0,
  attachment_metadata TEXT,
  in_reply_to TEXT,
  thread_id TEXT,
  email_references TEXT,
  to_addrs TEXT,
  cc_addrs TEXT,
  gmail_thread_id TEXT,
  is_deleted BOOLEAN DEFAULT 0,
  provider_message_id TEXT,
  list_unsubscribe TEXT,
  precedence TEXT,
  list_unsubscribe_post TEXT,
  effective_ts TEXT,
  feed_seq INTEGER,
  drive_links TEXT,
  UNIQUE (account_id, folder_id, uid)
);
CREATE INDEX IF NOT EXISTS idx_emails_account_ts ON emails(account_id, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_emails_thread ON emails(account_id, thread_id);
CREATE INDEX IF NOT EXISTS idx_emails_feed_seq ON emails(account_id, feed_seq);
CREATE INDEX IF NOT EXISTS idx_folders_account ON folders(account_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_folders_account_remote ON folders(account_id, remote_name);
CREATE TABLE IF NOT EXISTS email_bodies (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  content TEXT NOT NULL DEFAULT '',
  content_html TEXT,
  content_md TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  body_seq INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email_id TEXT NOT NULL REFERENCES emails(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  part_num TEXT NOT NULL,
  filename TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  content_id TEXT,
  encoding TEXT,
  local_path TEXT,
  fetched_at TIMESTAMP,
  preview_path TEXT,
  extracted_text TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_attachments_email ON attachments(email_id);
CREATE INDEX IF NOT EXISTS idx_attachments_account ON attachments(account_id, created_at DESC);
CREATE TABLE IF NOT EXISTS email_handles (
  email_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  url TEXT NOT NULL DEFAULT '',
  extracted_at TEXT NOT NULL,
  PRIMARY KEY (email_id, kind, value)
);
CREATE INDEX IF NOT EXISTS idx_email_handles_kind_value ON email_handles(kind, value);
CREATE TABLE IF NOT EXISTS email_handle_scans (
  email_id TEXT PRIMARY KEY,
  scanner_version INTEGER NOT NULL,
  scanned_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS email_notes (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  note TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS thread_titles (
  thread_id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS thread_completions (
  account_id INTEGER NOT NULL,
  thread_key TEXT NOT NULL,
  completed_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (account_id, thread_key)
);
CREATE TABLE IF NOT EXISTS clips (
  id TEXT PRIMARY KEY,
  group_id INTEGER NOT NULL DEFAULT 0,
  account_id INTEGER NOT NULL DEFAULT 0,
  source_email_id TEXT NOT NULL DEFAULT '',
  source_subject TEXT NOT NULL DEFAULT '',
  source_sender TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_clips_group_created ON clips(group_id, created_at DESC);
CREATE TABLE IF NOT EXISTS sync_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  folder_id INTEGER REFERENCES folders(id),
  op_type TEXT NOT NULL,
  started_at TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  status TEXT NOT NULL,
  count_added INTEGER NOT NULL DEFAULT 0,
  count_flags_changed INTEGER NOT NULL DEFAULT 0,
  count_deleted INTEGER NOT NULL DEFAULT 0,
  count_recovered INTEGER NOT NULL DEFAULT 0,
  count_skipped INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 1,
  error_code TEXT,
  error_message TEXT,
  snapshot_last_uid INTEGER,
  snapshot_uid_validity INTEGER,
  snapshot_last_mod_seq INTEGER
);
CREATE INDEX IF NOT EXISTS idx_sync_events_account ON sync_events(account_id, started_at DESC);
CREATE TABLE IF NOT EXISTS message_id_aliases (
  account_id INTEGER NOT NULL,
  old_message_id TEXT NOT NULL,
  new_message_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, old_message_id)
);
CREATE INDEX IF NOT EXISTS idx_message_id_aliases_new ON message_id_aliases(account_id, new_message_id);
CREATE TABLE IF NOT EXISTS email_marks_done (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  done_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS email_needs_sender_decision (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  detected_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS drafts (
  id TEXT PRIMARY KEY,
  account_id INTEGER,
  group_id INTEGER NOT NULL DEFAULT 0,
  mode TEXT NOT NULL DEFAULT 'compose',
  parent_email_id TEXT,
  to_addrs TEXT NOT NULL DEFAULT '[]',
  cc_addrs TEXT NOT NULL DEFAULT '[]',
  bcc_addrs TEXT NOT NULL DEFAULT '[]',
  subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  body_html TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL DEFAULT '',
  attachments TEXT NOT NULL DEFAULT '[]',
  send_at TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS filter_conditions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  split_inbox_id TEXT NOT NULL REFERENCES split_inboxes(id) ON DELETE CASCADE,
  field TEXT NOT NULL,
  operator TEXT NOT NULL,
  value TEXT NOT NULL,
  case_sensitive BOOLEAN DEFAULT 0,
  sort_order INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS account_group_split_inboxes (
  group_id INTEGER NOT NULL REFERENCES account_groups(id),
  split_inbox_id TEXT NOT NULL REFERENCES split_inboxes(id),
  is_enabled BOOLEAN DEFAULT 1,
  custom_name TEXT,
  sort_order INTEGER DEFAULT 0,
  PRIMARY KEY (group_id, split_inbox_id)
);
CREATE TABLE IF NOT EXISTS split_inbox_notify (
  split_inbox_id TEXT PRIMARY KEY,
  notify INTEGER NOT NULL,
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS split_inbox_rules (
  group_id INTEGER NOT NULL,
  split_inbox_id TEXT NOT NULL,
  query TEXT NOT NULL DEFAULT '',
  updated_at TEXT,
  PRIMARY KEY (group_id, split_inbox_id)
);
CREATE TABLE IF NOT EXISTS split_inbox_arrive_read (
  group_id INTEGER NOT NULL,
  split_inbox_id TEXT NOT NULL,
  arrive_as_read INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT,
  PRIMARY KEY (group_id, split_inbox_id)
);
CREATE TABLE IF NOT EXISTS email_manual_split_inbox (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  split_inbox_id TEXT NOT NULL,
  set_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS email_set_aside (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  set_aside_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS email_snooze (
  email_id TEXT PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  snooze_until TEXT NOT NULL,
  condition TEXT NOT NULL DEFAULT 'always',
  created_at TEXT NOT NULL,
  fired_at TEXT,
  kind TEXT NOT NULL DEFAULT 'snooze'
);
CREATE TABLE IF NOT EXISTS sender_profiles (
  group_id INTEGER NOT NULL REFERENCES account_groups(id),
  email TEXT NOT NULL,
  name TEXT NOT NULL,
  avatar TEXT,
  title TEXT,
  company TEXT,
  location TEXT,
  bio TEXT,
  social_links TEXT,
  recent_interactions TEXT,
  notifications TEXT,
  last_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  user_overrides TEXT NOT NULL DEFAULT '{}',
  tags TEXT NOT NULL DEFAULT '[]',
  user_notes TEXT NOT NULL DEFAULT '',
  ai_instruction TEXT NOT NULL DEFAULT '',
  curation_updated_at TIMESTAMP,
  signature_block_text TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  relationship_type TEXT NOT NULL DEFAULT '',
  avatar_source TEXT NOT NULL DEFAULT '',
  avatar_cache_path TEXT NOT NULL DEFAULT '',
  enriched_at TIMESTAMP,
  enrichment_json TEXT NOT NULL DEFAULT '',
  enrichment_origin TEXT NOT NULL DEFAULT '',
  enrichment_version INTEGER NOT NULL DEFAULT 0,
  avatar_checked_at TIMESTAMP,
  PRIMARY KEY (group_id, email)
);
CREATE TABLE IF NOT EXISTS sender_preferences (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  sender_email TEXT NOT NULL,
  decision TEXT NOT NULL,
  source TEXT NOT NULL,
  decided_at TEXT NOT NULL,
  disable_subject_threading INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, sender_email)
);
CREATE TABLE IF NOT EXISTS sender_features (
  group_id INTEGER NOT NULL REFERENCES account_groups(id),
  sender_email TEXT NOT NULL,
  reply_rate REAL NOT NULL DEFAULT 0,
  reply_rate_samples INTEGER NOT NULL DEFAULT 0,
  sender_response_rate REAL NOT NULL DEFAULT 0,
  sender_response_samples INTEGER NOT NULL DEFAULT 0,
  sender_reply_latency_minutes INTEGER NOT NULL DEFAULT 0,
  sender_reply_latency_samples INTEGER NOT NULL DEFAULT 0,
  user_reply_latency_minutes INTEGER NOT NULL DEFAULT 0,
  user_reply_latency_samples INTEGER NOT NULL DEFAULT 0,
  initiation_rate REAL NOT NULL DEFAULT 0,
  initiation_samples INTEGER NOT NULL DEFAULT 0,
  to_rate REAL NOT NULL DEFAULT 0,
  to_samples INTEGER NOT NULL DEFAULT 0,
  archive_unread_rate REAL NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  first_seen TEXT NOT NULL DEFAULT '',
  last_seen TEXT NOT NULL DEFAULT '',
  computed_at TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (group_id, sender_email)
);
CREATE TABLE IF NOT EXISTS sender_suggestion_state (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  target TEXT NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  decided_at TEXT NOT NULL,
  PRIMARY KEY (account_id, target, kind)
);
CREATE TABLE IF NOT EXISTS classifications (
  email_id TEXT NOT NULL REFERENCES emails(id) ON DELETE CASCADE,
  family TEXT NOT NULL,
  tag TEXT NOT NULL,
  classifier_version INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT 'rules',
  confidence REAL NOT NULL DEFAULT 1.0,
  classified_at TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  prompt_version INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (email_id, family, tag)
);
CREATE INDEX IF NOT EXISTS idx_classifications_tag ON classifications(tag);
CREATE TABLE IF NOT EXISTS calendar_events (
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
  start_kind TEXT NOT NULL DEFAULT '',
  start_tzid TEXT NOT NULL DEFAULT '',
  tz_known INTEGER NOT NULL DEFAULT 1,
  start_local TEXT NOT NULL DEFAULT '',
  end_local TEXT NOT NULL DEFAULT '',
  start_utc TEXT,
  end_utc TEXT,
  all_day INTEGER NOT NULL DEFAULT 0,
  rrule TEXT NOT NULL DEFAULT '',
  exdates TEXT NOT NULL DEFAULT '',
  rdates TEXT NOT NULL DEFAULT '',
  recurrence_range TEXT NOT NULL DEFAULT '',
  my_partstat TEXT NOT NULL DEFAULT '',
  source_email_id TEXT,
  updated_at TEXT NOT NULL,
  api_source TEXT NOT NULL DEFAULT '',
  api_calendar_id TEXT NOT NULL DEFAULT '',
  api_event_id TEXT NOT NULL DEFAULT '',
  api_attendees TEXT NOT NULL DEFAULT '',
  api_hash TEXT NOT NULL DEFAULT '',
  api_rev INTEGER NOT NULL DEFAULT 0,
  api_description TEXT NOT NULL DEFAULT '',
  api_video_url TEXT NOT NULL DEFAULT '',
  api_transparent INTEGER NOT NULL DEFAULT 0,
  api_organizer_self INTEGER NOT NULL DEFAULT 0,
  api_reminders TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (account_id, ical_uid, recurrence_id)
);
CREATE INDEX IF NOT EXISTS idx_calendar_events_start ON calendar_events(start_utc);
CREATE TABLE IF NOT EXISTS calendar_event_replies (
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
);
CREATE TABLE IF NOT EXISTS directives (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  matcher TEXT DEFAULT '',
  spec TEXT DEFAULT '',
  source TEXT DEFAULT 'persona',
  is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS checklist_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  dedupe_key TEXT NOT NULL,
  list_id INTEGER DEFAULT 0,
  source_email_id TEXT DEFAULT '',
  sender TEXT DEFAULT '',
  subject TEXT DEFAULT '',
  text TEXT NOT NULL,
  due TEXT DEFAULT '',
  amount TEXT DEFAULT '',
  state TEXT DEFAULT 'open',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  uid TEXT DEFAULT '',
  source TEXT DEFAULT 'ai',
  message_id TEXT DEFAULT '',
  week_of TEXT DEFAULT '',
  sched_account TEXT DEFAULT '',
  sched_calendar TEXT DEFAULT '',
  sched_event TEXT DEFAULT '',
  sched_source TEXT DEFAULT '',
  sched_start TEXT DEFAULT '',
  due_at TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS calendar_api_sync (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  calendar_id TEXT NOT NULL,
  provider TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  sync_token TEXT NOT NULL DEFAULT '',
  window_from TEXT NOT NULL DEFAULT '',
  window_to TEXT NOT NULL DEFAULT '',
  anchored_at TEXT NOT NULL DEFAULT '',
  last_sync_at TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (account_id, calendar_id)
);
CREATE TABLE IF NOT EXISTS calendar_api_accounts (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  provider TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  failures INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL DEFAULT '',
  last_sync_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT '',
  write_granted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS calendar_lists (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  calendar_id TEXT NOT NULL,
  provider TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  is_primary INTEGER NOT NULL DEFAULT 0,
  access_role TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT '',
  selected INTEGER NOT NULL DEFAULT 1,
  sync_state TEXT NOT NULL DEFAULT '',
  sync_error TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (account_id, calendar_id)
);
CREATE TABLE IF NOT EXISTS calendar_hidden (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  calendar_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (account_id, calendar_id)
);
CREATE TABLE IF NOT EXISTS agent_outputs (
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
);
CREATE INDEX IF NOT EXISTS idx_agent_outputs_subject ON agent_outputs(group_id, kind, subject_key, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_outputs_group_kind_created ON agent_outputs(group_id, kind, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_outputs_kind_expires ON agent_outputs(kind, expires_at) WHERE expires_at IS NOT NULL AND expires_at != '';
CREATE TABLE IF NOT EXISTS agent_requests (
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
);
CREATE INDEX IF NOT EXISTS idx_agent_requests_group_status ON agent_requests(group_id, status, created_at);
CREATE INDEX IF NOT EXISTS idx_agent_requests_output ON agent_requests(output_id);
CREATE TABLE IF NOT EXISTS agent_events (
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
);
CREATE INDEX IF NOT EXISTS idx_agent_events_kind_started ON agent_events(kind, started_at);
CREATE TABLE IF NOT EXISTS agent_signals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  sender TEXT NOT NULL DEFAULT '',
  email_id TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_signals_group ON agent_signals(group_id, sender, id);
CREATE TABLE IF NOT EXISTS agent_learnings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  text TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'user',
  status TEXT NOT NULL DEFAULT 'active',
  action TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_learnings_group_status ON agent_learnings(group_id, status, id);
CREATE TABLE IF NOT EXISTS ask_turns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  thread_key TEXT NOT NULL,
  question TEXT NOT NULL,
  answer TEXT NOT NULL,
  read_count INTEGER NOT NULL DEFAULT 0,
  thread_count INTEGER NOT NULL DEFAULT 0,
  partial INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  focus_email_id TEXT NOT NULL DEFAULT '',
  focus_message_id TEXT NOT NULL DEFAULT '',
  focus_subject TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS highlight_items (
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
  updated_at TEXT NOT NULL,
  reopened_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS watch_prompts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL REFERENCES account_groups(id) ON DELETE CASCADE,
  scope TEXT NOT NULL,
  scope_key TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  retired_at TEXT
);
CREATE TABLE IF NOT EXISTS watch_hits (
  prompt_id INTEGER NOT NULL REFERENCES watch_prompts(id) ON DELETE CASCADE,
  thread_key TEXT NOT NULL,
  email_id TEXT NOT NULL,
  said TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  PRIMARY KEY (prompt_id, thread_key)
);
CREATE TABLE IF NOT EXISTS watch_scans (
  email_id TEXT NOT NULL,
  prompt_id INTEGER NOT NULL REFERENCES watch_prompts(id) ON DELETE CASCADE,
  scanned_at TEXT NOT NULL,
  PRIMARY KEY (email_id, prompt_id)
);
CREATE TABLE IF NOT EXISTS watch_feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  prompt_id INTEGER NOT NULL REFERENCES watch_prompts(id) ON DELETE CASCADE,
  verdict TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS work_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  source_email_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'queued',
  report TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  actions_json TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_work_group ON work_items(group_id, status, id);
CREATE TABLE IF NOT EXISTS topic_lists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'user',
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mcp_servers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  resource TEXT NOT NULL DEFAULT '',
  token_endpoint TEXT NOT NULL DEFAULT '',
  client_id TEXT NOT NULL DEFAULT '',
  client_secret_enc TEXT NOT NULL DEFAULT '',
  token_enc TEXT NOT NULL DEFAULT '',
  auth_type TEXT NOT NULL DEFAULT 'oauth',
  allowed_tools TEXT NOT NULL DEFAULT '',
  transport TEXT NOT NULL DEFAULT 'http',
  command TEXT NOT NULL DEFAULT '',
  args TEXT NOT NULL DEFAULT '',
  env_enc TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)SQL";
  // Returns a reference to the one static string, so repeated calls neither copy nor rebuild the
  // text, and the reference stays valid after the function returns, until static objects are
  // destroyed at program exit. It is const because all callers share the same object. The string
  // holds many statements separated by semicolons, so whoever executes it must run the whole
  // script; SQLite's prepare call compiles only the first statement and would stop after
  // account_groups.
  return kSchema;
}

}  // namespace kestiva::db
