#include "core/services/tabs/resolve/security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/tabs/first_contact.h"

namespace kestiva::services::tabs {
namespace {

using ::testing::ElementsAre;

TEST(SecurityMail, CodeVerdicts) {
  struct Case {
    const char* subject;
    bool bulk;
    bool want;
  };
  const Case cases[] = {
      {"Your verification code", true, true},
      {"Re: Your verification code", false, false},
      {"AW:[2] password reset", false, false},
      {"Verification code webinar next week", false, false},
      {"Our newsletter: your one-time code", false, false},
      {"482913 is your Acme code", false, true},
      {"Your code is K7Q2P", false, true},
      {"Your code is K7Q2P", true, false},
      {"Your code is K7Q2P - 20% discount inside", false, false},
      {"Use code SPRING at checkout", false, true},
      {"Use code SPRING for a sale", false, false},
      {"   ", false, false},
      {"", true, false},
      {"Confirm it’s you", false, true},
      {"Reset your password \xff", false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(securityCodeVerdict(c.subject, c.bulk), c.want) << c.subject;
}

TEST(SecurityMail, AlertsAndBulk) {
  struct Case {
    const char* sender;
    const char* subject;
    std::optional<std::string> unsub;
    std::optional<std::string> precedence;
    bool want;
  };
  const Case cases[] = {
      {"alerts@bank.com", "Security alert: new sign-in", std::nullopt, std::nullopt, true},
      {"alerts@bank.com", "Security alert: new sign-in", std::string("<mailto:u@b>"), std::nullopt, false},
      {" No-Reply@Accounts.Google.com", "Security alert", std::string("<mailto:u@b>"), std::nullopt, true},
      {"alerts@bank.com", "Unusual activity - claim your reward", std::nullopt, std::nullopt, false},
      {"alerts@bank.com", "Suspicious login", std::nullopt, std::string(" JUNK "), false},
      {"alerts@bank.com", "Re: security alert", std::nullopt, std::nullopt, false},
      {"alerts@bank.com", "", std::nullopt, std::nullopt, false},
      {"alerts@bank.com", "Hello", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    db::EmailDB e;
    e.SenderEmail = c.sender;
    e.Subject = c.subject;
    e.ListUnsubscribe = c.unsub;
    e.Precedence = c.precedence;
    EXPECT_EQ(IsSecurityAlertMail(e), c.want) << c.subject;
  }
  db::EmailDB e;
  e.ListUnsubscribe = "  ";
  EXPECT_FALSE(isBulkMail(e));
  e.Precedence = "list";
  EXPECT_TRUE(isHardBulkMail(e) && isBulkMail(e));
}

// The store's hook answers with the services' test once installed.
TEST(SecurityMail, HookInstalls) {
  InstallSecurityCodeHook();
  EXPECT_TRUE(db::AskSecurityCodeHook("Your code is K7Q2P", std::nullopt, std::nullopt));
  EXPECT_FALSE(db::AskSecurityCodeHook("Your code is K7Q2P", std::string("<mailto:x>"), std::nullopt));
  db::SetSecurityCodeHook(nullptr);
}

TEST(Domains, PublicProvidersAndMailboxes) {
  struct Case {
    const char* domain;
    bool provider;
    bool mailbox;
  };
  const Case cases[] = {
      {"gmail.com", true, true},         {" Yahoo.co.uk ", true, true},
      {"yahoo.example.uk", true, false}, {"yahoo.co.uk.evil", true, false},
      {"outlook.de", true, true},        {"acme.io", false, false},
      {"mail.com", true, true},          {"mail.acme.io", false, false},
      {"gmx.net.", true, true},          {"", false, false},
      {".yahoo", false, false},          {"hotmail", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPublicMailProviderDomain(c.domain), c.provider) << c.domain;
    EXPECT_EQ(isPublicMailboxDomain(c.domain), c.mailbox) << c.domain;
  }
  EXPECT_EQ(accountCustomDomain("me@yahoo.fr"), "");
  EXPECT_EQ(accountCustomDomain("Me@ACME.io "), "acme.io");
  EXPECT_EQ(accountCustomDomain("no-at-sign"), "");
  EXPECT_EQ(senderDomain(" ann@Corp.Example. "), "corp.example");
  EXPECT_EQ(senderDomain("ann@localhost"), "");
  EXPECT_EQ(senderDomain("ann@"), "");
}

TEST(Domains, TrustedDomains) {
  std::unordered_map<std::string, std::string> decisions = {
      {"ann@corp.example", "allow"}, {"bob@vendor.example", " VIP "}, {"news@paper.example", "feed"},
      {"spam@bad.example", "block"}, {"pal@gmail.com", "allow"},      {"x@weird.example", "maybe"},
  };
  std::set<std::string> trusted = buildTrustedDomains(decisions);
  EXPECT_THAT(trusted, ElementsAre("corp.example", "paper.example", "vendor.example"));
  EXPECT_TRUE(domainAlreadyKnown(trusted, "carol@corp.example."));
  EXPECT_TRUE(domainAlreadyKnown(trusted, "Carol <carol@CORP.example>"));
  EXPECT_FALSE(domainAlreadyKnown(trusted, "x@bad.example"));
  EXPECT_FALSE(domainAlreadyKnown({}, "carol@corp.example"));
}

TEST(FirstContact, NewContext) {
  db::Account a;
  a.Email = "Me@Acme.io";
  a.SetupCompleted = true;
  std::unordered_map<std::string, std::string> decisions = {{"ann@corp.example", "allow"}};
  firstContactCtx fc = newFirstContactCtx({" Alias <alias@acme.io> ", ""}, decisions, std::nullopt, a);
  EXPECT_TRUE(fc.enabled);
  EXPECT_THAT(fc.ownAddrs, ElementsAre("alias@acme.io", "me@acme.io"));
  EXPECT_THAT(fc.trustedDomains, ElementsAre("corp.example"));
  firstContactCtx given = newFirstContactCtx({}, decisions, std::set<std::string>{"given.example"}, a);
  EXPECT_THAT(given.trustedDomains, ElementsAre("given.example"));
  a.SetupCompleted = false;
  firstContactCtx off = newFirstContactCtx({}, decisions, std::nullopt, a);
  EXPECT_FALSE(off.enabled);
  EXPECT_TRUE(off.decided.empty() && off.ownAddrs.empty());
}

}  // namespace
}  // namespace kestiva::services::tabs
