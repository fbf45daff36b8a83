// A throwaway Dovecot IMAP server on loopback for tests: on 127.0.0.1, or
// on 127.0.0.2 where it stands for a mail server on the internet (the hub
// refuses private addresses except those two stand-ins under its test
// switch).
//
// Each instance runs its own `dovecot -F` with a configuration, state,
// mail and log inside a private temporary folder; nothing system-wide is
// read or touched. Capabilities after login include IMAP4rev1, CONDSTORE,
// QRESYNC, IDLE, MOVE, UIDPLUS, SPECIAL-USE and LITERAL+. Every user has
// INBOX, Sent (\Sent), Drafts (\Drafts), Trash (\Trash), Junk (\Junk) and
// Archive (\Archive), created and subscribed at first login; the hierarchy
// separator is "/".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::testing {

class Process;

struct DovecotUser {
  std::string name, password;
};

struct DovecotOptions {
  // Where both ports listen: 127.0.0.1, 127.0.0.2 or 127.0.0.3 (the
  // addresses the test certificate holds).
  std::string address = "127.0.0.1";
  // Further addresses its certificate holds: a test network's, where a
  // relay of the test's own reaches it over a link (testing/netns.h).
  std::vector<std::string> cert_addresses = {};
  // Each user's storage quota in KiB (the quota plugin, counting what the
  // mailboxes hold); 0 = none. An APPEND past it is refused with
  // "[OVERQUOTA]".
  int64_t quota_kib = 0;
  // The ACL plugin: a mailbox's rights can be narrowed (SetOwnRights), as
  // on a shared or read-only mailbox, where the server refuses what the
  // rights do not allow with NO [NOPERM].
  bool acl = false;
};

class Dovecot {
 public:
  // Starts the server and returns once both ports greet. Fails (with the
  // tail of the server's log) when it does not come up within 10 s. Start it
  // from a thread that outlives it (see Process).
  static Result<std::unique_ptr<Dovecot>> Start(
      std::vector<DovecotUser> users = {{"alice", "secret"}, {"bob", "secret"}}, DovecotOptions options = {});
  // Stops the server and removes its folder.
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  const std::string& address() const { return address_; }
  uint16_t imaps_port() const { return imaps_port_; }  // TLS from the first byte
  uint16_t imap_port() const { return imap_port_; }    // plain, STARTTLS offered
  // The CA that signed the server's certificate (for 127.0.0.1 to
  // 127.0.0.3, ::1 and localhost).
  const std::string& ca_file() const { return ca_file_; }

  // Runs `doveadm -c <this instance's config> args...` and returns its
  // standard output; a non-zero exit is an error carrying its stderr.
  Result<std::string> Doveadm(const std::vector<std::string>& args) const;
  // The copies of a message in a user's mailboxes, found by its Message-ID
  // header as written ("<id@host>"); copies marked for expunging are gone.
  struct Copy {
    std::string mailbox;
    bool seen = false;
    bool flagged = false;
  };
  Result<std::vector<Copy>> CopiesOf(const std::string& user, const std::string& message_id) const;
  // Delivers a raw message into a user's mailbox (doveadm save).
  Error Append(const std::string& user, const std::string& mailbox,
               const std::string& raw_message) const;

  // Writes messages straight into a user's INBOX maildir, each received
  // (its INTERNALDATE, the file's time) at its time, with the maildir flags
  // given ("S": seen). Messages get UIDs in the order of the calls and of
  // the list, as on a server where mail arrives in that order; a mailbox
  // already opened over IMAP still picks them up at its next scan.
  Error DeliverReceived(const std::string& user,
                        const std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>& mail,
                        const std::string& flags = "") const;

  // Renumbers a user's mailbox as a server that changes under its clients
  // does, with Dovecot's own tools and its maildir:
  //  - kNewUIDValidity: the mailbox is rebuilt as a restore from backup or a
  //    rebuilt index leaves it: its message files stay, Dovecot's UID list
  //    and indexes go, and the files are renamed so that Dovecot numbers
  //    them again from 1 in the reverse of their old order, under a new
  //    UIDVALIDITY (so most UIDs now name another message). Sessions that
  //    had it selected are told and dropped by the server.
  //  - kSameUIDValidity: every message is moved out and back (doveadm
  //    move), so each gets a new UID under the same UIDVALIDITY.
  // Flags and received times stay. Returns the new UIDVALIDITY.
  enum class Renumbering { kNewUIDValidity, kSameUIDValidity };
  Result<uint32_t> Renumber(const std::string& user, const std::string& mailbox, Renumbering how) const;
  // The mailbox's UIDVALIDITY as the server reports it.
  Result<uint32_t> UIDValidity(const std::string& user, const std::string& mailbox) const;

  // Stops the server as a restart of the mail server does (every session
  // dropped at once) and starts it again on the same ports with the same
  // mail; returns once both ports greet again. While it is down, nothing
  // answers on its ports.
  Error Restart();
  // The two halves of Restart, for a server that stays away a while:
  // after Stop nothing answers on its ports (a connection is refused) until
  // Resume has started it again.
  void Stop();
  Error Resume();

  // The rights a user has on one of their own mailboxes, by doveadm's
  // names ("lookup", "read", "write-seen", "expunge", ...); none given:
  // every right again. Needs DovecotOptions::acl.
  Error SetOwnRights(const std::string& user, const std::string& mailbox,
                     const std::vector<std::string>& rights) const;

  // Changes a user's password as an administrator on the server does: the
  // next login must use the new one; sessions already logged in stay.
  Error SetPassword(const std::string& user, const std::string& password);

  // The sign-in service fails as a broken password database makes it fail
  // (Dovecot then answers every login "NO [UNAVAILABLE] Temporary
  // authentication failure."), until called again with false.
  Error BreakAuth(bool broken);
  // The sign-in service takes `delay` to check each login, as a password
  // database that answers slowly makes it (a login's answer comes that much
  // later), until called again with 0. Sessions already logged in stay.
  Error SlowAuth(std::chrono::seconds delay);

  // Restarts the server (every session dropped) with another certificate:
  // kSelfSigned, a new one signed by its own key, which no CA vouches for;
  // kOriginal, the one it started with, signed by ca_file().
  enum class Certificate { kOriginal, kSelfSigned };
  Error UseCertificate(Certificate which);

  // The server's log so far (for failure messages).
  std::string LogTail() const;

 private:
  Dovecot() = default;
  Error WritePasswd() const;
  Error ReloadAuth() const;
  // The configuration as it stands (auth_), written and reloaded.
  Error ReconfigureAuth();

  TempDir dir_{"kestiva-dovecot"};
  std::string conf_path_, ca_file_, address_;
  std::vector<DovecotUser> users_;
  int64_t quota_kib_ = 0;
  bool acl_ = false;
  TestCert original_, cert_;  // the certificate it started with, and the one it serves
  // BreakAuth's and SlowAuth's state, kept across a certificate change.
  bool auth_broken_ = false;
  std::chrono::seconds auth_delay_{0};
  uint16_t imaps_port_ = 0, imap_port_ = 0;
  std::unique_ptr<Process> process_;
  mutable std::atomic<int64_t> delivered_{0};  // names the files DeliverReceived writes
};

}  // namespace kestiva::testing
