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
// Tests script failures per API method ("users.getProfile",
// "users.labels.list", ...: the names of Google's discovery document) and
// count what reached each method.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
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
  // CHAT and the CATEGORY_ labels).
  static Result<std::unique_ptr<FakeGmailServer>> Start(std::string address = "me@example.com");
  ~FakeGmailServer();

  // The API root to hand a client: "http://127.0.0.1:port".
  std::string BaseURL() const;
  const std::string& address() const { return address_; }

  // ---- Credentials. Only accepted bearer tokens authorise a request.
  void AcceptToken(std::string token);
  // The token stops working (it was rotated away): its requests get 401.
  void RevokeToken(const std::string& token);

  // ---- Mailbox.
  // A user label with Gmail's id form ("Label_<n>"); returns the id.
  std::string AddUserLabel(std::string name);
  void RemoveLabel(const std::string& id);
  std::vector<Label> Labels() const;
  // Stores a message with these label ids; returns its hexadecimal id.
  std::string AddMessage(std::string raw, std::vector<std::string> label_ids);
  uint64_t HistoryID() const;
  void SetHistoryID(uint64_t id);

  // ---- Scripting.
  // Answers the next request of `method` with `f` instead of serving it.
  // Queued: several calls fail several requests in order.
  void FailNext(const std::string& method, Failure f);
  // Requests that reached `method` (scripted failures and 401s included).
  int Calls(const std::string& method) const;
  void ResetCalls();
  // Every request of `method` is held this long (real time) before it is
  // served, so concurrent callers overlap; MaxInFlight tells how many of
  // them the server saw at once since the last ResetCalls.
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);
  int MaxInFlight(const std::string& method) const;

  struct State;

 private:
  FakeGmailServer() = default;
  std::string address_;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kestiva::testing
