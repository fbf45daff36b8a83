/*
 * Pins the message rules by example: each table row or direct call gives a text and the exact
 * answer expected. The dated rules run against one fixed clock, so "by Friday" or "June 20"
 * resolves the same way on any day the tests run. A fresh budget object is built where limits are
 * under test, and elsewhere the rules get a null budget. The remaining tests cover the boundaries
 * of the duration labels, calendar mail and event texts, and the user's names. No test needs a
 * database or leaves state for another.
 */
#include "core/services/actionbox/rules.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/services/actionbox/classify.h"

namespace kestiva::services::actionbox {
namespace {

// The dated cases are worded around this instant: June 3 lies two days back, and the coming Friday
// is June 7. Moving it changes which cases should match.
const TimePoint kRulesNow = *ParseRFC3339("2024-06-05T12:00:00Z");  // a Wednesday

// The parse result is dereferenced unchecked, so the literal must be a valid RFC 3339 time.
TimePoint At(const char* t) { return *ParseRFC3339(t); }

// Whether a subject and preview ask something, and the quote the reason
// shows.
TEST(AskDetection, QuestionsAndRequests) {
  // The quote has three meanings: no value expects no ask at all, an empty string expects an ask
  // whose quote is checked by shape, and other text must match exactly.
  struct Case {
    const char* name;
    const char* subject;
    const char* preview;
    std::optional<std::string> quote;
    const char* kind;
  };
  // Kept in a named string because the table stores its c_str(); it has to outlive the loop. It is
  // well over 64 bytes, so its quote must be cut.
  const std::string long_sentence =
      "Could you please look at the attached quarterly numbers for the northern region and tell me what you think "
      "about them before Friday";
  const Case cases[] = {
      {"small talk subject", "How are you?", "", std::nullopt, ""},
      {"two words", "Done already?", "", std::nullopt, ""},
      {"question word", "Is it done?", "", "Is it done?", "question"},
      {"pronoun", "Report for us?", "", "Report for us?", "question"},
      {"neither", "The report is attached?", "", std::nullopt, ""},
      {"question in the preview", "Plan", "Thanks for the notes. When can we meet next week? Best", "When can we meet next week?",
       "question"},
      // The only question mark sits in the quoted history: no clause ends
      // with it once masked, and the request patterns run without anchors.
      {"quoted question", "Re: plan", "Sounds fine.\n\nOn Mon, 3 Jun 2024 at 10:00, Ann <ann@x.com> wrote:\n> Can we meet?",
       std::nullopt, ""},
      {"please review", "Draft", "Hi, please review the contract draft by the end of the week. Thanks",
       "please review the contract draft by the end of the week", "request"},
      {"no anchor, no mark", "Draft", "Here is the contract draft for your files.", std::nullopt, ""},
      {"long request", "Numbers", long_sentence.c_str(), "", "request"},
  };
  for (const Case& c : cases) {
    auto got = askDetected(c.subject, c.preview);
    if (!c.quote) {
      EXPECT_FALSE(got) << c.name << ": " << (got ? got->quote : "");
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->kind, c.kind) << c.name;
    if (!c.quote->empty()) {
      EXPECT_EQ(got->quote, *c.quote) << c.name;
    } else {
      // Cut to 64 bytes on a character boundary, with an ellipsis.
      EXPECT_LE(got->quote.size(), 64u + 3) << c.name;
      EXPECT_TRUE(IsValidUTF8(got->quote)) << c.name;
      // The ellipsis is three bytes in UTF-8, which is where the + 3 above comes from.
      EXPECT_EQ(got->quote.substr(got->quote.size() - 3), "\xE2\x80\xA6") << c.name;
    }
  }
  // The first two-byte character fills bytes 63 and 64, so a cut at 64 bytes would split it. The
  // quote must fall back to the 63 letters before it.
  std::string multibyte = std::string(63, 'a') + "\xC3\xA9\xC3\xA9 end";
  std::string q = askQuote(multibyte);
  EXPECT_EQ(q, std::string(63, 'a') + "\xE2\x80\xA6");
}

// The dated rules: a bill needs an amount, a deadline and no sign of being
// paid; a travel code needs a digit and a letter or six characters; a
// promise needs a date in its own sentence, not more than a day past.
TEST(AskDetection, DatedRules) {
  // The group selects the rule to run, and found is the text that rule should return, not the date
  // it read.
  struct Case {
    const char* name;
    const char* group;
    const char* text;
    std::optional<std::string> found;
  };
  // Booking codes come back in the case they were written in, while the promise phrase comes back
  // in lower case.
  const Case cases[] = {
      {"bill", "bill", "Your invoice\nAmount due: $120.50. Payment due by June 20.", "$120.50"},
      {"bill without amount", "bill", "Your invoice\nPayment due by June 20.", std::nullopt},
      {"bill already paid", "bill", "Your invoice\nThank you for your payment of $120.50, due by June 20.", std::nullopt},
      {"bill with a mention only", "bill", "Your invoice\nAmount $120.50 for the June 20 order.", std::nullopt},
      {"expiring", "expiring", "Your plan\nYour subscription expires on June 30.", "expires"},
      {"travel, letters and digits", "travel", "Your flight\nBooking reference: XK42PQ. Departure June 12 at 09:10.",
       "XK42PQ"},
      {"travel, six digits", "travel", "Your flight\nBooking reference: 123456. Departure June 12 at 09:10.", "123456"},
      {"travel, five digits", "travel", "Your flight\nBooking reference: 12345. Departure June 12 at 09:10.",
       std::nullopt},
      {"promise", "promised", "Thanks. I'll send the slides by Friday.", "i'll send"},
      {"promise in another sentence", "promised", "I'll send the slides. The party is on Friday.", std::nullopt},
      {"promise two days past", "promised", "I'll send the slides on June 3.", std::nullopt},
  };
  // Sent a day before the current time, so message time and reading time differ. Both fall before
  // the same Friday, June 7.
  const TimePoint sent = At("2024-06-04T09:00:00Z");
  for (const Case& c : cases) {
    std::string lower = ToLowerASCII(c.text);
    std::optional<DatedFound> got;
    std::string g = c.group;
    // The group must be one of these four names; with another, no rule runs and got stays empty.
    // The null budget means that scans are not counted.
    if (g == "bill") got = billAsk(c.text, lower, nullptr, sent, kRulesNow);
    if (g == "expiring") got = expiringAsk(c.text, lower, nullptr, sent, kRulesNow);
    if (g == "travel") got = travelAsk(c.text, lower, nullptr, sent, kRulesNow);
    if (g == "promised") got = promisePhrase(c.text, nullptr, sent, kRulesNow);
    if (!c.found) {
      EXPECT_FALSE(got) << c.name << ": " << (got ? got->text : "");
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->text, *c.found) << c.name;
    }
  }
}

// A listing's budget: 150 date scans, then every dated rule reports
// nothing; a full group detects nothing either.
TEST(AskDetection, TheBudgetBoundsDateScansAndGroups) {
  actionBudget b;
  // Each spend takes one scan, so the call after the loop is the first to be refused.
  for (int i = 0; i < kDateScansPerListing; ++i) ASSERT_TRUE(b.spend());
  EXPECT_FALSE(b.spend());
  const char* bill = "Your invoice\nAmount due: $120.50. Payment due by June 20.";
  // The table above finds $120.50 in this same text, so the spent budget is what makes the rule
  // return nothing.
  EXPECT_FALSE(billAsk(bill, ToLowerASCII(bill), &b, kRulesNow, kRulesNow));

  actionBudget full;
  // Twelve is the cap for bills: once that many are taken, the group wants no more and the rule
  // stops before its date scan.
  for (int i = 0; i < 12; ++i) full.took("bill");
  EXPECT_FALSE(full.wants("bill"));
  EXPECT_FALSE(billAsk(bill, ToLowerASCII(bill), &full, kRulesNow, kRulesNow));
  EXPECT_EQ(full.scansLeft(), kDateScansPerListing);  // nothing was scanned
  EXPECT_EQ(actionCapFor("codes"), 3);
  EXPECT_EQ(actionCapFor("reply"), 12);
  // A group name without a cap of its own gets 12.
  EXPECT_EQ(actionCapFor("unknown"), 12);
}

TEST(AskTexts, DurationsAndCounts) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // A negative span, as from a message dated in the future, still reads as the one-day minimum.
  EXPECT_EQ(humanizeSilence(-hours(5)), "1d");
  // Days are cut, not rounded: 47 hours is one whole day.
  EXPECT_EQ(humanizeSilence(hours(47)), "1d");
  EXPECT_EQ(humanizeSilence(hours(24 * 6)), "6d");
  EXPECT_EQ(humanizeSilence(hours(24 * 7)), "1w");
  EXPECT_EQ(humanizeSilence(hours(24 * 14)), "2w");
  // A reply ask on mail of minutes ago says minutes, not a day.
  EXPECT_EQ(humanizeWait(std::chrono::seconds(20)), "1m");
  EXPECT_EQ(humanizeWait(minutes(12)), "12m");
  // 330 minutes is five and a half hours, cut to 5h.
  EXPECT_EQ(humanizeWait(minutes(330)), "5h");
  EXPECT_EQ(humanizeWait(hours(30)), "1d");
  EXPECT_EQ(humanizeMinutes(minutes(59)), "59m ago");
  EXPECT_EQ(humanizeMinutes(std::chrono::seconds(30)), "just now");
  // Latency is rounded, unlike the waits above: 90 minutes is 1.5 hours and gives ~2h, 2159
  // minutes is just under 36 hours and gives ~36h, and 2160 minutes is 1.5 days and gives ~2d.
  for (auto [m, want] : std::vector<std::pair<int, std::string>>{
           {0, ""}, {45, "~45m"}, {89, "~89m"}, {90, "~2h"}, {180, "~3h"}, {2159, "~36h"}, {2160, "~2d"}}) {
    EXPECT_EQ(humanizeLatency(m), want) << m;
  }
  db::SenderFeatures f;
  f.SenderResponseSamples = 8;
  f.SenderResponseRate = 0.0;
  EXPECT_EQ(rarelyAnswersReason(true, f), "answered none of 8 you started");
  f.SenderResponseSamples = 6;
  // The answered count is worked back from the rate: 1/6 of 6 samples is 1.
  f.SenderResponseRate = 1.0 / 6;
  EXPECT_EQ(rarelyAnswersReason(true, f), "answered 1 of 6 you started");
  // A rate of 0.3 no longer counts as rarely answering, while 1/6 does.
  f.SenderResponseRate = 0.3;
  EXPECT_EQ(rarelyAnswersReason(true, f), "");
  EXPECT_EQ(humanizeUntil(minutes(0)), "now");
  EXPECT_EQ(humanizeUntil(std::chrono::seconds(40)), "in under a minute");
  // One minute short of three hours still reads as two, because whole hours are cut.
  EXPECT_EQ(humanizeUntil(minutes(179)), "in 2h");
  EXPECT_EQ(humanizeUntil(hours(49)), "in 2d");
  EXPECT_EQ(businessDaysSince(At("2024-06-07T18:00:00Z"), At("2024-06-10T08:00:00Z")), 1);  // Fri -> Mon
  // A reversed range gives 0, not a negative count.
  EXPECT_EQ(businessDaysSince(At("2024-06-10T08:00:00Z"), At("2024-06-07T18:00:00Z")), 0);
}

TEST(AskTexts, EventsAndCalendarMail) {
  db::CalendarEvent e;
  // Titles are cut at 56 characters here, with the ellipsis added on top.
  e.Summary = std::string(80, 'x');
  EXPECT_EQ(eventTitle(e), std::string(56, 'x') + "\xE2\x80\xA6");
  e.Summary = "  ";
  EXPECT_EQ(eventTitle(e), "an untitled event");
  // A start with a time shows the clock, and the zone when one is set. The date-only start below
  // shows just the day.
  e.StartLocal = "2024-03-05T09:30:00";
  e.StartTZID = "Europe/Berlin";
  EXPECT_EQ(eventClock(e), "Tue 5 Mar 09:30 (Europe/Berlin)");
  e.StartLocal = "2024-03-05";
  e.StartTZID = "";
  EXPECT_EQ(eventClock(e), "Tue 5 Mar");
  EXPECT_EQ(normOrganizer("  MAILTO:Ann@Example.COM "), "ann@example.com");
  // Reply marks and a bracketed list tag in front do not hide the invitation wording.
  EXPECT_TRUE(isCalendarSubject("Re: [team] Invitation: Standup @ Mon"));
  // An update notice counts as a note and a first invitation does not; the calendar gate relies on
  // this difference to drop RSVP asks that rest on a notice.
  EXPECT_TRUE(isCalendarNoteSubject("Fwd: Updated invitation: Standup"));
  EXPECT_FALSE(isCalendarNoteSubject("Invitation: Standup"));
  // The subject says nothing about a calendar, so the sender decides. The bare "@calendar" has no
  // local part and does not match.
  EXPECT_TRUE(isCalendarHighlight("Lunch", "calendar-noreply@google.com"));
  EXPECT_FALSE(isCalendarHighlight("Lunch", "@calendar"));
  db::EmailDB m;
  m.Subject = "Team invite for 3pm";
  EXPECT_TRUE(isCalendarMail(m));
  m.Subject = "Notes";
  // Here the subject gives no hint and the type is generic, so the file name's extension must
  // match, in any case.
  m.AttachmentMetadata = R"([{"filename":"Invite.ICS","mime_type":"application/octet-stream"}])";
  EXPECT_TRUE(isCalendarMail(m));
}

// Names the user goes by and whether a message uses one as a whole word.
TEST(AskNames, CandidatesAndMentions) {
  // "Lee, Ann" puts the surname first, so the name after the comma is taken. Quotes are stripped,
  // the address is skipped, and the three spellings of Ann give one entry.
  auto names = userNameCandidates({{"\"Lee, Ann\"", "Bo", "x@y.com", "  'Ann' "}, {"Émile Zola", "ann"}});
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "bo", "émile"}));
  EXPECT_TRUE(mentionsUserName("Plan", "Hi Ann, can you check?", {"ann"}));
  EXPECT_FALSE(mentionsUserName("Plan", "Hi Annabel, can you check?", {"ann"}));
  // A name inside an address is not a mention, although "@" is no letter.
  EXPECT_FALSE(mentionsUserName("Plan", "write to ann@x.com please", {"ann"}));
  EXPECT_TRUE(mentionsUserName("Plan", "Merci Émile!", {"émile"}));
}

}  // namespace
}  // namespace kestiva::services::actionbox
