#include "core/platform/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/assert_ok.h"
#include "testing/tempdir.h"

namespace kestiva::platform {
namespace {

TEST(ValidateExternalURL, Table) {
  struct Case {
    const char* in;
    const char* want;  // normal form, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM/a/%7euser?q=1", "https://example.com/a/~user?q=1", true},
      {"http://example.com", "http://example.com", true},
      {"mailto:someone@example.com", "open url: unsupported scheme \"mailto\" (only http/https allowed)", false},
      {"file:///etc/passwd", "open url: unsupported scheme \"file\" (only http/https allowed)", false},
      {"javascript:alert(1)", "open url: unsupported scheme \"javascript\" (only http/https allowed)", false},
      {"https:///path", "open url: missing host", false},
      {"   ", "open url: empty url", false},
      {"", "open url: empty url", false},
  };
  for (const auto& c : cases) {
    auto got = ValidateExternalURL(c.in);
    if (c.ok) {
      ASSERT_OK(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.want) << c.in;
    }
  }
  // The space in the host makes the parse itself fail. The test compares just the prefix, since
  // the rest is the URL library's own message.
  auto bad = ValidateExternalURL("http://exa mple.com/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("open url: parse: ", 0), 0u) << bad.error().Message();
}

TEST(IsExecutableFileName, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"install.sh", true},
      {"/home/u/Downloads/Tool.AppImage", true},
      {"package.tar.deb", true},
      {"invoice.exe.", true},
      {"invoice.exe ", true},
      {"invoice.pdf.EXE", true},
      {"launcher.desktop", true},
      {"helper.py", true},
      {"archive.tar.gz", false},
      {"README", false},
      {"notes.", false},
      {"/dir.sh/readme.txt", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsExecutableFileName(name), want) << name;
}

// A stand-in opener on PATH records the arguments it was started with, so
// the test sees exactly what the desktop's opener would get.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() + "/args";
    std::string script = dir_.path() + "/xdg-open";
    // The script writes to a .tmp name and then renames it. A rename within one directory is
    // atomic, so WaitArgs can't read a half-written log.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << log_ << ".tmp\nmv "
                          << log_ << ".tmp " << log_ << "\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const char* old = getenv("PATH");
    saved_path_ = old ? old : "";
    setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // The opener's arguments, once it has run; "" when it never ran.
  std::string WaitArgs() {
    // 200 tries with 25 ms between them give the opener about five seconds before the wait gives
    // up.
    for (int i = 0; i < 200; ++i) {
      std::ifstream f(log_);
      if (f) {
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
  }

  testing::TempDir dir_{"kestiva-open"};
  std::string log_;
  std::string saved_path_;
};

TEST_F(OpenerTest, TargetIsOneArgumentNeverAShellWord) {
  std::string odd = dir_.path() + "/a file; touch pwned $(id).txt";
  std::ofstream(odd) << "notes";
  ASSERT_OK(OpenFile(odd));
  // A shell would split the name at its spaces and ';' and expand "$(id)". One log line equal to
  // the path shows that it arrived whole, as a single argument.
  EXPECT_EQ(WaitArgs(), odd + "\n");
  EXPECT_NE(access((dir_.path() + "/pwned").c_str(), F_OK), 0);
}

TEST_F(OpenerTest, URLOpensInNormalForm) {
  ASSERT_OK(OpenURL("HTTPS://Example.com/x"));
  EXPECT_EQ(WaitArgs(), "https://example.com/x\n");
}

TEST_F(OpenerTest, RefusalsStartNothing) {
  Error dash = OpenPath("--help");
  EXPECT_EQ(dash.Message(), "platform: open \"--help\": target must not start with '-'");
  EXPECT_EQ(OpenPath("").Message(), "platform: open: empty target");
  EXPECT_EQ(OpenFile("notes.txt").Message(), "platform: open file \"notes.txt\": path must be absolute");

  // The name check comes before stat, so this file need not exist to be refused as executable.
  Error exe = OpenFile("/tmp/Invoice.pdf.EXE");
  EXPECT_TRUE(Is(exe, errExecutableFileType));
  EXPECT_EQ(exe.Message(), "platform: refusing to open an executable file type: Invoice.pdf.EXE");
  EXPECT_EQ(OpenFile(dir_.path() + "/missing.txt").Message(),
            "platform: open file \"" + dir_.path() + "/missing.txt\": not a file");
  EXPECT_EQ(OpenFile(dir_.path()).Message(), "platform: open file \"" + dir_.path() + "\": not a file");

  // What runs is refused by its content or its execute bit, whatever its
  // name says.
  struct Case {
    const char* name;
    std::string content;
  } runs[] = {
      {"report", "#!/bin/sh\necho hi\n"},
      {"photo.jpg", std::string("\x7f" "ELF\x02\x01", 6)},
      {"letter.doc", "MZ\x90"},
      {"notes", "# " + std::string(300, 'x') + "\n[KDE Desktop Entry]\nExec=sh\n"},
      {"agenda", std::string(100, '\n') + "[Desktop Action new]\nExec=sh\n"},
  };
  // In "notes" the group header starts at byte 303 (2 + 300 + 1), and in "agenda" it follows 100
  // blank lines. Both lie inside the 4096 bytes that LooksExecutableContent reads.
  for (const auto& c : runs) {
    std::ofstream(dir_.path() + "/" + c.name, std::ios::binary) << c.content;
    EXPECT_TRUE(Is(OpenFile(dir_.path() + "/" + c.name), errExecutableFileType)) << c.name;
  }
  std::string marked = dir_.path() + "/plain.txt";
  std::ofstream(marked) << "text";
  ASSERT_EQ(chmod(marked.c_str(), 0700), 0);
  EXPECT_TRUE(Is(OpenFile(marked), errExecutableFileType)) << "an execute bit runs whatever the name";

  EXPECT_FALSE(OpenURL("mailto:a@b.example").ok());
  // The opener runs in another process, so a missing log proves something only after it has had
  // time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(access(log_.c_str(), F_OK), 0) << "the opener ran for a refused target";
}

TEST(OpenPath, MissingOpenerIsAnError) {
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent-kestiva-path", 1);
  Error err = OpenPath("https://example.com/");
  // PATH is restored before the first assertion, because a failing ASSERT returns from the test at
  // once and would leave the broken PATH to later tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("platform: open \"https://example.com/\": ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace kestiva::platform
