#include "core/services/tabs/resolve/security.h"

#include <re2/re2.h>

#include <unordered_set>

#include "core/base/text.h"
#include "core/db/tabs/first_contact.h"
#include "core/mailheader/address.h"
#include "core/services/tabs/resolve/internal.h"

namespace kestiva::services::tabs {

using internal::Lower;
using internal::Norm;

namespace {

// The subject patterns, compiled once at first use and only read after.
struct Patterns {
  RE2 reply{R"((?i)^\s*(?:re|aw|sv|antw)\s*(?:\[\d+\])?\s*:)", Quiet()};
  RE2 newsletter{
      R"((?i)(newsletter|digest|webinar|podcast|episode|\btips\b|\bguide\b|how to|\bwhy\b|best practices|deliverability|\blist\b|preferences|\bblog\b|whitepaper|e-?book))",
      Quiet()};
  RE2 strong{
      R"((?i)(security code|verification code|verification token|confirmation code|confirmation token|one[- ]?time (?:code|passcode|password|pin|login|link|sign[- ]?in)|\botp\b|\botc\b|passcode|authentication code|\bauth code|(?:2fa|mfa|two[- ]factor|2[- ]step|two[- ]step)(?: authentication| verification)? code|device code|pairing code|temporary (?:password|passcode|pin|code)|single[- ]use (?:code|passcode|password)|(?:verification|security) pin|(?:login|log[- ]in|sign[- ]?in) (?:code|link|pin|verification|request)|magic (?:sign[- ]?in |log[- ]?in )?link|confirm (?:your )?(?:login|log[- ]in|sign[- ]?in)|(?:verify|confirm) (?:it(?:'|’)?s|it is) you|(?:verify|confirm) your identity|is your (?:[\w.&'’-]+ ){0,3}(?:code|pin|passcode|otp)\b|\b\d{4,8} is your\b|\bcode is:? ?\d{4,8}\b|verify (?:your )?(?:new )?e-?mail|confirm (?:your )?(?:new )?e-?mail|verify your address|confirm your address|verify your account|confirm your account|activate your account|e-?mail (?:address )?(?:verification|confirmation)|complete your (?:signup|sign-up|registration)|verification (?:link|required|needed|request)|reset your password|password reset|reset password|forgot your password|forgot password|(?:choose|create|set) a new password|password (?:was|has been) (?:changed|reset)))",
      Quiet()};
  RE2 weak{R"((?i)(access code|your code is|use code\b|your (?:[\w.&'’-]+ )?code:? ?\d{4,8}\b))", Quiet()};
  RE2 promo{
      R"((?i)(%|\boff\b|discount|\bsale\b|coupon|promo|\bsave\b|\bdeal|free shipping|\boffer|early access|exclusive|invite|gift|reward|\bwin\b))",
      Quiet()};
  RE2 alert{
      R"((?i)(security alert|security notice|security warning|new (?:sign[- ]?in|log[- ]?in|login|device)\b|(?:sign[- ]?in|log[- ]?in|login) attempt|(?:suspicious|unusual|unrecognized|unrecognised|unknown) (?:activity|sign[- ]?in|log[- ]?in|login|device|access)|someone (?:signed|logged) in|someone (?:has|may have) (?:your|access)|was (?:this|it) you\b|did you (?:just )?(?:sign|log) in|recovery (?:email|phone|number) (?:was |has been )?(?:changed|added|removed|updated)|(?:access|app) (?:was )?(?:granted|allowed) to your|account (?:was |has been )?(?:compromised|locked|accessed)))",
      Quiet()};

  static RE2::Options Quiet() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
};

const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Subjects with invalid UTF-8 are matched as the patterns assume: with the
// bad bytes replaced.
bool Search(const RE2& re, std::string_view text) {
  if (!IsValidUTF8(text)) return RE2::PartialMatch(ToValidUTF8(text), re);
  return RE2::PartialMatch(text, re);
}

const std::unordered_set<std::string>& TrustedAlertSenders() {
  static const std::unordered_set<std::string> k = {"no-reply@accounts.google.com"};
  return k;
}

const std::unordered_set<std::string>& PublicProviderDomains() {
  static const std::unordered_set<std::string> k = {
      // Large global webmail services.
      "gmail.com",
      "googlemail.com",
      "yahoo.com",
      "ymail.com",
      "rocketmail.com",
      "outlook.com",
      "hotmail.com",
      "live.com",
      "msn.com",
      "icloud.com",
      "me.com",
      "mac.com",
      "aol.com",
      "aim.com",
      "mail.com",
      "email.com",
      "zoho.com",
      "zohomail.com",
      "gmx.com",
      "gmx.net",
      "yandex.com",
      // Privacy-focused services.
      "protonmail.com",
      "proton.me",
      "pm.me",
      "tutanota.com",
      "tutanota.de",
      "tuta.io",
      "fastmail.com",
      "fastmail.fm",
      "hushmail.com",
      "mailfence.com",
      "posteo.de",
      "posteo.net",
      "mailbox.org",
      "runbox.com",
      "startmail.com",
      "disroot.org",
      "countermail.com",
      "hey.com",
      // Europe.
      "web.de",
      "gmx.de",
      "t-online.de",
      "freenet.de",
      "arcor.de",
      "orange.fr",
      "wanadoo.fr",
      "free.fr",
      "laposte.net",
      "sfr.fr",
      "libero.it",
      "virgilio.it",
      "tiscali.it",
      "seznam.cz",
      "centrum.cz",
      "wp.pl",
      "o2.pl",
      "interia.pl",
      "onet.pl",
      "ziggo.nl",
      "telenet.be",
      // Russia.
      "mail.ru",
      "inbox.ru",
      "list.ru",
      "bk.ru",
      "rambler.ru",
      "yandex.ru",
      // East and South Asia.
      "qq.com",
      "163.com",
      "126.com",
      "sina.com",
      "sohu.com",
      "naver.com",
      "daum.net",
      "hanmail.net",
      "rediffmail.com",
      // Brazil.
      "uol.com.br",
      "bol.com.br",
      "terra.com.br",
      "ig.com.br",
      // Internet providers: North America.
      "comcast.net",
      "verizon.net",
      "att.net",
      "sbcglobal.net",
      "bellsouth.net",
      "cox.net",
      "charter.net",
      "earthlink.net",
      "optonline.net",
      "shaw.ca",
      "rogers.com",
      "sympatico.ca",
      // United Kingdom.
      "btinternet.com",
      "sky.com",
      "virginmedia.com",
      "talktalk.net",
      "ntlworld.com",
      // Australia and New Zealand.
      "bigpond.com",
      "optusnet.com.au",
      "iinet.net.au",
      "xtra.co.nz",
      // Switzerland.
      "bluewin.ch",
      "gmx.ch",
  };
  return k;
}

const std::unordered_set<std::string>& PublicProviderStems() {
  static const std::unordered_set<std::string> k = {"yahoo", "ymail",    "outlook", "hotmail",    "live",
                                                    "gmx",   "fastmail", "yandex",  "googlemail", "protonmail"};
  return k;
}

const std::unordered_set<std::string>& PublicMailboxExact() {
  static const std::unordered_set<std::string> k = {
      "gmail.com",      "googlemail.com", "icloud.com",  "me.com",       "mac.com",      "aol.com",
      "protonmail.com", "proton.me",      "pm.me",       "tutanota.com", "fastmail.com", "zoho.com",
      "gmx.net",        "web.de",         "mail.ru",     "yandex.ru",    "qq.com",       "163.com",
      "naver.com",      "hushmail.com",   "mailbox.org", "posteo.de",    "comcast.net",  "hey.com"};
  return k;
}

const std::unordered_set<std::string>& PublicMailboxStems() {
  static const std::unordered_set<std::string> k = {"yahoo", "ymail", "rocketmail", "outlook", "hotmail",
                                                    "live",  "msn",   "gmx",        "yandex",  "mail"};
  return k;
}

const std::unordered_set<std::string>& SecondLevelLabels() {
  static const std::unordered_set<std::string> k = {"co", "com", "net", "org", "ne", "or", "ac", "in"};
  return k;
}

// The bare lower-cased address of a sender text, or the whole trimmed text
// lower-cased when it does not read as one mailbox.
std::string BareLower(std::string_view sender) {
  if (auto mb = mailheader::ParseMailbox(sender)) return ToLowerASCII(mb->address);
  return Norm(sender);
}

}  // namespace

bool isHardBulkMail(const db::EmailDB& e) {
  if (!e.Precedence) return false;
  std::string p = Norm(*e.Precedence);
  return p == "bulk" || p == "junk" || p == "list";
}

bool isBulkMail(const db::EmailDB& e) {
  return (e.ListUnsubscribe && !TrimUnicodeSpace(*e.ListUnsubscribe).empty()) || isHardBulkMail(e);
}

bool securityCodeVerdict(std::string_view subject, bool bulk) {
  std::string_view s = TrimUnicodeSpace(subject);
  if (s.empty()) return false;
  const Patterns& p = P();
  if (Search(p.reply, s) || Search(p.newsletter, s)) return false;
  if (Search(p.strong, s)) return true;
  if (bulk) return false;
  return Search(p.weak, s) && !Search(p.promo, s);
}

bool IsSecurityCodeMail(const db::EmailDB& e) { return securityCodeVerdict(e.Subject, isBulkMail(e)); }

bool IsSecurityAlertMail(const db::EmailDB& e) {
  std::string_view s = TrimUnicodeSpace(e.Subject);
  const Patterns& p = P();
  if (s.empty() || Search(p.reply, s) || Search(p.newsletter, s)) return false;
  if (!Search(p.alert, s)) return false;
  if (TrustedAlertSenders().count(Norm(e.SenderEmail))) return true;
  if (isBulkMail(e)) return false;
  return !Search(p.promo, s);
}

void InstallSecurityCodeHook() {
  db::SetSecurityCodeHook([](const std::string& subject, const std::optional<std::string>& unsub,
                             const std::optional<std::string>& precedence) {
    db::EmailDB e;
    e.Subject = subject;
    e.ListUnsubscribe = unsub;
    e.Precedence = precedence;
    return IsSecurityCodeMail(e);
  });
}

bool isPublicMailProviderDomain(std::string_view domain) {
  std::string d = Norm(domain);
  if (d.empty()) return false;
  if (PublicProviderDomains().count(d)) return true;
  size_t dot = d.find('.');
  std::string first = (dot == std::string::npos || dot == 0) ? d : d.substr(0, dot);
  return PublicProviderStems().count(first) > 0;
}

std::string domainOf(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  return Norm(address.substr(at + 1));
}

std::string accountCustomDomain(std::string_view address) {
  std::string d = domainOf(address);
  if (d.empty() || isPublicMailProviderDomain(d)) return "";
  return d;
}

std::string senderDomain(std::string_view sender) {
  std::string addr = BareLower(sender);
  size_t at = addr.rfind('@');
  if (at == std::string::npos || at + 1 >= addr.size()) return "";
  std::string d(TrimUnicodeSpace(std::string_view(addr).substr(at + 1)));
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (d.find('@') != std::string::npos || d.find('.') == std::string::npos) return "";
  return d;
}

bool isPublicMailboxDomain(std::string_view domain) {
  std::string d = Norm(domain);
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (d.empty()) return false;
  if (PublicMailboxExact().count(d)) return true;
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = d.find('.', start);
    labels.push_back(d.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() == 3 && !SecondLevelLabels().count(labels[1])) return false;
  if (labels.size() != 2 && labels.size() != 3) return false;
  return PublicMailboxStems().count(labels[0]) > 0;
}

bool decisionTrustsDomain(std::string_view decision) {
  std::string d = Norm(decision);
  return d == "allow" || d == "vip" || d == "feed";
}

std::set<std::string> buildTrustedDomains(const std::unordered_map<std::string, std::string>& decisions) {
  std::set<std::string> out;
  for (const auto& [sender, decision] : decisions) {
    if (!decisionTrustsDomain(decision)) continue;
    std::string d = senderDomain(sender);
    if (!d.empty() && !isPublicMailboxDomain(d)) out.insert(d);
  }
  return out;
}

bool domainAlreadyKnown(const std::set<std::string>& trusted, std::string_view sender) {
  if (trusted.empty()) return false;
  std::string d = senderDomain(sender);
  if (d.empty() || isPublicMailboxDomain(d)) return false;
  return trusted.count(d) > 0;
}

firstContactCtx newFirstContactCtx(const std::vector<std::string>& aliases,
                                   const std::unordered_map<std::string, std::string>& decisions,
                                   const std::optional<std::set<std::string>>& trusted, const db::Account& account) {
  firstContactCtx fc;
  if (!account.SetupCompleted) return fc;
  std::set<std::string> own;
  auto add = [&](std::string_view a) {
    std::string n = BareLower(a);
    if (!n.empty()) own.insert(std::move(n));
  };
  add(account.Email);
  for (const std::string& a : aliases) add(a);
  if (own.empty()) return fc;
  fc.enabled = true;
  fc.ownAddrs = std::move(own);
  fc.decided = decisions;
  fc.trustedDomains = trusted ? *trusted : buildTrustedDomains(decisions);
  return fc;
}

}  // namespace kestiva::services::tabs
