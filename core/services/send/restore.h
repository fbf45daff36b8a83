// Taking a queued message back into a draft, for a send the user cancels.
//
// The draft is what the user left in the composer: the fields the send
// recorded when it was queued (recipients, subject, the text and HTML as
// typed, the answered message). Their attachments' bytes come out of the
// outbox message, which holds every one of them whatever its source (a
// picked file that may since be gone, a part carried from another message,
// a pasted picture): files are written into a folder of the draft's own,
// and pasted pictures go back into the HTML as the data URLs they were.
// A send queued without those fields is read from the message itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/drafts_store.h"
#include "core/db/operations/payloads.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::send {

// One leaf of a message other than its text and HTML bodies.
struct OutboxPart {
  std::string Filename;
  std::string MIMEType;   // lower case, without parameters
  std::string ContentID;  // without angle brackets
  bool Inline = false;    // shown in the HTML (inline, or inside multipart/related)
  std::string Bytes;      // transfer-decoded
};

struct OutboxMessage {
  std::string Subject;
  std::vector<std::string> To, Cc;
  std::string Text, HTML;  // the first text/plain and text/html bodies
  std::vector<OutboxPart> Parts;
};

// The message of an outbox file; an error when it does not read as one.
Result<OutboxMessage> ReadOutboxMessage(std::string_view raw);

struct RestoredDraft {
  db::Draft Draft;
  // The folder made for the draft's files ("" when it has none); the
  // caller removes it when the draft is not kept.
  std::string FilesDir;
};

// The draft of the message queued with `payload` and `raw` for `account`.
// `files_root` is where the draft's folder is made; `parent_exists` tells
// whether the answered message is still stored (an answer to a message
// that is gone comes back as a new message to the same people). The
// draft has no send time and carries the Message-ID the send was asked
// for, if any; a new id, and a new draft Message-ID when there is none,
// are the caller's.
Result<RestoredDraft> RestoreDraft(const db::SendPayload& payload, std::string_view raw, const db::Account& account,
                                   const std::string& files_root, bool parent_exists);

// The name a file of a restored draft gets on disk: the last path element,
// without control characters, at most 200 bytes; "attachment" for a name
// that leaves nothing (or only dots).
std::string DraftFileName(std::string_view name);

// The paths a draft's attachment list names.
std::vector<std::string> DraftFilePaths(const db::Draft& draft);

// Removes those of `paths` that lie in a folder of `files_root` and that
// nothing refers to any more: no draft (other than `leaving_draft`, one
// that is on its way out) and no send that is not sent yet (a send the sync
// server builds reads its files when it goes). Emptied folders go too;
// paths elsewhere are the user's own and stay. When what refers to the
// files cannot be read, every file stays.
void ReleaseDraftFiles(db::Database& db, const std::vector<std::string>& paths, const std::string& files_root,
                       const std::string& leaving_draft = "");

// Removes everything under `files_root` that no draft and no unsent send
// refers to: what a draft left behind when its files were taken off it
// before this program kept track, or when it stopped between writing and
// removing them. Run before anything can write into the folder (before a
// composer opens or a send can be cancelled): a file being written then
// is not referred to yet. The number of files removed.
Result<int> SweepDraftFiles(db::Database& db, const std::string& files_root);

}  // namespace kestiva::services::send
