// Work items: the service's operations, the workers and the hub delegation;
// see work_service.h. The analysis itself is in analysis.cc.
#include "core/services/work/work_service.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/services/agentactions/actions.h"
#include "core/services/hubagent/hubagent.h"

namespace kestiva::services::work {

namespace {

constexpr int kWorkers = 2;
// Bounds a whole job, all its turns and tool calls together, and not a single model call.
constexpr auto kJobDeadline = std::chrono::seconds(240);
// In bytes, unlike the titles, which are counted in characters; CutUTF8 does the cutting.
constexpr size_t kErrorBytes = 80;

std::string Trim(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

}  // namespace

WorkService::~WorkService() { Stop(); }

// Takes the threads out of workers_ under the lock but joins them after releasing it, because a
// worker ending its job needs mu_ in run() and would otherwise deadlock with the join. Cancelling
// the running jobs first keeps the join from waiting for a slow model reply. A second call finds
// no workers and does nothing more.
void WorkService::Stop() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    for (auto& [id, cancel] : running_) cancel();
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& w : workers) w.request_stop();
  workers.clear();  // joins
}

int WorkService::running() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(running_.size());
}

void WorkService::notify(int64_t group_id) {
  if (Emit) Emit("work:update", Json{{"groupId", group_id}});
}

// Call after a row was queued. Threads are started on the first kick, not in the constructor, so a
// service that gets no jobs has none.
void WorkService::kick() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || !DB) return;
    // Changed under mu_, which the waiting workers hold while testing it, so a kick cannot fall
    // between a worker's test and its sleep.
    ++kicks_;
    while (static_cast<int>(workers_.size()) < kWorkers) {
      workers_.emplace_back([this](std::stop_token st) { workerLoop(st); });
    }
  }
  cv_.notify_all();
}

// Each worker claims queued jobs until none is left, then sleeps until the
// next kick; a kick during the claims is seen by the next wait.
void WorkService::workerLoop(std::stop_token st) {
  // A kick raises the counter before it creates threads, so a new worker finds kicks_ at 1 or more
  // against 0 and claims at once, even if it starts after the notify.
  uint64_t seen = 0;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, st, [&] { return kicks_ != seen || stopped_; });
      if (stopped_ || st.stop_requested()) return;
      // Taken before the claims, not after them: a job queued while the worker is busy leaves
      // kicks_ ahead of seen, and the next wait returns immediately. Several kicks merge into one
      // pass; going from 3 to 5 costs a single round of claims.
      seen = kicks_;
    }
    while (!st.stop_requested()) {
      auto claimed = db::ClaimWorkItem(*DB);
      // The claim runs without mu_, so two workers may ask at the same moment and the database
      // decides who gets a row. A failed claim ends this pass, and the next kick tries again.
      if (!claimed) {
        Logf("work: claim failed: %s", claimed.error().Message().c_str());
        break;
      }
      // A claim that succeeds with no row means the queue is empty.
      if (!*claimed) break;
      // An exception leaving a thread function would end the program, so it is logged here and the
      // worker goes on to the next claim.
      try {
        run(**claimed);
      } catch (const std::exception& e) {
        Logf("work: job %lld: %s", static_cast<long long>((*claimed)->ID), e.what());
      }
    }
  }
}

// Carries one claimed job through: registers its cancel function, produces the report with no lock
// held, then stores the outcome. The page is notified once the job is registered and again after
// the result is written, so a read after the second event finds the final row.
void WorkService::run(const db::WorkItem& item) {
  // The clock starts when a worker takes the job; time spent in the queue does not count.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kJobDeadline);
  {
    std::lock_guard lk(mu_);
    // Testing stopped_ and registering the job share one lock. Stop() therefore either finds the
    // job in running_ and cancels it, or has already set stopped_ and the job does not begin.
    if (stopped_) {
      cancel();
      return;
    }
    running_[item.ID] = cancel;
  }
  notify(item.GroupID);
  auto produced = produceWithActions(ctx, item);
  {
    std::lock_guard lk(mu_);
    running_.erase(item.ID);
  }
  bool stopping;
  {
    std::lock_guard lk(mu_);
    stopping = stopped_;
  }
  // A job cut off by the program's stop stays "running": the next start
  // takes it up again (and counts the start).
  if (stopping && !produced) {
    cancel();
    return;
  }
  if (!produced) {
    // The error text is cut to 80 bytes on a character boundary; a message of 100 "e" is stored as
    // 80.
    Ignore(db::SetWorkItemStatus(*DB, item.ID, "failed", "",
                                 std::string(CutUTF8(produced.error().Message(), kErrorBytes))));
  } else {
    Ignore(db::SetWorkItemStatus(*DB, item.ID, "done", produced->report, ""));
    // With no proposals nothing is written, so the item's actions stay empty and ToJSON leaves
    // their key out.
    if (!produced->proposals.empty()) {
      Ignore(db::SetWorkItemActions(*DB, item.ID, agenttools::ActionProposalsJSON(produced->proposals)));
    }
  }
  cancel();
  notify(item.GroupID);
}

// A non-empty result implies that Cross is set, which is why the callers use Cross without testing
// it.
std::string WorkService::delegates(int64_t group_id) {
  if (!Cross || !DB || !hubagent::serverAgentPreferred()) return "";
  return hubagent::cloudAccountEmailForGroup(*DB, group_id);
}

// Tries the hub first for a delegated group and queues the job locally if that fails. The id
// returned belongs to whichever side took the job: after a hub success no row is written here and
// no worker is kicked.
Result<int64_t> WorkService::CreateWork(int64_t group_id, const std::string& title, const std::string& prompt,
                                        const std::string& source_email_id) {
  if (!DB) return Fail(Error::New("work: no database"));
  if (TrimUnicodeSpace(prompt).empty()) return Fail(Error::New("work: nothing to do"));
  // A blank title is replaced by the prompt's first line, cut at 60 characters.
  std::string t = TrimUnicodeSpace(title).empty() ? firstLine(prompt, 60) : Trim(title);
  if (std::string account = delegates(group_id); !account.empty()) {
    std::string message_id;
    // The hub is told the mail's Message-ID, since the email id is this device's own. An unknown
    // email or one without a Message-ID sends an empty string, and the job is still created.
    if (!Trim(source_email_id).empty()) {
      if (auto e = db::GetEmail(*DB, Trim(source_email_id)); e) message_id = Trim(e->MessageID.value_or(""));
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto id = Cross->CreateWorkViaServer(ctx, account, t, prompt, message_id);
    cancel();
    if (id) {
      notify(group_id);
      return *id;
    }
  }
  auto id = db::CreateWorkItem(*DB, group_id, t, prompt, source_email_id);
  if (!id) return Fail(id.error());
  notify(group_id);
  kick();
  return *id;
}

// The local table answers both when the hub call fails and when its body cannot be parsed. The
// limit of 50 applies to the local read only.
Result<std::vector<db::WorkItem>> WorkService::ListWork(int64_t group_id) {
  if (!DB) return std::vector<db::WorkItem>{};
  if (std::string account = delegates(group_id); !account.empty()) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto body = Cross->ListWorkViaServer(ctx, account, false);
    cancel();
    if (body) {
      if (auto list = ParseWorkItems(*body); list) return list;
    }
  }
  return db::ListWorkItems(*DB, group_id, 50);
}

// Same path as ListWork, with the flag set that asks the hub for active jobs only.
Result<std::vector<db::WorkItem>> WorkService::ListActiveWork(int64_t group_id) {
  if (!DB) return std::vector<db::WorkItem>{};
  if (std::string account = delegates(group_id); !account.empty()) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto body = Cross->ListWorkViaServer(ctx, account, true);
    cancel();
    if (body) {
      if (auto list = ParseWorkItems(*body); list) return list;
    }
  }
  return db::ListActiveWorkItems(*DB, group_id);
}

// An id that is not found gives a default item and no error, so callers have to look at the item's
// fields to tell.
Result<db::WorkItem> WorkService::GetWork(int64_t group_id, int64_t id) {
  if (!DB) return db::WorkItem{};
  if (std::string account = delegates(group_id); !account.empty()) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto body = Cross->GetWorkViaServer(ctx, account, id);
    cancel();
    if (body) {
      if (auto j = ParseJSON(*body); j) {
        if (auto item = ParseWorkItem(*j); item) return item;
      }
    }
  }
  auto got = db::GetWorkItem(*DB, group_id, id);
  if (!got) return Fail(got.error());
  return got->value_or(db::WorkItem{});
}

// A hub success ends here and leaves the local table alone. After a hub failure the local delete
// decides the result, and the hub's error is not returned.
Error WorkService::DeleteWork(int64_t group_id, int64_t id) {
  if (!DB) return {};
  if (std::string account = delegates(group_id); !account.empty()) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    Error e = Cross->DeleteWorkViaServer(ctx, account, id);
    cancel();
    if (!e) {
      notify(group_id);
      return {};
    }
  }
  // Read before the delete, because afterwards no row is left to show that the job belonged to
  // this group.
  auto item = db::GetWorkItem(*DB, group_id, id);
  if (Error e = db::DeleteWorkItem(*DB, group_id, id)) return e;
  // Only this group's job: an id of another group's item stops nothing.
  if (item && *item) {
    std::lock_guard lk(mu_);
    // Only signals the job. Its entry stays in running_ until the worker comes back from the
    // analysis and erases it in run().
    if (auto it = running_.find(id); it != running_.end()) it->second();
  }
  notify(group_id);
  return {};
}

Result<std::vector<agenttools::ActionProposal>> WorkService::WorkActions(int64_t group_id, int64_t id) {
  auto item = GetWork(group_id, id);
  if (!item) return Fail(item.error());
  std::vector<agenttools::ActionProposal> list = ParseWorkActions(item->ActionsJSON);
  // Proposals made on the hub carry the hub's ids for mails, groups and tasks, so they are mapped
  // to this device's rows before the page sees them.
  if (DB && !delegates(group_id).empty()) list = agentactions::ReaddressActions(DB.get(), group_id, std::move(list));
  return list;
}

void WorkService::RecoverAndRun() {
  if (!DB) return;
  auto ids = db::RecoverWorkItems(*DB);
  if (!ids) {
    Logf("work: recover failed: %s", ids.error().Message().c_str());
    return;
  }
  // Without recovered jobs the workers are not started.
  if (!ids->empty()) kick();
}

// Trims before looking for the newline, so leading blank lines do not give an empty title, and
// trims again to drop spaces before the newline. The "…" comes on top of n: 61 letters with n = 60
// give 60 letters plus "…", while exactly 60 come back unchanged.
std::string firstLine(std::string_view text, size_t n) {
  std::string line(TrimUnicodeSpace(text));
  if (size_t nl = line.find('\n'); nl != std::string::npos) line = Trim(line.substr(0, nl));
  size_t i = 0, points = 0;
  while (i < line.size() && points < n) {
    size_t len = 1;
    DecodeRune(line, i, &len);
    i += len;
    ++points;
  }
  if (i < line.size()) return line.substr(0, i) + "…";
  return line;
}

std::vector<agenttools::ActionProposal> ParseWorkActions(std::string_view json) {
  if (TrimSpace(json).empty()) return {};
  return agenttools::ParseActionProposals(json);
}

// This form and ParseWorkItem must agree on key names and types. The proposals travel as a string
// holding JSON, not as a nested array, and are left out when empty.
OrderedJson ToJSON(const db::WorkItem& w) {
  OrderedJson j{{"id", w.ID},         {"groupId", w.GroupID}, {"title", w.Title},
                {"prompt", w.Prompt}, {"sourceEmailId", w.SourceEmailID}, {"status", w.Status},
                {"report", w.Report}, {"error", w.Error}};
  if (!w.ActionsJSON.empty()) j["actionsJson"] = w.ActionsJSON;
  j["createdAt"] = w.CreatedAt;
  j["updatedAt"] = w.UpdatedAt;
  return j;
}

OrderedJson ItemsJSON(const std::vector<db::WorkItem>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& w : list) out.push_back(ToJSON(w));
  return out;
}

// A missing or null member keeps the field's default and unknown members are ignored, but a member
// of the wrong type rejects the whole item.
Result<db::WorkItem> ParseWorkItem(const Json& j) {
  static const Error kBad = Error::New("work: the sync server's item is not readable");
  if (!j.is_object()) return Fail(kBad);
  db::WorkItem w;
  auto text = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    // Refuses "41" as a string and 41.0 as a float; only a plain 41 is taken.
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!integer("id", w.ID) || !integer("groupId", w.GroupID) || !text("title", w.Title) || !text("prompt", w.Prompt) ||
      !text("sourceEmailId", w.SourceEmailID) || !text("status", w.Status) || !text("report", w.Report) ||
      !text("error", w.Error) || !text("actionsJson", w.ActionsJSON) || !text("createdAt", w.CreatedAt) ||
      !text("updatedAt", w.UpdatedAt)) {
    return Fail(kBad);
  }
  return w;
}

// All or nothing: one unreadable item fails the list, which sends ListWork to the local table
// instead of showing a partial list. A body of null counts as an empty list.
Result<std::vector<db::WorkItem>> ParseWorkItems(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  std::vector<db::WorkItem> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return Fail(Error::New("work: the sync server's list is not readable"));
  for (const Json& e : *j) {
    auto w = ParseWorkItem(e);
    if (!w) return Fail(w.error());
    out.push_back(std::move(*w));
  }
  return out;
}

}  // namespace kestiva::services::work
