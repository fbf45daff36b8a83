// The edition AI cache; see ai.h.
#include "core/services/edition/ai.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "core/base/text.h"
#include "core/db/agent/agent.h"

namespace kestiva::services::edition {

// A missing field and an empty one look the same to the caller. ParseEditionSummaryPayload has to
// tell them apart and so does its own lookup.
std::string jsonText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

// Entries that are not text are dropped, not replaced, so ["a", 1, "b"] gives two strings and
// positions may shift. A missing or non-array field gives an empty list.
std::vector<std::string> Strs(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Sender groups in order, their issues in order.
std::vector<EditionIssue*> FlatIssues(FeedEdition& e) {
  // The pointers lead into e.Groups and hold only while those vectors keep their size.
  // ApplyEditionAI relies on this and changes no group while it uses them.
  std::vector<EditionIssue*> out;
  for (auto& g : e.Groups) {
    for (auto& i : g.Issues) out.push_back(&i);
  }
  return out;
}

}  // namespace

bool IsEditionAIKind(const std::string& kind) { return kind == kEditionSummaryKind || kind == kEditionTopicsKind; }

std::string editionSummaryExpiry(TimePoint t) {
  // 720 hours are 30 days. Rounding down to whole seconds keeps fractions out of the stored text:
  // 10:00:00.9 becomes 10:00:00.
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t + std::chrono::hours(720)));
}

std::string editionTopicsExpiry(const std::string& day, const std::string& zone_name) {
  auto zone = resolveEditionZone(zone_name).first;
  if (TrimSpace(day).empty()) return "";
  auto w = editionDayWindow(day, zone, TimePoint{});
  if (!w) return "";
  // Shifting by local days instead of adding 8 x 24 hours keeps the result at midnight when the
  // zone changes its clocks in between.
  return FormatRFC3339(localMidnightShifted(w->Start, zone, 8));
}

std::string editionTopicsSubject(const FeedEdition& e) {
  // StoreEditionAIWire builds the same string from the wire fields. If the two forms drift apart,
  // stored topics are no longer found.
  std::string s = e.Day + "|" + e.TimeZone;
  if (!e.Scope().empty()) s += "|" + e.Scope();
  return s;
}

// Insertion order fixes the field order, and StoreEditionAIWire compares the dumped text with the
// stored payload. Reordering fields here makes unchanged topics look new once.
OrderedJson ToJSON(const EditionTopicsPayload& p) {
  OrderedJson topics = OrderedJson::array();
  for (const auto& t : p.Topics) {
    OrderedJson stories = OrderedJson::array();
    for (const auto& s : t.Stories) {
      OrderedJson o = {{"keys", s.Keys}};
      if (!s.Title.empty()) o["title"] = s.Title;
      if (!s.Summary.empty()) o["summary"] = s.Summary;
      stories.push_back(std::move(o));
    }
    topics.push_back({{"key", t.Key}, {"title", t.Title}, {"stories", std::move(stories)}});
  }
  return {{"brief", p.Brief}, {"topics", std::move(topics)}, {"keys", p.Keys}};
}

// Only text that is not a JSON object is refused. Wrongly typed fields become empty and entries
// that are not objects are skipped, so a result may hold no topics at all; ReadEditionAICache
// checks for that.
std::optional<EditionTopicsPayload> ParseEditionTopicsPayload(const std::string& text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  EditionTopicsPayload p;
  p.Brief = jsonText(*j, "brief");
  p.Keys = Strs(*j, "keys");
  if (auto it = j->find("topics"); it != j->end() && it->is_array()) {
    for (const auto& t : *it) {
      if (!t.is_object()) continue;
      EditionTopicStore topic{jsonText(t, "key"), jsonText(t, "title"), {}};
      if (auto s = t.find("stories"); s != t.end() && s->is_array()) {
        for (const auto& st : *s) {
          if (st.is_object()) topic.Stories.push_back({Strs(st, "keys"), jsonText(st, "title"), jsonText(st, "summary")});
        }
      }
      p.Topics.push_back(std::move(topic));
    }
  }
  return p;
}

std::string EncodeEditionSummaryPayload(const std::string& summary) { return DumpJSON(Json{{"summary", summary}}); }

std::optional<std::string> ParseEditionSummaryPayload(const std::string& text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("summary");
  // An empty summary is accepted as a value, while a missing or non-text one is a parse failure.
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Nothing here reports an error: a null argument, a group ID of zero or less or a failed query
// leaves its part of the cache empty, and ApplyEditionAI then marks a non-empty edition as
// pending.
EditionAICache ReadEditionAICache(const Context& ctx, db::Database* db, const FeedEdition* e, TimePoint now) {
  EditionAICache c;
  if (!db || !e || e->GroupID <= 0) return c;
  std::vector<std::string> keys;
  for (const auto& g : e->Groups) {
    for (const auto& i : g.Issues) keys.push_back(i.key);
  }
  if (auto rows = db::LatestAgentOutputsForSubjects(ctx, *db, e->GroupID, kEditionSummaryKind, keys, now)) {
    for (const auto& [subject, out] : *rows) {
      // Rows made with another prompt version count as not cached.
      if (out.PromptVersion != kEditionPromptVersion) continue;
      auto summary = ParseEditionSummaryPayload(out.Payload);
      if (!summary) continue;
      c.Summaries[subject] = *summary;
      c.SummaryCreatedAt[subject] = out.CreatedAt;
    }
  }
  auto topics = db::LatestAgentOutput(*db, e->GroupID, kEditionTopicsKind, editionTopicsSubject(*e), now);
  if (topics && *topics && (*topics)->PromptVersion == kEditionPromptVersion) {
    auto p = ParseEditionTopicsPayload((*topics)->Payload);
    if (p && !p->Topics.empty()) {
      c.Topics = std::move(p);
      c.TopicsCreatedAt = (*topics)->CreatedAt;
      // When the text does not parse, TopicsAt keeps its default while TopicsCreatedAt still holds
      // the text as stored.
      if (auto t = ParseRFC3339(c.TopicsCreatedAt)) c.TopicsAt = *t;
    }
  }
  return c;
}

// Works in two stages. Summaries are copied first and stay even when the topics can't be used;
// then sections are built aside and put into the edition only if at least one issue was placed.
void ApplyEditionAI(FeedEdition* e, const EditionAICache& cache) {
  if (!e) return;
  std::vector<EditionIssue*> flat = FlatIssues(*e);
  if (flat.empty()) {
    e->AIStatus = "ready";
    return;
  }
  std::map<std::string, EditionIssue*> by_key;
  for (EditionIssue* i : flat) by_key[i->key] = i;
  int missing = 0;
  for (EditionIssue* i : flat) {
    if (auto s = cache.Summaries.find(i->key); s != cache.Summaries.end()) {
      i->Summary = s->second;
    } else {
      ++missing;
    }
  }
  // Resetting to the plain sender view before the checks means that the early returns below leave
  // no topics or brief from an earlier run.
  e->Mode = "sender";
  e->Topics.clear();
  e->Brief.clear();
  if (!cache.Topics) {
    e->AIStatus = "pending";
    return;
  }
  std::set<std::string> used;
  std::vector<EditionTopic> sections;
  for (const auto& stored : cache.Topics->Topics) {
    EditionTopic section{stored.Key, stored.Title, "", {}, {}};
    for (const auto& story : stored.Stories) {
      std::vector<std::string> ids;
      for (const auto& k : story.Keys) {
        auto it = by_key.find(k);
        // Keys that are not in this edition are passed over, and so are keys already placed. An
        // issue named by two stories stays in the first.
        if (it == by_key.end() || used.count(k)) continue;
        used.insert(k);
        ids.push_back(it->second->ID);
      }
      if (ids.empty()) continue;
      // A title needs at least two issues and no loss: keys a, b, c with c absent give two IDs
      // against three keys, so the story stays untitled. A story of one issue gets no title
      // either.
      EditionStory s;
      s.IssueIDs = ids;
      // A story that lost issues no longer matches its own title.
      if (ids.size() >= 2 && ids.size() == story.Keys.size()) {
        s.Title = story.Title;
        s.Summary = story.Summary;
      }
      section.IssueIDs.insert(section.IssueIDs.end(), ids.begin(), ids.end());
      section.Stories.push_back(std::move(s));
    }
    if (!section.Stories.empty()) sections.push_back(std::move(section));
  }
  // The topics match nothing in this edition, so it stays in sender mode.
  if (used.empty()) {
    e->AIStatus = "pending";
    return;
  }
  std::vector<EditionIssue*> leftovers;
  for (EditionIssue* i : flat) {
    if (!used.count(i->key)) leftovers.push_back(i);
  }
  // Newest first; the stable sort keeps the edition's own order for issues with equal TS.
  std::stable_sort(leftovers.begin(), leftovers.end(), [](const EditionIssue* a, const EditionIssue* b) {
    return a->TS > b->TS;
  });
  if (!leftovers.empty()) {
    EditionTopic more{"more", "More", "", {}, {}};
    for (EditionIssue* i : leftovers) {
      more.IssueIDs.push_back(i->ID);
      more.Stories.push_back(EditionStory{{i->ID}, "", ""});
    }
    sections.push_back(std::move(more));
  }
  std::string brief = cache.Topics->Brief;
  if (!e->Scope().empty()) {
    // The line may speak of issues outside a scoped view.
    for (const auto& k : cache.Topics->Keys) {
      // With topics made from a, b and c and a scoped view showing a and b, the missing c clears
      // the brief. An unscoped edition keeps its brief even if keys are gone.
      if (!by_key.count(k)) {
        brief.clear();
        break;
      }
    }
  }
  e->Mode = "topic";
  e->Topics = std::move(sections);
  e->Brief = std::move(brief);
  // Ready needs every issue in a stored topic and every issue with a summary. Five issues with
  // four placed stay pending, although the sections are already shown.
  e->AIStatus = leftovers.empty() && missing == 0 ? "ready" : "pending";
}

void ApplyEditionAICache(const Context& ctx, db::Database* db, FeedEdition* e, TimePoint now) {
  if (!e) return;
  ApplyEditionAI(e, ReadEditionAICache(ctx, db, e, now));
}

Result<int64_t> PruneEditionAIOutputs(const Context& ctx, db::Database& db, TimePoint now) {
  return db::PruneExpiredAgentOutputs(ctx, db, {kEditionSummaryKind, kEditionTopicsKind}, now, 1000);
}

std::function<void(const Context&, FeedEdition&)> DeviceEditionAIHook(std::function<bool(int64_t)> enabled,
                                                                      std::shared_ptr<db::Database> db,
                                                                      Clock* clock) {
  // Held through a shared pointer because std::function must be copyable and a mutex is not.
  // Copies of the hook thus share one set of answers.
  struct Answers {
    std::mutex mu;  // guards by_group
    std::map<int64_t, std::pair<bool, TimePoint>> by_group;
  };
  auto answers = std::make_shared<Answers>();
  return [enabled = std::move(enabled), db = std::move(db), clock, answers](const Context& ctx, FeedEdition& e) {
    if (!enabled) return;
    // The clock is captured as a plain pointer and must outlive the hook; null selects the real
    // clock.
    Clock& clk = clock ? *clock : RealClock();
    const TimePoint now = clk.Now();
    std::optional<bool> known;
    {
      std::lock_guard lk(answers->mu);
      auto it = answers->by_group.find(e.GroupID);
      // An answer is reused while it is less than 30 seconds old and asked again at exactly 30. A
      // "no" is kept as well, so switching the AI on can take that long to show.
      if (it != answers->by_group.end() && now - it->second.second < std::chrono::seconds(30)) known = it->second.first;
    }
    if (!known) {
      // Asked without the lock: making a completer reads settings.
      known = enabled(e.GroupID);
      std::lock_guard lk(answers->mu);
      // Two threads that both find no fresh answer may both ask, and the one that stores last
      // wins. The age counts from before the question was asked.
      answers->by_group[e.GroupID] = {*known, now};
    }
    if (*known) ApplyEditionAICache(ctx, db.get(), &e, now);
  };
}

}  // namespace kestiva::services::edition
