// The assistant's answer records: what a question over the inbox, one
// thread or one account group gives back (the answer in Markdown, the
// messages it rests on, learnings proposed to remember and write actions
// waiting for approval), the rows of the caller's view, and the stored
// conversation. The JSON names are the contract with the page, the phone
// and the hub.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/services/agenttools/proposal.h"

namespace kestiva::services::assistant {

struct InboxItem {
  std::string EmailID;
  std::string Sender;
  std::string Subject;
  std::string Date;
  bool Unread = false;
  std::string Tab;
  std::string Preview;
};

struct AskSource {
  std::string EmailID;
  std::string Subject;
  std::string Sender;
  std::string Date;
  std::string MessageID;  // omitted when empty; only the hub fills it
};

struct AskFocus {
  std::string EmailID;
  std::string MessageID;  // omitted when empty
  std::string Subject;
};

struct DownloadNeeded {
  std::string EmailID;
  std::string Subject;
};

struct LearningProposal {
  int64_t ID = 0;
  std::string Text;
  std::string Action;  // JSON text; "" when none
};

struct InboxAnswer {
  std::string Answer;
  std::vector<AskSource> Sources;
  std::string Model;
  std::vector<LearningProposal> Proposals;         // omitted when empty
  std::vector<agenttools::ActionProposal> Actions;  // omitted when empty
  std::optional<DownloadNeeded> PendingDownload;
  std::optional<AskFocus> Focus;
};

struct EmailAnswer {
  std::string Answer;
  int ReadCount = 0;
  int ThreadCount = 0;
  bool Partial = false;
  std::string Model;
  std::vector<LearningProposal> Proposals;
  std::vector<agenttools::ActionProposal> Actions;
};

struct AskHistoryTurn {
  std::string Question;
  EmailAnswer Answer;
  std::optional<AskFocus> Focus;
};

struct GroupAnswer {
  std::string Answer;
  std::vector<AskSource> Sources;
  int ReadCount = 0;
  int Considered = 0;  // messages the search found, at most 48
  std::string Model;
};

OrderedJson ToJSON(const GroupAnswer& a);
OrderedJson ToJSON(const InboxItem& i);
OrderedJson ToJSON(const AskSource& s);
OrderedJson ToJSON(const AskFocus& f);
OrderedJson ToJSON(const InboxAnswer& a);
OrderedJson ToJSON(const EmailAnswer& a);
OrderedJson ToJSON(const AskHistoryTurn& t);
// A peer's (the hub's) or the page's JSON; unknown keys ignored, a value of
// the wrong type fails.
Result<InboxAnswer> ParseInboxAnswer(std::string_view text);
Result<EmailAnswer> ParseEmailAnswer(std::string_view text);
Result<std::vector<InboxItem>> ParseInboxItems(const Json& list);

// The view's rows, numbered from `from` + 1; the tab part only with_tab.
std::string inboxListingFrom(const std::vector<InboxItem>& items, size_t from, bool with_tab);
std::string inboxListing(const std::vector<InboxItem>& items);

// The model's answer cut off inside its "answer" string: what was written
// so far, escapes decoded and trimmed.
std::optional<std::string> salvageTruncatedAnswer(std::string_view text);
// Up to 8 distinct words of 3 bytes or more, not stop words, each a
// prefix match, joined by " OR "; "" when none is left.
std::string askMatchExpr(std::string_view question);
// "5 Mar 2025 09:07" in the offset stored with the time; the text as stored
// when it does not read.
std::string askContextTime(const std::string& stored);

}  // namespace kestiva::services::assistant
