// A loopback fake of the Gmail REST API (v1, users "me") for tests, served
// by one of our own HTTP servers on 127.0.0.1.
//
// It speaks the documented wire format: JSON resources with string history
// ids and Google's error document ({"error": {"code", "message",
// "errors": [{"domain", "reason", "message"}], "status"}}), a 401 with
// "authError" for a token it does not accept (one that was rotated away
// included) and Retry-After when a test asks for it. The mailbox is real
// state: labels with their counts, messages stored as raw MIME with label
// ids, and one history id that rises with every change.
//
// Messages, drafts, threads and history: messages.list understands the
// search terms the client sends (after:, before:, rfc822msgid:, from:, to:,
// cc:, subject:, has:attachment, is:read/unread/starred, "-" before a term,
// OR between two terms, free text), excludes Trash and Spam unless asked,
// and pages newest first; messages.get serves the formats metadata, full,
// minimal and raw built from the stored MIME; history.list answers 404 for
// a start id older than the history it keeps (ExpireHistory).
//
// Tests script failures per API method ("users.getProfile",
// "users.labels.list", ...: the names of Google's discovery document) and
// count what reached each method.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace kestiva::net {
class HttpServer;
}

namespace kestiva::testing {

class FakeGmailServer {
 public:
  // A scripted answer that replaces the next request of one API method.
  struct Failure {
    Failure() = default;
    Failure(int status, std::string reason, std::string message, std::string retry_after = "")
        : status(status), reason(std::move(reason)), message(std::move(message)), retry_after(std::move(retry_after)) {}
    int status = 500;
    std::string reason;  // the error item's reason; none when empty
    std::string message = "scripted failure";
    std::string retry_after;  // Retry-After header value; none when empty
  };

  struct Label {
    std::string id;
    std::string name;
    std::string type;  // "system" or "user"
  };

  // Serves the mailbox of `address`, holding the system labels Gmail
  // always has (INBOX, SENT, DRAFT, TRASH, SPAM, IMPORTANT, STARRED, UNREAD,
  // CHAT and the CATEGORY_ labels). `host` is where it listens: 127.0.0.1,
  // or a stand-in for a server on the internet (127.0.0.2).
  static Result<std::unique_ptr<FakeGmailServer>> Start(std::string address = "me@example.com",
                                                        std::string host = "127.0.0.1");
  ~FakeGmailServer();

  // The API root to hand a client: "http://<host>:port".
  std::string BaseURL() const;
  const std::string& address() const { return address_; }

  // ---- Credentials. Only accepted bearer tokens authorise a request.
  void AcceptToken(std::string token);
  // The token stops working (it was rotated away): its requests get 401.
  void RevokeToken(const std::string& token);
  // Also accepts the tokens `check` approves (those a fake token endpoint
  // issued), unless revoked.
  void AcceptTokensWhere(std::function<bool(const std::string&)> check);

  // ---- Mailbox.
  // A user label with Gmail's id form ("Label_<n>"); returns the id.
  std::string AddUserLabel(std::string name);
  void RemoveLabel(const std::string& id);
  std::vector<Label> Labels() const;
  // Stores a message with these label ids; returns its hexadecimal id.
  std::string AddMessage(std::string raw, std::vector<std::string> label_ids);
  // The same with Gmail's internal date (Unix milliseconds).
  std::string AddMessage(std::string raw, std::vector<std::string> label_ids, int64_t internal_date_ms);
  // Deletes the message outright (as users.messages.delete would).
  void DeleteMessage(const std::string& id);
  // Changes labels behind the client's back, with a history record.
  void ModifyLabels(const std::string& id, const std::vector<std::string>& add, const std::vector<std::string>& remove);
  bool HasMessage(const std::string& id) const;
  std::string Raw(const std::string& id) const;
  std::vector<std::string> LabelsOf(const std::string& id) const;
  std::string ThreadOf(const std::string& id) const;
  // Every stored id, ascending.
  std::vector<std::string> MessageIDs() const;
  // messages.get of this id answers `json_text` verbatim (200), whatever
  // the format: hostile or broken resources.
  void SetMessageResource(const std::string& id, std::string json_text);
  // rfc822msgid: then matches any Message-ID that contains the value, the
  // way a loose full-text match could rank a stranger first.
  void SetLooseMessageIDSearch(bool loose);
  // A draft holding the message; returns the draft id.
  std::string AddDraft(std::string raw);
  uint64_t HistoryID() const;
  void SetHistoryID(uint64_t id);
  // History before this id is forgotten: history.list from an older start
  // answers 404.
  void ExpireHistory(uint64_t oldest_kept);
  // A send-as entry; verification status empty for none.
  void AddSendAs(std::string address, std::string verification_status);
  // The topic of the last watch, and whether stop was called after it.
  std::string WatchTopic() const;
  bool Watching() const;

  // ---- Scripting.
  // Answers the next request of `method` with `f` instead of serving it.
  // Queued: several calls fail several requests in order.
  void FailNext(const std::string& method, Failure f);
  // Requests that reached `method` (scripted failures and 401s included).
  int Calls(const std::string& method) const;
  void ResetCalls();
  // The decoded query parameters and the body of the last request of
  // `method`.
  std::vector<std::pair<std::string, std::string>> LastParams(const std::string& method) const;
  std::string LastParam(const std::string& method, const std::string& name) const;
  std::string LastBody(const std::string& method) const;
  // The q of every messages.list since the last ResetCalls, in order.
  std::vector<std::string> Queries() const;
  // The same with the labels each one named (their ids joined by ",").
  struct Listing {
    std::string label_ids, q;
  };
  std::vector<Listing> Listings() const;
  // Every request of `method` is held this long (real time) before it is
  // served, so concurrent callers overlap; MaxInFlight tells how many of
  // them the server saw at once since the last ResetCalls.
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);
  int MaxInFlight(const std::string& method) const;

  struct State;

 private:
  FakeGmailServer() = default;
  std::string address_, host_;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kestiva::testing
