#include "core/wire/crossdevice.h"

#include "core/e2e/config.h"
#include "core/e2e/transport.h"
#include "core/join/client.h"
#include "core/join/join.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const join::Status& s) {
  j = OrderedJson::object();
  j["requestId"] = s.RequestID;
  j["state"] = s.State;
  if (!s.SAS.empty()) j["sas"] = s.SAS;
  if (!s.HubID.empty()) j["hubId"] = s.HubID;
  j["expiresAt"] = s.ExpiresAt;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (s.HubSeen) j["hubSeen"] = true;
  if (s.CodeReady) j["codeReady"] = true;
  if (s.Legacy) j["legacy"] = true;
}

void to_json(OrderedJson& j, const join::Answer& a) { j = OrderedJson::parse(join::AnswerJSON(a)); }

std::string AttemptRecordText(const join::AttemptRecord& r) {
  OrderedJson j;
  j["rid"] = r.RequestID;
  j["email"] = r.Email;
  j["device"] = r.DeviceName;
  j["started"] = r.Started;
  if (r.Long) j["long"] = true;
  j["priv"] = r.Priv;
  j["nonce"] = r.Nonce;
  if (!r.NoticeHubID.empty()) j["hubId"] = r.NoticeHubID;
  if (!r.NoticeHubPK.empty()) j["hubPk"] = r.NoticeHubPK;
  if (!r.NoticeKey.empty()) j["k"] = r.NoticeKey;
  if (!r.NoticeSAS.empty()) j["sas"] = r.NoticeSAS;
  if (r.Final) j["final"] = *r.Final;
  if (r.Mismatch) j["mismatch"] = true;
  if (r.Conflict) j["conflict"] = true;
  if (r.Superseded) j["sup"] = true;
  if (r.LastSearchOK != 0) j["lastOk"] = r.LastSearchOK;
  if (!r.CancelSecret.empty()) j["cs"] = r.CancelSecret;
  if (!r.TypedKey.empty()) j["tk"] = r.TypedKey;
  return DumpJSON(j);
}

Result<join::AttemptRecord> ParseAttemptRecord(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(Wrap("join: attempt record", j.error()));
  if (!j->is_object()) return Fail(Error::New("join: attempt record: not an object"));
  join::AttemptRecord r;
  try {
    ReadKey(*j, "rid", r.RequestID);
    ReadKey(*j, "email", r.Email);
    ReadKey(*j, "device", r.DeviceName);
    ReadKey(*j, "started", r.Started);
    ReadKey(*j, "long", r.Long);
    ReadKey(*j, "priv", r.Priv);
    ReadKey(*j, "nonce", r.Nonce);
    ReadKey(*j, "hubId", r.NoticeHubID);
    ReadKey(*j, "hubPk", r.NoticeHubPK);
    ReadKey(*j, "k", r.NoticeKey);
    ReadKey(*j, "sas", r.NoticeSAS);
    ReadKey(*j, "mismatch", r.Mismatch);
    ReadKey(*j, "conflict", r.Conflict);
    ReadKey(*j, "sup", r.Superseded);
    ReadKey(*j, "lastOk", r.LastSearchOK);
    ReadKey(*j, "cs", r.CancelSecret);
    ReadKey(*j, "tk", r.TypedKey);
  } catch (const std::exception& e) {
    return Fail(Wrap("join: attempt record", Error::New(e.what())));
  }
  if (j->contains("final") && !j->at("final").is_null()) {
    auto a = join::ParseAnswerJSON(j->at("final").dump());
    if (!a) return Fail(Error::New("join: attempt record: final answer malformed"));
    r.Final = std::move(*a);
  }
  return r;
}

OrderedJson CodeErrorJSON(const Error& err) {
  OrderedJson j;
  j["error"] = err.Message();
  const join::CodeError* c = join::FindCodeError(err);
  j["triesLeft"] = c ? c->TriesLeft : -1;
  return j;
}

HubAdvice AdviceFor(const Error& err) {
  if (Is(err, e2e::ErrPinMismatch) || Is(err, e2e::ErrBadConfigSignature) || Is(err, e2e::ErrHubMismatch)) {
    return HubAdvice::kPairAgain;
  }
  if (Is(err, e2e::ErrSealedChannelUnsupported)) return HubAdvice::kUpdateHub;
  return HubAdvice::kNone;
}

OrderedJson HubErrorJSON(const Error& err) {
  OrderedJson j;
  j["error"] = err.Message();
  switch (AdviceFor(err)) {
    case HubAdvice::kPairAgain: j["advice"] = "pair_again"; break;
    case HubAdvice::kUpdateHub: j["advice"] = "update_hub"; break;
    case HubAdvice::kNone: break;
  }
  return j;
}

OrderedJson FingerprintJSON(std::string_view identity_pub) {
  OrderedJson j;
  j["key"] = join::KeyText(identity_pub);
  j["fingerprint"] = e2e::Fingerprint(identity_pub);
  return j;
}

}  // namespace kestiva::wire
