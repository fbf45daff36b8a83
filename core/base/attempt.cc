// The record of one try's end. See attempt.h.
#include "core/base/attempt.h"

#include <array>
#include <utility>

#include "core/base/json.h"
#include "core/base/text.h"

namespace kestiva {
namespace {

using Said = AttemptOutcome::Said;
using Protocol = AttemptOutcome::Protocol;
using Stage = AttemptOutcome::Stage;

constexpr std::array<std::pair<Said, std::string_view>, 4> kSaidNames = {
    {{Said::kAnswer, "answer"}, {Said::kLater, "later"}, {Said::kNothing, "nothing"}, {Said::kForeign, "foreign"}}};
constexpr std::array<std::pair<Protocol, std::string_view>, 6> kProtocolNames = {{{Protocol::kNone, ""},
                                                                                  {Protocol::kIMAP, "imap"},
                                                                                  {Protocol::kSMTP, "smtp"},
                                                                                  {Protocol::kHTTP, "http"},
                                                                                  {Protocol::kHub, "hub"},
                                                                                  {Protocol::kDNS, "dns"}}};
constexpr std::array<std::pair<Stage, std::string_view>, 4> kStageNames = {{{Stage::kConnect, "connect"},
                                                                            {Stage::kGreeting, "greeting"},
                                                                            {Stage::kSignIn, "sign-in"},
                                                                            {Stage::kRequest, "request"}}};

template <class E, size_t N>
std::string_view NameOf(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return "";
}

template <class E, size_t N>
std::optional<E> ValueOf(const std::array<std::pair<E, std::string_view>, N>& names, std::string_view name) {
  for (const auto& [v, n] : names) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// IMAP response codes of trouble that passes (a lock another session
// holds, a limit of connections, the server's own fault, a full mailbox),
// or of the account's sign-in rather than the request: the same request
// may well be taken later.
bool PassingIMAPCode(std::string_view code) {
  for (std::string_view passes : {"INUSE", "LIMIT", "SERVERBUG", "OVERQUOTA", "ALERT", "AUTHENTICATIONFAILED",
                                  "AUTHORIZATIONFAILED", "EXPIRED", "UNAVAILABLE", "CONTACTADMIN"}) {
    if (EqualFoldASCII(code, passes)) return true;
  }
  return false;
}

}  // namespace

bool PermanentProviderStatus(int status) {
  if (status < 400 || status > 499) return false;
  switch (status) {
    case 401:
    case 403:
    case 408:
    case 409:
    case 425:
    case 429:
      return false;
    default:
      return true;
  }
}

std::string_view attemptEndName(AttemptEnd end) {
  switch (end) {
    case AttemptEnd::kAnswered: return "answered";
    case AttemptEnd::kLater: return "later";
    case AttemptEnd::kAway: return "away";
    case AttemptEnd::kOther: break;
  }
  return "other";
}

AttemptEnd EndOf(const AttemptOutcome& o) {
  switch (o.said) {
    case Said::kAnswer: return AttemptEnd::kAnswered;
    case Said::kLater: return AttemptEnd::kLater;
    case Said::kNothing:
    case Said::kForeign: return AttemptEnd::kAway;
  }
  return AttemptEnd::kOther;
}

bool FinalAnswer(const AttemptOutcome& o) {
  if (o.said != Said::kAnswer) return false;
  switch (o.protocol) {
    case Protocol::kSMTP: return o.code >= 500 && o.code <= 599;
    case Protocol::kIMAP:
      return o.stage == Stage::kRequest && (o.status == "NO" || o.status == "BAD") && !PassingIMAPCode(o.reason);
    case Protocol::kHTTP: return PermanentProviderStatus(o.code);
    case Protocol::kHub: return o.code == 422;
    case Protocol::kDNS: return true;
    case Protocol::kNone: break;
  }
  return false;
}

bool OutcomeUnknown(const AttemptOutcome& o) {
  return o.handed && (o.said == Said::kNothing || o.said == Said::kForeign);
}

bool SessionRefusedForLoad(const AttemptOutcome& o) {
  if (o.said == Said::kLater && o.stage != Stage::kRequest) return true;
  if (o.protocol == Protocol::kIMAP && EqualFoldASCII(o.reason, "LIMIT")) return true;
  return (o.protocol == Protocol::kHTTP || o.protocol == Protocol::kHub) && o.code == 429;
}

bool SignInRefused(const AttemptOutcome& o) {
  if (o.said != Said::kAnswer || o.stage != Stage::kSignIn) return false;
  if (o.protocol == Protocol::kIMAP) {
    if (o.status != "NO") return false;
    for (std::string_view passing : {"UNAVAILABLE", "SERVERBUG", "INUSE", "LIMIT"}) {
      if (EqualFoldASCII(o.reason, passing)) return false;
    }
    return true;
  }
  if (o.protocol == Protocol::kSMTP) return o.code >= 500 && o.code <= 599;
  return false;
}

Error WithOutcome(const Error& err, AttemptOutcome o) {
  if (!err) return err;
  return Error::WithPayload(err.Message(), std::move(o), err);
}

const AttemptOutcome* OutcomeOf(const Error& err) { return FindPayload<AttemptOutcome>(err); }

std::string OutcomeWords(std::string_view text) {
  if (size_t nl = text.find_first_of("\r\n"); nl != std::string_view::npos) text = text.substr(0, nl);
  std::string words(TrimSpace(CutUTF8(ToValidUTF8(TrimSpace(text)), 200)));
  while (!words.empty() && words.back() == '.') words.pop_back();
  return std::string(TrimSpace(words));
}

std::string EncodeAttemptOutcome(const AttemptOutcome& o) {
  OrderedJson j;
  j["said"] = std::string(NameOf(kSaidNames, o.said));
  if (o.protocol != Protocol::kNone) j["protocol"] = std::string(NameOf(kProtocolNames, o.protocol));
  j["stage"] = std::string(NameOf(kStageNames, o.stage));
  if (o.code != 0) j["code"] = o.code;
  if (!o.status.empty()) j["status"] = o.status;
  if (!o.reason.empty()) j["reason"] = o.reason;
  if (!o.words.empty()) j["words"] = o.words;
  if (o.retry_after > Duration(0)) {
    j["retry_after_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(o.retry_after).count();
  }
  if (o.handed) j["handed"] = true;
  return DumpJSON(j);
}

std::optional<AttemptOutcome> DecodeAttemptOutcome(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  auto parsed = ParseBoundedJSON(text, JSONLimits{4, 64});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  AttemptOutcome o;
  auto said = text_of("said");
  auto protocol = text_of("protocol");
  auto stage = text_of("stage");
  auto status = text_of("status");
  auto reason = text_of("reason");
  auto words = text_of("words");
  if (!said || !protocol || !stage || !status || !reason || !words) return std::nullopt;
  auto said_v = ValueOf(kSaidNames, *said);
  auto protocol_v = ValueOf(kProtocolNames, *protocol);
  auto stage_v = stage->empty() ? std::optional<Stage>(Stage::kRequest) : ValueOf(kStageNames, *stage);
  if (!said_v || !protocol_v || !stage_v) return std::nullopt;
  o.said = *said_v;
  o.protocol = *protocol_v;
  o.stage = *stage_v;
  o.status = std::move(*status);
  o.reason = std::move(*reason);
  o.words = std::move(*words);
  if (auto it = j.find("code"); it != j.end()) {
    auto code = ExactInteger<int>(*it);
    if (!code || *code < 0 || *code > 999) return std::nullopt;
    o.code = *code;
  }
  if (auto it = j.find("retry_after_ms"); it != j.end()) {
    auto ms = ExactInteger<int64_t>(*it);
    if (!ms || *ms < 0 || *ms > int64_t{7} * 86400 * 1000) return std::nullopt;
    o.retry_after = std::chrono::milliseconds(*ms);
  }
  if (auto it = j.find("handed"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    o.handed = it->get<bool>();
  }
  return o;
}

Json OutcomeJSON(const Error& err) {
  const AttemptOutcome* o = OutcomeOf(err);
  return o == nullptr ? Json(nullptr) : OutcomeJSON(*o);
}

Json OutcomeJSON(const AttemptOutcome& o) {
  auto j = ParseJSON(EncodeAttemptOutcome(o));
  return j ? std::move(*j) : Json(nullptr);
}

}  // namespace kestiva
