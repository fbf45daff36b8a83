#include "testing/dovecot.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "testing/loopback.h"
#include "testing/process.h"
#include "testing/tls.h"

namespace kestiva::testing {
namespace {

constexpr const char* kDovecotBin = "/usr/sbin/dovecot";
constexpr const char* kDoveadmBin = "/usr/bin/doveadm";
// A bound for a server that hangs, not a speed: on a loaded machine the
// auth process alone can take more than ten seconds to greet.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kDoveadmLimit = std::chrono::seconds(60);
constexpr int kStartAttempts = 5;

// Who owns the mail. Dovecot refuses uid 0 for mail and refuses to run its
// login processes as root, so as root the mail belongs to the "dovecot"
// system user and Dovecot's own service users stay as packaged; as anyone
// else, everything runs as that user.
struct Identity {
  bool root = false;
  uid_t mail_uid = 0;
  gid_t mail_gid = 0;
  std::string user, group;  // the current user's names when not root
};

Result<Identity> CurrentIdentity() {
  Identity id;
  id.root = ::geteuid() == 0;
  char buf[4096];
  if (id.root) {
    passwd pw{}, *res = nullptr;
    if (::getpwnam_r("dovecot", &pw, buf, sizeof buf, &res) == 0 && res) {
      id.mail_uid = pw.pw_uid;
      id.mail_gid = pw.pw_gid;
    } else {
      id.mail_uid = id.mail_gid = 65534;  // nobody
    }
    return id;
  }
  id.mail_uid = ::geteuid();
  id.mail_gid = ::getegid();
  passwd pw{}, *res = nullptr;
  if (::getpwuid_r(id.mail_uid, &pw, buf, sizeof buf, &res) != 0 || !res) {
    return Fail(Errorf("dovecot: no user name for uid %u", id.mail_uid));
  }
  id.user = pw.pw_name;
  group gr{}, *gres = nullptr;
  char gbuf[4096];
  if (::getgrgid_r(id.mail_gid, &gr, gbuf, sizeof gbuf, &gres) != 0 || !gres) {
    return Fail(Errorf("dovecot: no group name for gid %u", id.mail_gid));
  }
  id.group = gr.gr_name;
  return id;
}

// Names and passwords end up in a passwd-file: a ':' or a line end would
// split an entry and let one user's password define another user.
bool SafeField(const std::string& s) {
  return !s.empty() && s.find_first_of(":\r\n\t ") == std::string::npos;
}

// How the sign-in service checks passwords: the passwd file, a database
// that is down, or one that is slow to answer.
struct AuthWay {
  bool broken = false;
  std::chrono::seconds delay{0};
};

std::string Config(const std::string& dir, const TestCert& cert, const Identity& id, const std::string& address,
                   uint16_t imap_port, uint16_t imaps_port, int64_t quota_kib, AuthWay auth, bool acl) {
  std::string c;
  c += "base_dir = " + dir + "/run\n";
  c += "state_dir = " + dir + "/state\n";
  c += "instance_name = " + std::filesystem::path(dir).filename().string() + "\n";
  c += "log_path = " + dir + "/dovecot.log\n";
  c += "protocols = imap\n";
  c += "listen = " + address + "\n";
  c += "ssl = yes\n";
  c += "ssl_cert = <" + cert.cert_file + "\n";
  c += "ssl_key = <" + cert.key_file + "\n";
  // Loopback counts as secure for Dovecot anyway; say so outright.
  c += "disable_plaintext_auth = no\n";
  c += "auth_mechanisms = plain login\n";
  c += "auth_failure_delay = 0\n";
  c += "auth_verbose = yes\n";
  c += "mail_fsync = never\n";
  c += "first_valid_uid = " + std::to_string(id.mail_uid) + "\n";
  c += "first_valid_gid = " + std::to_string(id.mail_gid) + "\n";
  if (auth.broken) {
    // A checkpassword program that exits 111 is Dovecot's way of hearing
    // that the password database is unreachable.
    c += "passdb {\n  driver = checkpassword\n  args = " + dir + "/auth-down\n}\n";
  } else if (auth.delay.count() > 0) {
    // One that takes its time, then checks the passwd file.
    c += "passdb {\n  driver = checkpassword\n  args = " + dir + "/auth-slow\n}\n";
  } else {
    c += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + dir +
         "/passwd\n}\n";
  }
  // A checkpassword passdb cannot look a user up without a password, as
  // doveadm's -u does: the users are the mailboxes' own then.
  const bool checkpassword = auth.broken || auth.delay.count() > 0;
  c += "userdb {\n  driver = static\n  args = uid=" + std::to_string(id.mail_uid) +
       " gid=" + std::to_string(id.mail_gid) + " home=" + dir + "/home/%u" +
       (checkpassword ? " allow_all_users=yes" : "") + "\n}\n";
  c += "mail_location = maildir:~/Maildir\n";
  c += "namespace inbox {\n  inbox = yes\n  separator = /\n";
  for (const char* box : {"Sent", "Drafts", "Trash", "Junk", "Archive"}) {
    c += std::string("  mailbox ") + box + " {\n    special_use = \\" + box +
         "\n    auto = subscribe\n  }\n";
  }
  c += "}\n";
  if (acl) {
    // Rights per mailbox in a file beside it (doveadm acl); the owner has
    // every right where none is written. Read again at each use, so that a
    // change reaches the sessions already open.
    c += "mail_plugins = $mail_plugins acl\nplugin {\n  acl = vfile::cache_secs=0\n}\n";
  }
  if (quota_kib > 0) {
    c += "mail_plugins = $mail_plugins quota\n";
    c += "plugin {\n  quota = count:User quota\n  quota_vsizes = yes\n  quota_rule = *:storage=" +
         std::to_string(quota_kib) + "k\n}\n";
  }
  // Tests open many sessions of one user from one address.
  c += "protocol imap {\n  mail_max_userip_connections = 200\n";
  if (quota_kib > 0) c += "  mail_plugins = $mail_plugins imap_quota\n";
  if (acl) c += "  mail_plugins = $mail_plugins imap_acl\n";
  c += "}\n";
  c += "service imap-login {\n";
  c += "  inet_listener imap {\n    address = " + address + "\n    port = " + std::to_string(imap_port) +
       "\n  }\n";
  c += "  inet_listener imaps {\n    address = " + address + "\n    port = " +
       std::to_string(imaps_port) + "\n    ssl = yes\n  }\n";
  if (!id.root) c += "  chroot =\n";
  c += "}\n";
  if (id.root) {
    // The passwd file sits in our 0711 folder, readable by root only.
    c += "service auth {\n  user = root\n}\nservice auth-worker {\n  user = root\n}\n";
  } else {
    c += "default_internal_user = " + id.user + "\n";
    c += "default_internal_group = " + id.group + "\n";
    c += "default_login_user = " + id.user + "\n";
  }
  // Tests fail logins on purpose. Dovecot's per-address penalty would then
  // hold back every later login from the test's address, the good ones included, by
  // seconds that double with each failure; without its socket the auth
  // process skips the penalty.
  c += "service anvil {\n";
  if (!id.root) c += "  chroot =\n";
  c += "  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
  return c;
}

// Polls until the plain port greets for real: while the auth process is
// still starting, Dovecot greets with "Waiting for authentication process".
Error WaitReady(const Process& proc, const std::string& address, uint16_t imap_port, uint16_t imaps_port) {
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    if (proc.Exited()) return Errorf("dovecot exited");
    auto line = ReadFirstLine(imap_port, std::chrono::seconds(1), address);
    if (line && line->rfind("* OK [CAPABILITY", 0) == 0 && CanConnect(imaps_port, address)) return {};
    last = line ? *line : line.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Errorf("dovecot did not come up within %lld s (%s)",
                static_cast<long long>(kStartLimit.count()), last.c_str());
}

}  // namespace

Result<std::unique_ptr<Dovecot>> Dovecot::Start(std::vector<DovecotUser> users, DovecotOptions options) {
  if (options.address != "127.0.0.1" && options.address != "127.0.0.2" && options.address != "127.0.0.3") {
    return Fail(Errorf("dovecot: %s is not one of the loopback addresses the test certificate holds",
                       options.address.c_str()));
  }
  auto id = CurrentIdentity();
  if (!id) return Fail(id.error());
  auto d = std::unique_ptr<Dovecot>(new Dovecot());
  d->address_ = options.address;
  const std::string& dir = d->dir_.path();
  // Dovecot's service users must pass through the folder to reach the
  // sockets and the mail; only root can list it.
  if (id->root && ::chmod(dir.c_str(), 0711) != 0) return Fail(Errorf("dovecot: chmod %s", dir.c_str()));

  auto cert = MakeTestCert(dir + "/tls", {}, options.cert_addresses);
  if (!cert) return Fail(Wrap("dovecot", cert.error()));
  d->ca_file_ = cert->ca_file;
  d->original_ = d->cert_ = *cert;

  for (const auto& u : users) {
    if (!SafeField(u.name) || !SafeField(u.password)) {
      return Fail(Errorf("dovecot: user name or password %s is empty or holds a separator",
                         u.name.c_str()));
    }
  }
  d->users_ = std::move(users);
  d->quota_kib_ = options.quota_kib;
  d->acl_ = options.acl;
  if (Error e = d->WritePasswd()) return Fail(e);
  // Dovecot wants its run folder world-readable; the sockets inside carry
  // their own modes.
  for (auto [sub, mode] : {std::pair{"/run", 0755}, {"/state", 0700}, {"/home", 0700}}) {
    if (::mkdir((dir + sub).c_str(), mode) != 0) return Fail(Errorf("dovecot: mkdir %s", sub));
  }
  if (id->root) {
    std::string home = dir + "/home";
    if (::chown(home.c_str(), id->mail_uid, id->mail_gid) != 0) {
      return Fail(Errorf("dovecot: chown %s", home.c_str()));
    }
  }
  d->conf_path_ = dir + "/dovecot.conf";

  Error last;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto ports = PickFreePorts(2, d->address_);
    if (!ports) return Fail(Wrap("dovecot", ports.error()));
    d->imap_port_ = (*ports)[0];
    d->imaps_port_ = (*ports)[1];
    std::string conf =
        Config(dir, *cert, *id, d->address_, d->imap_port_, d->imaps_port_, options.quota_kib, AuthWay{}, options.acl);
    if (Error e = WriteFileAtomic(d->conf_path_, conf, 0644)) return Fail(Wrap("dovecot", e));
    // A fresh log per attempt, so the error below shows this attempt only.
    ::unlink((dir + "/dovecot.log").c_str());

    auto proc = Process::Start({kDovecotBin, "-F", "-c", d->conf_path_},
                               {.output_file = dir + "/dovecot.out"});
    if (!proc) return Fail(Wrap("dovecot", proc.error()));
    d->process_ = std::move(*proc);
    Error e = WaitReady(*d->process_, d->address_, d->imap_port_, d->imaps_port_);
    if (!e) return d;
    d->process_->Stop(std::chrono::milliseconds(0));
    d->process_.reset();
    std::string tail = d->LogTail();
    last = Errorf("dovecot: %s; log:\n%s", e.Message().c_str(), tail.c_str());
    // Someone took a port between our pick and Dovecot's bind: pick again.
    if (tail.find("Address already in use") == std::string::npos) break;
  }
  return Fail(last);
}

Dovecot::~Dovecot() {
  // Dovecot's orderly shutdown waits seconds for its login processes; the
  // instance is thrown away, so it is killed outright.
  if (process_) process_->Stop(std::chrono::milliseconds(0));
}

Error Dovecot::Restart() {
  Stop();
  return Resume();
}

void Dovecot::Stop() {
  // An orderly stop, as a restart of the service does: the master ends its
  // processes, whose sessions are told BYE and closed.
  if (process_) process_->Stop(std::chrono::seconds(10));
  process_.reset();
}

Error Dovecot::Resume() {
  const std::string dir = dir_.path();
  Error last;
  // A process of the old server may hold a port for a moment longer.
  for (int attempt = 0; attempt < 4 * kStartAttempts; ++attempt) {
    auto proc = Process::Start({kDovecotBin, "-F", "-c", conf_path_}, {.output_file = dir + "/dovecot.out"});
    if (!proc) return Wrap("dovecot restart", proc.error());
    process_ = std::move(*proc);
    Error e = WaitReady(*process_, address_, imap_port_, imaps_port_);
    if (!e) return {};
    process_->Stop(std::chrono::milliseconds(0));
    process_.reset();
    last = Errorf("dovecot restart: %s; log:\n%s", e.Message().c_str(), LogTail().c_str());
    if (last.Message().find("Address already in use") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return last;
}

Error Dovecot::WritePasswd() const {
  std::string passwd;
  for (const auto& u : users_) passwd += u.name + ":{PLAIN}" + u.password + "\n";
  if (Error e = WriteFileAtomic(dir_.path() + "/passwd", passwd, 0600)) return Wrap("dovecot", e);
  return {};
}

Error Dovecot::SetOwnRights(const std::string& user, const std::string& mailbox,
                            const std::vector<std::string>& rights) const {
  if (!acl_) return Errorf("dovecot: rights of mailboxes need DovecotOptions::acl");
  std::vector<std::string> args = {"acl", rights.empty() ? "delete" : "set", "-u", user, mailbox, "owner"};
  args.insert(args.end(), rights.begin(), rights.end());
  auto r = Doveadm(args);
  return r ? Error() : r.error();
}

Error Dovecot::SetPassword(const std::string& user, const std::string& password) {
  if (!SafeField(password)) {
    return Errorf("dovecot: the new password of %s is empty or holds a separator", user.c_str());
  }
  for (auto& u : users_) {
    if (u.name != user) continue;
    u.password = password;
    if (Error e = WritePasswd()) return e;
    return ReloadAuth();
  }
  return Errorf("dovecot: no user %s", user.c_str());
}

Error Dovecot::BreakAuth(bool broken) {
  if (broken) {
    if (Error e = WriteFileAtomic(dir_.path() + "/auth-down", "#!/bin/sh\nexit 111\n", 0755)) {
      return Wrap("dovecot", e);
    }
  }
  auth_broken_ = broken;
  return ReconfigureAuth();
}

Error Dovecot::SlowAuth(std::chrono::seconds delay) {
  if (delay.count() > 0) {
    // Dovecot's checkpassword interface: the login on fd 3 as "user\0
    // password\0...", the reply program to run as the arguments on success,
    // exit 1 for a wrong password.
    const std::string script = "#!" + DebianPython() +
                               "\nimport os, sys, time\n"
                               "time.sleep(" + std::to_string(delay.count()) + ")\n"
                               "data = b''\n"
                               "while True:\n"
                               "    chunk = os.read(3, 4096)\n"
                               "    if not chunk:\n"
                               "        break\n"
                               "    data += chunk\n"
                               "fields = data.split(b'\\0')\n"
                               "user, password = fields[0], fields[1] if len(fields) > 1 else b''\n"
                               "for line in open('" + dir_.path() + "/passwd', 'rb'):\n"
                               "    name, _, stored = line.rstrip(b'\\n').partition(b':')\n"
                               "    if name == user and stored == b'{PLAIN}' + password:\n"
                               "        os.environ['USER'] = user.decode()\n"
                               "        os.execv(sys.argv[1], sys.argv[1:])\n"
                               "sys.exit(1)\n";
    if (Error e = WriteFileAtomic(dir_.path() + "/auth-slow", script, 0755)) return Wrap("dovecot", e);
  }
  auth_delay_ = delay;
  return ReconfigureAuth();
}

Error Dovecot::ReconfigureAuth() {
  auto id = CurrentIdentity();
  if (!id) return id.error();
  std::string conf = Config(dir_.path(), cert_, *id, address_, imap_port_, imaps_port_, quota_kib_,
                            AuthWay{auth_broken_, auth_delay_}, acl_);
  if (Error e = WriteFileAtomic(conf_path_, conf, 0644)) return Wrap("dovecot", e);
  return ReloadAuth();
}

Error Dovecot::ReloadAuth() const {
  // The auth process holds the password file it read; a reload starts a
  // new one (sessions already logged in are left alone).
  auto r = Doveadm({"reload"});
  if (!r) return r.error();
  // The new auth process is up once a login gets an answer again.
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = ReadFirstLine(imap_port_, std::chrono::seconds(1), address_);
    if (line && line->rfind("* OK [CAPABILITY", 0) == 0) return {};
    last = line ? *line : line.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Errorf("dovecot: no greeting within %lld s after the reload (%s)", static_cast<long long>(kStartLimit.count()),
                last.c_str());
}

Error Dovecot::UseCertificate(Certificate which) {
  auto id = CurrentIdentity();
  if (!id) return id.error();
  const std::string& dir = dir_.path();
  auto cert = which == Certificate::kSelfSigned ? MakeSelfSignedCert(dir + "/tls-self") : Result<TestCert>(original_);
  if (!cert) return Wrap("dovecot", cert.error());
  cert_ = *cert;
  std::string conf =
      Config(dir, cert_, *id, address_, imap_port_, imaps_port_, quota_kib_, AuthWay{auth_broken_, auth_delay_}, acl_);
  if (Error e = WriteFileAtomic(conf_path_, conf, 0644)) return Wrap("dovecot", e);
  return Restart();
}

std::string Dovecot::LogTail() const {
  return ReadFileTail(dir_.path() + "/dovecot.out", 2048) +
         ReadFileTail(dir_.path() + "/dovecot.log", 4096);
}

Result<std::vector<Dovecot::Copy>> Dovecot::CopiesOf(const std::string& user, const std::string& message_id) const {
  auto out = Doveadm(
      {"-f", "tab", "fetch", "-u", user, "mailbox flags", "mailbox", "*", "header", "Message-ID", message_id});
  if (!out) return Fail(out.error());
  std::vector<Copy> copies;
  std::istringstream lines(*out);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string flags = line.substr(tab + 1);
    if (flags.find("\\Deleted") != std::string::npos) continue;
    copies.push_back(Copy{line.substr(0, tab), flags.find("\\Seen") != std::string::npos,
                          flags.find("\\Flagged") != std::string::npos});
  }
  return copies;
}

Result<std::string> Dovecot::Doveadm(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kDoveadmBin, "-c", conf_path_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = RunCommand(argv, "", kDoveadmLimit);
  if (!out) return Fail(Wrap("doveadm", out.error()));
  if (out->exit_code != 0) {
    return Fail(Errorf("doveadm %s: exit %d: %s", args.empty() ? "" : args[0].c_str(),
                       out->exit_code, out->err.c_str()));
  }
  return std::move(out->out);
}

Error Dovecot::Append(const std::string& user, const std::string& mailbox,
                      const std::string& raw_message) const {
  auto out = RunCommand({kDoveadmBin, "-c", conf_path_, "save", "-u", user, "-m", mailbox},
                        raw_message, kDoveadmLimit);
  if (!out) return Wrap("doveadm save", out.error());
  if (out->exit_code != 0) {
    return Errorf("doveadm save: exit %d: %s", out->exit_code, out->err.c_str());
  }
  return {};
}

Result<uint32_t> Dovecot::UIDValidity(const std::string& user, const std::string& mailbox) const {
  auto out = Doveadm({"mailbox", "status", "-u", user, "uidvalidity", mailbox});
  if (!out) return Fail(out.error());
  const std::string& text = *out;
  size_t eq = text.find('=');
  std::string digits = text.substr(eq == std::string::npos ? 0 : eq + 1);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.pop_back();
  try {
    return static_cast<uint32_t>(std::stoul(digits));
  } catch (...) {
    return Fail(Errorf("doveadm mailbox status: no UIDVALIDITY in %s", text.c_str()));
  }
}

Result<uint32_t> Dovecot::Renumber(const std::string& user, const std::string& mailbox, Renumbering how) const {
  if (how == Renumbering::kSameUIDValidity) {
    const std::string aside = "Renumbering-" + std::to_string(delivered_.fetch_add(1));
    if (auto r = Doveadm({"mailbox", "create", "-u", user, aside}); !r) return Fail(r.error());
    if (auto r = Doveadm({"move", "-u", user, aside, "mailbox", mailbox, "all"}); !r) return Fail(r.error());
    if (auto r = Doveadm({"move", "-u", user, mailbox, "mailbox", aside, "all"}); !r) return Fail(r.error());
    if (auto r = Doveadm({"mailbox", "delete", "-u", user, aside}); !r) return Fail(r.error());
    return UIDValidity(user, mailbox);
  }
  auto home = Doveadm({"user", "-f", "home", user});
  if (!home) return Fail(Wrap("home of " + user, home.error()));
  std::string dir(*home);
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  const std::string root = dir + "/Maildir";
  const std::string box = mailbox == "INBOX" ? root : root + "/." + mailbox;
  auto before = UIDValidity(user, mailbox);
  if (!before) return Fail(before.error());
  // The files in UID order: Dovecot's GUID of a maildir message is its
  // file's base name.
  auto listed = Doveadm({"fetch", "-u", user, "guid", "mailbox", mailbox, "all"});
  if (!listed) return Fail(listed.error());
  std::vector<std::string> guids;
  for (size_t at = 0; (at = listed->find("guid: ", at)) != std::string::npos;) {
    at += 6;
    size_t end = listed->find('\n', at);
    guids.push_back(listed->substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  std::map<std::string, std::string> path_of;  // base name -> path
  for (const char* sub : {"/cur", "/new"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(box + sub, ec)) {
      std::string name = e.path().filename().string();
      path_of[name.substr(0, name.find(':'))] = e.path().string();
    }
  }
  // Dovecot numbers new files in the order of their names' leading time:
  // the last message gets the earliest name.
  for (size_t i = 0; i < guids.size(); ++i) {
    auto it = path_of.find(guids[i]);
    if (it == path_of.end()) return Fail(Errorf("renumber: no file for %s", guids[i].c_str()));
    std::string old_name = std::filesystem::path(it->second).filename().string();
    size_t colon = old_name.find(':');
    std::string info = colon == std::string::npos ? ":2," : old_name.substr(colon);
    std::string fresh = box + "/cur/" + std::to_string(1700000000 + guids.size() - i) + ".M" + std::to_string(i) +
                        "P1.renumbered" + info;
    std::error_code ec;
    std::filesystem::rename(it->second, fresh, ec);
    if (ec) return Fail(Errorf("renumber: rename %s: %s", it->second.c_str(), ec.message().c_str()));
  }
  // A session that has the mailbox open may write its UID list back from
  // what it holds before the rebuild below is done: then it is done again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(box, ec)) {
      std::string name = e.path().filename().string();
      if (name == "dovecot-uidlist" || name.rfind("dovecot.index", 0) == 0) std::filesystem::remove(e.path(), ec);
    }
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
      if (e.path().filename().string().rfind("dovecot.list.index", 0) == 0) std::filesystem::remove(e.path(), ec);
    }
    if (auto r = Doveadm({"force-resync", "-u", user, mailbox}); !r) return Fail(r.error());
    auto after = UIDValidity(user, mailbox);
    if (!after) return Fail(after.error());
    if (*after != *before) return *after;
  }
  return Fail(Errorf("renumber: %s kept UIDVALIDITY %u", mailbox.c_str(), *before));
}

Error Dovecot::DeliverReceived(const std::string& user,
                               const std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>& mail,
                               const std::string& flags) const {
  auto home = Doveadm({"user", "-f", "home", user});
  if (!home) return Wrap("home of " + user, home.error());
  std::string dir(*home);
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  const std::string maildir = dir + "/Maildir";
  // The files belong to the user the server runs mail as: the owner of the
  // folder that holds the homes.
  struct stat owner {};
  if (stat(std::filesystem::path(dir).parent_path().c_str(), &owner) != 0) return Errorf("stat %s", dir.c_str());
  for (const std::string& sub : {dir, maildir, maildir + "/cur", maildir + "/new", maildir + "/tmp"}) {
    mkdir(sub.c_str(), 0700);
    if (chown(sub.c_str(), owner.st_uid, owner.st_gid) != 0) return Errorf("chown %s", sub.c_str());
  }
  for (const auto& [raw, at] : mail) {
    const int64_t n = delivered_.fetch_add(1);
    const std::string path = maildir + "/cur/" + std::to_string(1600000000 + n) + ".M" + std::to_string(n) +
                             "P1.kestivagen:2," + flags;
    {
      std::ofstream f(path, std::ios::binary);
      f << raw;
      if (!f) return Errorf("write %s", path.c_str());
    }
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    tv[0].tv_usec = tv[1].tv_usec = 0;
    if (utimes(path.c_str(), tv) != 0) return Errorf("utimes %s", path.c_str());
    if (chown(path.c_str(), owner.st_uid, owner.st_gid) != 0) return Errorf("chown %s", path.c_str());
  }
  return {};
}

}  // namespace kestiva::testing
