// The mail servers of one password account for a program test: a throwaway
// Dovecot holding its mailbox and an SMTP server that takes the same login
// (the first-run form proves the password at both), started once for a
// suite and pointed at by the program it starts. Header-only, like
// program_driver.h.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"

namespace kestiva::e2e {

// A plain-text message from `from` to `to`, dated `at`, whose Message-ID
// is <tag@kestiva.test>: what a test puts in the mailbox.
inline std::string PlainMail(const std::string& from, const std::string& to, const std::string& tag,
                             const std::string& subject, time_t at) {
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: " + date + "\r\nMessage-ID: <" +
         tag + "@kestiva.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAbout " +
         subject + ".\r\n";
}

struct AccountServers {
  // Owned here; kept as plain pointers so that a suite holds them in its
  // static members from set-up to tear-down.
  testing::Dovecot* dovecot = nullptr;
  testing::SmtpServer* smtp = nullptr;

  // Starts both; a server that does not start fails the calling set-up.
  void Start(const std::string& user, const std::string& password, const testing::DovecotOptions& options = {}) {
    auto d = testing::Dovecot::Start({{user, password}}, options);
    ASSERT_TRUE(d) << d.error().Message();
    dovecot = d->release();
    testing::SmtpServerOptions so;
    so.user = user;
    so.password = password;
    auto s = testing::SmtpServer::Start(so);
    ASSERT_TRUE(s) << s.error().Message();
    smtp = s->release();
  }

  void Stop() {
    delete smtp;
    smtp = nullptr;
    delete dovecot;
    dovecot = nullptr;
  }

  // The program started next trusts both and keeps its data in data_dir
  // (UseTestServers).
  void UseFor(const std::string& root, const std::string& data_dir) const {
    UseTestServers(root, {dovecot->ca_file(), smtp->ca_file()}, data_dir);
  }

  // The first-run form as the account's user fills it in.
  AccountForm Form(const std::string& user, const std::string& password) const {
    AccountForm form;
    form.address = user;
    form.password = password;
    form.imap_port = dovecot->imaps_port();
    form.smtp_port = smtp->port();
    return form;
  }
};

}  // namespace kestiva::e2e
