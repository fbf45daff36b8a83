// The tidy-up rules and their copy, pure: the gates of each kind, its
// evidence sentence, the order of several offers, the subject shapes of
// bundles, machine addresses, whole-term rule tests and the page's texts.
#include "core/services/senders/suggest.h"

#include <gtest/gtest.h>

#include "core/base/text.h"

namespace kestiva::services::senders {
namespace {

// Checks exact output: the kinds offered, their order, and the sentences and labels a user reads.
// Person and Newsletter each return a new input that already earns offers, and a case changes a
// field or two, so a changed result can be traced to that edit. Kinds runs Suggest and keeps the
// kinds alone for the order table, while the evidence test reads whole suggestions. The remaining
// tests call the text helpers and the two decorate methods directly. Ages are measured from the
// fixed time below, never from the real clock, so results do not drift.
const TimePoint kNow = *ParseRFC3339("2024-06-01T12:00:00Z");

// Baseline for make_vip and nothing else. The sender carries a display name and capitals on
// purpose, since the evidence test expects the bare lower-case address as target. Changing a
// number here also changes the evidence sentence expected below.
SuggestionInput Person() {
  SuggestionInput in;
  in.Sender = "Pat <PAT@corp.example>";
  in.Now = kNow;
  // An empty map means the answers were read and there are none. It must exist, because a case
  // below writes through it; the case that resets it stands for a failed read.
  in.Answers = std::map<SuggestionKind, std::string>{};
  auto& f = in.Features;
  f.SenderEmail = "pat@corp.example";
  f.LastSeen = "2024-05-30T10:00:00Z";
  f.ReplyRateSamples = 10;
  f.ReplyRate = 0.8;
  f.UserReplyLatencySamples = 5;
  f.UserReplyLatencyMinutes = 90;
  f.MessageCount = 14;
  f.ThreadCount = 10;
  return in;
}

// Baseline that earns three offers at once, which makes it the one to use for testing order. It
// has no tab candidate and no domain rows, so move_to_tab and split_domain stay out until a case
// adds them.
SuggestionInput Newsletter() {
  SuggestionInput in;
  in.Sender = "news@shop.example";
  in.Now = kNow;
  in.Machine = true;
  in.Answers = std::map<SuggestionKind, std::string>{};
  auto& f = in.Features;
  f.SenderEmail = in.Sender;
  f.LastSeen = "2024-05-31T10:00:00Z";
  f.MessageCount = 40;
  f.ThreadCount = 40;
  f.ReplyRateSamples = 10;
  f.ReplyRate = 0.0;
  // Filled by position, so the values must follow the field order of db::SenderMailEvidence;
  // reordering that struct would change their meaning here.
  in.Mail = {30, 30, 30, 10, 0, 10, "u1"};
  return in;
}

// Keeps the order Suggest returned, so comparing with a list checks ranking as well as membership.
std::vector<std::string> Kinds(const SuggestionInput& in) {
  std::vector<std::string> out;
  for (const auto& s : Suggest(in)) out.push_back(s.Kind);
  return out;
}

TEST(SuggestRules, WhichOffersAndInWhatOrder) {
  struct Case {
    std::string name;
    // A function rather than a stored input, so each row builds its own copy when the loop runs.
    std::function<SuggestionInput()> in;
    std::vector<std::string> want;
  } cases[] = {
      {"a person the user answers", Person, {"make_vip"}},
      {"last seen 31 days ago", [] { auto i = Person(); i.Features.LastSeen = "2024-05-01T11:00:00Z"; return i; }, {}},
      {"unreadable last seen", [] { auto i = Person(); i.Features.LastSeen = "soon"; return i; }, {}},
      {"241 minutes is no VIP", [] { auto i = Person(); i.Features.UserReplyLatencyMinutes = 241; return i; }, {}},
      {"no latency is no VIP", [] { auto i = Person(); i.Features.UserReplyLatencyMinutes = 0; return i; }, {}},
      {"already VIP", [] { auto i = Person(); i.VIP = true; return i; }, {}},
      {"answered make_vip", [] { auto i = Person(); (*i.Answers)["make_vip"] = "dismissed"; return i; }, {}},
      {"answers unreadable decide nothing", [] { auto i = Person(); i.Answers.reset(); return i; }, {"make_vip"}},
      {"a newsletter", Newsletter, {"unsubscribe", "move_to_feed", "bundle_sender"}},
      {"feed decision keeps unsubscribe and move_to_tab only",
       [] {
         auto i = Newsletter();
         // Choosing Feed removes move_to_feed from the baseline's offers and leaves the other two.
         i.Decision = "feed";
         // 12 hits of 15 are enough for move_to_tab, which ranks between unsubscribe and
         // bundle_sender.
         i.Candidate = {"custom.1", "Shopping", "shop.example", 12, 15};
         return i;
       },
       {"unsubscribe", "move_to_tab", "bundle_sender"}},
      {"a bundle rule stops bundles", [] { auto i = Newsletter(); i.BundleMode = "sender"; return i; },
       {"unsubscribe", "move_to_feed"}},
      {"volume of few long threads", [] { auto i = Newsletter(); i.Mail.RecentThreads = 5; i.Mail.Recent = 14; return i; },
       {"unsubscribe", "move_to_feed"}},
      {"no threads counted: the messages are the base",
       [] {
         auto i = Newsletter();
         // With no thread count, the 9 messages are weighed instead and the bundle offer survives.
         // Read as zero threads, this row would lose it, as the row above does with 5 threads for
         // 14 messages.
         i.Mail.RecentThreads = 0;
         i.Mail.Recent = 9;
         return i;
       },
       {"unsubscribe", "move_to_feed", "bundle_sender"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Kinds(c.in()), c.want) << c.name;
}

TEST(SuggestRules, EvidenceSentencesAndSignals) {
  auto vip = Suggest(Person());
  // Stops the test here if the count is wrong, since the next lines index into the result.
  ASSERT_EQ(vip.size(), 1u);
  EXPECT_EQ(vip[0].Target, "pat@corp.example");
  // The 8 is the 0.8 reply rate times 10 samples; the 90 minutes round up to 2 hours.
  EXPECT_EQ(vip[0].Evidence, "You've answered 8 of 10 threads, usually within 2 hours.");
  EXPECT_EQ(vip[0].Signals.RepliedThreads, 8);
  auto news = Suggest(Newsletter());
  ASSERT_EQ(news.size(), 3u);
  EXPECT_EQ(news[0].Evidence, "10 emails in the last 30 days, and you opened none of them.");
  EXPECT_EQ(news[1].Evidence, "30 of its last 30 emails landed in your main inbox.");
  EXPECT_EQ(news[2].Evidence, "10 emails in the last 30 days, 40 in all, and you never replied.");

  // The company-tab rule over the domain's rows.
  SuggestionInput in = Newsletter();
  // Clearing the mail evidence silences the three newsletter offers, leaving the company tab as
  // the sole result.
  in.Mail = {};
  in.Features.MessageCount = 5;
  for (int i = 0; i < 3; ++i) {
    db::SenderFeatures f;
    f.SenderEmail = "s" + std::to_string(i) + "@shop.example";
    f.MessageCount = 20;
    f.ReplyRateSamples = 5;
    f.ArchiveUnreadSamples = 10;
    f.ArchiveUnreadRate = 0.7;
    f.LastSeen = "2024-05-20T00:00:00Z";
    in.DomainFeatures.push_back(f);
  }
  auto split = Suggest(in);
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0].Kind, "split_domain");
  EXPECT_EQ(split[0].Target, "shop.example");
  // The 60 is three rows of 20 messages; the sender's own count of 5 is not added.
  EXPECT_EQ(split[0].Evidence, "3 senders at shop.example have sent 60 emails you rarely open.");
  in.DomainSplit = true;
  EXPECT_TRUE(Suggest(in).empty());
  // Switched back so that the public domain alone can explain the empty result below.
  in.DomainSplit = false;
  in.Sender = "news@gmail.com";
  // The first three characters are "s0@", "s1@" and "s2@", so this swaps the domain only while
  // indexes have one digit.
  for (auto& f : in.DomainFeatures) f.SenderEmail = f.SenderEmail.substr(0, 3) + "gmail.com";
  EXPECT_TRUE(Suggest(in).empty()) << "never for a public mail domain";
}

TEST(SuggestRules, SmallFunctions) {
  struct M {
    int64_t m;
    // 89 and 90 mark the rounding edge: 1.48 hours reads as an hour, 1.5 as 2 hours.
    std::string want;
  } minutes[] = {{2, "2 minutes"}, {59, "59 minutes"}, {60, "an hour"}, {89, "an hour"}, {90, "2 hours"},
                 {240, "4 hours"}, {2880, "2 days"},  {1, "a minute"}};
  for (const auto& c : minutes) EXPECT_EQ(humanMinutes(c.m), c.want) << c.m;
  // A machine word may run straight into more letters, as in noreplyteam, but not follow other
  // letters, as in mybilling below.
  for (const char* a : {"no-reply.billing@x.example", "noreplyteam@x.example", "alerts+eu@x.example",
                        "billing.team@x.example", "Mailer-Daemon@x.example"}) {
    EXPECT_TRUE(isMachineAddress(a)) << a;
  }
  for (const char* a : {"mybilling@x.example", "@x.example", "pat@x.example", "-alerts@x.example"}) {
    EXPECT_FALSE(isMachineAddress(a)) << a;
  }
  // Numbers, weekdays and months all become "#", so repeated mail shares a key. A subject with too
  // little other text, such as "OK 42", gets an empty key, and "Mayday" is not cut at "May".
  struct K {
    std::string subject, key;
  } keys[] = {
      {"Re: Your order #12345 shipped Monday", "your order # shipped #"},
      {"Invoice 1042 for March", "invoice # for #"},
      {"Re: 2024-05-01", ""},
      {"OK 42", ""},
      {"[list] Fwd: RE[2]: Weekly digest Tuesday", "weekly digest #"},
      {"Mayday alert", "mayday alert"},
  };
  for (const auto& c : keys) EXPECT_EQ(normalizeSubjectKey(c.subject), c.key) << c.subject;
  EXPECT_EQ(stripSubjectPrefixes("Re: Fwd: [team] Re[3]: hi"), "hi");
  EXPECT_EQ(stripSubjectPrefixes("Re: "), "");
  struct R {
    std::string rule, term;
    bool want;
  } rules[] = {
      {"from:devops@x.com", "ops@x.com", false},
      {"from:ops@x.com OR from:b@x.com", "ops@x.com", true},
      {"(ops@x.com)", "ops@x.com", true},
      {"-from:ops@x.com", "ops@x.com", false},
      {"domain:subx.com", "domain:x.com", false},
      {"DOMAIN:X.COM", "domain:x.com", true},
  };
  for (const auto& c : rules) EXPECT_EQ(RuleHasTerm(c.rule, c.term), c.want) << c.rule << " / " << c.term;
}

TEST(SuggestRules, SubjectShapes) {
  std::vector<std::string> subjects;
  for (int i = 0; i < 10; ++i) subjects.push_back("Your daily digest");
  subjects.push_back("Your weekly digest");
  subjects.push_back("Re: Invoice 1042");
  SubjectShape s = foldSubjectShape(subjects);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.top, 10);
  // All 12 subjects yield a key, including the reply, whose prefix is removed first.
  EXPECT_EQ(s.keyed, 12);
  EXPECT_EQ(s.distinct, 3);
  EXPECT_EQ(s.display, "Your daily digest");
  EXPECT_EQ(s.key, "your daily digest");
  // Groups are exact subjects: two invoices of one shape are two groups.
  std::vector<std::string> invoices;
  for (int i = 0; i < 12; ++i) invoices.push_back("Invoice " + std::to_string(1000 + i) + " for March");
  EXPECT_FALSE(foldSubjectShape(invoices).found);
  // Equal top counts: the byte-order first wins.
  std::vector<std::string> tie;
  for (int i = 0; i < 6; ++i) {
    // Beta goes in first so that insertion order would give the wrong winner. Each subject holds 6
    // of 12, which is still enough to be found.
    tie.push_back("Beta notes");
    tie.push_back("Alpha notes");
  }
  SubjectShape t = foldSubjectShape(tie);
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.display, "Alpha notes");
}

TEST(SuggestCopy, Texts) {
  // Every field is a string filled by position, so swapping two in a row still compiles and shows
  // up only as a failed text.
  struct Case {
    std::string kind, name, subject, tab, split, target;
    std::string headline, not_for, hint, stop;
  } cases[] = {
      {"bundle_subject", "", "", "", "", "x@y.example", "Bundle mail from this sender into one row for each subject?",
       "Don't suggest this for this sender", "Other tidy-up suggestions for this sender also stop for 90 days.",
       "Turn off bundle-by-subject suggestions"},
      {"split_domain", "", "", "", "SHOP.example", "shop.example", "Make a tab for mail from shop.example?",
       "Don't suggest this for shop.example", "Other tidy-up suggestions for this sender also stop for 90 days.",
       "Turn off company tab suggestions"},
      {"split_domain", "", "", "", "Shopping", "shop.example", "Make a “Shopping” tab for mail from shop.example?",
       "Don't suggest this for shop.example", "Other tidy-up suggestions for this sender also stop for 90 days.",
       "Turn off company tab suggestions"},
      {"move_to_tab", "", "", "", "", "x@y.example", "Move mail from this sender to a tab?",
       "Don't suggest this for this sender", "Other tidy-up suggestions for this sender also stop for 90 days.",
       "Turn off move-to-tab suggestions"},
      {"remove_vip", "Pat", "", "", "", "pat@x.example", "Remove Pat from VIP?", "Don't suggest this for Pat",
       "Kestiva does not show this suggestion again.", "Turn off remove-VIP suggestions"},
      {"make_vip", "pat@x.example", "", "", "", "pat@x.example", "Make pat@x.example a VIP?",
       "Don't suggest this for pat@x.example", "Kestiva does not show this suggestion again.",
       "Turn off VIP suggestions"},
      {"teleport", "", "", "", "", "", "", "Don't suggest this for this sender",
       "Kestiva does not show this suggestion again.", "Turn off suggestions like this"},
  };
  for (const auto& c : cases) {
    SenderSuggestionDTO d;
    d.Kind = c.kind;
    d.Subject = c.subject;
    d.TabName = c.tab;
    d.SplitName = c.split;
    d.Target = c.target;
    // The name is an argument, not a field. When it is empty the texts say "this sender", while
    // split_domain names the target domain instead. A split name equal to the domain apart from
    // case, like SHOP.example, gets the plain headline without quotes. An unknown kind gets an
    // empty headline but still has labels.
    d.decorate(c.name);
    EXPECT_EQ(d.Headline, c.headline) << c.kind;
    EXPECT_EQ(d.NotForLabel, c.not_for) << c.kind;
    EXPECT_EQ(d.NotForHint, c.hint) << c.kind;
    EXPECT_EQ(d.StopLabel, c.stop) << c.kind;
  }
  InboxSuggestionDTO f;
  f.Kind = "follow_up";
  f.Title = "Budget review";
  f.decorate();
  EXPECT_EQ(f.Headline, "Follow up on “Budget review”?");
  // A follow-up concerns one thread, so its label declines for the conversation and not for a
  // sender.
  EXPECT_EQ(f.NotForLabel, "Don't suggest this for this conversation");
}

}  // namespace
}  // namespace kestiva::services::senders
