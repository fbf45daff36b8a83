// The hub's executor of the phone's mail commands: the kinds no earlier
// stage of the hub's dispatch claimed. It reads the command, acts on the
// user's hub mail database through the shared mail services and answers
// the phone's result record. Refusals are answers ({"ok": false, "error"}),
// never errors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::agent::llm {
class Completer;
}
namespace kestiva::services::email {
class EmailService;
}
namespace kestiva::services::mailbox {
class MailboxActions;
}
namespace kestiva::services::send {
class SendService;
}
namespace kestiva::services::search {
class SearchService;
}
namespace kestiva::services::edition {
struct FeedEdition;
}
namespace kestiva::services::agenttools {
class AgentToolHost;
class ToolRegistry;
}

namespace kestiva::services::lumbetexec {

// Staged phone uploads: resolve an upload id to its file, and remove the
// ones a queued send used.
struct UploadResolver {
  struct File {
    std::string path;
    std::string filename;  // empty: none recorded
  };
  std::function<std::optional<File>(const std::string& upload_id)> resolve;
  std::function<void(const std::vector<std::string>& upload_ids)> consume;
};

struct ExecInputs {
  std::shared_ptr<db::Database> DB;
  // The user's mail services; each may be absent, and the kinds that need
  // it then refuse.
  std::shared_ptr<email::EmailService> Mail;
  std::shared_ptr<mailbox::MailboxActions> Mailbox;
  std::shared_ptr<send::SendService> Send;
  // The stored or fetched full body (plain, HTML) of a message.
  std::function<Result<std::pair<std::string, std::string>>(const std::string& email_id)> FullBody;
  // The group's model; absent or null: "ask" refuses.
  std::function<std::shared_ptr<const agent::llm::Completer>(int64_t group_id)> Model;
  // Other people's free/busy for the assistant's tool; null: the tool is
  // not offered.
  std::shared_ptr<agenttools::AgentToolHost> ToolHost;
  // The assistant's tools for "ask"; null: the process's table.
  std::shared_ptr<const agenttools::ToolRegistry> Tools;
  // Builds and stores the phone snapshot now; absent: "refresh" only
  // answers.
  std::function<Error()> Snapshot;
  const UploadResolver* Uploads = nullptr;
  // Whether the send pipeline already accepted a send of that Message-ID
  // from the account; absent: never.
  std::function<bool(int64_t account_id, const std::string& message_id)> AlreadyAccepted;
  // Why the changes and sends of the account made here would never reach
  // its mail server (the user's words), or none. Such a change is refused
  // before anything is queued: taken, it would be answered done and never
  // made. Absent: every account is served.
  std::function<Error(int64_t account_id)> Unserved;
  // The user's post-sync hook of an account (devices told, snapshot
  // kicked); absent: none.
  std::function<void(int64_t account_id)> PostSync;
  // The user's edition AI hook, run on every edition built here; absent:
  // editions carry no AI.
  std::function<void(const Context& ctx, edition::FeedEdition& e)> EditionAI;
  // The user's search service; its one server-search slot is the phone's
  // whole-mailbox search, so a newer one cancels the older. Absent: local
  // search only.
  std::shared_ptr<search::SearchService> Search;
  Clock* clock = nullptr;  // null: the real clock
};

// Whether the executor answers commands of this "type"; every other type
// is refused as not supported.
bool IsLumbetExecutorKind(std::string_view type);

// The answer's JSON text; an error only when no answer can be written.
Result<std::string> ExecuteLumbetCommandWithTools(const Context& ctx, std::string_view command,
                                                  const ExecInputs& in);

// The user-facing text of a failed send.
std::string lumbetSendError(const Error& err);

}  // namespace kestiva::services::lumbetexec
