// The fixed word tables of the sender features, built once when the
// program starts and only read afterwards, from any thread: the outcome tag
// of each ask group, the consumer mail domains that make a sender
// personal, the month and weekday words of subject keys, the job-title
// words of signatures, the short noun of each suggestion kind, the label of
// each AI tag kind, the local parts of machine senders, and the phrases of
// the relationship guess and of the prompt block's cleaning.
//
// Also the rune helpers of sender texts: their cuts count Unicode code
// points, never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestiva::services::senders {

// "outcome:ask" for "reply"; "" for a group without one.
std::string outcomeTagForAskGroup(std::string_view group);
// The 16 consumer mail domains, matched exactly (a sub-domain does not
// match); the domain is lower-cased and trimmed first.
bool isPersonalMailDomain(std::string_view domain);
// A word of lower-case letters a to z that names a month or a weekday.
bool isMonthOrWeekday(std::string_view word);
// A lower-cased run of letters that is a job-title word.
bool isTitleWord(std::string_view word);
// One of the text's words (maximal runs of letters, any script, compared
// lower-cased) is a job-title word.
bool hasTitleWord(std::string_view text);
// "VIP" for "make_vip"; "" for a kind without one.
std::string suggestionNoun(std::string_view kind);
// "FYI" for "fyi" (a leading "ai:" is dropped first); "" when unknown.
std::string aiTagLabel(std::string_view kind);
// The 45 local parts of machine senders, in their table order.
const std::vector<std::string>& machineLocalParts();
bool isMachineLocalPart(std::string_view local);
// Subjects that look like recruiting (lower-cased substring match).
bool hasRecruitingPhrase(std::string_view subject);
// The cleaned local part holds a no-reply marker.
bool hasNoReplyMarker(std::string_view cleaned_local);
// The lower-cased text holds an instruction-like phrase.
bool looksLikeInstruction(std::string_view text);
// The lower-cased label names a phone.
bool isPhoneLabel(std::string_view label);

// ---- Runes.

size_t runeCount(std::string_view text);
// The first n runes (the whole text when shorter).
std::string firstRunes(std::string_view text, size_t n);
// 0 or less: ""; more than n runes: the first n - 1 runes, trimmed, and
// "…"; otherwise the text unchanged.
std::string truncRunesExact(std::string_view text, int n);
// More than n runes: the first n and "…"; otherwise unchanged.
std::string cutRunesEllipsis(std::string_view text, size_t n);
// Each maximal run of letters (any script), lower-cased.
std::vector<std::string> letterWords(std::string_view text);
// Trims Unicode white space.
std::string trimmed(std::string_view text);

}  // namespace kestiva::services::senders
