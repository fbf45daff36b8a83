/*
 * Tests the IMAP client end to end against a scripted TLS peer on loopback, then its pure helpers
 * for previews, MIME bodies and server lookup. Each ScriptedServer owns a thread that accepts one
 * connection, greets, answers LOGIN from its options and hands every other command to the test's
 * script, which replies through the Session or returns false to hang up. The commands it reads are
 * recorded under a mutex, so tests can check what was sent as well as what came back. A server has
 * to be declared before the client that dials it, because its destructor joins a thread that may
 * be reading until that client's connection ends.
 */
#include "core/imap/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <future>

#include "core/base/assert_ok.h"
#include "core/base/sync.h"
#include "core/imap/internal.h"
#include "core/imap/preview.h"
#include "core/imap/scripted_server_test.h"
#include "core/netguard/netguard.h"
#include "testing/dovecot.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::imap {
namespace testing {

// Builds the whole listening side before the thread starts, so port() is valid and a client can
// connect as soon as the constructor returns; the backlog holds it until Serve reaches accept.
ScriptedServer::ScriptedServer(std::string capabilities, Script script, Options opts)
    : caps_(std::move(capabilities)), script_(std::move(script)), opts_(opts) {
  // The scripted peer writes with SSL_write; a client that gave up first
  // must cost that write an EPIPE, not the test process a SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // One directory for every server of the binary, removed at exit.
  static kestiva::testing::TempDir dir("kestiva-imap-script");
  auto cert = kestiva::testing::MakeTestCert(dir.path());
  ca_file_ = cert->ca_file;
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx_, cert->cert_file.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx_, cert->key_file.c_str(), SSL_FILETYPE_PEM);
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one and servers in parallel
  // test runs do not collide. getsockname below reads back which port it was.
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_fd_, 4);
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last because Serve uses the context, the listening socket and the options from its own
  // thread, without a lock.
  thread_ = std::thread([this] { Serve(); });
}

// Ends the server in an order that matters: wake the thread, join it, and only then free the
// context its SSL object was made from.
ScriptedServer::~ScriptedServer() {
  // On Linux, shutting down a listening socket makes a blocked accept return with an error; close
  // alone would not wake it, and the join would hang when no client ever connected.
  shutdown(listen_fd_, SHUT_RDWR);
  close(listen_fd_);
  thread_.join();
  SSL_CTX_free(ctx_);
}

// Returns a copy taken under the lock, since the server thread may append while a test is looking.
// A test can therefore poll it to learn that a command has arrived.
std::vector<std::string> ScriptedServer::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

// Runs on the server thread and handles a single connection from accept to close. A second client
// would connect into the backlog and never be served.
void ScriptedServer::Serve() {
  int fd = accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) return;
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  Session s{ssl};
  // Reads one decrypted byte at a time, so a line or literal is never overrun into the next
  // command. End of stream and errors both give false, which ends the session.
  auto read_byte = [&](char* c) { return SSL_read(ssl, c, 1) == 1; };
  if (opts_.plain) {
    char hello[512];
    // Waits for the client's first TLS bytes and then answers in clear text, the way a server that
    // speaks no TLS on this port would. The handshake is never attempted.
    if (read(fd, hello, sizeof hello) > 0) {
      ssize_t ignored = write(fd, opts_.greeting.data(), opts_.greeting.size());
      (void)ignored;
    }
  } else if (SSL_accept(ssl) == 1 && !opts_.greeting.empty()) {
    // A canned greeting replaces the whole session: it is sent and the connection closes without a
    // command being read, so a client that accepts the greeting finds its sign-in unanswered.
    s.Send(opts_.greeting);
  } else if (SSL_is_init_finished(ssl)) {
    // Reached with the handshake complete and no canned greeting; after a failed handshake
    // SSL_is_init_finished is false and nothing is sent. With greet off the client is left
    // waiting, but its commands would still be read.
    if (opts_.greet) s.Send("* OK [CAPABILITY " + caps_ + "] scripted ready\r\n");
    std::string line;
    char c;
    while (read_byte(&c)) {
      line.push_back(c);
      if (c != '\n') continue;
      // A literal header: take its bytes into the line.
      size_t open = line.rfind('{');
      // The line still ends in CRLF here, so a literal header has its '}' third from the end. In
      // "{14}\r\n" the byte before it is a digit; in the non-synchronizing form "{14+}\r\n" it is
      // '+'.
      if (open != std::string::npos && line.size() >= 3 && line[line.size() - 3] == '}') {
        bool plus = line[line.size() - 4] == '+';
        // stoul stops at the first character that is not a digit, so "14}" and "14+}" both give
        // 14.
        size_t n = std::stoul(line.substr(open + 1));
        // A client using the synchronizing form holds its bytes back until this continuation
        // arrives; leaving it out would deadlock both sides.
        if (!plus) s.Send("+ go ahead\r\n");
        // Cuts the header off and puts the literal's bytes in its place, so the recorded command
        // shows the content inline. Newlines inside the literal are taken by the inner loop and do
        // not end the command; the outer loop goes on to the CRLF that does.
        line.resize(open);
        for (size_t i = 0; i < n && read_byte(&c); i++) line.push_back(c);
        continue;
      }
      // Drops the CRLF, then splits at the first space: "A1 UID STORE 3" becomes the tag "A1" and
      // the command "UID STORE 3". A line without a space is all tag, and its command is recorded
      // as empty.
      line.resize(line.size() - 2);
      size_t sp = line.find(' ');
      std::string tag = line.substr(0, sp), cmd = sp == std::string::npos ? "" : line.substr(sp + 1);
      {
        std::lock_guard lk(mu_);
        // Recorded before anything is answered, so once a client has seen a reply, Commands()
        // already holds the command it belongs to. Commands that are never answered are counted
        // too.
        commands_.push_back(cmd);
      }
      line.clear();
      // Called outside the lock, so a hook that blocks here delays the answer to LOGIN without
      // blocking a test that calls Commands().
      if (cmd.rfind("LOGIN", 0) == 0 && opts_.before_login_answer) opts_.before_login_answer();
      if (cmd.rfind("LOGIN", 0) == 0 && !opts_.login_bye.empty()) {
        // An untagged BYE followed by the hang-up: the LOGIN itself never gets a tagged
        // completion.
        s.Send("* BYE " + opts_.login_bye + "\r\n");
        break;
      }
      if (cmd.rfind("LOGIN", 0) == 0 && !opts_.login_no.empty()) {
        // The refusal leaves the connection open, so what the client reports comes from the NO and
        // not from a dropped socket.
        s.Send(tag + " NO " + opts_.login_no + "\r\n");
        continue;
      }
      if (cmd.rfind("LOGIN", 0) == 0) {
        // With login_has_caps off the OK carries no capability list, and the client has to ask for
        // it with a command of its own, which goes to the script.
        s.Send(tag + (opts_.login_has_caps ? " OK [CAPABILITY " + caps_ + "] logged in\r\n" : " OK logged in\r\n"));
        continue;
      }
      // LOGIN never gets this far, so scripts need not handle it. AUTHENTICATE does, which is how
      // the token test chooses its own answer.
      if (!script_(s, tag, cmd)) break;
    }
  }
  // SSL_free sends no close_notify, so the client sees the stream end abruptly, as with a dropped
  // connection. It does not close the descriptor given to SSL_set_fd either, hence the explicit
  // close.
  SSL_free(ssl);
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

}  // namespace testing

namespace {

using testing::ScriptedServer;
using namespace std::chrono_literals;

const char kServerCaps[] = "IMAP4rev1 LITERAL+ UIDPLUS MOVE";

class GuardOff : public ::testing::Environment {
 public:
  void SetUp() override { netguard::SetAllowPrivateForTesting(true); }
};
// Registered during static initialization, so SetUp runs before the first test. gtest takes
// ownership of the object, and the pointer exists only to give the call a place at namespace
// scope.
const auto* const kGuardOff = ::testing::AddGlobalTestEnvironment(new GuardOff);

// Signs in with the server's own CA file, without which the test certificate would not verify. On
// failure it records the error and returns nullptr, so callers assert on the result before using
// it.
std::shared_ptr<Client> DialServer(const ScriptedServer& srv) {
  auto c = Client::Connect(Context(), "127.0.0.1", srv.port(), "alice", "pw", {srv.ca_file()});
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// Answers a SELECT and reports whether it did, so a script can begin with it and go on to its own
// commands when it returns false. The numbers agree with each other: three messages and a next UID
// of 4.
bool SelectOK(ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
  if (cmd.rfind("SELECT", 0) != 0) return false;
  s.Send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 4] n\r\n" + tag + " OK [READ-WRITE] done\r\n");
  return true;
}

TEST(BoundedTest, HungServerIsCutOffAndTheSocketClosed) {
  ScriptedServer srv(kServerCaps, [](ScriptedServer::Session&, const std::string&, const std::string&) {
    return true;  // never answers
  });
  auto c = DialServer(srv);
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  // The script reads the NOOP and stays silent, so only the 300ms bound can end the call. The
  // limit is part of the expected message, which ties the text to the value passed here.
  Error err = RunBounded(c, Context(), 300ms, [](Client& cl) { return cl.Noop(); });
  EXPECT_TRUE(Is(err, ErrOperationTimedOut)) << err.Message();
  EXPECT_EQ(err.Message(), "imap: operation timed out (connection force-closed) after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // generous margin
  // The connection is gone and is never reused.
  Error again = c->Noop();
  EXPECT_TRUE(isConnDeadErr(again)) << again.Message();
}

TEST(BoundedTest, CancelFromAnotherThreadAndEdgeCases) {
  ScriptedServer srv(kServerCaps, [](ScriptedServer::Session&, const std::string&, const std::string&) { return true; });
  auto c = DialServer(srv);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithCancel(Context());
  // Two recorded commands mean LOGIN and the NOOP. Cancelling any earlier could end the call
  // before the command was sent, which is a different case: there the connection stays open.
  std::thread t([&, cancel = cancel] {
    // Cancel once the command is on the wire.
    while (srv.Commands().size() < 2) std::this_thread::yield();
    cancel();
  });
  // The bound of an hour cannot expire within the test, so the result has to come from the
  // cancellation.
  Error err = RunBounded(c, ctx, 1h, [](Client& cl) { return cl.Noop(); });
  t.join();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  EXPECT_TRUE(isConnDeadErr(c->Noop()));

  // A null client gives ErrClientClosed from a bounded operation, but no error from a bounded
  // logout: with no connection there is nothing left to log out of.
  EXPECT_TRUE(Is(RunBounded(nullptr, Context(), 1s, [](Client&) { return Error(); }), ErrClientClosed));
  EXPECT_FALSE(LogoutBounded(nullptr, Context(), 1s));
}

TEST(BoundedTest, EndedContextLeavesConnectionOpenAndPanicsAreCaught) {
  ScriptedServer srv(kServerCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string&) {
    s.Send(tag + " OK done\r\n");
    return true;
  });
  auto c = DialServer(srv);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The context has ended before the call, so the error is the cancellation, and the connection is
  // not closed for it. The NOOP further down would fail if it were.
  EXPECT_TRUE(Is(RunBounded(c, ctx, 1s, [](Client& cl) { return cl.Noop(); }), kErrCanceled));
  // The exception is turned into an error rather than escaping RunBounded. Its text carries the
  // force-closed wording, yet the connection survives, as the next NOOP shows; an empty Error
  // means success.
  Error panic = RunBounded(c, Context(), 5s, [](Client&) -> Error { throw std::runtime_error("boom"); });
  EXPECT_EQ(panic.Message(), "imap: operation timed out (connection force-closed) (panic in imap op: boom)");
  EXPECT_FALSE(c->Noop()) << "connection stays usable";
  // A bound of zero has already passed, so this is a timeout even though the server would answer
  // at once. It stands last because a timeout may cost the connection.
  EXPECT_TRUE(Is(RunBounded(c, Context(), 0s, [](Client& cl) { return cl.Noop(); }), ErrOperationTimedOut));
}

// The caller's deadline bounds every read of the connect: a server that
// completes TLS and then never greets, or never answers the capability
// question after login, is cut off when the deadline passes.
TEST(BoundedTest, ConnectEndsAtTheDeadlineWhateverTheServerWithholds) {
  struct Case {
    const char* name;
    ScriptedServer::Options opts;
    // Without a greeting the client sends nothing, hence 0. In the other case LOGIN is answered
    // but the capability question after it is not, hence 2; the count shows which wait the
    // deadline cut short.
    size_t commands;  // what reached the server
  } cases[] = {
      {"no greeting", {.greet = false}, 0},
      {"no capabilities after login", {.login_has_caps = false}, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer srv(
        "IMAP4rev1", [](ScriptedServer::Session&, const std::string&, const std::string&) { return true; }, tc.opts);
    // Long enough for the handshake and login on a loaded machine, so the
    // deadline lands on the withheld answer.
    auto [ctx, cancel] = WithTimeout(Context(), 1500ms);
    auto start = std::chrono::steady_clock::now();
    auto c = Client::Connect(ctx, "127.0.0.1", srv.port(), "alice", "pw", {srv.ca_file()});
    cancel();
    ASSERT_FALSE(c);
    EXPECT_TRUE(Is(c.error(), kErrDeadlineExceeded)) << c.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // generous margin
    EXPECT_EQ(srv.Commands().size(), tc.commands);
  }
}

// A server slow to check the password answers LOGIN long after reaching
// it took: asked for steps, the client gives the sign-in's answer a bound
// of its own from when the sign-in went. An answer within it signs in;
// past it, nothing answered the sign-in.
TEST(BoundedTest, TheSignInsAnswerHasABoundOfItsOwn) {
  struct Case {
    const char* name;
    // The values straddle the limits set below: 60s is past reach (20s) but within sign_in (90s),
    // so it succeeds only if the sign-in has its own bound; 91s is just past that bound.
    Duration waited;  // on the client's clock before the server answers
    bool signed_in;
  } cases[] = {
      {"answered a minute after it went", 60s, true},
      {"not answered within its bound", 91s, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<void> release;
    // The hook holding this future is copied along with the options into the server, and a plain
    // std::future cannot be copied.
    std::shared_future<void> released = release.get_future().share();
    ScriptedServer srv(
        kServerCaps, [](ScriptedServer::Session&, const std::string&, const std::string&) { return true; },
        {.before_login_answer = [released] { released.wait(); }});
    FakeClock clock;
    std::promise<void> sent;
    ConnectOptions opts{srv.ca_file()};
    opts.reach = 20s;
    opts.sign_in = 90s;
    // Runs on the connecting thread and tells the test that the sign-in has gone out, the point
    // from which its bound is counted.
    opts.sign_in_sent = [&] { sent.set_value(); };
    auto connected = std::async(std::launch::async, [&] {
      return Client::Connect(WithClock(Context(), clock), "127.0.0.1", srv.port(), "alice", "pw", opts);
    });
    // This wait is on real time and only keeps a broken client from hanging the test. The fake
    // clock must not move before the sign-in is sent, or the time would count against reaching the
    // server instead.
    ASSERT_EQ(sent.get_future().wait_for(30s), std::future_status::ready);
    clock.Advance(tc.waited);
    // Released only after the clock has moved, so the server's answer cannot arrive before the
    // time it is meant to take. The late case needs it too, or the server thread would stay in the
    // hook and could not be joined.
    release.set_value();
    auto c = connected.get();
    if (tc.signed_in) {
      ASSERT_TRUE(c) << c.error().Message();
      continue;
    }
    ASSERT_FALSE(c);
    // The timeout must be recorded as silence at the sign-in, not as a refusal, since the server
    // never said anything about the password.
    const AttemptOutcome* o = OutcomeOf(c.error());
    ASSERT_NE(o, nullptr) << c.error().Message();
    EXPECT_EQ(o->said, AttemptOutcome::Said::kNothing);
    EXPECT_EQ(o->stage, AttemptOutcome::Stage::kSignIn);
  }
}

TEST(ScriptedTest, UnparseableBodyStructureIsRecoveredWithoutSkipping) {
  ScriptedServer srv(kServerCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (SelectOK(s, tag, cmd)) return true;
    if (cmd.find("BODYSTRUCTURE") != std::string::npos) {
      // A structure holding only "text" has no subtype, so it is malformed. The client has to ask
      // again without BODYSTRUCTURE, and the other branch answers that second request.
      s.Send("* 1 FETCH (UID 1 BODYSTRUCTURE (\"text\"))\r\n" + tag + " OK done\r\n");
    } else {
      s.Send("* 1 FETCH (UID 1 FLAGS (\\Seen) ENVELOPE (NIL \"hi\" NIL NIL NIL NIL NIL NIL NIL \"<a@b>\") "
             "BODY[TEXT]<0> {5}\r\nhello)\r\n" + tag + " OK done\r\n");
    }
    return true;
  });
  auto c = DialServer(srv);
  ASSERT_TRUE(c);
  auto msgs = c->FetchByUIDs("INBOX", {1});
  ASSERT_TRUE(msgs) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Subject, "hi");
  EXPECT_EQ((*msgs)[0].Preview, "hello");
  // The message is returned without its structure, so Attachments is unset rather than an empty
  // list, which would claim that there are none.
  EXPECT_FALSE((*msgs)[0].Attachments.has_value());
}

TEST(ScriptedTest, ChunkWhereEverythingFailsStopsAfterSixTries) {
  ScriptedServer srv(kServerCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (SelectOK(s, tag, cmd)) return true;
    s.Send(tag + " NO [SERVERBUG] cannot fetch\r\n");
    return true;
  });
  auto c = DialServer(srv);
  ASSERT_TRUE(c);
  std::vector<uint32_t> uids;
  for (uint32_t i = 1; i <= 50; i++) uids.push_back(i);
  auto msgs = c->FetchByUIDs("INBOX", uids);
  // Failing to fetch every message is not an error of the call: it succeeds with an empty list.
  // The first 1 in the sum below is the LOGIN.
  ASSERT_TRUE(msgs) << msgs.error().Message();
  EXPECT_TRUE(msgs->empty());
  // select, chunk, chunk without structure, six single tries
  EXPECT_EQ(srv.Commands().size(), 1u + 1 + 1 + 1 + 6);
}

// A server that sends the session away at the sign-in (Dovecot's limit of
// connections per user and address) said why: the error is its BYE, an
// answer for now, not a connection that merely closed.
TEST(ScriptedTest, AByeInAnswerToTheSignInIsTheError) {
  ScriptedServer::Options opts;
  opts.login_bye = "Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)";
  // The script is never called: the BYE breaks out of the server's loop before any command could
  // reach it.
  ScriptedServer srv(kServerCaps, [](ScriptedServer::Session&, const std::string&, const std::string&) { return false; },
                     opts);
  auto c = Client::Connect(Context(), "127.0.0.1", srv.port(), "alice", "pw", {srv.ca_file()});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "failed to login: imap: BYE Maximum number of connections from user+IP exceeded "
            "(mail_max_userip_connections=10)");
  // The StatusError has to be found beneath the "failed to login" wrapping, so that callers can
  // test the status without matching text.
  const auto* said = FindPayload<StatusError>(c.error());
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->status, "BYE");
  EXPECT_TRUE(isConnDeadErr(c.error())) << "the connection is still gone";
}

// How each try ended is recorded where the connection saw it: the
// server's answers with their status and code, at the stage they came;
// what is not IMAP (or not TLS) where the server should be as something
// else answering; a dropped connection as nothing answering.
TEST(ScriptedTest, EachEndIsRecordedAsTheConnectionSawIt) {
  using Said = AttemptOutcome::Said;
  using Stage = AttemptOutcome::Stage;
  struct Case {
    const char* name;
    ScriptedServer::Options opts;
    const char* answer;  // to the command after the sign-in; nullptr: drop the connection
    Said said;
    Stage stage;
    std::string status, reason;
    // Whether repeating the request is pointless. Only two rows set it, and the code decides, not
    // the wording: INUSE and LIMIT are answers but not final, while a NO without a code is final
    // even when its text speaks of being busy.
    bool final = false;
  } cases[] = {
      {"a front passing an HTTP answer after TLS", {.greeting = "HTTP/1.1 400 Bad Request\r\n\r\n"}, "", Said::kForeign,
       Stage::kGreeting, "", ""},
      {"a web page where the greeting should be", {.greeting = "<html><body>Sign in to the network</body></html>\r\n"},
       "", Said::kForeign, Stage::kGreeting, "", ""},
      {"a tagged line first", {.greeting = "A1 OK nothing asked\r\n"}, "", Said::kForeign, Stage::kGreeting, "", ""},
      {"a plain HTTP server answering the handshake",
       {.greeting = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", .plain = true}, "", Said::kForeign,
       Stage::kConnect, "", ""},
      {"busy at the greeting", {.greeting = "* BYE Server is busy, try again later\r\n"}, "", Said::kLater,
       Stage::kGreeting, "BYE", ""},
      {"the password refused", {.login_no = "[AUTHENTICATIONFAILED] Authentication failed."}, "", Said::kAnswer,
       Stage::kSignIn, "NO", "AUTHENTICATIONFAILED"},
      // Nothing answered the sign-in: no refusal of the password.
      {"greeted, then closed before the sign-in was answered",
       {.greeting = "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] ready.\r\n"}, "", Said::kNothing,
       Stage::kSignIn, "", ""},
      {"sent away at the sign-in", {.login_bye = "Maximum number of connections from user+IP exceeded"}, "",
       Said::kLater, Stage::kSignIn, "BYE", ""},
      {"a mailbox another session holds", {}, "NO [INUSE] Mailbox is busy", Said::kAnswer, Stage::kRequest, "NO",
       "INUSE"},
      {"a limit of connections", {}, "NO [LIMIT] Too many simultaneous connections", Said::kAnswer, Stage::kRequest,
       "NO", "LIMIT"},
      {"short of its resources", {}, "NO [UNAVAILABLE] Try again later", Said::kLater, Stage::kRequest, "NO",
       "UNAVAILABLE"},
      {"a folder that is not there", {}, "NO [TRYCREATE] Mailbox doesn't exist: Archive", Said::kAnswer,
       Stage::kRequest, "NO", "TRYCREATE", true},
      {"a refusal worded as being busy", {}, "NO Mailbox is busy, rate limit exceeded", Said::kAnswer,
       Stage::kRequest, "NO", "", true},
      {"dropped during the command", {}, nullptr, Said::kNothing, Stage::kRequest, "", ""},
      // Once a session stands, what does not parse is the server's own.
      {"lines that do not parse during the command", {}, "HTTP/1.1 400 Bad Request", Said::kAnswer, Stage::kRequest,
       "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const char* answer = tc.answer;
    ScriptedServer srv(
        kServerCaps,
        [answer](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
          // Commands other than SELECT are left unanswered. Rows that fail while connecting never
          // get here, which is why their answer is an empty string.
          if (cmd.rfind("SELECT", 0) != 0) return true;
          if (answer == nullptr) return false;
          std::string a(answer);
          // Only answers starting with "NO" get the command's tag. The HTTP line goes out bare, so
          // the client meets something that is no IMAP response in the middle of a command.
          s.Send((a.rfind("NO", 0) == 0 ? tag + " " : "") + a + "\r\n");
          return true;
        },
        tc.opts);
    Error err;
    auto c = Client::Connect(Context(), "127.0.0.1", srv.port(), "alice", "pw", {srv.ca_file()});
    // Rows that end at the greeting or the sign-in fail in Connect; the others connect and must
    // fail in SELECT. Both paths feed the same checks on the recorded outcome.
    if (!c) {
      err = c.error();
    } else {
      auto selected = (*c)->SelectFolder("Archive");
      ASSERT_FALSE(selected);
      err = selected.error();
    }
    const AttemptOutcome* o = OutcomeOf(err);
    ASSERT_NE(o, nullptr) << err.Message();
    EXPECT_EQ(o->said, tc.said) << err.Message();
    EXPECT_EQ(o->protocol, AttemptOutcome::Protocol::kIMAP);
    EXPECT_EQ(o->stage, tc.stage) << err.Message();
    EXPECT_EQ(o->status, tc.status);
    EXPECT_EQ(o->reason, tc.reason);
    EXPECT_EQ(FinalAnswer(*o), tc.final);
    // The record travels with the error however it is wrapped.
    const AttemptOutcome* wrapped = OutcomeOf(Wrap("propagate move", Wrap("move message", err)));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(*wrapped, *o);
  }
}

// What AUTHENTICATE XOAUTH2's failure means for the token comes from the
// record: a refusal rejects the token (worth one refresh), the server's
// own trouble or load limits the rate, and a connection that ended says
// nothing of the token.
TEST(ScriptedTest, ATokenIsRejectedOnlyByTheServersRefusal) {
  struct Case {
    const char* name;
    const char* answer;  // nullptr: drop the connection
    // At most one of the two is set: a token is either refused or the server is limiting, and a
    // dropped connection sets neither, so it leads to no token refresh.
    bool rejected, rate_limited;
  } cases[] = {
      {"refused", "NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)", true, false},
      {"its sign-in service failing", "NO [UNAVAILABLE] Temporary authentication failure", false, true},
      {"a limit of connections", "NO [LIMIT] Too many simultaneous connections", false, true},
      {"a connection that ended", nullptr, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const char* answer = tc.answer;
    ScriptedServer srv("IMAP4rev1 SASL-IR AUTH=XOAUTH2",
                       [answer](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
                         // The advertised SASL-IR lets the client put the token on the
                         // AUTHENTICATE line itself, so the script can answer at once without
                         // sending a "+" first.
                         if (cmd.rfind("AUTHENTICATE", 0) != 0) return true;
                         if (answer == nullptr) return false;
                         s.Send(tag + " " + answer + "\r\n");
                         return true;
                       });
    auto c = Client::ConnectWithToken(Context(), "127.0.0.1", srv.port(), "alice@kestiva.test", "token",
                                      {srv.ca_file()});
    ASSERT_FALSE(c);
    EXPECT_EQ(Is(c.error(), ErrOAuthTokenRejected), tc.rejected) << c.error().Message();
    EXPECT_EQ(Is(c.error(), ErrAuthRateLimited), tc.rate_limited) << c.error().Message();
    ASSERT_NE(OutcomeOf(c.error()), nullptr);
    EXPECT_EQ(OutcomeOf(c.error())->stage, AttemptOutcome::Stage::kSignIn);
  }
}

TEST(ScriptedTest, ConnectionDroppedMidLiteralIsDead) {
  ScriptedServer srv(kServerCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (SelectOK(s, tag, cmd)) return true;
    // Announces 100 bytes, sends 16 and hangs up. The client must report a dead connection and not
    // hand over the part of the message it received.
    s.Send("* 1 FETCH (UID 1 BODY[] {100}\r\nonly a few bytes");
    return false;
  });
  auto c = DialServer(srv);
  ASSERT_TRUE(c);
  auto raw = c->FetchRawSource("INBOX", 1);
  ASSERT_FALSE(raw);
  EXPECT_TRUE(isConnDeadErr(raw.error())) << raw.error().Message();
}

// A response with many literals is framed as it arrives and parsed once;
// a status text that merely ends in "{N}" is not taken for a literal.
TEST(ScriptedTest, ManyLiteralsInOneResponseAndBracesInStatusText) {
  // 64 << 10 is 65536, the size written in each literal header below, so 200 of them make a
  // response of about 13 MB. The script refers to this string by reference, so it is declared
  // before the server and outlives its thread.
  std::string body(64u << 10, 'b');
  ScriptedServer srv(kServerCaps, [&body](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (SelectOK(s, tag, cmd)) return true;
    // If "{12}" were taken for a literal header, the next 12 bytes, the start of the FETCH line,
    // would be swallowed and the framing of everything after it would be lost.
    std::string r = "* OK still here {12}\r\n* 1 FETCH (UID 5";
    for (int i = 1; i <= 200; i++) r += " BODY[" + std::to_string(i) + "] {65536}\r\n" + body;
    // The requested section comes last, after all the numbered ones, so the client has to frame
    // every literal correctly to reach these 7 bytes.
    r += " BODY[] {7}\r\nwhole\r\n)\r\n" + tag + " OK done\r\n";
    s.Send(r);
    return true;
  });
  auto c = DialServer(srv);
  ASSERT_TRUE(c);
  auto raw = c->FetchRawSource("INBOX", 5);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(*raw, "whole\r\n");
}

TEST(ScriptedTest, StoreGoesOutInChunksAndAFailedChunkSaysWhatWasApplied) {
  ScriptedServer srv(kServerCaps, [n = 0](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) mutable {
    if (SelectOK(s, tag, cmd)) return true;
    // The counter lives in the lambda and sees only the STOREs, since SELECT has returned above.
    // The first chunk is accepted and the second refused.
    s.Send(tag + (++n == 2 ? " NO store refused\r\n" : " OK stored\r\n"));
    return true;
  });
  auto c = DialServer(srv);
  ASSERT_TRUE(c);
  std::vector<uint32_t> uids;
  for (uint32_t i = 1; i <= 1001; i++) uids.push_back(i * 2);  // no ranges to merge
  Error err = c->SetFlagBulk("INBOX", uids, "\\Seen", true);
  // The bulk change stops at the refused chunk, so the third one, holding the 1001st UID, is never
  // sent. The error gives the count from the chunks that succeeded: 500.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("500 of 1001 UIDs applied"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("imap: NO store refused"), std::string::npos) << err.Message();
  EXPECT_TRUE(FindPayload<StatusError>(err));
  auto cmds = srv.Commands();
  ASSERT_EQ(cmds.size(), 1u + 1 + 2);  // LOGIN, SELECT, two STOREs
  EXPECT_EQ(cmds[3].rfind("UID STORE 1002,", 0), 0u) << "second chunk starts at the 501st UID";
  // 499 commas separate 500 UIDs. As all of them are even, none are neighbours that could be
  // folded into a range, which keeps the count exact.
  EXPECT_EQ(std::count(cmds[2].begin(), cmds[2].end(), ','), 499);
  // Empty lists send nothing at all.
  EXPECT_FALSE(c->SetFlagBulk("INBOX", {}, "\\Seen", true));
  EXPECT_EQ(srv.Commands().size(), cmds.size());
}

TEST(ScriptedTest, WithoutLiteralPlusOrMoveOrUidplus) {
  ScriptedServer srv("IMAP4rev1", [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (SelectOK(s, tag, cmd)) return true;
    s.Send(tag + " OK done\r\n");
    return true;
  });
  auto c = DialServer(srv);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->AppendToFolder("Sent", "Subject: x\r\n\r\nbody\r\n", {"\\Seen"}));
  auto moved = c->Move("INBOX", 3, "Archive \"old\"");
  ASSERT_TRUE(moved) << moved.error().Message();
  // Without UIDPLUS the server does not report the UID given to the copy, so a successful move
  // returns 0 for "unknown".
  EXPECT_EQ(*moved, 0u);
  auto cmds = srv.Commands();
  // LOGIN, APPEND, SELECT, then COPY, STORE and EXPUNGE in place of MOVE. The order protects the
  // mail: the original is marked deleted only after the copy has been accepted.
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_EQ(cmds[1], "APPEND \"Sent\" (\\Seen) Subject: x\r\n\r\nbody\r\n");  // waited for "+"
  EXPECT_EQ(cmds[3].rfind("UID COPY 3 ", 0), 0u);
  EXPECT_EQ(cmds[4], "UID STORE 3 +FLAGS.SILENT (\\Deleted)");
  EXPECT_EQ(cmds[5], "EXPUNGE");
  // An empty folder name is an error raised before anything is sent; the final count of 7 leaves
  // room only for the SELECT of the next call.
  EXPECT_TRUE(c->AppendToFolder("", "x", {}));
  // A flag that would change the command is refused, not sent.
  EXPECT_TRUE(c->SetFlag("INBOX", 1, "\\Seen) UID EXPUNGE 1:* (", true));
  EXPECT_EQ(srv.Commands().size(), 7u);  // only the SELECT went out
}

TEST(GuardTest, LoopbackIsRefusedWhileTheGuardIsOn) {
  ScriptedServer srv(kServerCaps, [](ScriptedServer::Session&, const std::string&, const std::string&) { return false; });
  netguard::SetAllowPrivateForTesting(false);
  auto c = Client::Connect(Context(), "127.0.0.1", srv.port(), "alice", "pw", {srv.ca_file()});
  // Restored before the first assertion that can return, because the setting is shared by the
  // whole process and would make later tests fail to reach their servers.
  netguard::SetAllowPrivateForTesting(true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "Kestiva only connects to public mail servers.");
  EXPECT_TRUE(Is(c.error(), netguard::ErrPrivateAddress));
  // Let the server's accept return.
  auto ok = Client::Connect(Context(), "127.0.0.1", srv.port(), "alice", "pw", {srv.ca_file()});
  (void)ok;
}

TEST(HelpersTest, DefaultServersAndDeadErrors) {
  EXPECT_EQ(getIMAPServer("a@GMAIL.com").host, "imap.gmail.com");
  // Port 0 is how a lookup says that no server is known. An address with two '@' or with none gets
  // it, even when it ends in a familiar domain.
  EXPECT_EQ(getIMAPServer("a@b@gmail.com").port, 0);
  EXPECT_EQ(getIMAPServer("nobody").port, 0);
  EXPECT_EQ(getIMAPServer("a@me.com").host, "imap.mail.me.com");
  EXPECT_EQ(getIMAPServer("a@mail.iCloud.com").host, "imap.mail.me.com");
  EXPECT_EQ(getIMAPServer("a@acme.com").port, 0);  // not Apple's
  EXPECT_EQ(getIMAPServer("a@olive-garden.example").port, 0);  // "live" inside someone else's domain
  EXPECT_EQ(getIMAPServer("a@hotmail.co.uk").host, "outlook.office365.com");
  // Without a server the password goes nowhere.
  EXPECT_EQ(CheckConnection(Context(), "a@olive-garden.example", "pw").Message(),
            "imap: no server configured for \"a@olive-garden.example\" — set the account's IMAP host");
  auto tested = TestConnection(Context(), "a@notgmail.example", "pw");
  EXPECT_FALSE(tested.Success);
  EXPECT_EQ(tested.Message, "imap: no server configured for \"a@notgmail.example\" — set the account's IMAP host");
  EXPECT_FALSE(isConnDeadErr(Error()));
  // The test goes by the error's text and ignores case: "Broken Pipe" from a plain error is
  // enough.
  EXPECT_TRUE(isConnDeadErr(Error::New("write: Broken Pipe")));
  auto x = NewXOAUTH2("a@b", "tok").Start();
  ASSERT_TRUE(x);
  // The literal is split after \x01 because 'a' is a hex digit, and "\x01auth" would be read as a
  // longer escape. This is the raw response, before any base64 is applied for the wire.
  EXPECT_EQ(x->second, std::string("user=a@b\x01" "auth=Bearer tok\x01\x01"));
}

TEST(PreviewTest, Table) {
  struct Case {
    std::string in, want;
  };
  // Entities are decoded twice, because some mail is escaped twice: "&amp;amp;" becomes "&amp;"
  // and then "&", while a third level keeps one "&amp;". The input with an embedded NUL is built
  // with an explicit length, as it would otherwise end there.
  const Case cases[] = {
      {"", ""},
      {"a &amp;amp; b", "a & b"},
      {"a &amp;amp;amp; b", "a &amp; b"},
      {"<html><style>p{}</style><script>x()</script><p>Hello <b>there</b></p> <a href=\"https://x.y/\">go</a>",
       "Hello there go"},
      {"see (https://example.com/a?b) and www.x.org/y now", "see and now"},
      {"soft=\r\nbreak =3D ok\tTab", "softbreak = ok Tab"},
      {"zero\xE2\x80\x8Bwidth\xC2\xAD hy", "zerowidth hy"},
      {"&#x41;&#169;&copy &notit;", "A\xC2\xA9\xC2\xA9 \xC2\xACit;"},
      {std::string("nul\0and\x01" "ctl\x7f del\xC2\x9A c1", 22), "nulandctl del c1"},
      {"&#0;&#1;x&#x7f;", "\xEF\xBF\xBDx"},  // a NUL reference reads as U+FFFD, as HTML says
      // Raw text of no known charset: what is not UTF-8 is replaced.
      {"nul\x80sent caf=E9 \xE9t\xE9", "nul\xEF\xBF\xBDsent caf\xEF\xBF\xBD \xEF\xBF\xBDt\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractPreview(c.in), c.want) << c.in;
  // The 400-byte cut never splits a character.
  std::string longtext(399, 'a');
  longtext += "\xC3\xA9\xC3\xA9";
  // The text is 403 bytes: 399 letters and two characters of 2 bytes. A cut at 400 would fall
  // inside the first of these, so the preview backs up to 399.
  EXPECT_EQ(ExtractPreview(longtext).size(), 399u);
}

TEST(MimeTest, BodiesAndDecoding) {
  auto b = parseRFC822Body(
      "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\npre\r\n--b\r\nContent-Type: text/plain; "
      "charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\ntwo\r\n--b\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\n<p>=3D3D</p>\r\n--b--\r\n");
  ASSERT_TRUE(b) << b.error().Message();
  // The two plain parts are joined by a blank line and the preamble "pre" is dropped. The line
  // break before a delimiter belongs to the delimiter, so neither part ends in one.
  EXPECT_EQ(b->Plain, "caf\xC3\xA9\n\ntwo");
  // "=3D3D" decodes to "=3D"; decoding that again would leave a bare "=".
  EXPECT_EQ(b->HTML, "<p>=3D</p>");  // decoded once, not twice
  auto nb = parseRFC822Body("not a header\r\nnor this\r\n");
  ASSERT_FALSE(nb);
  EXPECT_EQ(nb.error().Message(), "malformed MIME header: no fields");

  // Whatever the part holds, its text comes out as valid UTF-8: converted
  // from its charset, and what cannot be converted replaced.
  struct Case {
    const char* name;
    // An empty encoding or charset stands for a header the part did not have. Labels follow the
    // WHATWG names, so byte 0x80 under cp1252 becomes the euro sign, three bytes in UTF-8.
    std::string bytes, encoding, charset, want;
  } cases[] = {
      {"base64 without padding, line break", "aGVs\r\nbG8", "BASE64", "", "hello"},
      {"base64 that does not decode is text", "not base64!", "base64", "", "not base64!"},
      {"WHATWG label", "\x80", "", "cp1252", "\xE2\x82\xAC"},
      {"Latin-1 quoted-printable", "caf=E9", "quoted-printable", "iso-8859-1", "caf\xC3\xA9"},
      {"Latin-1 quoted-printable with a stray '=' and a control byte", "caf=E9 =\x0c 10=%", "quoted-printable",
       "iso-8859-1", "caf\xC3\xA9 =\x0c 10=%"},
      {"a NUL the server sent as 0x80 in UTF-8 text", "a\x80" "b", "8bit", "utf-8", "a\xEF\xBF\xBD" "b"},
      {"Latin-1 bytes labelled UTF-8", "caf\xE9", "", "", "caf\xEF\xBF\xBD"},
      {"unknown charset: UTF-8 kept, the rest replaced", "\xC3\xA9\xE9", "8bit", "x-unknown",
       "\xC3\xA9\xEF\xBF\xBD"},
      {"base64 of invalid bytes", "gP8=", "base64", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBodyPart(c.bytes, c.encoding, c.charset), c.want) << c.name;
  auto served = parseRFC822Body("Content-Type: text/plain; charset=utf-8\r\n\r\nnul\x80here\r\n");
  ASSERT_OK(served);
  // With no multipart delimiter after it, the body keeps its final line break, unlike the parts
  // above.
  EXPECT_EQ(served->Plain, "nul\xEF\xBF\xBDhere\r\n");

  EXPECT_EQ(parsePartPath("").error().Message(), "empty part path");
  auto bad = parsePartPath("1.a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("invalid part path \"1.a\": ", 0), 0u);
  EXPECT_EQ(formatPartPath(*parsePartPath("1.2")), "1.2");

  // The second reference sits on a folded continuation line and still belongs to the header above
  // it. Names match in any case, angle brackets are stripped and the value is trimmed.
  BulkHeaders h = extractBulkHeaders("References: <a@x>\r\n <b@y>\r\nprecedence:  bulk \r\n");
  EXPECT_EQ(h.References, (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(h.Precedence, "bulk");
}

// Broken mail is read as mail readers read it: one defect costs that
// defect, never the message's text.
TEST(MimeTest, BrokenMailKeepsItsText) {
  // Begins with the delimiter that ends the part before it and has no closing "--b--", so whatever
  // uses it is a message cut off at its end.
  const std::string tail = "\r\n--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n";
  struct Case {
    const char* name;
    std::string raw;
    std::string plain, html;
  } cases[] = {
      {"no closing delimiter", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nfirst" + tail,
       "first\n\nsecond\r\n", ""},
      {"cut inside the last part's header",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nfirst\r\n--b\r\nContent-Type: text/pl",
       "first", ""},
      {"header line without a colon",
       "Subject: x\r\nThis is no field\r\n continued\r\nContent-Type: text/html\r\n\r\n<p>hi</p>", "", "<p>hi</p>"},
      {"part header line without a colon",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nbroken line\r\nContent-Type: text/html\r\n\r\n"
       "<b>x</b>\r\n--b--\r\n",
       "", "<b>x</b>"},
      {"no boundary parameter",
       "Content-Type: multipart/alternative\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\nhello\r\n--zz--\r\n",
       "hello", ""},
      {"boundary that never appears",
       "Content-Type: multipart/mixed; boundary=nope\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\nhello\r\n--zz--\r\n",
       "hello", ""},
      {"no boundary and no delimiter", "Content-Type: multipart/mixed\r\n\r\njust text\r\n", "just text\r\n", ""},
      {"type without subtype is an attachment, not text",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee file\r\n"
       "--b\r\nContent-Type: application-x-gzip; name=x.gz\r\nContent-Transfer-Encoding: base64\r\n\r\nH4sI\r\n--b--\r\n",
       "see file", ""},
      {"type without subtype at the top is the text", "Content-Type: textplain\r\n\r\nbody", "body", ""},
      // RFC 2183: a part marked as an attachment is a file, whatever its
      // type and however the disposition is written.
      {"text parts marked as attachments are not the text",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nthe body\r\n"
       "--b\r\nContent-Type: text/plain; name=a.txt\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\n"
       "file a\r\n--b\r\nContent-Type: text/html\r\nContent-Disposition: ATTACHMENT\r\n\r\n<p>file b</p>\r\n"
       "--b\r\nContent-Type: text/plain\r\nContent-Disposition: inline; filename=c.txt\r\n\r\nshown inline\r\n"
       "--b--\r\n",
       "the body\n\nshown inline", ""},
      {"a message that is one attachment has no text",
       "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=log.txt\r\n\r\nlog", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto b = parseRFC822Body(tc.raw);
    // None of these defects may surface as an error; each one shows only in what text is found.
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->Plain, tc.plain);
    EXPECT_EQ(b->HTML, tc.html);
  }
  // A message nested past the walk's depth keeps the text above the cut.
  std::string deep = "Content-Type: text/plain\r\n\r\ndeep\r\n";
  for (int i = 0; i < 60; i++) {
    // Wraps from the inside out, each level with a boundary of its own, since a repeated one would
    // let an inner delimiter end an outer part.
    std::string b = "b" + std::to_string(i);
    deep = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + deep + "\r\n--" + b + "--\r\n";
  }
  auto d = parseRFC822Body("Content-Type: multipart/mixed; boundary=top\r\n\r\n--top\r\n\r\nshallow\r\n--top\r\n" +
                           deep + "\r\n--top--\r\n");
  ASSERT_TRUE(d) << d.error().Message();
  // The sibling before the nested part is kept, while the text 60 levels down is left out without
  // failing the whole message.
  EXPECT_EQ(d->Plain, "shallow");

  // The server's view of the same defect: a whole multipart passed on as one
  // text part yields the text inside, and ordinary text is left alone.
  EXPECT_EQ(textOfUnsplitMultipart("\r\n--zz\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n--zz--\r\n"), "hi");
  EXPECT_EQ(textOfUnsplitMultipart("--zz\r\nContent-Type: text/plain\r\n\r\nhello there"), "hello there");
  // A signature separator also starts with two dashes, and here a line shaped like a header
  // follows it. It names no boundary, so the text must be left alone.
  EXPECT_FALSE(textOfUnsplitMultipart("-- \r\nsignature: here"));
  EXPECT_FALSE(textOfUnsplitMultipart("--\r\nRegards"));
  EXPECT_FALSE(textOfUnsplitMultipart("plain text"));
  // The attachment rule holds here as well: the first text part is marked as a file and is passed
  // over for the second.
  EXPECT_EQ(textOfUnsplitMultipart("--zz\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\n"
                                   "a file\r\n--zz\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--zz--\r\n"),
            "the text");
}

}  // namespace
}  // namespace kestiva::imap
