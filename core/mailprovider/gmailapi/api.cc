// Gmail REST calls and Google's error document.
#include "core/mailprovider/gmailapi/api.h"

#include <cstdio>

#include "core/base/json.h"
#include "core/base/text.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

// Google writes 64-bit numbers (history ids) as JSON strings and small ones
// as numbers; either is read, anything else is 0.
uint64_t ReadUint(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(it->get<int64_t>());
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s.empty() || s.size() > 20) return 0;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
      if (next / 10 != v) return 0;
      v = next;
    }
    return v;
  }
  return 0;
}

std::string ReadString(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Label ReadLabel(const Json& j) {
  Label l;
  l.id = ReadString(j, "id");
  l.name = ReadString(j, "name");
  l.type = ReadString(j, "type");
  l.messageListVisibility = ReadString(j, "messageListVisibility");
  l.labelListVisibility = ReadString(j, "labelListVisibility");
  l.messagesTotal = static_cast<int64_t>(ReadUint(j, "messagesTotal"));
  l.messagesUnread = static_cast<int64_t>(ReadUint(j, "messagesUnread"));
  return l;
}

Result<Json> ParseObject(std::string_view what, const std::string& body) {
  auto j = ParseJSON(body);
  if (!j) return Fail(Wrap(std::string("gmail api: decode ") + std::string(what), j.error()));
  if (!j->is_object()) return Fail(Errorf("gmail api: decode %s: not a JSON object", std::string(what).c_str()));
  return j;
}

Error MakeApiError(const net::Response& resp) {
  ApiError e;
  e.status = resp.status;
  e.body = resp.body;
  e.header = resp.headers;
  if (auto j = ParseJSON(resp.body); j && j->is_object()) {
    auto err = j->find("error");
    if (err != j->end() && err->is_object()) {
      e.message = ReadString(*err, "message");
      auto items = err->find("errors");
      if (items != err->end() && items->is_array()) {
        for (const auto& item : *items) {
          if (item.is_object()) e.reasons.push_back(ReadString(item, "reason"));
        }
      }
    }
  }
  // Text in the form Google's own client libraries use, so that logs and
  // the text tests of callers ("notFound", "409") read the same.
  std::string text = "googleapi: Error " + std::to_string(e.status);
  if (!e.message.empty()) text += ": " + ToValidUTF8(e.message);
  for (const auto& r : e.reasons) text += ", " + ToValidUTF8(r);
  if (e.message.empty() && e.reasons.empty() && !e.body.empty()) {
    text += ": " + std::string(CutUTF8(ToValidUTF8(e.body), 200));
  }
  return Error::WithPayload(std::move(text), std::move(e));
}

}  // namespace

const ApiError* FindApiError(const Error& err) { return FindPayload<ApiError>(err); }

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

Service::Service(net::Client http, std::string base_url, std::shared_ptr<TokenSource> tokens)
    : http_(std::move(http)), base_url_(std::move(base_url)), tokens_(std::move(tokens)) {}

Result<std::string> Service::Call(const Context& ctx, std::string_view method, std::string_view path,
                                  std::string body) const {
  auto token = tokens_->GetToken();
  if (!token) return Fail(Wrap("gmail api: token", token.error()));
  net::Request req;
  req.method = std::string(method);
  req.url = base_url_ + "/gmail/v1/users/me/" + std::string(path);
  req.headers.Set("Authorization", token->token_type + " " + token->access_token);
  req.headers.Set("Accept", "application/json");
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(MakeApiError(*resp));
  return std::move(resp->body);
}

Result<Profile> Service::GetProfile(const Context& ctx) const {
  auto body = Call(ctx, "GET", "profile", "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("profile", *body);
  if (!j) return Fail(j.error());
  Profile p;
  p.emailAddress = ReadString(*j, "emailAddress");
  p.messagesTotal = static_cast<int64_t>(ReadUint(*j, "messagesTotal"));
  p.threadsTotal = static_cast<int64_t>(ReadUint(*j, "threadsTotal"));
  p.historyId = ReadUint(*j, "historyId");
  return p;
}

Result<std::vector<Label>> Service::ListLabels(const Context& ctx) const {
  auto body = Call(ctx, "GET", "labels", "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("labels", *body);
  if (!j) return Fail(j.error());
  std::vector<Label> out;
  auto labels = j->find("labels");
  if (labels != j->end() && labels->is_array()) {
    for (const auto& l : *labels) {
      if (l.is_object()) out.push_back(ReadLabel(l));
    }
  }
  return out;
}

Result<Label> Service::GetLabel(const Context& ctx, const std::string& id) const {
  auto body = Call(ctx, "GET", "labels/" + EscapePathSegment(id), "");
  if (!body) return Fail(body.error());
  auto j = ParseObject("label", *body);
  if (!j) return Fail(j.error());
  return ReadLabel(*j);
}

Result<Label> Service::CreateLabel(const Context& ctx, const Label& label) const {
  OrderedJson req = {{"name", label.name},
                     {"labelListVisibility", label.labelListVisibility},
                     {"messageListVisibility", label.messageListVisibility}};
  auto body = Call(ctx, "POST", "labels", DumpJSON(req));
  if (!body) return Fail(body.error());
  auto j = ParseObject("label", *body);
  if (!j) return Fail(j.error());
  return ReadLabel(*j);
}

Result<Label> Service::PatchLabelName(const Context& ctx, const std::string& id, const std::string& name) const {
  OrderedJson req = {{"name", name}};
  auto body = Call(ctx, "PATCH", "labels/" + EscapePathSegment(id), DumpJSON(req));
  if (!body) return Fail(body.error());
  auto j = ParseObject("label", *body);
  if (!j) return Fail(j.error());
  return ReadLabel(*j);
}

}  // namespace kestiva::mailprovider::gmailapi
