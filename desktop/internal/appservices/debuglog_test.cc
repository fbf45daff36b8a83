/*
 * Checks both outputs of the debug logger, capturing the process log in a string and reading the
 * file back from a temporary folder. The switch and the log writer are set outside the logger, so
 * the test puts both back after use.
 */
#include "desktop/internal/appservices/debuglog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/base/debug.h"
#include "core/base/log.h"
#include "testing/tempdir.h"

namespace kestiva::appservices {
namespace {

// A file that does not exist reads as an empty string, which the check after the "quiet" message
// relies on.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(DebugLogger, WritesOnlyUnderDebugAndNeverForgesLines) {
  testing::TempDir dir("kestiva-debuglog");
  std::string logged;
  SetLogWriter([&](std::string_view line) { logged += line; });
  DebugLogger d(dir.path());

  SetDebugEnabledForTesting(false);
  d.Log("error", "quiet");
  EXPECT_EQ(ReadAll(dir.path() + "/frontend-debug.log"), "");

  SetDebugEnabledForTesting(true);
  d.Log("window.error", "boom\r\n12:00:00.000 [webview:error] forged");
  SetDebugEnabledForTesting(std::nullopt);
  SetLogWriter(nullptr);

  std::string file = ReadAll(dir.path() + "/frontend-debug.log");
  ASSERT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  EXPECT_NE(file.find(" [webview:window.error] boom\\r\\n12:00:00.000 [webview:error] forged\n"), std::string::npos);
  // The digits depend on the clock, so only the separators of "HH:MM:SS.mmm" are checked, at
  // indexes 2 and 8.
  EXPECT_EQ(file[2], ':');
  EXPECT_EQ(file[8], '.');
  EXPECT_NE(logged.find("[webview:window.error] boom\\r\\n"), std::string::npos);
  EXPECT_EQ(logged.find("quiet"), std::string::npos);

  DebugLogger nowhere("/nonexistent-kestiva-dir");
  SetDebugEnabledForTesting(true);
  nowhere.Log("warn", "still logged");
  SetDebugEnabledForTesting(std::nullopt);
}

}  // namespace
}  // namespace kestiva::appservices
