// A small client of the Gmail REST API (v1, always the user "me") over our
// HTTP client: the calls the provider makes, each one request, and Google's
// JSON errors turned into ApiError values.
//
// A Service is cheap: it holds a copy of the provider's net::Client (copies
// share the idle connections) and the token source, and asks the source for
// a token before every request, so a token refreshed elsewhere is used at
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"

namespace kestiva::mailprovider::gmailapi {

// An HTTP error of the API, carried as the payload of the returned Error.
struct ApiError {
  int status = 0;
  std::string message;               // error.message of Google's document
  std::string body;                  // the response body as received
  net::Headers header;               // the response header
  std::vector<std::string> reasons;  // error.errors[].reason, in order
};

// An answer that is not the JSON resource it should be. Callers that read
// many messages drop the one message rather than the whole call.
extern const Error ErrMalformedResource;

// The first ApiError along err's chain, or nullptr.
const ApiError* FindApiError(const Error& err);

// An OAuth bearer token.
struct Token {
  std::string access_token;
  std::string token_type = "Bearer";
  TimePoint expiry{};  // zero when unknown
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<Token> GetToken() = 0;
};

struct Profile {
  std::string emailAddress;
  int64_t messagesTotal = 0;
  int64_t threadsTotal = 0;
  uint64_t historyId = 0;
};

struct Label {
  std::string id;
  std::string name;
  std::string type;  // "system" or "user"
  std::string messageListVisibility;
  std::string labelListVisibility;
  int64_t messagesTotal = 0;
  int64_t messagesUnread = 0;
};

// A part of a message's MIME tree as the API reports it. Body data is
// URL-safe base64 text as received; a part nested deeper than
// kMaxPartDepth is kept without its children.
struct MessagePartHeader {
  std::string name;
  std::string value;
};
struct MessagePartBody {
  std::string attachmentId;
  int64_t size = 0;
  std::string data;
};
struct MessagePart {
  std::string partId;
  std::string mimeType;
  std::string filename;
  std::vector<MessagePartHeader> headers;
  MessagePartBody body;
  std::vector<MessagePart> parts;
};
inline constexpr int kMaxPartDepth = 64;

struct Message {
  std::string id;
  std::string threadId;
  std::vector<std::string> labelIds;
  std::string snippet;
  uint64_t historyId = 0;
  int64_t internalDate = 0;  // Unix milliseconds
  std::optional<MessagePart> payload;
  std::string raw;  // URL-safe base64 of the whole message ("raw" format)
};

// A message resource as the API answers it (JSON text).
Result<Message> ParseMessage(const std::string& body);

// users.messages.list parameters; empty fields are not sent, except q when
// send_q is set.
struct ListQuery {
  std::string q;
  bool send_q = false;
  int maxResults = 0;
  std::string fields;
  std::vector<std::string> labelIds;
  bool includeSpamTrash = false;
  std::string pageToken;
};
struct MessageRef {
  std::string id;
  std::string threadId;
};
struct MessageList {
  std::vector<MessageRef> messages;
  std::string nextPageToken;
};

struct DraftRef {
  std::string id;
  std::string messageId;
};
struct DraftList {
  std::vector<DraftRef> drafts;
  std::string nextPageToken;
};

// One record of users.history.list: the ids it touched per kind.
struct HistoryRecord {
  uint64_t id = 0;
  std::vector<std::string> messagesAdded, messagesDeleted, labelsAdded, labelsRemoved;
};
struct HistoryPage {
  std::vector<HistoryRecord> history;
  uint64_t historyId = 0;
  std::string nextPageToken;
};

struct SendAs {
  std::string sendAsEmail;
  std::string verificationStatus;
};

struct WatchResponse {
  uint64_t historyId = 0;
  int64_t expiration = 0;  // Unix milliseconds
};

class Service {
 public:
  // base_url is the API root without a trailing slash
  // ("https://gmail.googleapis.com").
  Service(net::Client http, std::string base_url, std::shared_ptr<TokenSource> tokens);

  Result<Profile> GetProfile(const Context& ctx) const;
  Result<std::vector<Label>> ListLabels(const Context& ctx) const;
  Result<Label> GetLabel(const Context& ctx, const std::string& id) const;
  // Sends name and the two visibilities.
  Result<Label> CreateLabel(const Context& ctx, const Label& label) const;
  // Changes the name only.
  Result<Label> PatchLabelName(const Context& ctx, const std::string& id, const std::string& name) const;

  // ---- Messages. Every id is Gmail's hexadecimal id.
  Result<MessageList> ListMessages(const Context& ctx, const ListQuery& q) const;
  // format: "metadata", "full", "minimal" or "raw"; headers only with
  // "metadata"; fields empty for the whole resource.
  Result<Message> GetMessage(const Context& ctx, const std::string& id, const std::string& format,
                             const std::vector<std::string>& metadataHeaders, const std::string& fields = "") const;
  // The attachment's data, URL-safe base64 as received.
  Result<std::string> GetAttachment(const Context& ctx, const std::string& message_id,
                                    const std::string& attachment_id) const;
  Error ModifyMessage(const Context& ctx, const std::string& id, const std::vector<std::string>& add,
                      const std::vector<std::string>& remove) const;
  Error BatchModify(const Context& ctx, const std::vector<std::string>& ids, const std::vector<std::string>& add,
                    const std::vector<std::string>& remove) const;
  Error TrashMessage(const Context& ctx, const std::string& id) const;
  // raw is the URL-safe base64 message; thread_id empty: none sent.
  Result<MessageRef> SendMessage(const Context& ctx, const std::string& raw, const std::string& thread_id) const;
  Result<MessageRef> InsertMessage(const Context& ctx, const std::string& raw, const std::vector<std::string>& labelIds,
                                   const std::string& internalDateSource) const;
  Result<DraftRef> CreateDraft(const Context& ctx, const std::string& raw) const;
  Result<DraftList> ListDrafts(const Context& ctx, int maxResults, const std::string& pageToken) const;
  Error DeleteDraft(const Context& ctx, const std::string& id) const;
  Result<std::vector<Message>> GetThread(const Context& ctx, const std::string& id, const std::string& format,
                                         const std::vector<std::string>& metadataHeaders) const;
  Result<HistoryPage> ListHistory(const Context& ctx, uint64_t startHistoryId, int maxResults,
                                  const std::string& fields, const std::string& pageToken) const;
  // An empty answer gives an empty list.
  Result<std::vector<SendAs>> ListSendAs(const Context& ctx) const;
  Result<WatchResponse> Watch(const Context& ctx, const std::string& topic, const std::vector<std::string>& labelIds,
                              const std::string& labelFilterAction) const;
  Error Stop(const Context& ctx) const;

  // One request to "<root>/gmail/v1/users/me/<path>" (path may carry a
  // query); a JSON body when body is not empty. The answer's body on 2xx,
  // else an ApiError.
  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view path, std::string body) const;

 private:
  net::Client http_;
  std::string base_url_;
  std::shared_ptr<TokenSource> tokens_;
};

// The error of a result, empty on success: what a Do call returns.
template <class T>
Error ResultError(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Percent-escapes a path segment (label and message ids are opaque).
std::string EscapePathSegment(std::string_view s);

}  // namespace kestiva::mailprovider::gmailapi
