#include "core/services/content/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/assert_ok.h"
#include "core/platform/open.h"
#include "core/services/content/content_service.h"
#include "core/services/content/filestore.h"
#include "testing/tempdir.h"

namespace kestiva::services::content {
namespace {

TEST(Opener, RefusesWhatWouldRunAndPassesOneArgument) {
  kestiva::testing::TempDir dir;
  std::vector<std::vector<std::string>> spawned;
  SpawnFunc spawn = [&](const std::vector<std::string>& argv) {
    spawned.push_back(argv);
    return Error();
  };
  struct Case {
    std::string name, content;
    bool refused;
  };
  const Case cases[] = {
      {"report.pdf", "%PDF-1.7", false},
      {"photo; rm -rf ~.jpg", "\xff\xd8\xff", false},
      {"invoice.pdf",
       std::string("\x7f"
                   "ELF\x02\x01",
                   6),
       true},
      {"readme.txt", "#!/bin/sh\necho hi\n", true},
      {"letter.doc", "MZ\x90\x00", true},
      {"notes.txt", "# comment\n[Desktop Entry]\nExec=sh\n", true},
      // No extension to go by: the content alone says it runs, also when
      // the group comes after a long comment.
      {"report", "#!/bin/sh\necho hi\n", true},
      {"notes", "# " + std::string(200, 'x') + "\n\n[KDE Desktop Entry]\nExec=sh\n", true},
      {"agenda", std::string(100, '\n') + "[Desktop Action new]\nExec=sh\n", true},
      {"plan", "# Plan\n\nDesktop Entry is a word pair, not a group.\n", false},
      {"start.desktop", "harmless", true},
      {"tool.AppImage", "x", true},
      {"install.run", "x", true},
      {"lib.jar", "PK", true},
  };
  for (const Case& c : cases) {
    std::string p = dir.path() + "/" + c.name;
    ASSERT_OK(WriteFileAtomic(p, c.content));
    spawned.clear();
    Error err = OpenFileWithDesktop(p, spawn);
    if (c.refused) {
      EXPECT_TRUE(Is(err, errExecutableRefused)) << c.name;
      EXPECT_TRUE(spawned.empty()) << c.name;
    } else {
      EXPECT_OK(err) << c.name;
      ASSERT_EQ(spawned.size(), 1u);
      EXPECT_EQ(spawned[0], (std::vector<std::string>{"xdg-open", p})) << "the name is one argument, never parsed";
    }
  }
  // A file marked executable is refused whatever its name.
  std::string marked = dir.path() + "/plain.txt";
  ASSERT_OK(WriteFileAtomic(marked, "text"));
  ASSERT_EQ(::chmod(marked.c_str(), 0700), 0);
  EXPECT_TRUE(Is(OpenFileWithDesktop(marked, spawn), errExecutableRefused));
  // The program-wide opener's refusal is the same error, so a caller that
  // falls back to the folder on one recognises the other.
  EXPECT_TRUE(Is(platform::OpenFile(dir.path() + "/setup.exe"), errExecutableRefused));

  EXPECT_TRUE(OpenFileWithDesktop("relative.pdf", spawn));
  EXPECT_TRUE(OpenFileWithDesktop(dir.path(), spawn)) << "a folder is not a file";
  spawned.clear();
  EXPECT_OK(OpenPathWithDesktop(dir.path(), spawn));
  EXPECT_EQ(spawned.size(), 1u);
}

}  // namespace
}  // namespace kestiva::services::content
