// The fixed text patterns of the services layer: what requests, one-time
// codes, security notices, meeting proposals, dates, quoted history,
// signatures, footers and a few file and log texts look like.
//
// Every pattern is RE2 syntax (leftmost-first, ASCII \b \d \w \s, Unicode
// \p{L} \p{N}) and is compiled exactly once, before any service runs. A
// pattern that does not compile is a fault of the program, not of the mail:
// Init reports it by name so that start-up can stop, and the test that
// compiles every table catches it long before a release.
//
// Mail is full of invalid UTF-8, which RE2 would otherwise read as Latin-1
// bytes; every helper here replaces invalid bytes with U+FFFD before it
// matches, so a broken byte never makes a pattern match or miss where the
// repaired text would not.
//
// How each feature scores or combines its matches belongs to that feature;
// the helpers below are the small operations whose whole behaviour is the
// pattern itself (first-match orders, joins and replacements).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace re2 {
class RE2;
}

namespace kestiva::services::patterns {

using re2::RE2;

// One compiled pattern with the name the tables know it by.
struct PatternEntry {
  std::string name;
  std::string text;
  const RE2* re = nullptr;
};

struct Tables {
  // ---- Asks in mail text.
  const RE2* calendarSubjectPrefix = nullptr;  // removed repeatedly from a subject's start
  const RE2* askClauseSplit = nullptr;
  const RE2* askSmallTalk = nullptr;
  const RE2* askYouWords = nullptr;
  std::vector<const RE2*> requests;  // tried in order; the first match is the request
  const RE2* invitationSubject = nullptr;
  const RE2* invitationClock = nullptr;
  std::vector<const RE2*> otpSubjects;  // any one makes a one-time-code subject
  const RE2* billWords = nullptr;
  const RE2* billAmount = nullptr;
  const RE2* billPaid = nullptr;
  const RE2* expiring = nullptr;
  const RE2* travelWords = nullptr;
  const RE2* travelBookingRef = nullptr;  // group 2 is the reference
  const RE2* questionLink = nullptr;
  const RE2* questionMark = nullptr;

  // ---- Security-code and security-alert mail.
  const RE2* securityReplySubject = nullptr;
  const RE2* securityNewsletter = nullptr;
  const RE2* securityStrong = nullptr;
  const RE2* securityWeak = nullptr;
  const RE2* securityPromo = nullptr;
  const RE2* securityAlert = nullptr;

  // ---- Meeting proposals and calendar mail (matched on normalised text).
  std::vector<const RE2*> meetingProposals;
  const RE2* meetingSpace = nullptr;
  const RE2* ownWordsQuoted = nullptr;
  const RE2* footerStart = nullptr;
  const RE2* footerLinkParagraph = nullptr;
  const RE2* automatedSender = nullptr;
  const RE2* calendarNotificationSubject = nullptr;
  const RE2* meetingLink = nullptr;
  const RE2* agendaTime = nullptr;

  // ---- Dates and deadlines.
  std::vector<const RE2*> maskQuoted;  // quoted-history markers
  const RE2* maskFooter = nullptr;
  const RE2* maskLink = nullptr;
  const RE2* maskEmail = nullptr;
  std::vector<const RE2*> nonBodyNumbers;  // in masking order
  // ISO, day-month, month-day, numeric, short numeric, relative words,
  // weekdays, short weekdays, ordinal days, "in N units", clock times,
  // hours of the day part.
  std::vector<const RE2*> dateCandidates;
  const RE2* shortNumericAfter = nullptr;
  const RE2* shortNumericWeekdayBefore = nullptr;
  const RE2* ordinalDayAfter = nullptr;
  const RE2* deadlineMarkerBefore = nullptr;
  const RE2* mergeDateThenTime = nullptr;
  const RE2* mergeTimeThenDate = nullptr;

  // ---- Quoted text and signatures.
  std::vector<const RE2*> stripQuoted;
  std::vector<const RE2*> ownQuoted;
  const RE2* ownQuotedAddress = nullptr;
  const RE2* signatureSeparator = nullptr;
  const RE2* contactPhone = nullptr;
  const RE2* linkedInProfile = nullptr;
  const RE2* twitterProfile = nullptr;
  const RE2* gitHubProfile = nullptr;
  const RE2* contactLink = nullptr;
  const RE2* titleCompany = nullptr;
  const RE2* sigBracketedLink = nullptr;
  const RE2* sigMarkdownLink = nullptr;
  const RE2* sigEmphasis = nullptr;
  const RE2* sigSpace = nullptr;
  const RE2* sigDashSeparator = nullptr;
  const RE2* sigFirstField = nullptr;
  const RE2* sigListSeparator = nullptr;
  const RE2* sigAtSeparator = nullptr;
  const RE2* sigHTML = nullptr;

  // ---- Summaries, facts and the feed edition.
  const RE2* factsMarkers = nullptr;
  const RE2* factSpace = nullptr;
  const RE2* leadImage = nullptr;
  const RE2* leadMarkdownLink = nullptr;
  const RE2* leadBareLink = nullptr;
  const RE2* leadHeading = nullptr;
  const RE2* leadAsteriskEmphasis = nullptr;
  const RE2* leadUnderscoreEmphasis = nullptr;
  const RE2* leadBullet = nullptr;
  const RE2* leadSpace = nullptr;
  const RE2* leadBoilerplate = nullptr;
  const RE2* leadNavSeparator = nullptr;
  const RE2* paragraphBreak = nullptr;
  const RE2* receiptMonth = nullptr;

  // ---- Composing, files and links.
  const RE2* moveClausePrefix = nullptr;
  const RE2* buildSubjectPrefix = nullptr;
  const RE2* quotedStyle = nullptr;
  const RE2* cssUninlinable = nullptr;
  const RE2* cssPropertyName = nullptr;
  const RE2* cssDroppedValue = nullptr;
  const RE2* slugRun = nullptr;
  const RE2* listUnsubscribeTarget = nullptr;
  const RE2* artifactName = nullptr;

  // ---- Sync errors and logs.
  const RE2* serverError = nullptr;
  const RE2* syncErrorAddress = nullptr;
  const RE2* retryAfter = nullptr;  // group 1: seconds
  const RE2* bracketCode = nullptr;
  const RE2* onboardingAddress = nullptr;
  const RE2* suppressedFolder = nullptr;

  // ---- Reference handles.
  const RE2* issueKey = nullptr;

  // Every pattern above, in table order.
  std::vector<PatternEntry> all;
};

// Compiles every table (once per process; later calls answer the first
// outcome). The error names the first pattern that does not compile.
Error Init();
// The tables. Init must have succeeded; a program that skipped it gets the
// tables built here, and a pattern that does not compile aborts it.
const Tables& T();

// ---- Matching on repaired text.

// The text with invalid UTF-8 replaced (a copy only when needed).
std::string Repair(std::string_view text);
// The same for matching that reports byte offsets into the text as given:
// each byte of an invalid sequence becomes U+001A (SUBSTITUTE) instead of
// the three bytes of U+FFFD. Like U+FFFD it is no letter, digit or blank
// and counts as one character, so the patterns match as on the repaired
// text while every offset stays valid in the original.
std::string RepairSameLength(std::string_view text);
bool Search(const RE2& re, std::string_view text);
// The whole first match, or nullopt.
std::optional<std::string> FindFirst(const RE2& re, std::string_view text);
// Capture group `group` (1-based) of the first match; "" for a group that
// did not take part.
std::optional<std::string> FindGroup(const RE2& re, std::string_view text, int group);
// Every capture group of the first match (index 0 is the whole match).
std::optional<std::vector<std::string>> FindGroups(const RE2& re, std::string_view text);

// ---- Operations whose whole behaviour is their patterns.

// Masking for the date finder: every match of `re` overwritten with blanks
// byte for byte (line feeds kept), so that offsets into the text stay
// valid and no date is read from what was masked. The text is repaired
// first.
std::string Blank(std::string_view text, const RE2& re);
// Links, then e-mail addresses.
std::string maskProse(std::string_view text);
// maskProse, then the numbers that are not dates (versions, phone numbers,
// reference numbers, postcodes, fiscal periods, long numbers) in order.
std::string maskNonBody(std::string_view text);

// The subject without its leading "[tag]", "re:", "fwd:"/"fw:" prefixes.
std::string StripCalendarSubjectPrefixes(std::string_view subject);
// The first request pattern that matches the (already masked) text gives
// the request text.
std::optional<std::string> askDetected(std::string_view masked_text);
// Links blanked, then a letter, digit, ")", '"' or "'" followed by "?"s
// and white space or the end.
bool asksAQuestion(std::string_view text);
bool isOTPSubject(std::string_view subject);
// Bill words and an amount, and no already-paid words.
bool billAsk(std::string_view text);
bool expiringAsk(std::string_view text);
// The booking reference after a booking word, or nullopt.
std::optional<std::string> bookingReference(std::string_view text);

// Typographic apostrophes, the no-break space and the dashes made plain,
// lower-cased, white space runs collapsed to one blank, trimmed.
std::string normalizeMeetingText(std::string_view text);
// The body cut at its first quoted-history line, without "> " lines.
std::string ownWords(std::string_view body);
// The text without its footer paragraphs.
std::string cutFooter(std::string_view text);
// The first meeting proposal in the subject, then in the body's own words
// (footer cut), each normalised; trimmed.
std::optional<std::string> MeetingRequestText(std::string_view subject, std::string_view body);
// Automated senders (no-reply, mailer-daemon, notifications) are not people.
bool isAutomatedSender(std::string_view address);
bool isCalendarInvitationSubject(std::string_view subject);

// The text for the sender context block: white space collapsed to single
// blanks and the block's own markers removed in any letter case.
std::string oneLine(std::string_view text);
// ':', '*', '?', '"', '<', '>' and '|' become '_'.
std::string sanitizeFilename(std::string_view name);
// The targets in angle brackets of a List-Unsubscribe value, in order.
std::vector<std::string> parseListUnsubscribe(std::string_view header);
// The key of a reference handle whose rule joins two groups: "owner/repo#N"
// for "github_pr" and "github_issue", "group/project!N" for "gitlab_mr";
// nullopt for other kinds.
std::optional<std::string> JoinedHandleKey(std::string_view kind, std::string_view first, std::string_view second);

}  // namespace kestiva::services::patterns
