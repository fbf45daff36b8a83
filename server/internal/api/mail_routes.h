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
