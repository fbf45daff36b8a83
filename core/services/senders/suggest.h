// Tidy-up suggestions for one sender: the rules, pure functions over one
// evidence record that propose making a person VIP, unsubscribing from a
// newsletter, moving a sender to an existing tab or to Feed, bundling a
// machine sender's mail (per sender or per repeated subject), or opening a
// tab for a company domain, best first; and the copy the page shows with
// an offer (a yes/no question, the labels that decline it for this sender
// or turn its kind off, and what declining does).
//
// The rules read nothing but their input, so they run on any thread;
// gathering the evidence is SenderProfileService's (GetSenderSuggestion).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/db/senders/features.h"
#include "core/db/senders/inbox_suggestions.h"

namespace kestiva::services::senders {

using SuggestionKind = std::string;

// The twelve kinds; the six whose dismissal quiets a sender's other
// tidy-up offers for 90 days.
bool ValidSuggestionKind(std::string_view kind);
bool IsTidyUpKind(std::string_view kind);

struct TabCandidate {
  std::string TabID, TabName, Domain;
  int64_t Hits = 0, Total = 0;
};

struct SuggestionInput {
  std::string Sender;
  db::SenderFeatures Features;
  bool VIP = false;
  std::string Decision;
  std::string BundleMode;
  bool Machine = false;
  db::SenderMailEvidence Mail;
  TabCandidate Candidate;  // `TabCandidate` of the evidence
  bool DomainSplit = false;
  // Absent when reading the answers failed.
  std::optional<std::map<SuggestionKind, std::string>> Answers;
  std::vector<std::string> RecentSubjects;
  std::vector<db::SenderFeatures> DomainFeatures;
  TimePoint Now{};

  bool decided(std::string_view kind) const;
};

struct SuggestionSignals {
  double ReplyRate = 0;
  int64_t ReplyRateSamples = 0;
  int64_t RepliedThreads = 0;
  int64_t UserReplyLatencyMinutes = 0;
  int64_t UserReplyLatencySamples = 0;
  double ArchiveUnreadRate = 0;
  int64_t ArchiveUnreadSamples = 0;
  int64_t MessageCount = 0;
  int64_t ThreadCount = 0;
  std::string SubjectKey;
  int64_t SubjectGroup = 0;
  int64_t SubjectSamples = 0;
  int64_t SubjectKeys = 0;
  int64_t DomainSenders = 0;
  int64_t DomainMessages = 0;
};

struct Suggestion {
  SuggestionKind Kind;
  std::string Target;
  std::string Evidence;
  std::string Subject;
  SuggestionSignals Signals;
};

// Every rule that applies, best first; nothing for a sender last seen more
// than 30 days ago (or whose last-seen time does not read).
std::vector<Suggestion> Suggest(const SuggestionInput& in);
std::optional<Suggestion> TopSuggestion(const SuggestionInput& in);

bool isMachineAddress(std::string_view address);
bool isMachineSender(std::string_view address, const db::SenderMailEvidence* mail);
bool machineByBehavior(const db::SenderFeatures& f);
std::string humanMinutes(int64_t minutes);
std::string bundleEvidence(int64_t recent, const db::SenderFeatures& f);
std::string stripSubjectPrefixes(std::string_view subject);
std::string normalizeSubjectKey(std::string_view subject);
std::string collapseHashRuns(std::string_view text);
struct SubjectShape {
  std::string key, display;
  int64_t top = 0, distinct = 0, keyed = 0, total = 0;
  bool found = false;
};
SubjectShape foldSubjectShape(const std::vector<std::string>& subjects);
bool recentEnough(std::string_view stored, TimePoint now);
int suggestionRank(std::string_view kind);
// The bundle rules' volume test (mail that arrives as many conversations).
bool bundleVolume(const db::SenderMailEvidence& mail);
// Whether a tab rule names `term` as a whole term (compared lower-cased):
// "domain:x.com" or an address, bare or after a field ("from:ops@x.com");
// "ops@x.com" is not in "from:devops@x.com", nor is a negated term counted.
bool RuleHasTerm(std::string_view rule, std::string_view term);

// ---- The records the page receives, and their copy.

struct SenderSuggestionDTO {
  std::string Kind, Target, Evidence, Headline, NotForLabel, NotForHint, StopLabel;
  std::string Subject, SplitQuery, SplitName, EmailID, TabID, TabName;
  bool AI = false;
  SuggestionSignals Signals;

  void decorate(std::string_view name);
};

struct InboxSuggestionDTO {
  std::string Kind, Target;
  int64_t AccountID = 0;
  std::string Title, Evidence, Headline, NotForLabel, NotForHint, StopLabel;
  std::string Subject, EmailID, SenderEmail, SplitQuery, SplitName, TabID, TabName;
  bool AI = false;

  void decorate();
};

std::string suggestionHeadline(std::string_view kind, std::string_view name, std::string_view title,
                               std::string_view subject, std::string_view tab_name, std::string_view split_name,
                               std::string_view target);
std::string suggestionNotForLabel(std::string_view kind, std::string_view name, std::string_view title,
                                  std::string_view subject, std::string_view tab_name, std::string_view split_name,
                                  std::string_view target);
std::string suggestionNotForHint(std::string_view kind);
std::string suggestionStopLabel(std::string_view kind);

}  // namespace kestiva::services::senders
