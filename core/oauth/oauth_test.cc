/*
 * Pins the sign-in package's behaviour from credential lookup to complete browser sign-ins. The
 * first half calls the pure and file-reading helpers directly, mostly as tables of inputs and
 * expected answers. The second half runs the real loopback flow against a fake provider, whose
 * URLs are placed in the settings and whose played browser calls back on the listener's port.
 * Environment variables, the cached `.env`, settings, overrides and the address guard belong to
 * the whole process, so the fixtures reset them around each test that uses them. New process-wide
 * state touched by a test has to join that reset, or it leaks into the next test.
 */
#include "core/oauth/oauth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/netguard/netguard.h"
#include "core/oauth/internal.h"
#include "testing/fake_oauth/fake_oauth.h"
#include "testing/loopback.h"
#include "testing/tempdir.h"

namespace kestiva::oauth {
namespace {

using testing::FakeOAuthServer;

// Cleared before and after each fixture test. A variable left in the real environment would win
// over the `.env` a test writes, so a value exported in the developer's shell could change a
// result.
const char* const kVariables[] = {
    "KESTIVA_GOOGLE_CLIENT_ID",    "KESTIVA_GOOGLE_CLIENT_SECRET",
    "KESTIVA_MICROSOFT_CLIENT_ID", "KESTIVA_MICROSOFT_CLIENT_SECRET",
    "KESTIVA_GMAIL_PUSH_TOPIC",    "KESTIVA_CALENDAR_WRITE",
    "KESTIVA_DOTENV_PATH",
};

// The default mode matters because the loader refuses files that group or others may write. The
// explicit chmod sets the exact bits whatever the umask is.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode changes and before a test reads it.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Every test starts from no environment, an empty `.env`, no overrides and
// the desktop's built-in settings.
class OAuthTest : public ::testing::Test {
 protected:
  // Naming an empty file as the explicit path makes the search stop there, so a `.env` in the
  // developer's home or working directory cannot supply values. One table test also calls this
  // between rows to return to a clean start.
  void SetUp() override {
    for (const char* v : kVariables) ::unsetenv(v);
    empty_env_ = dir_.path() + "/empty.env";
    WriteFile(empty_env_, "");
    ::setenv("KESTIVA_DOTENV_PATH", empty_env_.c_str(), 1);
    // The file is loaded once per process, so the cached one has to be forgotten after the path
    // changes.
    ResetDotenvForTesting();
    SetSettings(Settings());
    // A null pointer becomes an empty std::function, which means that no override is installed.
    SetGoogleCredentialOverride(nullptr);
    SetMicrosoftCredentialOverride(nullptr);
  }
  void TearDown() override {
    for (const char* v : kVariables) ::unsetenv(v);
    ResetDotenvForTesting();
    SetSettings(Settings());
    SetGoogleCredentialOverride(nullptr);
    SetMicrosoftCredentialOverride(nullptr);
  }
  // Loads `text` as the process's `.env`.
  void UseDotenv(const std::string& text) {
    std::string p = dir_.path() + "/custom.env";
    WriteFile(p, text);
    ::setenv("KESTIVA_DOTENV_PATH", p.c_str(), 1);
    // Without this, a lookup made earlier in the same test would keep answering from the previous
    // file. Repeated calls overwrite the same custom.env.
    ResetDotenvForTesting();
  }

  testing::TempDir dir_{"oauth-test"};
  std::string empty_env_;
};

// ---- Client credentials.

TEST_F(OAuthTest, GoogleCredentialSourcesInOrder) {
  struct Case {
    const char* name;
    std::optional<ClientPair> override_answer;
    // A null pointer leaves the variable unset. An empty string would not mean the same, since a
    // variable that is present but empty still hides the `.env` value.
    const char* env_id;
    const char* env_secret;
    const char* dotenv;
    bool hub_build;
    std::string want_id, want_secret;  // empty want_id: an error
  };
  // An override counts only as a whole pair: "o-id" with an empty secret is dropped and both
  // halves come from the environment. The other sources are resolved for each half separately, so
  // "e-id" from the environment joins "f-secret" from the file, although the file also offers
  // "f-id".
  const Case cases[] = {
      {"override wins", ClientPair{"o-id", "o-secret"}, "e-id", "e-secret", "", false, "o-id", "o-secret"},
      {"override with empty secret is ignored entirely", ClientPair{"o-id", ""}, "e-id", "e-secret", "", false, "e-id",
       "e-secret"},
      {"environment beats .env", std::nullopt, "e-id", nullptr,
       "KESTIVA_GOOGLE_CLIENT_ID=f-id\nKESTIVA_GOOGLE_CLIENT_SECRET=f-secret\n", false, "e-id", "f-secret"},
      {"halves come from different sources", std::nullopt, nullptr, "e-secret", "", false, kDefaultGoogleClientID,
       "e-secret"},
      {"built-in settings", std::nullopt, nullptr, nullptr, "", false, kDefaultGoogleClientID,
       kDefaultGoogleClientSecret},
      {"hub build without any source fails", std::nullopt, nullptr, nullptr, "", true, "", ""},
      {"hub build with only an id fails", std::nullopt, "e-id", nullptr, "", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the variables, override and settings of the previous row. It has to come before the
    // row's own settings, which it would otherwise replace.
    SetUp();
    if (c.hub_build) SetSettings(Settings::HubDefaults());
    if (c.override_answer) {
      // The override owns a copy, so it does not depend on the row or the loop variable.
      auto answer = c.override_answer;
      SetGoogleCredentialOverride([answer] { return answer; });
    }
    if (c.env_id) ::setenv("KESTIVA_GOOGLE_CLIENT_ID", c.env_id, 1);
    if (c.env_secret) ::setenv("KESTIVA_GOOGLE_CLIENT_SECRET", c.env_secret, 1);
    UseDotenv(c.dotenv);
    auto got = GoogleClientCredentials();
    if (c.want_id.empty()) {
      ASSERT_FALSE(got);
      // Searching backwards from position 0 can match only at the start, so this tests a prefix
      // and leaves the rest of the sentence free to change.
      EXPECT_EQ(got.error().Message().rfind("OAuth client credentials not configured. Either set them in the app's "
                                            "Settings → Advanced panel, set KESTIVA_GOOGLE_CLIENT_ID and",
                                            0),
                0u)
          << got.error().Message();
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->id, c.want_id);
    EXPECT_EQ(got->secret, c.want_secret);
  }
}

// An override that throws counts as one with no answer: the exception must not reach the caller,
// and the lookup goes on to the environment.
TEST_F(OAuthTest, ThrowingOverrideIsIgnored) {
  SetGoogleCredentialOverride([]() -> std::optional<ClientPair> { throw std::runtime_error("settings closed"); });
  ::setenv("KESTIVA_GOOGLE_CLIENT_ID", "e-id", 1);
  ::setenv("KESTIVA_GOOGLE_CLIENT_SECRET", "e-secret", 1);
  auto got = GoogleClientCredentials();
  ASSERT_OK(got);
  EXPECT_EQ(got->id, "e-id");
}

TEST_F(OAuthTest, MicrosoftSecretIsOptional) {
  // Empties the built-in client id, so the first lookup has no source left and has to fail.
  SetSettings(Settings::HubDefaults());
  EXPECT_FALSE(MicrosoftClientCredentials());
  // An override with an id and no secret is taken as it is.
  SetMicrosoftCredentialOverride([] { return std::optional<ClientPair>(ClientPair{"ms-id", ""}); });
  auto got = MicrosoftClientCredentials();
  ASSERT_OK(got);
  EXPECT_EQ(got->id, "ms-id");
  EXPECT_EQ(got->secret, "");
  SetMicrosoftCredentialOverride(nullptr);
  // The expected id has no quotes, because a matching pair around the value is removed.
  UseDotenv("KESTIVA_MICROSOFT_CLIENT_ID='file-id'\n");
  got = MicrosoftClientCredentials();
  ASSERT_OK(got);
  EXPECT_EQ(got->id, "file-id");
}

// ---- The `.env` file.

TEST_F(OAuthTest, DotenvLinesAreReadLiterally) {
  std::string p = dir_.path() + "/lines.env";
  WriteFile(p,
            "# comment\n"
            "KESTIVA_GOOGLE_CLIENT_ID=\"abc\"\n"
            "KESTIVA_GOOGLE_CLIENT_SECRET='\n"
            "=x\n"
            "no equals sign\n"
            "  KESTIVA_MICROSOFT_CLIENT_ID  =  spaced value # not a comment  \n"
            "PATH=/evil\n"
            "LD_PRELOAD=/tmp/x.so\n"
            "KESTIVA_GMAIL_PUSH_TOPIC=\"mixed'\n");
  auto got = LoadDotenvFile(p);
  // Nine lines give four pairs. The lone quote survives because one character cannot be both ends
  // of a pair, and the mixed quotes survive because they do not match. Blanks around key and value
  // go, but a "#" inside a value stays. The comment, the line with an empty key, the line without
  // "=" and the two foreign keys give nothing.
  std::vector<std::pair<std::string, std::string>> want = {
      {"KESTIVA_GOOGLE_CLIENT_ID", "abc"},
      {"KESTIVA_GOOGLE_CLIENT_SECRET", "'"},
      {"KESTIVA_MICROSOFT_CLIENT_ID", "spaced value # not a comment"},
      {"KESTIVA_GMAIL_PUSH_TOPIC", "\"mixed'"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(OAuthTest, DotenvLongLineEndsReading) {
  std::string p = dir_.path() + "/long.env";
  // The middle line holds 71,680 characters of value. Reading ends there: the long value is not
  // cut short and kept, and the secret after it is not reached, while the pair read earlier is
  // still returned.
  WriteFile(p, "KESTIVA_GOOGLE_CLIENT_ID=before\nKESTIVA_GMAIL_PUSH_TOPIC=" + std::string(70 * 1024, 'x') +
                   "\nKESTIVA_GOOGLE_CLIENT_SECRET=after\n");
  auto got = LoadDotenvFile(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "before");
}

TEST_F(OAuthTest, DotenvFromOtherOwnersOrWritableByOthersIsRefused) {
  // One mode writable by the group, one by others and one by both, so each write bit is enough for
  // refusal by itself.
  for (mode_t mode : {0620, 0602, 0666}) {
    // to_string prints the mode in decimal, so 0620 gives "open-400.env". The number only keeps
    // the names distinct.
    std::string p = dir_.path() + "/open-" + std::to_string(mode) + ".env";
    WriteFile(p, "KESTIVA_GOOGLE_CLIENT_ID=planted\n", mode);
    EXPECT_TRUE(LoadDotenvFile(p).empty()) << std::oct << mode;
    DotenvSearch s;
    s.explicit_path = p;
    // The search applies the same check as the loader, so a refused file is passed over even when
    // it is named explicitly.
    EXPECT_EQ(FindDotenv(s), "") << std::oct << mode;
  }
  std::string ok = dir_.path() + "/private.env";
  // Being readable by others is accepted; only write permission for them disqualifies a file.
  WriteFile(ok, "KESTIVA_GOOGLE_CLIENT_ID=mine\n", 0644);
  EXPECT_EQ(LoadDotenvFile(ok).size(), 1u);
}

TEST_F(OAuthTest, DotenvSearchOrder) {
  // d0/d1/d2/d3/d4/d5: the working directory is d5.
  std::string root = dir_.path() + "/walk";
  std::string d[6];
  d[0] = root + "/d0";
  // Each entry nests in the one before it, so d[5] is the deepest directory and d[1] lies four
  // levels above it.
  for (int i = 1; i < 6; ++i) d[i] = d[i - 1] + "/d" + std::to_string(i);
  std::filesystem::create_directories(d[5]);

  DotenvSearch s;
  s.working_dir = d[5];
  s.config_home = dir_.path() + "/config";
  s.home = dir_.path() + "/home";

  WriteFile(d[0] + "/.env", "KESTIVA_GOOGLE_CLIENT_ID=five-up\n");
  EXPECT_EQ(FindDotenv(s), "") << "five directories above is out of reach";
  // The search climbs at most four parents from the working directory. The file in d0 stays in
  // place for the rest of the test and must never be the answer.
  WriteFile(d[1] + "/.env", "KESTIVA_GOOGLE_CLIENT_ID=four-up\n");
  EXPECT_EQ(FindDotenv(s), d[1] + "/.env");
  std::filesystem::create_directories(d[5] + "/.env");  // a directory named .env is passed over
  EXPECT_EQ(FindDotenv(s), d[1] + "/.env");

  // With nothing left within reach of the climb, the fixed places decide. Files are now added from
  // the lowest rank upwards and left in place, so each new answer has to beat the earlier ones:
  // the home file, then the config directory, then the explicit path.
  std::filesystem::remove(d[1] + "/.env");
  // The contents hold none of the package's keys. Finding a file depends on its place, owner and
  // mode, not on what it sets.
  WriteFile(s.home + "/.kestiva/.env", "x=1\n");
  EXPECT_EQ(FindDotenv(s), s.home + "/.kestiva/.env");
  WriteFile(s.config_home + "/kestiva/.env", "x=1\n");
  EXPECT_EQ(FindDotenv(s), s.config_home + "/kestiva/.env");
  s.explicit_path = d[3] + "/named.env";
  WriteFile(s.explicit_path, "x=1\n");
  EXPECT_EQ(FindDotenv(s), s.explicit_path);
}

TEST_F(OAuthTest, EnvironmentVariableSetEmptyHidesDotenvValue) {
  ::setenv("KESTIVA_CALENDAR_WRITE", "", 1);
  UseDotenv("KESTIVA_CALENDAR_WRITE=off\nKESTIVA_GMAIL_PUSH_TOPIC=  projects/p/topics/t  \n");
  // Present but empty is an answer of its own, different from no value, so the "off" in the file
  // is not used. The empty text is not one of the words that switch writing off, hence the next
  // expectation.
  EXPECT_EQ(LookupVariable("KESTIVA_CALENDAR_WRITE"), std::optional<std::string>(""));
  EXPECT_TRUE(CalendarWriteEnabled());
  EXPECT_EQ(ResolvedGmailPushTopic(), "projects/p/topics/t");
}

// ---- PKCE, URLs.

TEST_F(OAuthTest, PKCEPairIsS256OfVerifier) {
  auto a = NewPKCEPair();
  auto b = NewPKCEPair();
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Unpadded base64url carries 6 bits a character: 64 bytes are 512 bits and need 86 characters,
  // and a 32-byte SHA-256 digest is 256 bits and needs 43.
  EXPECT_EQ(a->Verifier.size(), 86u);
  EXPECT_EQ(a->Challenge.size(), 43u);
  EXPECT_NE(a->Verifier, b->Verifier);
  EXPECT_EQ(a->Verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Recomputes the challenge from the verifier's text, not from the random bytes behind it,
  // because the text is what the provider later receives and hashes.
  auto s256 = [](const std::string& v) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(v.data(), v.size(), d, &n, EVP_sha256(), nullptr);
    return internal::Base64URL(std::string_view(reinterpret_cast<const char*>(d), n));
  };
  EXPECT_EQ(a->Challenge, s256(a->Verifier));
  // Reference value from an independent implementation (Python's hashlib).
  EXPECT_EQ(s256("dBjftJeZ4CVP-mJ92K9N5AVMwRxgQB5-aeyFDCVDNBk"), "P4IZdU3ymMUtgehJgCnq7BkWnYDNuBNyYvgIHzgRMS8");
  // The "é" is two bytes in UTF-8 and is escaped byte by byte as %C3%A9. The pairs come out sorted
  // by key, and the four marks of the last value stay as they are.
  EXPECT_EQ(FormEncode({{"b", "x y"}, {"a", "é&="}, {"c", "-_.~"}}), "a=%C3%A9%26%3D&b=x+y&c=-_.~");
}

TEST_F(OAuthTest, AuthorisationURLs) {
  Settings s;
  s.endpoints.google_auth_url = "https://g.example/auth";
  s.endpoints.microsoft_auth_url = "https://m.example/authorize";
  SetSettings(s);
  std::string g = BuildAuthURL("http://127.0.0.1:5/callback", "st", "ch", "");
  // Parameters are sorted by key, so access_type comes first and a fixed prefix can be compared.
  EXPECT_EQ(g.rfind("https://g.example/auth?access_type=offline&client_id=", 0), 0u) << g;
  EXPECT_NE(g.find("&prompt=consent&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&response_type=code&scope="
                   "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.modify+"),
            std::string::npos)
      << g;
  EXPECT_EQ(g.find("login_hint"), std::string::npos);
  // The ampersands on both sides prove that the hint is exactly the escaped address, with nothing
  // added before or after it.
  EXPECT_NE(BuildAuthURL("r", "s", "c", "a@b.c").find("&login_hint=a%40b.c&"), std::string::npos);

  struct Case {
    const char* calendar_write;  // nullptr: unset
    bool want_write;
  };
  // "Off" and " FALSE " show that case and surrounding blanks do not matter. Each row sets or
  // unsets the variable itself, and no reset is needed between rows because the switch is read on
  // each call.
  for (Case c : {Case{nullptr, true}, Case{"1", true}, Case{"yes", true}, Case{"Off", false}, Case{" FALSE ", false},
                 Case{"no", false}, Case{"0", false}}) {
    SCOPED_TRACE(c.calendar_write ? c.calendar_write : "(unset)");
    if (c.calendar_write) {
      ::setenv("KESTIVA_CALENDAR_WRITE", c.calendar_write, 1);
    } else {
      ::unsetenv("KESTIVA_CALENDAR_WRITE");
    }
    std::string m = BuildMicrosoftAuthURL("r", "s", "c", "");
    EXPECT_EQ(m.find("access_type"), std::string::npos);
    EXPECT_EQ(m.find("prompt"), std::string::npos);
    EXPECT_NE(m.find("response_mode=query"), std::string::npos);
    EXPECT_EQ(m.find("Calendars.ReadWrite") != std::string::npos, c.want_write) << m;
  }
}

TEST_F(OAuthTest, ExpiryDefaultsTo55Minutes) {
  TimePoint now = TimePoint(std::chrono::seconds(1000));
  auto lifetime = [](int64_t seconds) {
    TokenResponse t;
    t.ExpiresIn = seconds;
    return t;
  };
  // A zero and a negative lifetime take the same fallback, so a token never looks expired merely
  // because the provider left the lifetime out.
  EXPECT_EQ(lifetime(0).Expiry(now), now + std::chrono::minutes(55));
  EXPECT_EQ(lifetime(-5).Expiry(now), now + std::chrono::minutes(55));
  EXPECT_EQ(lifetime(3599).Expiry(now), now + std::chrono::seconds(3599));
}

TEST(MicrosoftRevocation, Table) {
  struct Case {
    const char* error;
    const char* description;
    bool revoked;
  };
  // With invalid_grant the code in the description decides, and no code at all counts as revoked.
  // With interaction_required a listed code is needed, and other errors never count. The whole run
  // of digits is the code: "AADSTS700082x" reads as 700082, while 7000 does not match 70008 by its
  // beginning. An "AADSTS" without digits is skipped and the scan goes on to the next one.
  const Case cases[] = {
      {"invalid_grant", "AADSTS70008: The refresh token has expired due to inactivity.", true},
      {"invalid_grant", "AADSTS65001: The user or administrator has not consented.", false},
      {"invalid_grant", "no code at all", true},
      {"invalid_grant", "AADSTS without digits, then AADSTS50173 later", true},
      {"interaction_required", "AADSTS50076: multi-factor authentication required", true},
      {"interaction_required", "please sign in", false},
      {"invalid_client", "AADSTS70008: listed but wrong error", false},
      {"invalid_grant", "AADSTS700082x", true},
      {"invalid_grant", "AADSTS7000", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMicrosoftRevocation(c.error, c.description), c.revoked) << c.error << " / " << c.description;
  }
  // The consent check works on the text of the finished error, so the wording of token errors is
  // part of its contract. An empty Error means success and is never a missing consent.
  EXPECT_TRUE(IsMicrosoftConsentMissing(Error::New("token endpoint returned 400: invalid_grant — AADSTS65001: x")));
  EXPECT_FALSE(IsMicrosoftConsentMissing(Error()));
}

// ---- Against the fake provider.

class OAuthFakeTest : public OAuthTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since it resets the settings that this one then points at
    // the fake.
    OAuthTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
    auto f = FakeOAuthServer::Start();
    ASSERT_OK(f);
    fake_ = std::move(*f);
    // Only the endpoints change. The built-in client ids, the secret and the three-minute sign-in
    // limit stay at their defaults, and later tests rely on them.
    Settings s;
    s.endpoints.google_auth_url = fake_->GoogleAuthURL();
    s.endpoints.google_token_url = fake_->GoogleTokenURL();
    s.endpoints.google_profile_url = fake_->GoogleProfileURL();
    s.endpoints.microsoft_auth_url = fake_->MicrosoftAuthURL();
    s.endpoints.microsoft_token_url = fake_->MicrosoftTokenURL();
    s.endpoints.graph_me_url = fake_->GraphMeURL();
    SetSettings(s);
  }
  void TearDown() override {
    // Background browsers still use the fake, so they are joined before it is destroyed. The null
    // check covers a set-up that failed before the fake started, since the tear-down runs even
    // then.
    if (fake_) fake_->JoinBrowsers();
    fake_.reset();
    netguard::SetAllowPrivateForTesting(false);
    OAuthTest::TearDown();
  }
  // The opener of a browser that goes through the consent screen and lands
  // on our callback; keeps the page it was shown.
  BrowserOpener Browser() {
    // The whole browser visit runs inside the opener, before the flow begins to wait. That works
    // because the listener is already serving and the flow holds no lock during the call. The
    // opener reports success even when the visit fails, so that the callback or the time-out
    // decides, and the failure text lands in page_.
    return [this](const std::string& url) {
      auto page = fake_->PlayBrowser(url);
      page_ = page ? *page : page.error().Message();
      return Error();
    };
  }
  std::unique_ptr<FakeOAuthServer> fake_;
  std::string page_;
};

TEST_F(OAuthFakeTest, GoogleSignInEndToEnd) {
  // The mixed case checks that the address is lower-cased on our side.
  fake_->SetGoogleAddress("Someone@Gmail.com");
  auto got = SignInGoogle(Context(), "someone@gmail.com", Browser());
  ASSERT_OK(got);
  EXPECT_EQ(got->address, "someone@gmail.com");
  EXPECT_TRUE(fake_->IsValidAccessToken(got->tokens.AccessToken));
  EXPECT_FALSE(got->tokens.RefreshToken.empty());
  EXPECT_EQ(got->tokens.ExpiresIn, 3599);
  EXPECT_NE(page_.find("Kestiva is authorized. You can close this tab."), std::string::npos) << page_;
  auto q = fake_->LastAuthorizeQuery();
  EXPECT_EQ(q["login_hint"], "someone@gmail.com");
  EXPECT_EQ(q["access_type"], "offline");
  auto form = fake_->LastTokenForm();
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["client_secret"], kDefaultGoogleClientSecret);

  // The refresh grant with the issued token, then again with the rotated-out one.
  auto refreshed = RefreshAccessToken(Context(), got->tokens.RefreshToken);
  ASSERT_OK(refreshed);
  // The provider replaced the refresh token, so a caller has to store the new one: the old one is
  // refused below as revoked.
  EXPECT_NE(refreshed->RefreshToken, got->tokens.RefreshToken);
  auto stale = RefreshAccessToken(Context(), got->tokens.RefreshToken);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrRefreshTokenRevoked));
  EXPECT_EQ(stale.error().Message(),
            "oauth refresh token revoked: token endpoint returned 400: invalid_grant — Token has been expired or "
            "revoked.");
}

TEST_F(OAuthFakeTest, BrowserThatReturnsAtOnce) {
  // The desktop's opener hands the URL over and returns; the sign-in waits
  // for the browser's callback.
  auto got = RunMicrosoftLoopbackFlow(Context(), "who@outlook.com",
                                      [this](const std::string& url) { return fake_->OpenInBackground(url); });
  ASSERT_OK(got);
  EXPECT_TRUE(fake_->IsValidAccessToken(got->AccessToken));
  // The flow can return while the browser thread is still reading its page, so the thread is
  // joined before the pages are looked at.
  fake_->JoinBrowsers();
  ASSERT_EQ(fake_->CallbackPages().size(), 1u);
  EXPECT_NE(fake_->CallbackPages()[0].find("Kestiva is authorized."), std::string::npos);
}

TEST_F(OAuthFakeTest, MicrosoftSignInEndToEnd) {
  // There is no "mail" value, so the address has to come from the principal name.
  fake_->SetGraphIdentity(std::nullopt, std::string("Boss@Contoso.example"));
  ::setenv("KESTIVA_CALENDAR_WRITE", "off", 1);
  auto got = SignInMicrosoft(Context(), "", Browser());
  ASSERT_OK(got);
  EXPECT_EQ(got->address, "boss@contoso.example");
  auto form = fake_->LastTokenForm();
  EXPECT_EQ(form["scope"], MicrosoftMailScopes());
  EXPECT_EQ(form.count("client_secret"), 0u) << "no Microsoft secret is configured";
  EXPECT_EQ(fake_->LastAuthorizeQuery().count("login_hint"), 0u);

  // An unscoped refresh must leave the field out altogether. It also uses up the refresh token,
  // which is why the scoped attempt with the same token is refused.
  auto unscoped = RefreshMicrosoftAccessTokenScoped(Context(), got->tokens.RefreshToken, false);
  ASSERT_OK(unscoped);
  EXPECT_EQ(fake_->LastTokenForm().count("scope"), 0u);
  auto stale = RefreshMicrosoftAccessTokenScoped(Context(), got->tokens.RefreshToken, true);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrRefreshTokenRevoked)) << stale.error().Message();
}

TEST_F(OAuthFakeTest, CallbackOutcomes) {
  struct Case {
    FakeOAuthServer::Consent consent;
    const char* page;
    const char* error;
  };
  const Case cases[] = {
      {FakeOAuthServer::Consent::kDeny, "Authorization denied: access_denied.<br>You can close this tab.",
       "oauth error: access_denied"},
      {FakeOAuthServer::Consent::kNoCode, "Authorization failed: no code returned.<br>You can close this tab.",
       "no code in callback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fake_->SetConsent(c.consent);
    auto got = RunLoopbackFlow(Context(), "", Browser());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_NE(page_.find(c.page), std::string::npos) << page_;
  }
  // Counted over both rows: the handler answers a denial or a missing code before it reaches the
  // exchange.
  EXPECT_EQ(fake_->TokenRequests(), 0) << "no outcome but success spends a code";
}

TEST_F(OAuthFakeTest, FailedExchangeIsShownEscaped) {
  // The markup stands in the provider's error description, which ends up both in the returned
  // error and on the callback page.
  fake_->FailNextToken(400, "invalid_grant", "<script>alert(1)</script>");
  auto got = RunLoopbackFlow(Context(), "", Browser());
  ASSERT_FALSE(got);
  // The handler passes the exchange error on unchanged, so its class can still be tested by the
  // caller. Only the text for the page is escaped.
  EXPECT_TRUE(Is(got.error(), ErrRefreshTokenRevoked)) << "a refused code is classified like a refresh";
  EXPECT_EQ(page_.find("<script>"), std::string::npos) << page_;
  EXPECT_NE(page_.find("Token exchange failed: oauth refresh token revoked: token endpoint returned 400: "
                       "invalid_grant — &lt;script&gt;"),
            std::string::npos)
      << page_;
}

TEST_F(OAuthFakeTest, OnlyACallbackWithTheFlowsStateDecides) {
  // Forged callbacks (another page, another local process) arrive first:
  // they get the mismatch page and the sign-in keeps waiting. The real
  // consent then decides, and a second real callback after it changes
  // nothing but still gets its page.
  std::vector<std::string> pages;
  // All four visits use the same URL and finish before the opener returns, so the listener is
  // still open for each of them. The last one carries the right state and gets its denial page,
  // but the flow keeps the outcome it already has.
  auto opener = [&](const std::string& url) {
    for (auto consent : {FakeOAuthServer::Consent::kWrongState, FakeOAuthServer::Consent::kWrongStateDeny,
                         FakeOAuthServer::Consent::kApprove, FakeOAuthServer::Consent::kDeny}) {
      fake_->SetConsent(consent);
      auto p = fake_->PlayBrowser(url);
      pages.push_back(p ? *p : p.error().Message());
    }
    return Error();
  };
  auto got = RunLoopbackFlow(Context(), "", opener);
  ASSERT_OK(got);
  EXPECT_TRUE(fake_->IsValidAccessToken(got->AccessToken));
  ASSERT_EQ(pages.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_NE(pages[i].find("Authorization failed: state mismatch.<br>You can close this tab."), std::string::npos)
        << pages[i];
  }
  EXPECT_NE(pages[2].find("Kestiva is authorized."), std::string::npos) << pages[2];
  EXPECT_NE(pages[3].find("Authorization denied: access_denied."), std::string::npos) << pages[3];
  EXPECT_EQ(fake_->TokenRequests(), 1) << "a forged code is never exchanged";
}

TEST_F(OAuthFakeTest, TimeOutClosesThePort) {
  FakeClock clock;
  // The sign-in limit is derived from this context and so runs on the fake clock; three minutes
  // pass without a real wait.
  Context ctx = WithClock(Context(), clock);
  std::promise<uint16_t> port_seen;
  auto opener = [&](const std::string& url) {
    auto at = url.find("127.0.0.1%3A");
    // The redirect address is escaped inside the URL, so its colon is "%3A". The text searched for
    // is 12 characters long, the port starts right after it, and stoi stops at the "%" that
    // follows the digits.
    port_seen.set_value(static_cast<uint16_t>(std::stoi(url.substr(at + 12))));
    return Error();  // the user never comes back
  };
  auto running = std::async(std::launch::async, [&] { return RunLoopbackFlow(ctx, "", opener); });
  uint16_t port = port_seen.get_future().get();
  // Time is moved only once the flow's timer is pending. A timer set after the jump would count
  // its three minutes from the new time and the test would hang.
  clock.BlockUntilPending(1);
  EXPECT_TRUE(testing::CanConnect(port));
  clock.Advance(std::chrono::minutes(3));
  auto got = running.get();
  ASSERT_FALSE(got);
  // Only the derived context has ended, not the caller's, so the flow reports a time-out and not a
  // cancellation.
  EXPECT_EQ(got.error().Message(), "oauth flow timed out after 3m0s");
  EXPECT_FALSE(testing::CanConnect(port));
}

TEST_F(OAuthFakeTest, CallerCancelAndOpenerFailure) {
  auto [ctx, cancel] = WithCancel(Context());
  auto got = RunLoopbackFlow(ctx, "", [&](const std::string&) {
    // Cancelling inside the opener means that the context has ended before the wait starts. The
    // flow has to notice that on its first check, since no callback will come.
    cancel();
    return Error();
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().Message();

  got = RunLoopbackFlow(Context(), "", [](const std::string&) { return Error::New("no browser"); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open browser: no browser");

  SetSettings(Settings::HubDefaults());
  bool opened = false;
  got = RunLoopbackFlow(Context(), "", [&](const std::string&) {
    opened = true;
    return Error();
  });
  ASSERT_FALSE(got);
  EXPECT_FALSE(opened) << "credentials are checked before anything is opened";
}

TEST_F(OAuthFakeTest, TokenAnswers) {
  struct Case {
    const char* name;
    int status;
    const char* error;
    const char* description;
    bool revoked;
    const char* text;
  };
  // The second row has neither an error nor a description, yet the text keeps both separators,
  // which explains the double blank before the dash.
  const Case cases[] = {
      {"invalid_request is not a revocation", 400, "invalid_request", "bad", false,
       "token endpoint returned 400: invalid_request — bad"},
      {"server trouble", 503, "", "", false, "token endpoint returned 503:  — "},
  };
  std::string rt = fake_->IssueRefreshToken(kDefaultGoogleClientID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->FailNextToken(c.status, c.error, c.description);
    auto got = RefreshAccessToken(Context(), rt);
    ASSERT_FALSE(got);
    EXPECT_EQ(Is(got.error(), ErrRefreshTokenRevoked), c.revoked);
    EXPECT_EQ(got.error().Message(), c.text);
  }
  // A 200 without an access token.
  fake_->FailNextToken(200, "", "");
  auto got = RefreshAccessToken(Context(), rt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "token response missing access_token");
}

// A refresh the provider has answered rotates the refresh token there, so
// a caller that gives up mid-request must still get (and keep) the answer;
// a caller that has already given up sends nothing.
TEST_F(OAuthFakeTest, ARefreshOnceSentOutlivesItsCaller) {
  fake_->SetRotateRefreshTokens(true);
  const std::string rt = fake_->IssueRefreshToken(kDefaultGoogleClientID);

  auto [ended, end] = WithCancel(Context::Background());
  end();
  // A context that has already ended is checked before anything is sent, so the provider sees no
  // request and the token stays usable.
  auto refused = RefreshAccessToken(ended, rt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrCanceled)) << refused.error().Message();
  EXPECT_EQ(fake_->RefreshRequests(), 0);

  fake_->HoldTokenRequests();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The copy named ctx is made because a structured binding cannot be captured directly before
  // C++20. The token can be captured by reference, as the call is over before the test leaves this
  // scope.
  auto got = std::async(std::launch::async, [ctx = ctx, &rt] { return RefreshAccessToken(ctx, rt); });
  // Polls for at most 500 times 10 ms, about five seconds. The cancel below must come after the
  // request has arrived and before the answer is released, or the test would not cover a caller
  // giving up midway.
  for (int i = 0; i < 500 && fake_->RefreshRequests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake_->RefreshRequests(), 1);
  cancel();
  fake_->ReleaseTokenRequests();
  auto r = got.get();
  // The cancelled caller still receives the answer. If it were dropped, the rotated token would be
  // lost and the stored one would already be dead.
  ASSERT_OK(r);
  ASSERT_FALSE(r->RefreshToken.empty());
  EXPECT_NE(r->RefreshToken, rt);
  // The rotated token is the one that works now.
  ASSERT_OK(RefreshAccessToken(Context(), r->RefreshToken));
  EXPECT_EQ(fake_->ReuseDetections(), 0);
}

TEST_F(OAuthFakeTest, GraphIdentityAnswers) {
  auto signed_in = RunMicrosoftLoopbackFlow(Context(), "", Browser());
  ASSERT_OK(signed_in);
  std::string token = signed_in->AccessToken;
  struct Case {
    std::optional<std::string> mail, upn;
    int status;
    std::string want;  // "error:" prefix for an error text
  };
  // A "mail" value wins over the principal name. One without "@" is refused rather than replaced,
  // although the principal name in that row would do. Blanks around the value are trimmed.
  const Case cases[] = {
      {std::nullopt, std::string(" Name@Tenant.example "), 200, "name@tenant.example"},
      {std::string("Mail@X.example"), std::string("upn@x.example"), 200, "mail@x.example"},
      {std::string("no-at-sign"), std::string("upn@x.example"), 200, "error:graph /me returned no mailbox address"},
      {std::string(""), std::string(""), 200, "error:graph /me returned no mailbox address"},
      {std::string("a@b.c"), std::nullopt, 401, "error:graph /me returned 401"},
  };
  for (const Case& c : cases) {
    fake_->SetGraphIdentity(c.mail, c.upn);
    fake_->SetIdentityStatus(c.status);
    auto got = MicrosoftMailboxAddress(Context(), token);
    if (c.want.rfind("error:", 0) == 0) {
      ASSERT_FALSE(got) << *got;
      // The "error:" marker is six characters long; the rest is the exact message.
      EXPECT_EQ(got.error().Message(), c.want.substr(6));
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  auto bad_token = MicrosoftMailboxAddress(Context(), "not-issued");
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().Message(), "graph /me returned 401");
}

TEST_F(OAuthFakeTest, FailedIdentityReadFailsTheSignIn) {
  fake_->SetIdentityStatus(500);
  // The tokens have been granted by the time the identity read fails, but the caller gets only the
  // error, with the provider's status kept behind the prefix.
  auto got = SignInGoogle(Context(), "", Browser());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "could not read the signed-in Google address: gmail profile returned 500");
}

}  // namespace
}  // namespace kestiva::oauth
