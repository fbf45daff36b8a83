// The pattern tables, compiled once; see patterns.h.
#include "core/services/patterns/patterns.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"

namespace kestiva::services::patterns {

namespace {

// The compiled patterns, the tables of raw pointers to them and the first compile error. `owned`
// holds each RE2 through a unique_ptr, so when the vector grows it moves the handles and leaves
// the objects in place; the pointers in `t` stay good as long as the Built lives.
struct Built {
  std::vector<std::unique_ptr<RE2>> owned;
  Tables t;
  Error err;
};

// Compiles patterns one by one into a Built that it only refers to, so the Built has to outlive
// it.
class Builder {
 public:
  explicit Builder(Built& out) : out_(out) {}
  // Returns a pointer even for a pattern that did not compile, so the build runs to its end; T()
  // stops the process before such a table can be used.
  const RE2* Add(const char* name, const char* text) {
    RE2::Options opts;
    // RE2 would otherwise log a bad pattern by itself; here the failure travels in `err`.
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(text, opts);
    // The first failure is kept and later ones do not overwrite it. The message carries the name
    // passed in, which is why list entries are named with their index, as in requests[3].
    if (!re->ok() && !out_.err) out_.err = Errorf("patterns: %s does not compile: %s", name, re->error().c_str());
    // Taken before the move below, after which `re` is null.
    const RE2* p = re.get();
    out_.owned.push_back(std::move(re));
    out_.t.all.push_back(PatternEntry{name, text, p});
    return p;
  }

 private:
  Built& out_;
};

// The tables live for the whole process and are only read after this.
const Built& Build() {
  // A function-local static is set up once, on the first call, and threads that arrive meanwhile
  // wait for it. The object is never deleted, so the patterns still work while the process shuts
  // down.
  static const Built* built =
      [] {
        auto* out = new Built();
        Builder b(*out);
        Tables& t = out->t;
        // Takes off one prefix per match, a bracketed tag of up to 40 characters or a reply or
        // forward mark; StripCalendarSubjectPrefixes repeats it for stacked ones.
        t.calendarSubjectPrefix = b.Add("calendarSubjectPrefix", R"re((?i)^\s*(\[[^\]]{1,40}\]|re:|fwd?:|fw:)\s*)re");
        // A dash splits only with blanks on both sides, so "sign-off" stays whole. The marks in
        // the first class split anywhere, even inside "10:30".
        t.askClauseSplit = b.Add("askClauseSplit", R"re([.!?;:\n\r]+|\s+[—–]\s+|\s+--+\s+)re");
        // Anchored at both ends, so the clause has to be small talk and nothing else: "how are
        // you" matches, "how are you getting on with the draft" does not. End marks must mostly be
        // gone already, since "how are you?" does not match either.
        t.askSmallTalk = b.Add(
            "askSmallTalk",
            R"re((?i)^(how are (you|things|you doing)|how('s| is| are) (it going|things|everything|life)|hope (you('re| are)|all is|everything is) well|hope this (email |message )?finds you well|how have you been|how was your (weekend|holiday|trip|break|weekend\?)|what's up|whats up|make(s)? sense|right|ok(ay)?|yes|no|sound good|sounds good|no\?|really)$)re");
        t.askYouWords = b.Add("askYouWords", R"re((?i)\b(you|your|yours|you're|youre|we|us|our|ours)\b)re");
        // The closing [^.!?;:\n]{0,60} stretches the match to the end of the clause, so that the
        // phrase found reads as a request: "Could you send the deck? Thanks" gives "Could you send
        // the deck". Patterns 6, 7 and 9 have no such tail and end at their last keyword.
        t.requests.push_back(b.Add("requests[1]", R"re((?i)\b(can|could|would|will)\s+(you|u)\b[^.!?;:\n]{0,60})re"));
        t.requests.push_back(b.Add("requests[2]", R"re((?i)\b(are|were)\s+you\s+able\s+to\b[^.!?;:\n]{0,60})re"));
        t.requests.push_back(b.Add("requests[3]", R"re((?i)\bany\s+chance\s+(you|we)\b[^.!?;:\n]{0,60})re"));
        t.requests.push_back(b.Add(
            "requests[4]",
            R"re((?i)\b(let\s+(me|us)\s+know|get\s+back\s+to\s+(me|us)|come\s+back\s+to\s+(me|us)|revert\s+to\s+(me|us))\b[^.!?;:\n]{0,60})re"));
        t.requests.push_back(
            b.Add("requests[5]", R"re((?i)\b(we|i)\s+(need|require)\s+(you|your)\b[^.!?;:\n]{0,60})re"));
        t.requests.push_back(b.Add(
            "requests[6]",
            R"re((?i)\b(await(ing)?|waiting\s+(on|for))\s+your\s+(reply|response|answer|approval|confirmation|sign[\s-]?off|signature)\b)re"));
        t.requests.push_back(b.Add(
            "requests[7]",
            R"re((?i)\byour\s+(reply|response|approval|confirmation|sign[\s-]?off|signature|input|thoughts|feedback)\s+(is|are|would\s+be)\s+(needed|required|appreciated|welcome)\b)re"));
        t.requests.push_back(b.Add(
            "requests[8]",
            R"re((?i)\bplease\s+(reply|respond|answer|confirm|advise|review|approve|sign|send|share|complete|fill|return|let\s+(me|us)\s+know|get\s+back|provide|forward|check|update|schedule|book|call|email)\b[^.!?;:\n]{0,60})re"));
        t.requests.push_back(b.Add(
            "requests[9]",
            R"re((?i)\b(action\s+required|response\s+required|reply\s+required|your\s+action\s+is\s+needed|rsvp)\b)re"));
        t.invitationSubject =
            b.Add("invitationSubject",
                  R"re((?i)\b(invitation|invite|updated invitation|meeting request|calendar invite)\b)re");
        // A bare hour needs am or pm, a clock time does not: "3pm" and "10:30" match, "3" does
        // not.
        t.invitationClock = b.Add("invitationClock", R"re((?i)\b(\d{1,2}:\d{2}\s*(am|pm)?|\d{1,2}\s*(am|pm))\b)re");
        // Under (?i) the class [^a-z] shuts out capitals too, so no letter may stand between the
        // two words: "Login - code" matches, "Login page code" does not.
        t.otpSubjects.push_back(b.Add(
            "otpSubjects[1]",
            R"re((?i)\b(one[- ]?time|verification|verify|security|login|log[- ]?in|sign[- ]?in|access|authentication|auth|confirmation|two[- ]?factor|2fa)\b[^a-z]{0,16}\b(code|pin|passcode|token)\b)re"));
        // Four to eight digits within 16 non-digits of the word, as in "code is 482913".
        t.otpSubjects.push_back(b.Add("otpSubjects[2]", R"re((?i)\b(code|pin|passcode)\b\D{0,16}\b\d{4,8}\b)re"));
        // Looser than the first, as other words may fill the gaps, but it asks for a leading
        // "your": "Your new login page code" matches here and not there.
        t.otpSubjects.push_back(b.Add(
            "otpSubjects[3]",
            R"re((?i)\byour\b[^.!?]{0,24}\b(one[- ]?time|verification|security|login|sign[- ]?in|access)\b[^.!?]{0,12}\b(code|pin|passcode)\b)re"));
        t.billWords = b.Add(
            "billWords",
            R"re((?i)\b(amount\s+due|balance\s+due|payment\s+due|due\s+date|total\s+due|outstanding\s+balance|minimum\s+payment|autopay|auto\s?pay|invoice|bill|statement|premium|rent|installment|instalment|pay\s+(now|online|your)|remittance|past\s+due|overdue)\b)re");
        // A number counts as money with a currency sign before it or a currency word behind it:
        // "$1,240.50" and "45 EUR" match, "45 items" does not.
        t.billAmount = b.Add(
            "billAmount",
            R"re((?i)([$£€¥]\s?\d[\d,]*(?:\.\d{1,2})?|\b\d[\d,]*(?:\.\d{1,2})?\s?(?:usd|gbp|eur|aud|cad|dollars?|pounds?|euros?)\b))re");
        // Works as a veto in billAsk: a hit here means the money has already moved. Up to 24
        // characters may stand for the amount in "your payment of ... was".
        t.billPaid = b.Add(
            "billPaid",
            R"re((?i)\b(receipt|payment\s+(received|confirmed|complete|successful|processed)|thank\s+you\s+for\s+your\s+(payment|order)|has\s+been\s+paid|successfully\s+(charged|paid)|paid\s+in\s+full|your\s+payment\s+of\s+[^\n]{0,24}\s+was|refund(ed)?)\b)re");
        t.expiring = b.Add(
            "expiring",
            R"re((?i)\b(expir(e|es|ed|ing|y|ation)|renew(s|al|als|ing|ed)?|auto[\s-]?renew\w*|lapse(s|d)?|valid\s+until|term\s+ends|ends\s+on|will\s+be\s+charged|subscription\s+(ends|renews)|trial\s+(ends|expires)|licen[cs]e\s+(expires|renews)|cancel\s+before)\b)re");
        t.travelWords = b.Add(
            "travelWords",
            R"re((?i)\b(flight|flights|airline|boarding|departure|departing|depart|arrival|arriving|terminal|gate|check[\s-]?in|checkout|check[\s-]?out|itinerary|hotel|reservation|train|rail|eurostar|ferry|cruise|car\s+hire|rental\s+car|seat\s+assignment|baggage|layover|trip\s+to)\b)re");
        // Group 2 is the code, and bookingReference reads it by that number, so a new capturing
        // group in front of it would break that; the optional label is (?:...) for this reason.
        // "Booking ref: X7K2QP" gives "X7K2QP".
        t.travelBookingRef = b.Add(
            "travelBookingRef",
            R"re((?i)\b(booking|reservation|confirmation|reference|record\s+locator|pnr|itinerary|ticket)\b\s*(?:\b(?:no\.?|number|code|id|ref|reference)\b)?\s*[:#]?\s*\b([A-Z0-9]{5,10})\b)re");
        t.questionLink = b.Add("questionLink", R"re((?i)\bhttps?://\S+)re");
        // The mark has to follow a letter, digit, closing bracket or quote and be followed by a
        // blank or the end, so "ready?" counts and the mark in "page?id=4" does not.
        t.questionMark = b.Add("questionMark", R"re([\p{L}\d)"']\?+(?:\s|$))re");
        // Reply marks in several languages, with an optional counter as in "Re[2]:".
        t.securityReplySubject = b.Add("securityReplySubject", R"re((?i)^\s*(?:re|aw|sv|antw)\s*(?:\[\d+\])?\s*:)re");
        // Short words carry \b so that they count only as whole words: "list" matches and "listen"
        // does not.
        t.securityNewsletter = b.Add(
            "securityNewsletter",
            R"re((?i)(newsletter|digest|webinar|podcast|episode|\btips\b|\bguide\b|how to|\bwhy\b|best practices|deliverability|\blist\b|preferences|\bblog\b|whitepaper|e-?book))re");
        // Up to three words may stand between "is your" and the code word, so "482913 is your new
        // login code" matches.
        t.securityStrong = b.Add(
            "securityStrong",
            R"re((?i)(security code|verification code|verification token|confirmation code|confirmation token|one[- ]?time (?:code|passcode|password|pin|login|link|sign[- ]?in)|\botp\b|\botc\b|passcode|authentication code|\bauth code|(?:2fa|mfa|two[- ]factor|2[- ]step|two[- ]step)(?: authentication| verification)? code|device code|pairing code|temporary (?:password|passcode|pin|code)|single[- ]use (?:code|passcode|password)|(?:verification|security) pin|(?:login|log[- ]in|sign[- ]?in) (?:code|link|pin|verification|request)|magic (?:sign[- ]?in |log[- ]?in )?link|confirm (?:your )?(?:login|log[- ]in|sign[- ]?in)|(?:verify|confirm) (?:it(?:'|’)?s|it is) you|(?:verify|confirm) your identity|is your (?:[\w.&'’-]+ ){0,3}(?:code|pin|passcode|otp)\b|\b\d{4,8} is your\b|\bcode is:? ?\d{4,8}\b|verify (?:your )?(?:new )?e-?mail|confirm (?:your )?(?:new )?e-?mail|verify your address|confirm your address|verify your account|confirm your account|activate your account|e-?mail (?:address )?(?:verification|confirmation)|complete your (?:signup|sign-up|registration)|verification (?:link|required|needed|request)|reset your password|password reset|reset password|forgot your password|forgot password|(?:choose|create|set) a new password|password (?:was|has been) (?:changed|reset)))re");
        // "your code" needs either "is" or four to eight digits behind it: "your code: 4821"
        // matches, "your code" alone does not.
        t.securityWeak = b.Add(
            "securityWeak", R"re((?i)(access code|your code is|use code\b|your (?:[\w.&'’-]+ )?code:? ?\d{4,8}\b))re");
        // "deal" and "offer" have no closing \b, so "deals" and "offers" match as well.
        t.securityPromo = b.Add(
            "securityPromo",
            R"re((?i)(%|\boff\b|discount|\bsale\b|coupon|promo|\bsave\b|\bdeal|free shipping|\boffer|early access|exclusive|invite|gift|reward|\bwin\b))re");
        t.securityAlert = b.Add(
            "securityAlert",
            R"re((?i)(security alert|security notice|security warning|new (?:sign[- ]?in|log[- ]?in|login|device)\b|(?:sign[- ]?in|log[- ]?in|login) attempt|(?:suspicious|unusual|unrecognized|unrecognised|unknown) (?:activity|sign[- ]?in|log[- ]?in|login|device|access)|someone (?:signed|logged) in|someone (?:has|may have) (?:your|access)|was (?:this|it) you\b|did you (?:just )?(?:sign|log) in|recovery (?:email|phone|number) (?:was |has been )?(?:changed|added|removed|updated)|(?:access|app) (?:was )?(?:granted|allowed) to your|account (?:was |has been )?(?:compromised|locked|accessed)))re");
        // The proposals have no (?i) and are written for the output of normalizeMeetingText: lower
        // case, straight apostrophes, plain hyphens, single blanks. Raw text such as "Let’s Meet"
        // would slip through. Their order decides which phrase MeetingRequestText returns.
        t.meetingProposals.push_back(
            b.Add("meetingProposals[1]",
                  R"re(\bfind (?:a|some|a good|a suitable|a convenient)? ?times? (?:to|for|that|when)\b)re"));
        t.meetingProposals.push_back(b.Add("meetingProposals[2]", R"re(\bfind a time\b)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[3]",
            R"re(\b(?:can|could|shall|should) we (?:meet|chat|(?:talk|connect|speak|catch up) (?:this|next|tomorrow|today|on|later|sometime|soon|briefly|for)|find (?:a|some) time)\b)re"));
        // At most one qualifier may stand before the noun: "let's schedule a 30 min call" matches,
        // "let's schedule a short 30 min call" does not.
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[4]",
            R"re(\blet'?s (?:meet\b|(?:set up|setup|schedule|book|find|grab|arrange|hop on|jump on|get on) (?:a|an|some)\s+(?:(?:quick|short|brief|30[- ]?min(?:ute)?|15[- ]?min(?:ute)?|45[- ]?min(?:ute)?|1[- ]?hour|half[- ]hour|zoom|phone|video|intro|follow[- ]up|catch[- ]up)\s+)?(?:call|meeting|chat|meet|catch[- ]up|sync|zoom|video call|phone call|intro call|time)\b))re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[5]",
            R"re(\b(?:set up|setup|schedule|book|arrange|organi[sz]e|line up) (?:a|an|some|another)\s+(?:(?:quick|short|brief|30[- ]?min(?:ute)?|15[- ]?min(?:ute)?|45[- ]?min(?:ute)?|1[- ]?hour|half[- ]hour|zoom|phone|video|intro|follow[- ]up|catch[- ]up)\s+)?(?:call|meeting|chat|meet|catch[- ]up|sync|zoom|video call|phone call|intro call|time to (?:chat|talk|meet|connect))\b)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[6]",
            R"re(\b(?:hop|jump|get) on a (?:(?:quick|short|brief|30[- ]?min(?:ute)?|15[- ]?min(?:ute)?|45[- ]?min(?:ute)?|1[- ]?hour|half[- ]hour|zoom|phone|video|intro|follow[- ]up|catch[- ]up)\s+)?(?:call|chat|zoom|video call|phone call)\b)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[7]",
            R"re(\bgrab (?:\d{1,3}|ten|fifteen|twenty|thirty|forty[- ]five|sixty|a few|few)[- ]?(?:minutes?|mins?)\b)re"));
        t.meetingProposals.push_back(
            b.Add("meetingProposals[8]", R"re(\bgrab (?:a|some) (?:quick )?(?:call|time|chat)\b)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[9]",
            R"re(\b(?:\d{1,3}|ten|fifteen|twenty|thirty|forty[- ]five|sixty|a few|few)[- ]?(?:minutes?|mins?) (?:of your time|to (?:chat|talk|connect|discuss|meet|catch up))\b)re"));
        t.meetingProposals.push_back(
            b.Add("meetingProposals[10]",
                  R"re(\b(?:share|send|let me know|what is|what's|whats|check) (?:me )?your availability\b)re"));
        t.meetingProposals.push_back(
            b.Add("meetingProposals[11]", R"re(\byour availability (?:for|this|next|on|in|to)\b)re"));
        t.meetingProposals.push_back(
            b.Add("meetingProposals[12]", R"re(\bwhen (?:are|would|will) you (?:be )?(?:free|available)\b)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[13]",
            R"re(\bare you (?:free|available) (?:to (?:meet|chat|talk|connect)|for a|this|next|on|tomorrow|monday|tuesday|wednesday|thursday|friday)\b)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[14]",
            R"re(\bwhat (?:times?|day|days) (?:works?|suits?|would work|is good|are good) (?:for|best for) you\b)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[15]", R"re(\bwhen (?:works|would work|is good|suits you)\b(?: best)?(?: for you)?)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[16]",
            R"re(\b(?:do|would) you have (?:some |any )?time (?:to (?:meet|chat|talk|connect)|for a (?:quick )?(?:call|chat|meeting))\b)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[17]",
            R"re(\b(?:a )?(?:good|convenient) time (?:to|for) (?:a )?(?:call|chat|talk|meet|connect|speak)\b)re"));
        // The \b in front of 'd holds because a letter precedes the apostrophe, as in "i'd"; it
        // relies on curly apostrophes having been straightened first.
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[18]",
            R"re(\b(?:would|'d|i) (?:love|like) to (?:meet|set up a (?:call|meeting|time)|schedule a (?:call|meeting|time)|find a time|hop on a call)\b)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[19]",
            R"re(\b(?:would you be|are you|were you|would you|if you're|if you are|you'd be) (?:open|up) (?:to|for) (?:(?:a|an|some)\s+)?(?:(?:quick|short|brief|30[- ]?min(?:ute)?|15[- ]?min(?:ute)?|45[- ]?min(?:ute)?|1[- ]?hour|half[- ]hour|zoom|phone|video|intro|follow[- ]up|catch[- ]up)\s+)?(?:call|chat|meeting|meet|conversation|coffee|catch[- ]up|zoom|sync|intro|connecting|chatting|meeting|talking|speaking|hopping on|jumping on|getting on|grabbing)\b)re"));
        t.meetingProposals.push_back(b.Add("meetingProposals[20]", R"re(\bopen to connecting\b)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[21]",
            R"re(\b(?:can|could|shall|should) we (?:set up|setup|schedule|book|arrange|find|grab|get|put) (?:(?:a|an|some)\s+)?(?:(?:quick|short|brief|30[- ]?min(?:ute)?|15[- ]?min(?:ute)?|45[- ]?min(?:ute)?|1[- ]?hour|half[- ]hour|zoom|phone|video|intro|follow[- ]up|catch[- ]up)\s+)?(?:call|meeting|chat|meet|catch[- ]up|sync|zoom|video call|phone call|intro call|time)\b)re"));
        t.meetingProposals.push_back(
            b.Add("meetingProposals[22]", R"re(\blet'?s (?:find|set up|schedule|book|grab) time\b)re"));
        // Such words are common in plain statements, so a question mark must follow within 25
        // characters and before any other end mark: "coffee tomorrow?" matches, "coffee tomorrow
        // was great." does not.
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[23]",
            R"re(\b(?:(?:quick|short|brief|\d{1,2}[- ]?min(?:ute)?s?|half[- ]hour) (?:call|chat|meeting|catch[- ]up|sync|zoom|phone call|video call)|coffee|lunch|drinks?) (?:this|next|tomorrow|later|sometime|on (?:mon|tues|wednes|thurs|fri)day)[^.?!\n]{0,25}\?)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[24]",
            R"re(\b(?:do|would) you have (?:some |any |a little )?(?:time|(?:\d{1,3}|ten|fifteen|twenty|thirty|forty[- ]five|sixty|a few|few)[- ]?(?:minutes?|mins?)|a (?:few )?minutes?) (?:this week|next week|tomorrow|today|later (?:today|this week)|on (?:mon|tues|wednes|thurs|fri)day|sometime(?: this| next)? week)\s*\?)re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[25]",
            R"re(\b(?:do|would) you have (?:(?:\d{1,3}|ten|fifteen|twenty|thirty|forty[- ]five|sixty|a few|few)[- ]?(?:minutes?|mins?)|a (?:few )?minutes?)\s*(?:\?|to (?:chat|talk|connect|meet|speak|catch up)|for a (?:quick )?(?:call|chat)))re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[26]",
            R"re(\b(?:do|would) you have (?:some |any )?time (?:(?:this|next) week |tomorrow |today |later )(?:to (?:meet|chat|talk|connect|speak|catch up|hop on)|for (?:a )?(?:quick )?(?:call|chat|meeting|coffee))\b)re"));
        // "connect" also has a technical sense, so it needs a punctuation mark, the end of the
        // text or one of the listed words behind it: "i'd love to connect soon" matches, "i'd love
        // to connect the two systems" does not.
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[27]",
            R"re(\b(?:would|'d|i) (?:love|like) to (?:chat|catch up|find (?:some )?time|jump on a (?:quick )?call|grab (?:a )?(?:quick )?(?:call|coffee|time)|connect(?: with you)?(?:\s*[.?!,;]|\s*$| (?:this|next|sometime|soon|briefly|for a|on|about|over|when|if|and)\b)))re"));
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[28]",
            R"re(\bare you (?:free|available) (?:later|today|tonight|at \d|sometime|in the (?:morning|afternoon))\b)re"));
        t.meetingProposals.push_back(
            b.Add("meetingProposals[29]",
                  R"re(\b(?:what does|how does) your (?:calendar|schedule|availability|week) look\b)re"));
        t.meetingProposals.push_back(
            b.Add("meetingProposals[30]", R"re(\bgrab (?:some )?(?:quick )?(?:time|a call)\b)re"));
        // Needs a time word or a question mark behind the meal or drink, so "grab lunch soon"
        // matches and "grab lunch there daily" does not.
        t.meetingProposals.push_back(b.Add(
            "meetingProposals[31]",
            R"re(\bgrab (?:(?:a|some) )?(?:coffee|lunch|a drink|drinks|a bite|breakfast|dinner)(?: together)?(?: (?:sometime|soon|next|this|tomorrow|when|one day|later)\b|\s*\?))re"));
        t.meetingSpace = b.Add("meetingSpace", R"re(\s+)re");
        // With (?m) the anchors stand for line ends and "." does not cross a line, so each
        // alternative has to fill one whole line. An introduction wrapped over two lines is not
        // found here.
        t.ownWordsQuoted = b.Add(
            "ownWordsQuoted",
            R"re((?im)^(?:on .{4,200}wrote:|.{0,40}-{2,}\s*original message\s*-{2,}.*|-{2,}\s*forwarded message\s*-{2,}.*|begin forwarded message:.*|from: .+ sent: .+)$)re");
        t.footerStart = b.Add(
            "footerStart",
            R"re((?i)\b(?:unsubscribe|opt[- ]out|manage (?:your )?(?:email |subscription |notification )?preferences|update your (?:email )?preferences|you(?:'re| are) receiving this|you received this (?:email|message)|this email was sent to|privacy policy)\b)re");
        t.footerLinkParagraph = b.Add("footerLinkParagraph", R"re((?i)https?://|www\.|\bclick here\b)re");
        // The keyword has to begin the address or follow a separator, and end at a separator or
        // the @: the local parts no-reply and billing.noreply match, mynotifications does not.
        t.automatedSender = b.Add(
            "automatedSender",
            R"re((?i)(?:^|[._+-])(?:no[-_.]?reply|do[-_.]?not[-_.]?reply|donotreply|mailer[-_.]daemon|notifications?)(?:[._+-]|@))re");
        // Anchored at the start and mostly closed by a colon, so "Accepted: Standup" matches and
        // "We accepted the plan" does not.
        t.calendarNotificationSubject = b.Add(
            "calendarNotificationSubject",
            R"re((?i)^\s*(?:(?:updated |new )?invitation(?: from google calendar)?:|accepted:|declined:|tentative(?:ly accepted)?:|canceled(?: event)?:|cancelled(?: event)?:|event canceled|event cancelled|updated event:))re");
        // Stops before quotes and closing brackets, so a link written in Markdown or in
        // parentheses comes out without its bracket.
        t.meetingLink = b.Add("meetingLink", R"re(https?://[^\s<>"')\]]+)re");
        // The amount after "in" or "within" is any run of up to six characters without a blank, so
        // both "in 30 minutes" and "in twenty minutes" match.
        t.agendaTime = b.Add(
            "agendaTime",
            R"re((?i)\d{1,2}\s*[ap]\.?m\.?|\d{1,2}:\d{2}|\bnoon\b|\bmidday\b|\d{1,2}(?::\d{2})?\s+in\s+the\s+(?:morning|afternoon|evening)|\b(?:in|within)\s+\S{1,6}\s+(?:minute|min|hour|hr))re");
        // The first five match anywhere in a line, so a quote header is found even in text that
        // was joined into one line; the sixth needs "--" alone on its line.
        t.maskQuoted.push_back(b.Add("maskQuoted[1]", R"re((?i)\bon\s[^\n]{0,90}\d{1,2}:\d{2}[^\n]{0,90}\bwrote:)re"));
        t.maskQuoted.push_back(
            b.Add("maskQuoted[2]", R"re((?i)\bon\s[^\n]{0,120}<[^>@\n]+@[^>\n]+>[^\n]{0,30}\bwrote:)re"));
        t.maskQuoted.push_back(b.Add("maskQuoted[3]", R"re((?i)\bfrom:\s*[^\n]{0,120}\b(sent|date):\s)re"));
        t.maskQuoted.push_back(b.Add("maskQuoted[4]", R"re((?i)-{2,}\s*(original message|forwarded message))re"));
        t.maskQuoted.push_back(b.Add("maskQuoted[5]", R"re((?i)begin forwarded message:)re"));
        t.maskQuoted.push_back(b.Add("maskQuoted[6]", R"re((?m)^--\s*$)re"));
        t.maskFooter = b.Add(
            "maskFooter",
            R"re((?i)(unsubscribe|manage\s+(your\s+)?(email\s+)?preferences|update\s+your\s+preferences|you\s+(are\s+)?receiv(e|ed|ing)\s+this\s+(email|message)|why\s+am\s+i\s+receiving|view\s+(this|it)\s+(email\s+)?in\s+(your\s+)?browser|all\s+rights\s+reserved|©\s*\d{4}|\(c\)\s*\d{4}\s+\w|do\s+not\s+reply\s+to\s+this|this\s+(e-?mail|message)[^\n]{0,40}\bconfidential|sent\s+from\s+my\s+(iphone|ipad|android|mobile|phone|galaxy)))re");
        t.maskLink = b.Add("maskLink", R"re((?i)\b(?:https?://|www\.)[^\s<>"']+)re");
        t.maskEmail = b.Add("maskEmail", R"re((?i)[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re");
        // maskNonBody blanks these one after another, so a later pattern sees what the earlier
        // ones left. A version needs its word, a "v" or three parts: "v2.14" and "1.2.3" match, a
        // plain "2.14" stays.
        t.nonBodyNumbers.push_back(b.Add(
            "nonBodyNumbers[1]",
            R"re((?i)\bv(?:ersion)?\s*\.?\s*\d+\.\d+(\.\d+)*\b|\b\d+\.\d+(\.\d+)+\b|\b(?:version|release|build|rev)\s+\d[\w.\-]*)re"));
        t.nonBodyNumbers.push_back(b.Add("nonBodyNumbers[2]", R"re(\+\d[\d\s().\-]{6,}\d)re"));
        t.nonBodyNumbers.push_back(b.Add(
            "nonBodyNumbers[3]",
            R"re((?i)\b(tel|phone|mobile|mob|cell|fax|direct|call\s+(us\s+)?(on|at)?)\b[:.]?\s*\+?\d[\d\s().\-]{5,}\d)re"));
        // A leading zero and ten characters or more, blanks and hyphens included (2 + 7 + 1).
        t.nonBodyNumbers.push_back(b.Add("nonBodyNumbers[4]", R"re(\b0\d[\d\s\-()]{7,}\d\b)re"));
        // The number needs a digit and at least two more characters, so "invoice INV-2041" is
        // blanked and "order 66" stays.
        t.nonBodyNumbers.push_back(b.Add(
            "nonBodyNumbers[5]",
            R"re((?i)\b(invoice|inv|order|reference|ref|po|account|acct|policy|booking|tracking|ticket|case|claim|receipt|statement)\b\s*(?:no\.?|number|#|:)?\s*#?[A-Za-z]{0,4}[-/]?\d[A-Za-z0-9/\-]{2,})re"));
        t.nonBodyNumbers.push_back(b.Add("nonBodyNumbers[6]", R"re(#\s?[A-Za-z0-9][A-Za-z0-9/\-]{2,})re"));
        t.nonBodyNumbers.push_back(b.Add("nonBodyNumbers[7]", R"re((?i)\b[A-Z]{1,2}\d[A-Z\d]?\s+\d[A-Z]{2}\b)re"));
        // At least two digits have to follow the letters and the optional quarter: "FY25" and "Q3
        // 2025" match, "Q3" alone does not.
        t.nonBodyNumbers.push_back(b.Add("nonBodyNumbers[8]", R"re((?i)\b(FY|Q)[1-4]?\s*\d{2,4}\b)re"));
        // Six digits or more, so a four-digit year is left for the date patterns.
        t.nonBodyNumbers.push_back(b.Add("nonBodyNumbers[9]", R"re(\b\d{6,}\b)re"));
        // The groups are year, month, day, hour and minute. Without a time the last two take no
        // part, and FindGroups gives them as "".
        t.dateCandidates.push_back(
            b.Add("dateCandidates[1]", R"re((?i)\b(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?)re"));
        // The groups are day, ordinal ending, month and year. A two-digit year needs its
        // apostrophe: "14 March '25" takes the year in, "14 March 25" matches as "14 March".
        t.dateCandidates.push_back(b.Add(
            "dateCandidates[2]",
            R"re((?i)\b(\d{1,2})(st|nd|rd|th)?\s+(?:of\s+)?((?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|sept?(?:ember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?))\.?(?:,?\s+('?\d{4}|'\d{2}))?\b)re"));
        // Here the month comes first, so the groups are month, day, ordinal ending and year,
        // unlike the pattern above. The year has four digits or is left out.
        t.dateCandidates.push_back(b.Add(
            "dateCandidates[3]",
            R"re((?i)\b((?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|sept?(?:ember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?))\.?\s+(\d{1,2})(st|nd|rd|th)?(?:,?\s+(\d{4}))?\b)re"));
        // RE2 has no backreferences, so the pattern cannot ask for two equal separators and
        // accepts "14/03-2025" too; groups 2 and 4 capture them for comparison. The numbers are
        // groups 1, 3 and 5.
        t.dateCandidates.push_back(
            b.Add("dateCandidates[4]", R"re(\b(\d{1,2})([/\-])(\d{1,2})([/\-])(\d{4}|\d{2})\b)re"));
        // Also fits a fraction such as "1/2", so what stands around the match has to tell the two
        // apart.
        t.dateCandidates.push_back(b.Add("dateCandidates[5]", R"re(\b(\d{1,2})/(\d{1,2})\b)re"));
        t.dateCandidates.push_back(b.Add(
            "dateCandidates[6]",
            R"re((?i)\b(?:the\s+day\s+after\s+tomorrow|day\s+after\s+tomorrow|tomorrow|tonight|today|yesterday|this\s+morning|this\s+afternoon|this\s+evening|in\s+the\s+morning|first\s+thing(?:\s+tomorrow)?|end\s+of\s+(?:the\s+)?(?:business\s+)?day|end\s+of\s+(?:the\s+)?week|end\s+of\s+(?:the\s+)?month|close\s+of\s+business|next\s+business\s+day|next\s+week|this\s+week|next\s+month|eod|eow|eom|cob)\b)re"));
        t.dateCandidates.push_back(b.Add(
            "dateCandidates[7]",
            R"re((?i)\b(?:(next|this|last|coming|on)\s+)?(monday|tuesday|wednesday|thursday|friday|saturday|sunday)\b)re"));
        // Short weekday names need a leading word, because some of them are ordinary words: "by
        // fri" matches, "the sun" does not.
        t.dateCandidates.push_back(b.Add(
            "dateCandidates[8]",
            R"re((?i)\b(next|this|last|on|by|before|until)\s+(mon|tues|tue|weds|wed|thurs|thur|thu|fri|sat|sun)\b)re"));
        t.dateCandidates.push_back(b.Add("dateCandidates[9]", R"re((?i)\bthe\s+(\d{1,2})(st|nd|rd|th)\b)re"));
        t.dateCandidates.push_back(b.Add(
            "dateCandidates[10]",
            R"re((?i)\b(in|within)\s+(\d{1,3}|a|an|one|two|three|four|five|six|seven|eight|nine|ten)\s+(business\s+)?(minutes?|mins?|hours?|hrs?|days?|weeks?|months?)\b)re"));
        // Each alternative has its own groups: 1 to 3 for "3:30 pm", 4 and 5 for "15:45", 6 for a
        // named time. Whichever is not empty tells which form was found.
        t.dateCandidates.push_back(b.Add(
            "dateCandidates[11]",
            R"re((?i)\b(\d{1,2})(?::(\d{2}))?\s*(a\.?m\.?|p\.?m\.?)\b|\b([01]?\d|2[0-3]):([0-5]\d)\b|\b(noon|midday|midnight)\b)re"));
        t.dateCandidates.push_back(b.Add(
            "dateCandidates[12]", R"re((?i)\b(\d{1,2})(?::(\d{2}))?\s+in\s+the\s+(morning|afternoon|evening)\b)re"));
        // Anchored at the start, for the text right behind a number pair: " cup" behind "1/2"
        // marks a quantity.
        t.shortNumericAfter = b.Add(
            "shortNumericAfter",
            R"re((?i)^\s*(of|cups?|tsp|tbsp|teaspoons?|tablespoons?|inch(?:es)?|miles?|lbs?|oz|pounds?|ounces?|ths?|done|complete)\b)re");
        // Ends in \s+$, for the text right before a number pair, such as "Fri, ".
        t.shortNumericWeekdayBefore = b.Add(
            "shortNumericWeekdayBefore",
            R"re((?i)\b(on|mon|monday|tue|tues|tuesday|wed|weds|wednesday|thu|thur|thurs|thursday|fri|friday|sat|saturday|sun|sunday)\.?,?\s+$)re");
        // Words that turn an ordinal into something other than a day, as in "the 5th floor";
        // anchored for the text behind the ordinal.
        t.ordinalDayAfter = b.Add(
            "ordinalDayAfter",
            R"re((?i)^\s*(quarter|floor|time|times|edition|anniversary|attempt|place|grade|amendment|birthday|percentile|century|version)\b)re");
        // The repeated group before $ lets filler words stand between the marker and the date, so
        // text ending in "deadline is on the " still counts.
        t.deadlineMarkerBefore = b.Add(
            "deadlineMarkerBefore",
            R"re((?i)\b(no(?:t)?\s+later\s+than|on\s+or\s+before|due\s+(?:by|on|before)|due|deadline\s*(?:is|:)?|by|before|until|till|expires?(?:\s+on)?|expiring(?:\s+on)?|expiry\s*:?|renews?(?:\s+on)?|closes?(?:\s+on)?|closing(?:\s+on)?|ends?(?:\s+on)?|cut[\s\-]?off\s*:?|latest|last\s+day)\s*(?:is\s+|on\s+|at\s+|the\s+|by\s+|of\s+)*$)re");
        // Meant for the gap between a date and a time, which it has to cover whole: " at " and ",
        // " match, " and " does not.
        t.mergeDateThenTime = b.Add("mergeDateThenTime", R"re(^[\s,]{0,3}(?:at\s+|@\s*|-\s*)?$)re");
        // The same for a time that comes first, as the gap " on " in "3pm on 14 March".
        t.mergeTimeThenDate = b.Add("mergeTimeThenDate", R"re(^[\s,]{0,3}(?:on\s+)?$)re");
        t.stripQuoted.push_back(b.Add("stripQuoted[1]", R"re((?im)^\s*On .+ wrote:\s*$)re"));
        // Goes by the start of the line alone, so an introduction whose "wrote:" wrapped onto the
        // next line is found too.
        t.stripQuoted.push_back(b.Add("stripQuoted[2]", R"re((?im)^\s*On (?:Mon|Tue|Wed|Thu|Fri|Sat|Sun|[0-9]).*$)re"));
        t.stripQuoted.push_back(b.Add("stripQuoted[3]", R"re((?im)^-{2,}\s*Original Message\s*-{2,}\s*$)re"));
        t.stripQuoted.push_back(b.Add("stripQuoted[4]", R"re((?im)^-{2,}\s*Forwarded message\s*-{2,}\s*$)re"));
        t.stripQuoted.push_back(b.Add("stripQuoted[5]", R"re((?im)^\s*(From|Sent|To|Subject):\s)re"));
        // These two have the same text as stripQuoted[3] and [4] but are compiled apart, so a
        // change to one list does not reach the other.
        t.ownQuoted.push_back(b.Add("ownQuoted[1]", R"re((?im)^-{2,}\s*Original Message\s*-{2,}\s*$)re"));
        t.ownQuoted.push_back(b.Add("ownQuoted[2]", R"re((?im)^-{2,}\s*Forwarded message\s*-{2,}\s*$)re"));
        // Lower case only, so the text has to be lowered before matching.
        t.ownQuotedAddress = b.Add("ownQuotedAddress", R"re([a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,})re");
        t.signatureSeparator = b.Add("signatureSeparator", R"re((?m)^--\s*$)re");
        // At least nine characters from the first digit to the last, blanks and punctuation
        // included (1 + 7 + 1).
        t.contactPhone = b.Add("contactPhone", R"re((?:\+?\d[\d\s().\-]{7,}\d))re");
        t.linkedInProfile =
            b.Add("linkedInProfile",
                  R"re((?i)https?://(?:[a-z]{2}\.|www\.)?linkedin\.com/(?:in|pub|company)/[A-Za-z0-9\-_%.]+)re");
        t.twitterProfile =
            b.Add("twitterProfile", R"re((?i)https?://(?:[a-z]{2}\.|www\.)?(?:twitter|x)\.com/(\w{1,20}))re");
        // Group 1 is the account name, up to 39 characters (1 + 38). It ends at a slash, so a link
        // to a repository yields its owner.
        t.gitHubProfile =
            b.Add("gitHubProfile",
                  R"re((?i)https?://(?:[a-z]{2}\.|www\.)?github\.com/([A-Za-z0-9](?:[A-Za-z0-9-]{0,38})))re");
        t.contactLink = b.Add("contactLink", R"re((?i)https?://[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+)re");
        // The first group is lazy, so the split falls on the earliest separator with blanks on
        // both sides: "Designer at Studio, Berlin" gives "Designer" and "Studio, Berlin".
        t.titleCompany = b.Add("titleCompany", R"re(^\s*(.{2,60}?)\s+(?:@|at|\||·|—|–|,)\s+(.{2,60}?)\s*$)re");
        t.sigBracketedLink = b.Add("sigBracketedLink", R"re(\s*[(<]\s*(?:https?://|mailto:)[^)>]*[)>])re");
        t.sigMarkdownLink = b.Add("sigMarkdownLink", R"re(\[([^\]]*)\]\([^)]*\))re");
        t.sigEmphasis = b.Add("sigEmphasis", R"re([*_]{1,3}([^*_]+)[*_]{1,3})re");
        t.sigSpace = b.Add("sigSpace", R"re(\s+)re");
        t.sigDashSeparator = b.Add("sigDashSeparator", R"re(\s+[—–-]{1,2}\s+)re");
        // Matches the first field together with its separator, so "Designer, Studio" gives
        // "Designer, ". A hyphen needs blanks around it, which keeps "Co-founder" whole.
        t.sigFirstField = b.Add("sigFirstField", R"re(^[^,|·•—–]+?(?:\s*[,|·•]\s*|\s+[—–-]{1,2}\s+))re");
        t.sigListSeparator = b.Add("sigListSeparator", R"re(\s*[,|·•]\s*)re");
        t.sigAtSeparator = b.Add("sigAtSeparator", R"re(\s+(?:at|@)\s+)re");
        t.sigHTML = b.Add("sigHTML", R"re((?i)<(?:html|body|div|p|br|table|span)\b)re");
        t.factsMarkers = b.Add("factsMarkers", R"re((?i)<<<\s*email|email\s*>>>)re");
        t.factSpace = b.Add("factSpace", R"re(\s+)re");
        // An image is a link with "!" in front, and leadMarkdownLink matches its bracketed part as
        // well, so replacing links before images would leave the "!" behind.
        t.leadImage = b.Add("leadImage", R"re(!\[[^\]]*\]\([^)]*\))re");
        t.leadMarkdownLink = b.Add("leadMarkdownLink", R"re(\[([^\]]*)\]\([^)]*\))re");
        t.leadBareLink = b.Add("leadBareLink", R"re((?i)(https?://|www\.)\S+)re");
        t.leadHeading = b.Add("leadHeading", R"re((?m)^\s{0,3}#{1,6}\s*)re");
        t.leadAsteriskEmphasis = b.Add("leadAsteriskEmphasis", R"re(\*{1,3}([^*\n]+?)\*{1,3})re");
        // RE2 has no lookaround, so groups 1 and 3 take in the neighbouring characters and a
        // replacement has to put them back around group 2. Asking for neighbours that are not
        // letters, digits or underscores leaves names like file_name_here alone.
        t.leadUnderscoreEmphasis =
            b.Add("leadUnderscoreEmphasis", R"re((^|[^\p{L}\p{N}_])_{1,3}([^_\s][^_\n]*?)_{1,3}($|[^\p{L}\p{N}_]))re");
        t.leadBullet = b.Add("leadBullet", R"re((?m)^\s*(?:[-*+•]|\d+[.)])\s+)re");
        t.leadSpace = b.Add("leadSpace", R"re(\s+)re");
        t.leadBoilerplate = b.Add(
            "leadBoilerplate",
            R"re((?i)(view (this|it|the) (e-?mail|newsletter|issue)|view in (your )?browser|read (it )?online|open in (your )?browser|unsubscribe|manage (your )?(preferences|subscription)|update (your )?preferences|email preferences|forward (this )?to a friend|was this (email )?forwarded|sponsored by|advertisement|privacy policy|terms of (use|service)|all rights reserved|©|copyright|follow us|you('re| are) receiving|you received this|sent to you because|add us to your address book|if you no longer|no longer wish|mailing list|download (the|our) app|get the app))re");
        t.leadNavSeparator = b.Add("leadNavSeparator", R"re(\s[|•·]\s)re");
        // \s* runs over further line breaks, so several blank lines in a row make one break.
        t.paragraphBreak = b.Add("paragraphBreak", R"re(\n\s*\n)re");
        t.receiptMonth = b.Add("receiptMonth", R"re(^\d{4}-(0[1-9]|1[0-2])$)re");
        t.moveClausePrefix = b.Add("moveClausePrefix", R"re((?i)^\s*(re|fwd?):\s*)re");
        t.buildSubjectPrefix = b.Add("buildSubjectPrefix", R"re((?i)^\s*(re|fwd?|aw)\s*:\s*)re");
        t.quotedStyle = b.Add("quotedStyle", R"re((?i)<style[\s>/])re");
        // Matches selectors that hang on a state or a pseudo-element, which a style attribute
        // cannot express: ":hover" and "::before" match, while ":first-child" does not.
        t.cssUninlinable = b.Add(
            "cssUninlinable",
            R"re((?i)::|:(hover|active|focus|focus-within|focus-visible|visited|link|any-link|target|checked|disabled|enabled|indeterminate|placeholder-shown|before|after|first-line|first-letter|selection|placeholder|root|scope|lang|dir|default|valid|invalid|in-range|out-of-range|required|optional|read-only|read-write)\b)re");
        // Lower case only; up to two leading hyphens admit vendor-prefixed and custom properties.
        t.cssPropertyName = b.Add("cssPropertyName", R"re(^-{0,2}[a-z][a-z0-9-]*$)re");
        t.cssDroppedValue = b.Add("cssDroppedValue", R"re((?i)expression\s*\(|javascript:|vbscript:)re");
        t.slugRun = b.Add("slugRun", R"re([^a-zA-Z0-9]+)re");
        t.listUnsubscribeTarget = b.Add("listUnsubscribeTarget", R"re(<([^>]+)>)re");
        // Covers the whole name, 1 to 200 characters. A slash is not in the class and the first
        // character cannot be a dot, so neither a path nor ".." matches.
        t.artifactName = b.Add("artifactName", R"re(^[A-Za-z0-9][A-Za-z0-9._+-]{0,199}$)re");
        // No (?i), so it wants lowered text: "status: 503" matches, "HTTP 503" does not.
        t.serverError = b.Add("serverError", R"re(\b(?:http|error|status)[: ]+5\d\d\b)re");
        t.syncErrorAddress = b.Add("syncErrorAddress", R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re");
        // Group 1 is the number, so "retry-after: 30" gives "30"; lower case is expected here too.
        t.retryAfter = b.Add("retryAfter", R"re(retry[- ]after[: =]+(\d+))re");
        t.bracketCode = b.Add("bracketCode", R"re(\[([A-Z][A-Z0-9-]*)\])re");
        t.onboardingAddress = b.Add("onboardingAddress", R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re");
        // Not anchored, so it finds the word within a longer folder name, such as "Sent Items" or
        // "Archives".
        t.suppressedFolder =
            b.Add("suppressedFolder", R"re((?i)trash|junk|spam|deleted|archive|draft|sent|snoozed|blocked)re");
        // A project part of 2 to 10 characters that starts with a capital, then 1 to 6 digits;
        // groups 1 and 2 hold them, so "AB-123" gives "AB" and "123".
        t.issueKey = b.Add("issueKey", R"re(\b([A-Z][A-Z0-9_]{1,9})-(\d{1,6})\b)re");
        return out;
      }();
  return *built;
}

}  // namespace

// Builds the tables if nothing has yet. Called at start, it brings a bad pattern up as an error
// the caller can handle, where T() would abort.
Error Init() { return Build().err; }

// The way the functions below reach the tables. It aborts on a build error, because a table would
// then hold a pattern that cannot match and the caller has no way to be told.
const Tables& T() {
  const Built& b = Build();
  if (b.err) {
    Logf("patterns: %s", b.err.Message().c_str());
    std::abort();
  }
  return b.t;
}

// ---- Matching on repaired text.

std::string Repair(std::string_view text) {
  // Valid text is copied too, so the result owns its bytes and callers may edit it or keep
  // pointers into it.
  if (IsValidUTF8(text)) return std::string(text);
  return ToValidUTF8(text);
}

// Keeps byte offsets, so a position found in the result holds in the input as well. A stray byte
// at index 2 of a five-byte text becomes 0x1A there, and the length stays five.
std::string RepairSameLength(std::string_view text) {
  std::string out(text);
  if (IsValidUTF8(text)) return out;
  for (size_t i = 0; i < out.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(text, i, &len);
    // A genuine U+FFFD in the text decodes to the same value but takes three bytes, so the length
    // tells it from a byte that could not be decoded.
    if (r == 0xFFFD && len == 1) out[i] = '\x1a';
    i += len;
  }
  return out;
}

// Finds the pattern anywhere in the text. Valid text is matched in place, so the copy is paid for
// only when a repair is needed.
bool Search(const RE2& re, std::string_view text) {
  if (IsValidUTF8(text)) return RE2::PartialMatch(text, re);
  return RE2::PartialMatch(ToValidUTF8(text), re);
}

// Element 0 is the whole match and element i is group i. The pieces point into `fixed`, which ends
// with this call, so they are copied out. nullopt means no match; a group that took no part comes
// back as "", the same as one that matched nothing.
std::optional<std::vector<std::string>> FindGroups(const RE2& re, std::string_view text) {
  std::string fixed = Repair(text);
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  if (!re.Match(fixed, 0, fixed.size(), RE2::UNANCHORED, sub.data(), n)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(n);
  for (const auto& s : sub) out.emplace_back(s.data() ? std::string(s.data(), s.size()) : std::string());
  return out;
}

std::optional<std::string> FindFirst(const RE2& re, std::string_view text) { return FindGroup(re, text, 0); }

// Tells a missing match from a missing group: nullopt for the first, "" for a group number that
// the pattern does not have.
std::optional<std::string> FindGroup(const RE2& re, std::string_view text, int group) {
  auto groups = FindGroups(re, text);
  if (!groups) return std::nullopt;
  if (group < 0 || group >= static_cast<int>(groups->size())) return std::string();
  return (*groups)[group];
}

// ---- Operations.

namespace {

std::string TrimCopy(std::string_view s) { return std::string(TrimSpace(s)); }

// `from` must not be empty, since find would then succeed at each step and the loop would never
// end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Moves past the inserted text, so a replacement that contains `from` is not replaced again.
    pos += to.size();
  }
}

// Paragraph spans [begin, end) of text split at blank lines.
std::vector<std::pair<size_t, size_t>> Paragraphs(const std::string& text) {
  // There is at least one span, even for empty text, and the breaks belong to none. "a\n\nb" has
  // its break at 1, two bytes long, and gives [0, 1) and [3, 4). Text that ends in a break gets an
  // empty last span.
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece input(text);
  re2::StringPiece m;
  size_t start = 0;
  while (T().paragraphBreak->Match(text, start, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - text.data());
    out.emplace_back(start, at);
    start = at + m.size();
    if (m.empty()) ++start;  // the pattern never matches empty; kept for safety
  }
  out.emplace_back(start, text.size());
  return out;
}

}  // namespace

// Overwrites each match byte by byte and leaves line breaks, so the result is as long as the
// repaired text and has the same lines. Several masks can therefore run in a row without moving
// what stays; a two-byte character turns into two blanks.
std::string Blank(std::string_view text, const RE2& re) {
  std::string s = Repair(text);
  re2::StringPiece m;
  size_t pos = 0;
  // The search goes on in the string being edited. That works because its size does not change, so
  // the pointers in `m` hold, and because the next search starts behind the part just blanked.
  while (pos <= s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - s.data());
    for (size_t i = at; i < at + m.size(); ++i) {
      if (s[i] != '\n') s[i] = ' ';
    }
    // An empty match moves one byte on so that the walk always ends.
    pos = at + (m.empty() ? 1 : m.size());
  }
  return s;
}

// Links go first: were addresses blanked before them, a link with an address in its query would be
// cut in two and its tail left standing as prose.
std::string maskProse(std::string_view text) {
  std::string s = Blank(text, *T().maskLink);
  return Blank(s, *T().maskEmail);
}

// Links and addresses are blanked before the number patterns run, so digits inside them are gone
// as a whole and cannot be matched in part.
std::string maskNonBody(std::string_view text) {
  std::string s = maskProse(text);
  for (const RE2* re : T().nonBodyNumbers) s = Blank(s, *re);
  return s;
}

// Peels one prefix per round: "Re: [Team] Fwd: Plan" becomes "[Team] Fwd: Plan", then "Fwd: Plan",
// then "Plan".
std::string StripCalendarSubjectPrefixes(std::string_view subject) {
  std::string s = Repair(subject);
  for (;;) {
    re2::StringPiece m;
    // Erasing an empty match would change nothing and repeat for ever, so it ends the loop as
    // well.
    if (!T().calendarSubjectPrefix->Match(s, 0, s.size(), RE2::ANCHOR_START, &m, 1) || m.empty()) break;
    s.erase(0, m.size());
  }
  return TrimCopy(s);
}

std::optional<std::string> askDetected(std::string_view masked_text) {
  std::string text = Repair(masked_text);
  // The first pattern in the list that matches wins, even when a later one would match nearer the
  // start of the text.
  for (const RE2* re : T().requests) {
    if (auto m = FindFirst(*re, text)) return m;
  }
  return std::nullopt;
}

bool asksAQuestion(std::string_view text) {
  std::string s = Repair(text);
  // Links are swapped for a blank first, so a "?" inside a link or at its end does not count as a
  // question.
  RE2::GlobalReplace(&s, *T().questionLink, " ");
  return RE2::PartialMatch(s, *T().questionMark);
}

bool isOTPSubject(std::string_view subject) {
  std::string s = Repair(subject);
  for (const RE2* re : T().otpSubjects) {
    if (RE2::PartialMatch(s, *re)) return true;
  }
  return false;
}

// Wants a bill word and an amount and no sign of payment: "Invoice due: $40" passes, "Payment due
// Friday" has no amount, and "Receipt for invoice, $40" is vetoed.
bool billAsk(std::string_view text) {
  std::string s = Repair(text);
  return RE2::PartialMatch(s, *T().billWords) && RE2::PartialMatch(s, *T().billAmount) &&
         !RE2::PartialMatch(s, *T().billPaid);
}

bool expiringAsk(std::string_view text) { return Search(*T().expiring, text); }

std::optional<std::string> bookingReference(std::string_view text) {
  auto ref = FindGroup(*T().travelBookingRef, text, 2);
  if (!ref || ref->empty()) return std::nullopt;
  return ref;
}

// Brings text into the form the meeting proposals are written for: "Let’s  Meet" becomes "let's
// meet". Line breaks turn into blanks too, so a phrase wrapped over two lines still matches, and $
// then stands only for the end of the whole text.
std::string normalizeMeetingText(std::string_view text) {
  std::string s = Repair(text);
  ReplaceAll(s, "\xE2\x80\x99", "'");  // ’
  ReplaceAll(s, "\xE2\x80\x98", "'");  // ‘
  // Has to be replaced by hand, as RE2's \s covers ASCII blanks only and the collapsing below
  // would pass it by.
  ReplaceAll(s, "\xC2\xA0", " ");      // no-break space
  ReplaceAll(s, "\xE2\x80\x91", "-");  // non-breaking hyphen
  ReplaceAll(s, "\xE2\x80\x93", "-");  // en dash
  s = ToLowerUnicode(s);
  RE2::GlobalReplace(&s, *T().meetingSpace, " ");
  return TrimCopy(s);
}

// Leaves the sender's own text in two steps: everything from the first quote header on is cut,
// then lines quoted with ">" are dropped from the rest.
std::string ownWords(std::string_view body) {
  std::string s = Repair(body);
  // The pair goes before the lone \r; the other way round "\r\n" would become two line breaks, and
  // cutFooter would see a paragraph at each line. The header pattern needs this as well, since a
  // \r left behind "wrote:" keeps $ from matching.
  ReplaceAll(s, "\r\n", "\n");
  ReplaceAll(s, "\r", "\n");
  re2::StringPiece m;
  if (T().ownWordsQuoted->Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1)) {
    s.resize(static_cast<size_t>(m.data() - s.data()));
  }
  std::string out;
  size_t pos = 0;
  // <= allows one more round for the empty line behind a final line break, so that break is kept.
  while (pos <= s.size()) {
    size_t nl = s.find('\n', pos);
    std::string_view line(s.data() + pos, (nl == std::string::npos ? s.size() : nl) - pos);
    std::string_view trimmed = TrimSpace(line);
    // The line is trimmed for the test only, so an indented ">" counts as a quote while a kept
    // line is added with its blanks.
    if (trimmed.empty() || trimmed.front() != '>') {
      // No break is added while `out` is empty, so blank lines at the top disappear.
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string cutFooter(std::string_view text) {
  std::string s = Repair(text);
  auto paras = Paragraphs(s);
  // Starts at the second paragraph: the first is never taken for a footer, so a mail of one
  // paragraph that mentions "unsubscribe" comes back whole.
  for (size_t i = 1; i < paras.size(); ++i) {
    std::string_view p(s.data() + paras[i].first, paras[i].second - paras[i].first);
    if (!RE2::PartialMatch(p, *T().footerStart)) continue;
    size_t cut = paras[i].first;
    if (i >= 2) {
      std::string_view before(s.data() + paras[i - 1].first, paras[i - 1].second - paras[i - 1].first);
      // A paragraph of links right above the footer goes with it, unless it is the first one (i >=
      // 2). With a greeting, a link paragraph and an unsubscribe paragraph, i is 2, the cut moves
      // up to paragraph 1 and the greeting remains.
      if (RE2::PartialMatch(before, *T().footerLinkParagraph)) cut = paras[i - 1].first;
    }
    // The cut lands after a paragraph break; the break goes with the footer.
    std::string_view kept(s.data(), cut);
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\r')) {
      kept.remove_suffix(1);
    }
    return std::string(kept);
  }
  return s;
}

std::optional<std::string> MeetingRequestText(std::string_view subject, std::string_view body) {
  // The subject is tried before the body. For the body the order matters: ownWords needs the lines
  // and cutFooter the blank lines, and normalizeMeetingText removes both, so it comes last.
  for (const std::string& text : {normalizeMeetingText(subject), normalizeMeetingText(cutFooter(ownWords(body)))}) {
    if (text.empty()) continue;
    for (const RE2* re : T().meetingProposals) {
      // Returns the words in their normalized form, not as written. "Let’s find a time next week"
      // gives "find a time", because the second pattern comes before the one that starts at
      // "let's".
      if (auto m = FindFirst(*re, text)) return TrimCopy(*m);
    }
  }
  return std::nullopt;
}

bool isAutomatedSender(std::string_view address) { return Search(*T().automatedSender, address); }

bool isCalendarInvitationSubject(std::string_view subject) { return Search(*T().calendarNotificationSubject, subject); }

std::string oneLine(std::string_view text) {
  // The longer marker stands before the one it contains; the other way round, removing "SENDER
  // CONTEXT" would leave a stray "END".
  static constexpr std::string_view kMarkers[] = {"END SENDER CONTEXT", "SENDER CONTEXT",
                                                  "The user's instruction for this sender:", "The user's note:"};
  std::string s = Repair(text);
  // Turns line breaks into blanks before the search, so a marker split over two lines is seen.
  RE2::GlobalReplace(&s, *T().factSpace, " ");
  // A marker hidden inside another ("SENDER SENDER CONTEXT CONTEXT") only
  // shows once the inner one is gone, and the blanks around a removed one
  // can join two halves into a marker, so removal and the collapsing of
  // blanks repeat until the text stops changing.
  for (bool changed = true; changed;) {
    // Each round that sets this again has shortened the text, so the loop ends. "SENDER SENDER
    // CONTEXT CONTEXT" first becomes "SENDER CONTEXT", and the second round empties it.
    changed = false;
    for (std::string_view marker : kMarkers) {
      // Lowering ASCII letters alone keeps the byte count, so a position in `lower` holds in `s`;
      // both are erased in step to keep it so.
      std::string lower = ToLowerASCII(s);
      std::string needle = ToLowerASCII(marker);
      size_t pos;
      while ((pos = lower.find(needle)) != std::string::npos) {
        s.erase(pos, needle.size());
        lower.erase(pos, needle.size());
        changed = true;
      }
    }
    if (changed) RE2::GlobalReplace(&s, *T().factSpace, " ");
  }
  RE2::GlobalReplace(&s, *T().factSpace, " ");
  return TrimCopy(s);
}

// Swaps seven characters one for one, so the length stays: "a:b?.txt" becomes "a_b_.txt". They are
// ASCII and cannot occur inside a longer UTF-8 sequence. Other characters, slashes included, are
// left as they are.
std::string sanitizeFilename(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

// Gives what stands between each pair of angle brackets, in header order and without the brackets.
// Text outside them is dropped, and "<>" yields nothing because the pattern wants at least one
// character. `input` is a view that moves through `s`, so `s` must not change during the loop.
std::vector<std::string> parseListUnsubscribe(std::string_view header) {
  std::string s = Repair(header);
  re2::StringPiece input(s);
  std::vector<std::string> out;
  std::string target;
  while (RE2::FindAndConsume(&input, *T().listUnsubscribeTarget, &target)) out.push_back(target);
  return out;
}

// Builds the short form of a reference: "team/app" and "12" give "team/app#12" for the two github
// kinds and "team/app!12" for gitlab_mr. The github kinds share one form, so the key alone does
// not tell them apart. An unknown kind gives nullopt; the two parts are not checked.
std::optional<std::string> JoinedHandleKey(std::string_view kind, std::string_view first, std::string_view second) {
  if (kind == "github_pr" || kind == "github_issue") return std::string(first) + "#" + std::string(second);
  if (kind == "gitlab_mr") return std::string(first) + "!" + std::string(second);
  return std::nullopt;
}

}  // namespace kestiva::services::patterns
