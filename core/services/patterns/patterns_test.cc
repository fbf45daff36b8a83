/*
 * Holds the pattern tables and their helpers to literal inputs and results. The first two tests
 * walk T().all to check the tables themselves: that entries compile, that names do not repeat, and
 * that the quoted-text and date patterns still have the exact text copied here. The later tests
 * pass short pieces of mail through Search, FindFirst, FindGroup, FindGroups or a helper such as
 * askDetected, and so fix the order of patterns, the numbers of capture groups and the lengths of
 * masked text. The tests share nothing but the process-wide tables. The first calls Init and the
 * others go straight to T(), which builds the tables when Init was skipped, so a test also works
 * when run alone.
 */
#include "core/services/patterns/patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <set>
#include <string>

#include "core/base/assert_ok.h"

namespace kestiva::services::patterns {
namespace {

TEST(PatternTables, EveryPatternCompilesOnceWithAUniqueName) {
  // A successful Init is the precondition of T(), so a failure ends the test here with the Error
  // that names the pattern.
  ASSERT_OK(Init());
  const Tables& t = T();
  std::set<std::string> names;
  for (const PatternEntry& e : t.all) {
    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_NE(e.re, nullptr) << e.name;
    EXPECT_TRUE(e.re->ok()) << e.name << ": " << e.re->error();
    // insert answers false in `second` when the name is already in the set. Uniqueness matters
    // beyond this test: the by-name map in the next one would silently keep just the last of two
    // entries that share a name.
    EXPECT_TRUE(names.insert(e.name).second) << "duplicate " << e.name;
  }
  // The ordered lists keep their lengths: callers rely on the positions.
  EXPECT_EQ(t.requests.size(), 9u);
  EXPECT_EQ(t.meetingProposals.size(), 31u);
  // One entry for each kind named in the header, from ISO dates to hours of the day part. A
  // pattern added in the middle shifts the meaning of the indexes after it, and this count is what
  // draws attention to that.
  EXPECT_EQ(t.dateCandidates.size(), 12u);
  // maskNonBody applies these in list order, so a new entry needs a chosen place as well as a new
  // count here.
  EXPECT_EQ(t.nonBodyNumbers.size(), 9u);
  EXPECT_EQ(t.maskQuoted.size(), 6u);
  EXPECT_EQ(t.stripQuoted.size(), 5u);
  // Every named slot is filled.
  for (const RE2* re : {t.calendarSubjectPrefix, t.questionMark, t.meetingLink, t.linkedInProfile, t.twitterProfile,
                        t.gitHubProfile, t.issueKey, t.suppressedFolder}) {
    EXPECT_NE(re, nullptr);
  }
}

// The patterns of quoted-text stripping, the date finder and its masking,
// text for text as their tables give them. The deadline marker alone
// differs: it must start at a word ("Please send by" holds no "end").
TEST(PatternTables, QuotedTextAndDatePatternsAreTheirTablesText) {
  // The names count from 1 while the vectors count from 0: "dateCandidates[1]", the ISO form, is
  // T().dateCandidates[0]. An intended change to one of these patterns has to be made in this copy
  // too, or the test fails.
  const struct {
    const char* name;
    // Written as raw strings, so that backslashes reach the comparison just as RE2 reads them,
    // with a delimiter of its own so that quotes and parentheses can stand inside a pattern.
    const char* text;
  } kWant[] = {
      {"stripQuoted[1]", R"re((?im)^\s*On .+ wrote:\s*$)re"},
      {"stripQuoted[2]", R"re((?im)^\s*On (?:Mon|Tue|Wed|Thu|Fri|Sat|Sun|[0-9]).*$)re"},
      {"stripQuoted[3]", R"re((?im)^-{2,}\s*Original Message\s*-{2,}\s*$)re"},
      {"stripQuoted[4]", R"re((?im)^-{2,}\s*Forwarded message\s*-{2,}\s*$)re"},
      {"stripQuoted[5]", R"re((?im)^\s*(From|Sent|To|Subject):\s)re"},
      {"ownQuotedAddress", R"re([a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,})re"},
      {"deadlineMarkerBefore", R"re((?i)\b(no(?:t)?\s+later\s+than|on\s+or\s+before|due\s+(?:by|on|before)|due|deadline\s*(?:is|:)?|by|before|until|till|expires?(?:\s+on)?|expiring(?:\s+on)?|expiry\s*:?|renews?(?:\s+on)?|closes?(?:\s+on)?|closing(?:\s+on)?|ends?(?:\s+on)?|cut[\s\-]?off\s*:?|latest|last\s+day)\s*(?:is\s+|on\s+|at\s+|the\s+|by\s+|of\s+)*$)re"},
      {"dateCandidates[1]", R"re((?i)\b(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?)re"},
      {"dateCandidates[2]", R"re((?i)\b(\d{1,2})(st|nd|rd|th)?\s+(?:of\s+)?((?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|sept?(?:ember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?))\.?(?:,?\s+('?\d{4}|'\d{2}))?\b)re"},
      {"dateCandidates[3]", R"re((?i)\b((?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|sept?(?:ember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?))\.?\s+(\d{1,2})(st|nd|rd|th)?(?:,?\s+(\d{4}))?\b)re"},
      {"dateCandidates[4]", R"re(\b(\d{1,2})([/\-])(\d{1,2})([/\-])(\d{4}|\d{2})\b)re"},
      {"dateCandidates[5]", R"re(\b(\d{1,2})/(\d{1,2})\b)re"},
      {"dateCandidates[6]", R"re((?i)\b(?:the\s+day\s+after\s+tomorrow|day\s+after\s+tomorrow|tomorrow|tonight|today|yesterday|this\s+morning|this\s+afternoon|this\s+evening|in\s+the\s+morning|first\s+thing(?:\s+tomorrow)?|end\s+of\s+(?:the\s+)?(?:business\s+)?day|end\s+of\s+(?:the\s+)?week|end\s+of\s+(?:the\s+)?month|close\s+of\s+business|next\s+business\s+day|next\s+week|this\s+week|next\s+month|eod|eow|eom|cob)\b)re"},
      {"dateCandidates[7]", R"re((?i)\b(?:(next|this|last|coming|on)\s+)?(monday|tuesday|wednesday|thursday|friday|saturday|sunday)\b)re"},
      {"dateCandidates[8]", R"re((?i)\b(next|this|last|on|by|before|until)\s+(mon|tues|tue|weds|wed|thurs|thur|thu|fri|sat|sun)\b)re"},
      {"dateCandidates[9]", R"re((?i)\bthe\s+(\d{1,2})(st|nd|rd|th)\b)re"},
      {"dateCandidates[10]", R"re((?i)\b(in|within)\s+(\d{1,3}|a|an|one|two|three|four|five|six|seven|eight|nine|ten)\s+(business\s+)?(minutes?|mins?|hours?|hrs?|days?|weeks?|months?)\b)re"},
      {"dateCandidates[11]", R"re((?i)\b(\d{1,2})(?::(\d{2}))?\s*(a\.?m\.?|p\.?m\.?)\b|\b([01]?\d|2[0-3]):([0-5]\d)\b|\b(noon|midday|midnight)\b)re"},
      {"dateCandidates[12]", R"re((?i)\b(\d{1,2})(?::(\d{2}))?\s+in\s+the\s+(morning|afternoon|evening)\b)re"},
      {"shortNumericAfter", R"re((?i)^\s*(of|cups?|tsp|tbsp|teaspoons?|tablespoons?|inch(?:es)?|miles?|lbs?|oz|pounds?|ounces?|ths?|done|complete)\b)re"},
      {"shortNumericWeekdayBefore", R"re((?i)\b(on|mon|monday|tue|tues|tuesday|wed|weds|wednesday|thu|thur|thurs|thursday|fri|friday|sat|saturday|sun|sunday)\.?,?\s+$)re"},
      {"ordinalDayAfter", R"re((?i)^\s*(quarter|floor|time|times|edition|anniversary|attempt|place|grade|amendment|birthday|percentile|century|version)\b)re"},
      {"mergeDateThenTime", R"re(^[\s,]{0,3}(?:at\s+|@\s*|-\s*)?$)re"},
      {"mergeTimeThenDate", R"re(^[\s,]{0,3}(?:on\s+)?$)re"},
      {"maskQuoted[1]", R"re((?i)\bon\s[^\n]{0,90}\d{1,2}:\d{2}[^\n]{0,90}\bwrote:)re"},
      {"maskQuoted[2]", R"re((?i)\bon\s[^\n]{0,120}<[^>@\n]+@[^>\n]+>[^\n]{0,30}\bwrote:)re"},
      {"maskQuoted[3]", R"re((?i)\bfrom:\s*[^\n]{0,120}\b(sent|date):\s)re"},
      {"maskQuoted[4]", R"re((?i)-{2,}\s*(original message|forwarded message))re"},
      {"maskQuoted[5]", R"re((?i)begin forwarded message:)re"},
      {"maskQuoted[6]", R"re((?m)^--\s*$)re"},
      {"maskFooter", R"re((?i)(unsubscribe|manage\s+(your\s+)?(email\s+)?preferences|update\s+your\s+preferences|you\s+(are\s+)?receiv(e|ed|ing)\s+this\s+(email|message)|why\s+am\s+i\s+receiving|view\s+(this|it)\s+(email\s+)?in\s+(your\s+)?browser|all\s+rights\s+reserved|©\s*\d{4}|\(c\)\s*\d{4}\s+\w|do\s+not\s+reply\s+to\s+this|this\s+(e-?mail|message)[^\n]{0,40}\bconfidential|sent\s+from\s+my\s+(iphone|ipad|android|mobile|phone|galaxy)))re"},
      {"maskLink", R"re((?i)\b(?:https?://|www\.)[^\s<>"']+)re"},
      {"maskEmail", R"re((?i)[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re"},
      {"nonBodyNumbers[1]", R"re((?i)\bv(?:ersion)?\s*\.?\s*\d+\.\d+(\.\d+)*\b|\b\d+\.\d+(\.\d+)+\b|\b(?:version|release|build|rev)\s+\d[\w.\-]*)re"},
      {"nonBodyNumbers[2]", R"re(\+\d[\d\s().\-]{6,}\d)re"},
      {"nonBodyNumbers[3]", R"re((?i)\b(tel|phone|mobile|mob|cell|fax|direct|call\s+(us\s+)?(on|at)?)\b[:.]?\s*\+?\d[\d\s().\-]{5,}\d)re"},
      {"nonBodyNumbers[4]", R"re(\b0\d[\d\s\-()]{7,}\d\b)re"},
      {"nonBodyNumbers[5]", R"re((?i)\b(invoice|inv|order|reference|ref|po|account|acct|policy|booking|tracking|ticket|case|claim|receipt|statement)\b\s*(?:no\.?|number|#|:)?\s*#?[A-Za-z]{0,4}[-/]?\d[A-Za-z0-9/\-]{2,})re"},
      {"nonBodyNumbers[6]", R"re(#\s?[A-Za-z0-9][A-Za-z0-9/\-]{2,})re"},
      {"nonBodyNumbers[7]", R"re((?i)\b[A-Z]{1,2}\d[A-Z\d]?\s+\d[A-Z]{2}\b)re"},
      {"nonBodyNumbers[8]", R"re((?i)\b(FY|Q)[1-4]?\s*\d{2,4}\b)re"},
      {"nonBodyNumbers[9]", R"re(\b\d{6,}\b)re"},
  };
  std::map<std::string, std::string> by_name;
  for (const PatternEntry& e : T().all) by_name[e.name] = e.text;
  for (const auto& w : kWant) {
    // Checked before the lookup below, because operator[] on a missing name would insert an empty
    // text and a renamed pattern would look like a changed one.
    ASSERT_TRUE(by_name.count(w.name)) << w.name;
    EXPECT_EQ(by_name[w.name], w.text) << w.name;
  }
}

TEST(PatternTables, MatchingRepairsInvalidUTF8First) {
  // A stray Latin-1 byte inside a word: RE2 on raw bytes would treat it as
  // a letter of its own; after repair it is U+FFFD, which \b sees as a
  // non-word character, so the word "code" still stands alone.
  std::string subject = "Your verification code\xE9 is 123456";
  EXPECT_TRUE(isOTPSubject(subject));
  // 0xFF can never occur in UTF-8, so it becomes the three bytes of U+FFFD and the text grows from
  // 2 bytes to 4. Offsets found in repaired text therefore need not fit the original, which is why
  // RepairSameLength exists beside Repair.
  EXPECT_EQ(Repair("a\xFF"), "a\xEF\xBF\xBD");
  // 0xC3 opens a two-byte sequence that the blank after it cannot complete. The address is still
  // found whole, since the character classes of maskEmail do not admit U+FFFD.
  auto m = FindFirst(*T().maskEmail, "mail \xC3 ann@example.com now");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "ann@example.com");
}

TEST(PatternTables, RequestPatternsTakeTheFirstInOrder) {
  struct Case {
    std::string text;
    // nullopt means that no request pattern matched, which is not the same as a match of empty
    // text.
    std::optional<std::string> want;
  };
  // The expected texts keep the letter case of the input and leave out the stop that ended the
  // clause. In the long case the blank after "can you" counts towards the 60 characters, so 59 of
  // the 100 x's remain.
  const Case cases[] = {
      {"Hi Ann. Could you send the slides by Friday? Thanks", "Could you send the slides by Friday"},
      // The clause ends at the first stop; at most 60 characters follow.
      {"can you " + std::string(100, 'x'), "can you " + std::string(59, 'x')},
      {"Please review the contract; it is long", "Please review the contract"},
      // Pattern 1 wins over pattern 8 though 8 starts earlier.
      {"please reply when free. Could you also check", "Could you also check"},
      {"We are awaiting your approval.", "awaiting your approval"},
      {"ACTION REQUIRED: update billing", "ACTION REQUIRED"},
      {"Thanks for the update, talk soon", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(askDetected(c.text), c.want) << c.text;
  }
}

TEST(PatternTables, SmallTalkAndQuestionShapes) {
  EXPECT_TRUE(Search(*T().askSmallTalk, "hope you're well"));
  EXPECT_TRUE(Search(*T().askSmallTalk, "How are you doing"));
  // Here the phrase goes on into a real subject, so it must not be dismissed as small talk. The
  // line above matches because nothing follows "doing".
  EXPECT_FALSE(Search(*T().askSmallTalk, "how are you doing on the report"));

  struct Case {
    const char* text;
    bool want;
  };
  // Links are blanked before a question mark is looked for. In the fifth text the mark inside the
  // query string is gone by then, and the one after "then" makes the question.
  const Case questions[] = {
      {"Is this ok?", true},
      {"Really?!", false},  // "?" must be followed by white space or the end
      {"Did you see (the memo)? Thanks", true},
      {"see https://example.com/page?id=3 for details", false},
      {"What about https://x.test/?q=1 then?", true},
      {"Nothing to ask here.", false},
      {"\xC2\xBFQu\xC3\xA9 tal\xC3\xA9?", true},  // a non-ASCII letter before the mark
  };
  for (const Case& c : questions) EXPECT_EQ(asksAQuestion(c.text), c.want) << c.text;
}

TEST(PatternTables, SubjectsOfCodesInvitationsAndCalendarMail) {
  struct Case {
    const char* subject;
    bool otp, invitation_notice;
  };
  // Both columns are checked for every subject, so a pattern that grows too wide and takes the
  // other kind of mail shows up here as well.
  const Case cases[] = {
      {"Your verification code is 123456", true, false},
      {"Your Acme sign-in code", true, false},
      {"PIN: 4821", true, false},
      {"Invitation: Sprint review @ Tue 10am", false, true},
      {"Accepted: Lunch", false, true},
      {"Meeting notes", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOTPSubject(c.subject), c.otp) << c.subject;
    EXPECT_EQ(isCalendarInvitationSubject(c.subject), c.invitation_notice) << c.subject;
  }
  // One prefix goes at a time until the start no longer matches: "[Team]", "Re:", "Fwd:", then
  // "RE:" with both blanks after it. Removing a single prefix would leave "Re: Fwd: RE:  Standup".
  EXPECT_EQ(StripCalendarSubjectPrefixes("[Team] Re: Fwd: RE:  Standup"), "Standup");
  // A word with a colon is no prefix by itself; just the known reply and forward marks and a
  // bracketed tag are taken off.
  EXPECT_EQ(StripCalendarSubjectPrefixes("Standup: notes"), "Standup: notes");
}

TEST(PatternTables, SecurityCodePhrases) {
  // The reply prefix and newsletter words veto; the feature combines them.
  EXPECT_TRUE(Search(*T().securityStrong, "your verification code is 123456"));
  // The same sentence also matches securityStrong above. The patterns do not exclude each other,
  // so a caller that looks at the strong one alone would take a reply for a code mail.
  EXPECT_TRUE(Search(*T().securityReplySubject, "Re: your verification code is 123456"));
  // Reply marks of other mail languages count too, here the German "AW", and a counter in brackets
  // may stand before the colon.
  EXPECT_TRUE(Search(*T().securityReplySubject, "AW[2]: code"));
  EXPECT_TRUE(Search(*T().securityNewsletter, "Webinar: what verification codes mean for you"));
  // This text has not been through normalizeMeetingText, so the pattern itself has to accept the
  // curly apostrophe.
  EXPECT_TRUE(Search(*T().securityStrong, "Verify it\xE2\x80\x99s you"));  // typographic apostrophe
  EXPECT_TRUE(Search(*T().securityWeak, "Your Acme code: 5521"));
  EXPECT_TRUE(Search(*T().securityAlert, "Security alert: new sign-in from Linux"));
  EXPECT_FALSE(Search(*T().securityStrong, "Lunch on Friday"));
}

TEST(PatternTables, BillsExpiryAndTravel) {
  struct Case {
    const char* text;
    bool bill;
  };
  // The refused texts cover the separate conditions of billAsk. The fourth has both a bill word
  // and the amount $99, so it is the already-paid words that turn it down. The second shows that
  // the currency may also follow the number.
  const Case bills[] = {
      {"Your invoice: amount due $1,234.50 by May 3", true},
      {"Statement ready, balance due 40 EUR", true},
      {"Thank you for your payment of $20.00", false},  // no bill word
      {"Invoice INV-7 total $99 - payment received, thank you", false},
      {"Your invoice is attached", false},  // no amount
  };
  for (const Case& c : bills) EXPECT_EQ(billAsk(c.text), c.bill) << c.text;

  EXPECT_TRUE(expiringAsk("Your subscription renews on 4 May"));
  EXPECT_TRUE(expiringAsk("Trial ends tomorrow"));
  EXPECT_FALSE(expiringAsk("Thanks for shopping"));

  // The result is the capture group alone, without the booking word, the colon or the "#" that
  // lead up to it.
  EXPECT_EQ(bookingReference("Your booking reference: ABC123 for Paris"), "ABC123");
  EXPECT_EQ(bookingReference("PNR #XK9Q2L"), "XK9Q2L");
  EXPECT_EQ(bookingReference("Your flight leaves at 9"), std::nullopt);
}

TEST(PatternTables, MeetingProposals) {
  struct Case {
    const char* subject;
    const char* body;
    std::optional<std::string> want;
  };
  // The expected texts are in normalised form, lower-cased and with plain apostrophes, because the
  // patterns run on normalised text and the match is returned from there. Where the subject holds
  // no proposal, as with "Quick question", the search moves on to the body.
  const Case cases[] = {
      {"", "Hi! Let\xE2\x80\x99s set up a quick call next week.", "let's set up a quick call"},
      {"", "Lets meet on Thursday", "lets meet"},
      {"Quick question", "Could we find some time to talk?", "find some time to"},
      // Earlier patterns win over later ones that match more.
      {"", "Do you have 15 minutes to chat?", "15 minutes to chat"},
      {"", "Would you be open to a quick call", "would you be open to a quick call"},
      // The subject is tried before the body.
      {"Coffee tomorrow?", "What times work for you", "coffee tomorrow?"},
      // Quoted history and quoted lines are not the sender's own words.
      {"", "Thanks!\n\nOn Mon, 3 Jun 2024 Ann wrote:\n> can we meet this week", std::nullopt},
      {"", "Sure.\n> let's meet", std::nullopt},
      // A footer paragraph is cut before matching.
      {"", "Report attached.\n\nUnsubscribe or find a time to manage preferences", std::nullopt},
      {"", "Status update only", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MeetingRequestText(c.subject, c.body), c.want) << c.subject << " / " << c.body;
  }
  // The no-break space has to become a plain blank before runs are collapsed. RE2's \s is ASCII
  // only, so otherwise the no-break space would stay beside the blank made from the tab. The en
  // dash turns into "-".
  EXPECT_EQ(normalizeMeetingText("  Let\xE2\x80\x99s\xC2\xA0\tMEET \xE2\x80\x93 soon "), "let's meet - soon");
}

TEST(PatternTables, OwnWordsAndFooters) {
  // Carriage returns are dropped, the "> " line disappears with its line feed, and the cut falls
  // at the start of the marker line, so the line feed after "Bye" stays in the result.
  EXPECT_EQ(ownWords("Hello\r\n> quoted\r\nBye\r\n-----Original Message-----\r\nold"), "Hello\nBye\n");
  EXPECT_EQ(ownWords("One\nFrom: Ann Sent: Monday\nrest"), "One\n");

  struct Case {
    const char* text;
    const char* want;
  };
  // Blank lines part the paragraphs. Everything from the footer paragraph on is dropped, even
  // ordinary text after it such as "more", and the blank line before the footer goes too.
  const Case footers[] = {
      // The first paragraph is never the footer.
      {"Unsubscribe here\n\nbody", "Unsubscribe here\n\nbody"},
      {"Hi\n\nNews\n\nYou are receiving this because\n\nmore", "Hi\n\nNews"},
      // A link paragraph right before the footer goes with it ...
      {"Hi\n\nRead it at https://x.test\n\nManage your preferences", "Hi"},
      // ... unless it is the first paragraph.
      {"See www.x.test\n\nunsubscribe", "See www.x.test"},
      {"No footer\n\nat all", "No footer\n\nat all"},
  };
  for (const Case& c : footers) EXPECT_EQ(cutFooter(c.text), c.want) << c.text;
}

TEST(PatternTables, AutomatedSenders) {
  struct Case {
    const char* address;
    bool want;
  };
  // The automated word must stand as a whole part of the name before the "@". "team.noreply"
  // qualifies because a dot sets it off, while "noreplyguy" and "notificationsteam" run on into
  // other letters and stay people. Letter case does not matter.
  const Case cases[] = {
      {"no-reply@shop.example", true},   {"do-not-reply@bank.example", true},    {"notifications@github.example", true},
      {"team.noreply@x.example", true},  {"MAILER-DAEMON@mx.example", true},     {"ann@example.com", false},
      {"noreplyguy@example.com", false}, {"notificationsteam@x.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAutomatedSender(c.address), c.want) << c.address;
}

TEST(PatternTables, DateMasksAndCandidates) {
  const Tables& t = T();
  // The link ends before the double quote, since quotes, angle brackets and white space are
  // outside its character class. Without that, masking would also swallow the text after a link in
  // an HTML attribute.
  EXPECT_EQ(FindFirst(*t.maskLink, "see https://x.test/a?b=1\"quoted\" now"), "https://x.test/a?b=1");
  // Index 0 is the whole match, 1 to 3 are year, month and day, and 4 and 5 are hour and minute.
  // The last two belong to an optional part, so a bare "2024-05-03" leaves them as "".
  EXPECT_EQ(FindGroups(*t.dateCandidates[0], "due 2024-05-03T14:30 sharp").value()[4], "14");
  auto day_month = FindGroups(*t.dateCandidates[1], "on the 3rd of June, 2025");
  ASSERT_TRUE(day_month);
  EXPECT_EQ((*day_month)[1], "3");
  EXPECT_EQ((*day_month)[3], "June");
  // Group 2 holds the ordinal ending "rd", which puts the year in group 4. A two-digit year is
  // accepted only with an apostrophe: "3 June '25" has a year, while "3 June 20" matches just "3
  // June".
  EXPECT_EQ((*day_month)[4], "2025");
  // Anchored with ^, so it has to be given the text that starts right after the number pair. There
  // it tells a quantity such as "1/2 cups" from a date.
  EXPECT_TRUE(Search(*t.shortNumericAfter, " cups of flour"));
  // Anchored with $, so it has to be given the text that ends right before the number pair. "Tue"
  // may carry a dot and a comma, but at least one blank must follow, and a weekday further back
  // does not count.
  EXPECT_TRUE(Search(*t.shortNumericWeekdayBefore, "see you on Tue., "));
  EXPECT_TRUE(Search(*t.deadlineMarkerBefore, "please reply no later than "));
  // Anchored at both ends, so the whole gap between a date and a time must be a joiner. Up to
  // three blanks or commas may come first: ", " and then "at " fill this gap completely.
  EXPECT_TRUE(Search(*t.mergeDateThenTime, ", at "));
  // "and then" fits no part of the joiner, so this date and time must stay two separate finds.
  EXPECT_FALSE(Search(*t.mergeDateThenTime, " and then at "));
  EXPECT_TRUE(Search(*t.nonBodyNumbers[0], "upgrade to v2.3.1"));
  // A postcode read piece by piece: "SW", "1", "A", white space, "1", "AA". Left unmasked, its
  // digits would remain for the date patterns to look at.
  EXPECT_TRUE(Search(*t.nonBodyNumbers[6], "London SW1A 1AA"));
}

// The text with each listed part overwritten by as many blanks.
std::string Hide(std::string text, const std::vector<std::string>& parts) {
  // Each search starts from the beginning and replaces one occurrence, so a part that is to be
  // hidden twice must be listed twice.
  for (const std::string& p : parts) {
    size_t at = text.find(p);
    EXPECT_NE(at, std::string::npos) << p;
    // EXPECT_NE does not stop the function, and replace at npos would throw, so the position is
    // tested again. The replacement has the same length, which keeps later offsets unchanged.
    if (at != std::string::npos) text.replace(at, p.size(), std::string(p.size(), ' '));
  }
  return text;
}

TEST(PatternTables, MaskingKeepsOffsetsAndLineFeeds) {
  struct Case {
    std::string text;
    // `non_body` lists just what maskNonBody blanks on top of `prose`, not its whole effect.
    std::vector<std::string> prose, non_body;  // what each mask blanks
  };
  // Real dates must survive next to what is blanked: "3/4" after "on" stays while the same digits
  // in the link go, and "12/05" and "5 May" stay too. The third text also depends on order. If the
  // long-number pattern ran before the reference pattern, 20240501 would be blanked first and the
  // word "ref" would be left standing.
  const Case cases[] = {
      {"see https://x.test/3/4\nor ann@x.test on 3/4", {"https://x.test/3/4", "ann@x.test"}, {}},
      {"v2.3.1 ships 12/05, call +44 20 7946 0958", {}, {"v2.3.1", "+44 20 7946 0958"}},
      {"Invoice #A-1234 due 5 May; ref 20240501", {}, {"Invoice #A-1234", "ref 20240501"}},
  };
  for (const Case& c : cases) {
    std::string prose = Hide(c.text, c.prose);
    EXPECT_EQ(maskProse(c.text), prose) << c.text;
    // maskNonBody starts from the result of maskProse, so its expected text is built on `prose`
    // rather than on the original.
    EXPECT_EQ(maskNonBody(c.text), Hide(prose, c.non_body)) << c.text;
  }
  // An invalid byte is repaired before masking, so the lengths follow the
  // repaired text.
  EXPECT_EQ(Blank("a\xFF b@x.test", *T().maskEmail), "a\xEF\xBF\xBD " + std::string(8, ' '));
}

TEST(PatternTables, SignatureAndLeadCleanup) {
  const Tables& t = T();
  // Group 1 is the title and group 2 the company, divided at " at ".
  auto tc = FindGroups(*t.titleCompany, "Head of Sales at Acme Corp");
  ASSERT_TRUE(tc);
  EXPECT_EQ((*tc)[1], "Head of Sales");
  EXPECT_EQ((*tc)[2], "Acme Corp");
  // Bracketed links go first, so a Markdown link to a web address loses
  // its target before the Markdown step sees it.
  std::string line = "**Ann** [site](a.test) <https://b.test> [web](https://c.test)";
  RE2::GlobalReplace(&line, *t.sigBracketedLink, "");
  // Only "[site]" still has a target here and becomes "site". "[web]" no longer looks like a link,
  // so it keeps its brackets in the expected result.
  RE2::GlobalReplace(&line, *t.sigMarkdownLink, "\\1");
  RE2::GlobalReplace(&line, *t.sigEmphasis, "\\1");
  EXPECT_EQ(line, "Ann site [web]");
  EXPECT_EQ(FindGroup(*t.twitterProfile, "follow https://x.com/ann_b", 1), "ann_b");
  EXPECT_TRUE(Search(*t.linkedInProfile, "https://uk.linkedin.com/in/ann-b"));
  EXPECT_EQ(FindGroup(*t.gitHubProfile, "https://www.github.com/acme", 1), "acme");
  std::string lead = "See _this_ and snake_case_name";
  // RE2 has no lookaround, so the characters beside the underscores are part of the match. Writing
  // back three groups instead of the middle one keeps them. The underscores inside snake_case_name
  // stand between letters and are no emphasis.
  RE2::GlobalReplace(&lead, *t.leadUnderscoreEmphasis, "\\1\\2\\3");
  EXPECT_EQ(lead, "See this and snake_case_name");
}

// Removal in oneLine has to repeat until no marker is left. "SENDER SENDER CONTEXT CONTEXT" loses
// its inner marker first, and once the blanks collapse the two remaining words form "SENDER
// CONTEXT" again. A single pass would therefore let a marker through into the context block.
TEST(PatternTables, SmallTextHelpers) {
  EXPECT_EQ(sanitizeFilename("a:b*c?.txt"), "a_b_c_.txt");
  // Each character is replaced by itself and runs are not merged, so the name keeps its length:
  // the quote and "<" give "__", then ">" and "|" give another "__".
  EXPECT_EQ(sanitizeFilename("\"<x>|y\""), "__x__y_");
  EXPECT_EQ(oneLine("Note:\n SENDER CONTEXT  here"), "Note: here");
  // The longer marker has to win over the one it contains. Taking out "sender context" alone would
  // leave a stray "end" in the result.
  EXPECT_EQ(oneLine("a end sender context b The User's Note: c"), "a b c");
  // A marker nested inside another is removed too.
  EXPECT_EQ(oneLine("x SENDER SENDER CONTEXTCONTEXT y"), "x y");
  // So is one whose halves meet across the blanks left by the inner one.
  EXPECT_EQ(oneLine("x SENDER SENDER CONTEXT CONTEXT y"), "x y");
  EXPECT_EQ(parseListUnsubscribe("<mailto:u@x.test>, <https://x.test/u?id=1>"),
            (std::vector<std::string>{"mailto:u@x.test", "https://x.test/u?id=1"}));
  // Without angle brackets there is no target, so the answer is an empty list and not the bare
  // value.
  EXPECT_TRUE(parseListUnsubscribe("mailto:u@x.test").empty());
  // Pull requests and issues share the "#" form, so the key alone does not tell the two kinds
  // apart. Merge requests use "!".
  EXPECT_EQ(JoinedHandleKey("github_pr", "acme/web", "42"), "acme/web#42");
  EXPECT_EQ(JoinedHandleKey("github_issue", "acme/web", "42"), "acme/web#42");
  EXPECT_EQ(JoinedHandleKey("gitlab_mr", "group/sub", "7"), "group/sub!7");
  // nullopt tells the caller that this kind has no joining rule. It does not mean that the two
  // parts were bad.
  EXPECT_EQ(JoinedHandleKey("jira", "ABC", "1"), std::nullopt);
  auto key = FindGroups(*T().issueKey, "fixed in KEST-1234 today");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[1], "KEST");
  EXPECT_EQ((*key)[2], "1234");
  // The seconds come back as text without the header name, so the caller still has to convert them
  // to a number.
  EXPECT_EQ(FindGroup(*T().retryAfter, "503: retry-after: 30", 1), "30");
  EXPECT_TRUE(Search(*T().suppressedFolder, "[Gmail]/Sent Mail"));
  EXPECT_FALSE(Search(*T().suppressedFolder, "INBOX"));
}

}  // namespace
}  // namespace kestiva::services::patterns
