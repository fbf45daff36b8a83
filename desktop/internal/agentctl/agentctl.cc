// The agent control service; see agentctl.h.
#include "desktop/internal/agentctl/agentctl.h"

#include "core/base/log.h"
#include "core/db/agent/agent.h"

namespace kestiva::agentctl {

namespace {

// Built on the first call and kept for the whole process, so returning a reference is fine.
const Error& NotConfigured() {
  static const Error kErr = Error::New("agent: not configured");
  return kErr;
}

}  // namespace

OrderedJson ToJSON(const Status& s) {
  return {{"runs", s.Runs}, {"runner", s.Runner}, {"kinds", s.Kinds}, {"hasCompleter", s.HasCompleter}};
}

// A missing engine is an answer, not an error: runner "none", no kinds, both flags false.
Status Service::GetAgentStatus(int64_t group_id) {
  Status s;
  if (!Engine) {
    s.Runner = "none";
    return s;
  }
  s.Runs = Engine->Owns(group_id);
  // Follows Owns alone; whether Cross is set plays no part.
  s.Runner = s.Runs ? "this device" : "sync server";
  s.Kinds = Engine->Producers.Kinds();
  s.HasCompleter = Engine->HasCompleterFor(group_id);
  return s;
}

Result<std::optional<Json>> Service::GetThreadSummary(int64_t group_id, const std::string& thread_key) {
  if (!Engine || !Engine->DB) return std::optional<Json>();
  // The engine's own clock, when set, decides which summaries have expired.
  auto out = db::LatestAgentOutput(*Engine->DB, group_id, "thread.summary", thread_key,
                                   Engine->Now ? Engine->Now() : std::chrono::system_clock::now());
  if (!out) return Fail(out.error());
  if (!*out) return std::optional<Json>();
  auto j = ParseJSON((*out)->Payload);
  if (!j) return Fail(Wrap("agent: stored thread summary is unreadable", j.error()));
  // Valid JSON such as a list or a bare string is refused too, so callers get an object or
  // nothing.
  if (!j->is_object()) {
    return Fail(Error::New("agent: stored thread summary is unreadable: not a JSON object"));
  }
  return std::optional<Json>(std::move(*j));
}

Result<Json> Service::summarise(const Context& parent, int64_t group_id, const std::string& thread_key,
                                bool refresh) {
  if (!Engine) return Fail(NotConfigured());
  if (Engine->Owns(group_id)) {
    auto [ctx, cancel] = WithTimeout(parent, SummaryLimit);
    // Produce reports only a count and an error, so the summary itself is read back from the
    // database.
    agent::Counted made = Engine->Produce(ctx, group_id, "thread.summary", OrderedJson{{"thread_key", thread_key}});
    cancel();
    // Checked before the read, or a failed run would pass off an older stored summary as new.
    if (made.err) return Fail(made.err);
    auto stored = GetThreadSummary(group_id, thread_key);
    if (!stored) return Fail(stored.error());
    return *stored ? **stored : Json(nullptr);
  }
  if (Cross) {
    auto [ctx, cancel] = WithTimeout(parent, SummaryLimit);
    auto answer = Cross->ThreadSummary(ctx, group_id, thread_key, refresh);
    cancel();
    if (answer) {
      // An empty answer from the server is final and becomes null; the synced copy is not tried.
      if (!*answer) return Json(nullptr);
      auto j = ParseJSON(**answer);
      if (j) return *j;
      // Turns an unreadable answer into a failure, so it takes the same log line and fallback as a
      // failed call.
      answer = Fail(Wrap("agent: the sync server's summary is unreadable", j.error()));
    }
    Logf("agent: thread summary via sync server failed (group=%lld), using the synced copy: %s",
         static_cast<long long>(group_id), answer.error().Message().c_str());
  }
  // Also reached directly when Cross is absent. Unlike on an owning device, finding nothing here
  // is an error, not null.
  auto stored = GetThreadSummary(group_id, thread_key);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(Error::New("agent: Kestiva cannot reach your sync server. Try again later"));
  return **stored;
}

Result<Json> Service::SummariseThread(const Context& ctx, int64_t group_id, const std::string& thread_key) {
  return summarise(ctx, group_id, thread_key, false);
}

Result<Json> Service::RefreshThreadSummary(const Context& ctx, int64_t group_id, const std::string& thread_key) {
  return summarise(ctx, group_id, thread_key, true);
}

Result<int> Service::RunAskRank(const Context& parent, int64_t group_id) {
  if (!Engine) return Fail(NotConfigured());
  // Ranking has no route through the server and no stored fallback, so a group run elsewhere is
  // refused.
  if (!Engine->Owns(group_id)) {
    return Fail(Error::New("the sync server runs this group's agent work, not this device"));
  }
  auto [ctx, cancel] = WithTimeout(parent, RankLimit);
  agent::Counted ran = Engine->Produce(ctx, group_id, "ask.rank");
  cancel();
  if (ran.err) return Fail(ran.err);
  return ran.count;
}

}  // namespace kestiva::agentctl
