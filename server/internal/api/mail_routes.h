// The hub's mail, calendar and AI routes for devices and the provider push
// receivers; MailRoutes registers them in the route table.
#pragma once

#include <vector>

#include "server/internal/api/server.h"

namespace kestiva::server::api {

void MailRoutes(std::vector<Route>& routes);

// The mail feed and the tag and receipt feeds (mail_feed.cc).
void MailChanges(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailTags(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailReceipts(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
// History, rows, search and folders (mail_history.cc).
void MailOlder(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailRow(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailSearch(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailFolders(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailFolderExcluded(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailFolderMembers(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
// Bodies, attachments, calendar parts and progress (mail_content.cc).
void MailBody(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailAttachment(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailCalendarParts(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailDownloadStatus(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailEstimateCounts(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailSetBackfillCeiling(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
// Remote images and tracker firing (mail_images.cc).
void MailImage(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailTrackersFire(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
// Triage and sends (mail_triage.cc).
void MailTriage(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailTriageBatch(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailSend(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void MailSendRaw(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
// A raw send must be refused as a join notice: its Message-ID has the
// notice form, or its decoded headers carry the notice markers.
bool RefuseJoinNoticeRaw(std::string_view raw, std::string_view message_id);
// The calendar grid (calendar_routes.cc).
void CalendarAPIEvents(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void CalendarCalendars(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void CalendarFreeBusy(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void CalendarVisibility(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void CalendarEvent(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
// A CalendarGridError in the chain answers its status with {"error",
// "message"}; anything else is logged under `label` and answered 500
// "server_error".
void WriteCalendarGridError(net::ResponseWriter& w, const std::string& label, const std::string& user,
                            const Error& err);
// The hub AI routes (agent_routes.cc).
void AgentCommandIntent(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentReplyDraft(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentThreadSummary(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentEmailFacts(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentEditionAI(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentAskInbox(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentAskThread(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentSignal(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentSummarizeInbox(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentInboxHighlights(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentWatchSweep(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentWorkCreate(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentWorkList(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentWorkGet(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void AgentWorkDelete(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
// Provider push receivers (push_receivers.cc).
void GmailPush(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void GraphNotify(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void GcalNotify(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

// The relay-forwarded Gmail push body: the mailbox address and its history
// id (0 when absent, null or empty).
struct RelayGmailPush {
  std::string address;
  uint64_t history_id = 0;
};
Result<RelayGmailPush> DecodeRelayGmailPush(std::string_view body);

}  // namespace kestiva::server::api
