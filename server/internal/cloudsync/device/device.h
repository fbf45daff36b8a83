// What the devices read and ask of the engine through the hub's mail
// routes: feed pages and their side channels, rows, folder lists, status
// and progress, the folder catalogue, server search, bodies, attachments
// and calendar parts, triage and sends. Every operation is keyed by the
// user; an address the user's database does not hold reads as empty (the
// cursor handed in comes back), never as another user's account.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/messages/feed.h"
#include "core/wire/cloudmail.h"
#include "server/internal/api/mail_engine.h"
#include "core/db/sqlite/database.h"
#include "server/internal/cloudsync/hubstore.h"

namespace kestiva::server::cloudsync {

class Engine;

// ---- Feed readers (the user is opened when it is not loaded).
Result<db::CloudPage> MailChanges(Engine& e, const std::string& user_id, const std::string& address, int64_t since,
                                  int limit, const db::CloudPullOptions& opts);
Result<db::CloudPage> MailOlder(Engine& e, const std::string& user_id, const std::string& address, int64_t before,
                                int limit);
Result<std::optional<db::CloudMailRow>> MailRow(Engine& e, const std::string& user_id, const std::string& address,
                                                const std::string& message_id);
// nullopt: the user's database does not hold the account (the route says
// so rather than letting a device empty its copy of the folder).
Result<std::optional<std::vector<std::string>>> MailFolderMembers(Engine& e, const std::string& user_id,
                                                                  const std::string& address,
                                                                  const std::string& folder, const std::string& after,
                                                                  int limit);
Result<std::vector<db::FeedTombstonePrune>> MailTombstonePrunes(Engine& e, const std::string& user_id,
                                                                const std::string& address, int64_t since);

// ---- What rides along with a feed page; failures are logged and read as
// empty. Only a loaded user answers.
std::vector<HubTriageFailure> TriageFailures(Engine& e, const std::string& user_id, const std::string& address,
                                             int64_t since);
std::vector<api::AgentOutputNotice> AgentOutputs(Engine& e, const std::string& user_id, const std::string& address,
                                                 int64_t since);
bool BackfillComplete(Engine& e, const std::string& user_id, const std::string& address);
// The running session's connection state; none without a session or
// before it has a state.
std::optional<api::AccountConnection> AccountLiveHealth(Engine& e, const std::string& user_id,
                                                        const std::string& address);
std::vector<api::AccountDownloadProgress> DownloadStatus(Engine& e, const std::string& user_id);

// ---- History and folders (through the user's sync services).
Result<api::CountEstimate> EstimateCounts(Engine& e, const std::string& user_id, const std::string& address,
                                          const std::vector<int64_t>& windows);
Result<std::map<std::string, std::vector<api::FolderSettingsRow>>> FolderCatalog(Engine& e,
                                                                                const std::string& user_id);
Error SetFolderExcluded(Engine& e, const std::string& user_id, const std::string& address,
                        const std::string& remote_name, bool excluded, bool delete_local);

// ---- Search (the provider, under a 40 s bound; hits fetched and stored).
Result<api::MailSearchResult> MailSearch(Engine& e, const Context& ctx, const std::string& user_id,
                                         const std::string& address, const std::string& query, int limit);

// ---- Bodies, attachments and calendar parts: the stored copy, else the
// provider under the engine's budget, gate and negative cache.
api::MailBodyAnswer MailBodyOpenWith(Engine& e, const std::string& user_id, const std::string& account,
                                     const std::string& message_id, bool prefetch, bool priority, bool extras);
Result<api::BodyPrefetch> MailBodyPrefetch(Engine& e, const std::string& user_id, const std::string& account,
                                           const std::string& message_id);
Result<std::optional<api::AttachmentBytes>> MailAttachment(Engine& e, const Context& ctx, const std::string& user_id,
                                                           const std::string& account, const std::string& message_id,
                                                           const std::string& part);
Result<std::optional<std::vector<std::string>>> MailCalendarParts(Engine& e, const Context& ctx,
                                                                  const std::string& user_id,
                                                                  const std::string& account,
                                                                  const std::string& message_id);

// ---- Triage and sends.
// ctx bounds the look-up at the provider of a message the hub does not
// hold; once it is spent such a message answers "not yet on server".
Error ApplyTriage(Engine& e, const Context& ctx, const std::string& user_id, const std::string& address,
                  const wire::CloudTriageRequest& req);
// "queued" or "duplicate".
Result<std::string> SendMail(Engine& e, const std::string& user_id, const std::string& address,
                             const wire::MailSendRequest& req);
// `rsvp`: the device's message is a reply to an invitation, with the answer
// it carries. The hub's copy keeps that answer, and a copy the hub could
// not send is the device's to send again: it leaves the hub's queue when it
// fails for good, so that no requeue of the hub's mails an answer the
// device may have undone since.
Result<std::string> SendRawMail(Engine& e, const std::string& user_id, const std::string& address,
                                const std::string& raw_base64, const std::string& message_id,
                                const std::vector<std::string>& recipients, const std::string& sent_folder,
                                const std::optional<wire::MailSendRSVP>& rsvp = std::nullopt);
bool IsSendTooLarge(const Error& err);

}  // namespace kestiva::server::cloudsync
