/*
 * Finds references to outside work items in message text, stores them per message, and runs the
 * background sweeps around that. Text passes through ExtractHandles into HandleService::store,
 * reached either from a batch sweep or on demand when a message's references are read. The
 * canonical text sweep runs ahead of the handle sweep in the start-up task, because the scan reads
 * what it derives. One flag keeps handle batches from overlapping, and separate locks guard the
 * times used for throttling. The submit functions only queue work on the given runner; their tasks
 * hold a shared pointer, so the service outlives them.
 */
#include "core/services/content/handles.h"

#include <re2/re2.h>

#include <map>
#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/bodies_table.h"
#include "core/db/sqlite/database.h"
#include "core/mailtext/markdown.h"

namespace kestiva::services::content {
namespace {

constexpr size_t kMostScannedBytes = 256 * 1024;
constexpr size_t kMostHandles = 12;
constexpr int kBatch = 200;
constexpr Duration kSweepThrottle = std::chrono::minutes(2);
constexpr Duration kWatchThrottle = std::chrono::minutes(5);
constexpr int kWatchSweepLimit = 40;

// How the captured groups become the stored value: group 1 as written, group 1 in upper case, or
// both groups around the joiner.
enum class Rule { kFirst, kUpper, kPair };

struct Pattern {
  const char* kind;
  // Held by pointer because RE2 can be neither copied nor moved, which a growing vector needs.
  std::unique_ptr<RE2> re;
  Rule rule;
  const char* joiner;  // between the two groups of a kPair
};

// The shortest run of characters that can sit inside a link in text.
#define LAZY_RUN "[^\\s\"'<>]*?"
#define SUBDOMAINS "[a-z0-9.-]*"

// Matching ignores case, so [A-Z] in a path also takes lower-case letters; Rule::kUpper exists to
// bring such keys to one spelling. A pattern that fails to compile logs nothing here and is
// skipped by ExtractHandles through ok().
std::unique_ptr<RE2> Compile(const std::string& host, const std::string& path) {
  RE2::Options o;
  o.set_case_sensitive(false);
  o.set_log_errors(false);
  return std::make_unique<RE2>("https?://" + host + path, o);
}

// Host names are the services' public web hosts.
const std::vector<Pattern>& Patterns() {
  // Built once, on first use and thread-safely, and never destroyed, so a task still running at
  // exit can go on reading it.
  static const std::vector<Pattern>* table = [] {
    auto* t = new std::vector<Pattern>;
    auto add = [t](const char* kind, const std::string& host, const std::string& path, Rule rule,
                   const char* joiner = "") {
      t->push_back({kind, Compile(host, path), rule, joiner});
    };
    add("jira", "[a-z0-9.-]+", R"(/browse/([A-Z][A-Z0-9_]+-\d+))", Rule::kUpper);
    add("jira", SUBDOMAINS R"(atlassian\.net)", "/" LAZY_RUN R"(selectedIssue=([A-Z][A-Z0-9_]+-\d+))", Rule::kUpper);
    // A pair keeps numbers of different repositories apart: /acme/app/pull/17 gives "acme/app#17".
    // Pull requests and issues share this form and differ only in kind.
    add("github_pr", R"(github\.com)", R"(/([\w.-]+/[\w.-]+)/pull/(\d+))", Rule::kPair, "#");
    add("github_issue", R"(github\.com)", R"(/([\w.-]+/[\w.-]+)/issues/(\d+))", Rule::kPair, "#");
    // The project path may have several levels, so the group admits slashes and stops lazily at
    // "/-/": /a/b/c/-/merge_requests/5 gives "a/b/c!5".
    add("gitlab_mr", R"(gitlab\.com)", R"(/([\w./-]+?)/-/merge_requests/(\d+))", Rule::kPair, "!");
    add("linear", R"(linear\.app)", R"(/[\w-]+/issue/([A-Z][A-Z0-9]*-\d+))", Rule::kUpper);
    add("shortcut", R"(app\.shortcut\.com)", R"(/[\w-]+/story/(\d+))", Rule::kFirst);
    add("asana", R"(app\.asana\.com)", R"(/\d+/[\w/-]*?(\d{10,}))", Rule::kFirst);
    add("notion", R"((?:www\.)?notion\.so)", R"(/[\w-]*?([0-9a-f]{32}))", Rule::kFirst);
    add("figma", R"((?:www\.)?figma\.com)", R"(/(?:file|design|board)/([\w]+))", Rule::kFirst);
    add("docusign", SUBDOMAINS R"(docusign\.[a-z]+)", "/" LAZY_RUN R"([?&]t=([0-9a-f-]{20,}))", Rule::kFirst);
    add("dropbox_sign", R"(app\.hellosign\.com)", R"(/(?:editor|sign)/([\w-]{10,}))", Rule::kFirst);
    add("calendly", R"(calendly\.com)", R"(/([\w-]+/[\w-]+))", Rule::kFirst);
    add("zoom", SUBDOMAINS R"(zoom\.us)", R"(/j/(\d{9,}))", Rule::kFirst);
    add("google_meet", R"(meet\.google\.com)", R"(/([a-z]{3}-[a-z]{4}-[a-z]{3}))", Rule::kFirst);
    add("sentry", SUBDOMAINS R"(sentry\.io)", R"(/(?:organizations/[\w-]+/)?issues/(\d+))", Rule::kFirst);
    add("pagerduty", SUBDOMAINS R"(pagerduty\.com)", R"(/incidents/([A-Z0-9]{6,}))", Rule::kUpper);
    add("stripe", R"(dashboard\.stripe\.com)", R"(/(?:test/)?(?:invoices|payments)/(\w{10,}))", Rule::kFirst);
    add("zendesk", SUBDOMAINS R"(zendesk\.com)", R"(/(?:agent/tickets|hc/[^\s]*?/requests)/(\d+))", Rule::kFirst);
    add("intercom", R"(app\.intercom\.com)", "/" LAZY_RUN R"(/conversation/(\d+))", Rule::kFirst);
    return t;
  }();
  return *table;
}

// Case-sensitive, unlike the link table. The shape alone proves little, since "UTF-8" fits it too,
// so ExtractHandles accepts a match only for a project that a link has named.
const RE2& BareKey() {
  static const RE2 re(R"(\b([A-Z][A-Z0-9_]{1,9})-(\d{1,6})\b)");
  return re;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Every non-overlapping match of re in text, left to right: the whole
// match and the groups.
template <typename Fn>
void EachMatch(const RE2& re, std::string_view text, Fn fn) {
  int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sp(static_cast<size_t>(groups) + 1);
  std::vector<std::string_view> m(sp.size());
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, sp.data(), static_cast<int>(sp.size()))) {
    // A group that took no part in the match has a null pointer and becomes an empty view.
    for (size_t i = 0; i < sp.size(); ++i) m[i] = std::string_view(sp[i].data() ? sp[i].data() : "", sp[i].size());
    fn(m);
    size_t end = static_cast<size_t>(sp[0].data() - text.data()) + sp[0].size();
    // An empty match must move on by one byte, or the loop would find it again forever.
    pos = sp[0].empty() ? end + 1 : end;
  }
}

}  // namespace

std::vector<Handle> ExtractHandles(std::string_view raw) {
  // Cut before the repair, so the cost of a huge body stays bounded. This copy must outlive the
  // callbacks below, whose views point into it.
  std::string text = ToValidUTF8(CutUTF8(raw, kMostScannedBytes));
  if (TrimSpace(text).empty()) return {};
  std::vector<Handle> out;
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::string> projects;
  for (const Pattern& p : Patterns()) {
    if (!p.re->ok()) continue;
    EachMatch(*p.re, text, [&](const std::vector<std::string_view>& m) {
      std::string value;
      switch (p.rule) {
        case Rule::kFirst:
          value = std::string(m[1]);
          break;
        case Rule::kUpper:
          value = Upper(m[1]);
          break;
        case Rule::kPair:
          value = std::string(m[1]) + p.joiner + std::string(m[2]);
          break;
      }
      value = std::string(TrimSpace(value));
      // The insert both tests and records. Kind and value alone decide, so a second link to the
      // same item is dropped and the first link's URL is kept.
      if (value.empty() || !seen.insert({p.kind, value}).second) return;
      out.push_back({p.kind, value, std::string(m[0])});
      if (std::string_view(p.kind) == "jira") {
        size_t dash = value.rfind('-');
        if (dash != std::string::npos && dash > 0) projects.insert(value.substr(0, dash));
      }
    });
  }
  // This pass waits until the table is done, because a link may come after the bare key. With
  // "AB-3" in the text and a later link ending in /browse/AB-12, the result is AB-12 with its URL,
  // then AB-3 without one.
  if (!projects.empty()) {
    EachMatch(BareKey(), text, [&](const std::vector<std::string_view>& m) {
      std::string project = Upper(m[1]);
      if (!projects.count(project)) return;
      std::string value = project + "-" + std::string(m[2]);
      // Also drops the key inside the link itself, which BareKey matches again.
      if (!seen.insert({"jira", value}).second) return;
      out.push_back({"jira", value, ""});
    });
  }
  // Bare keys come last in the list, so they are the first to be cut.
  if (out.size() > kMostHandles) out.resize(kMostHandles);
  return out;
}

Error HandleService::store(const std::string& id, const std::string& text, int* found) {
  std::vector<db::EmailHandle> rows;
  for (auto& h : ExtractHandles(text)) rows.push_back({id, h.Kind, h.Value, h.URL});
  // Called even with no rows, so that a message without references is still recorded as scanned at
  // this version. Callers must have checked DB.
  if (Error err = db::PutEmailHandles(*DB, id, kHandleScannerVersion, rows)) return err;
  if (found) *found = static_cast<int>(rows.size());
  return {};
}

Result<std::vector<db::HandleWithCount>> HandleService::ReferencesForEmail(const std::string& id) {
  if (!DB) return std::vector<db::HandleWithCount>{};
  if (!id.empty()) {
    auto version = db::EmailHandleScanVersion(*DB, id);
    // Version 0 means never scanned. Failures in this block are only logged, and the handles
    // already stored are still returned.
    if (version && *version == 0) {
      auto text = db::CanonicalBody(*DB, id);
      Error err = text ? Error() : text.error();
      // A blank body, including the single space written by SweepCanonicalBodies, is not recorded
      // here, so the next read tries again.
      if (!err && !TrimSpace(*text).empty()) err = store(id, *text, nullptr);
      if (err) Logf("handles: on-demand %s: %s", id.c_str(), err.Message().c_str());
    } else if (!version) {
      Logf("handles: on-demand %s: %s", id.c_str(), version.error().Message().c_str());
    }
  }
  return db::EmailHandlesWithCounts(*DB, id);
}

Result<std::vector<db::HandleMessage>> HandleService::MessagesAbout(const std::string& kind, const std::string& value,
                                                                    int limit) {
  if (!DB) return std::vector<db::HandleMessage>{};
  // A limit out of range falls back to the default instead of being clamped: 500 gives 50, not
  // 200.
  return db::MessagesForHandle(*DB, kind, value, limit < 1 || limit > 200 ? 50 : limit);
}

Result<std::vector<db::EmailHandle>> HandleService::HandlesForEmail(const std::string& id) {
  if (!DB) return std::vector<db::EmailHandle>{};
  return db::EmailHandles(*DB, id);
}

Result<std::vector<std::string>> HandleService::EmailsAbout(const std::string& kind, const std::string& value,
                                                            int limit) {
  if (!DB) return std::vector<std::string>{};
  return db::EmailsForHandle(*DB, kind, value, limit < 1 || limit > 500 ? 100 : limit);
}

Result<std::vector<db::HandleRef>> HandleService::TopReferences(int64_t group_id, int limit) {
  if (!DB) return std::vector<db::HandleRef>{};
  return db::TopHandleRefs(*DB, group_id, limit < 1 || limit > 200 ? 50 : limit);
}

HandleSweepTotals HandleService::SweepHandles() {
  HandleSweepTotals out;
  if (!DB) return out;
  {
    std::lock_guard lk(mu_);
    // Returns before the guard below exists, so a refused call cannot clear the flag of the batch
    // that is running.
    if (running_) return out;
    running_ = true;
  }
  // Resets the flag on every way out. The mutex itself is held only for the flag, not for the
  // batch, so other callers return at once instead of waiting.
  struct Clear {
    HandleService* s;
    ~Clear() {
      std::lock_guard lk(s->mu_);
      s->running_ = false;
    }
  } clear{this};
  auto batch = db::UnscannedEmailsWithBodies(*DB, kHandleScannerVersion, kBatch);
  if (!batch) {
    out.Err = batch.error();
    return out;
  }
  for (const auto& [id, text] : *batch) {
    int found = 0;
    // A failed message is left out of Scanned. If a whole batch fails, Scanned is 0 and
    // SweepHandlesUntilDone stops instead of retrying the same messages.
    if (Error err = store(id, text, &found)) {
      Logf("handles: store %s: %s", id.c_str(), err.Message().c_str());
      continue;
    }
    ++out.Scanned;
    out.Handles += found;
  }
  return out;
}

namespace {
int Batches(int n) { return n < 1 || n > 200 ? 50 : n; }
}  // namespace

HandleSweepTotals HandleService::SweepHandlesUntilDone(int batches) {
  HandleSweepTotals total;
  for (int i = 0; i < Batches(batches); ++i) {
    HandleSweepTotals one = SweepHandles();
    total.Scanned += one.Scanned;
    total.Handles += one.Handles;
    if (one.Err) {
      total.Err = one.Err;
      return total;
    }
    // Also ends the loop when another batch is running, since SweepHandles then reports zeros.
    // With 50 batches one call reads at most 50 * 200 = 10000 bodies.
    if (one.Scanned == 0) break;
  }
  return total;
}

Result<int> HandleService::SweepCanonicalBodies() {
  if (!DB) return 0;
  auto bodies = db::BodiesNeedingMarkdown(*DB, kBatch);
  if (!bodies) return Fail(bodies.error());
  int converted = 0;
  for (const auto& [id, body] : *bodies) {
    std::string text = mailtext::Canonical(body.first, body.second);
    // A single space marks the body as done, so it is not selected again.
    if (text.empty()) text = " ";
    if (Error err = db::SetCanonicalBody(*DB, id, text)) {
      Logf("mailtext: store %s: %s", id.c_str(), err.Message().c_str());
      continue;
    }
    ++converted;
  }
  return converted;
}

Result<int> HandleService::SweepCanonicalBodiesUntilDone(int batches) {
  int total = 0;
  for (int i = 0; i < Batches(batches); ++i) {
    auto one = SweepCanonicalBodies();
    // The count so far is lost on an error, but the texts of earlier batches stay stored.
    if (!one) return Fail(one.error());
    total += *one;
    if (*one == 0) break;
  }
  return total;
}

void HandleService::SubmitCanonicalBodySweep(const std::shared_ptr<HandleService>& svc, const TaskSubmitter& runner) {
  if (!svc || !svc->DB || !runner) return;
  runner(BackgroundTask{"prewarm", "Preparing message text", false, true,
                        [svc](const Context&, BackfillProgress&) -> Error {
                          auto converted = svc->SweepCanonicalBodiesUntilDone(50);
                          if (converted && *converted > 0) {
                            Logf("mailtext: derived markdown for %d cached bodies", *converted);
                          }
                          // Runs even if the conversion failed, as texts derived earlier can still
                          // be scanned; the conversion error is returned afterwards and takes
                          // precedence over h.Err.
                          HandleSweepTotals h = svc->SweepHandlesUntilDone(50);
                          if (h.Scanned > 0) {
                            Logf("handles: read %d message(s), found %d reference(s)", h.Scanned, h.Handles);
                          }
                          if (!converted) return converted.error();
                          return h.Err;
                        }});
}

void HandleService::SubmitHandleSweepThrottled(const std::shared_ptr<HandleService>& svc, const TaskSubmitter& runner) {
  if (!svc || !svc->DB || !runner) return;
  {
    std::lock_guard lk(svc->throttle_mu_);
    TimePoint now = svc->clock->Now();
    if (svc->last_submit_ && now - *svc->last_submit_ < kSweepThrottle) return;
    // Marked at submission, so a sweep that fails also uses up its interval; a refused call leaves
    // the mark alone. After a submission at 0:00, one at 1:30 is dropped and one at 2:00 passes.
    // The lock ends before runner is called.
    svc->last_submit_ = now;
  }
  runner(BackgroundTask{"other", "Reading references", false, true, [svc](const Context&, BackfillProgress&) -> Error {
                          HandleSweepTotals h = svc->SweepHandlesUntilDone(5);
                          if (h.Handles > 0) {
                            Logf("handles: read %d new message(s), found %d reference(s)", h.Scanned, h.Handles);
                          }
                          return h.Err;
                        }});
}

void WatchSweeps::SubmitWatchSweep(const std::shared_ptr<WatchSweeps>& w, const TaskSubmitter& runner,
                                   const std::vector<int64_t>& group_ids) {
  if (!w || !w->ready() || !runner || group_ids.empty()) return;
  // group_ids is captured by value, because the task may run after the caller's vector is gone.
  runner(BackgroundTask{"other", "Checking what you asked to watch", false, true,
                        [w, group_ids](const Context& ctx, BackfillProgress&) -> Error {
                          for (int64_t group : group_ids) {
                            if (ctx.Done()) break;
                            auto prompts = w->CountActivePrompts(group);
                            // A failed count is treated like no prompts: the group is skipped and
                            // the others still get their turn.
                            if (!prompts || *prompts == 0) continue;
                            auto found = w->SweepWatches(ctx, group, 0, kWatchSweepLimit);
                            if (!found) {
                              Logf("watch[%lld]: %s", static_cast<long long>(group), found.error().Message().c_str());
                            } else if (*found > 0) {
                              Logf("watch[%lld]: %d finding(s)", static_cast<long long>(group), *found);
                            }
                          }
                          // Sweep errors are logged per group above, so the task itself reports
                          // success.
                          return {};
                        }});
}

void WatchSweeps::SubmitWatchSweepThrottled(const std::shared_ptr<WatchSweeps>& w, const TaskSubmitter& runner,
                                            int64_t group_id) {
  if (!w || !w->ready() || !runner || group_id <= 0) return;
  {
    std::lock_guard lk(w->mu_);
    TimePoint now = w->clock->Now();
    // Each group has its own time, so a sweep of group 3 does not hold back group 4. Direct calls
    // of SubmitWatchSweep neither check nor move these times.
    auto it = w->last_.find(group_id);
    if (it != w->last_.end() && now - it->second < kWatchThrottle) return;
    w->last_[group_id] = now;
  }
  SubmitWatchSweep(w, runner, {group_id});
}

}  // namespace kestiva::services::content
