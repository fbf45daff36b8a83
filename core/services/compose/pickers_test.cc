/*
 * Runs both pickers against real files in a temporary directory, with lambdas standing in for the
 * native dialog, to check titles, filtering and error prefixes.
 */
#include "core/services/compose/pickers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/assert_ok.h"
#include "testing/tempdir.h"

namespace kestiva::services::compose {
namespace {

TEST(Pickers, TitlesErrorsAndFiltering) {
  testing::TempDir dir("kestiva-pick");
  std::string png = dir.path() + "/a.png", pdf = dir.path() + "/b.pdf";
  // The eight signature bytes alone are enough for the file to count as a PNG.
  std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4";
  std::string asked;
  PickFiles picker = [&](const std::string& title) -> Result<std::vector<std::string>> {
    asked = title;
    // The unusable paths come before the picture, so dropping one must not end the pass over the
    // rest.
    return std::vector<std::string>{pdf, dir.path(), png};
  };
  // The same picker serves both calls, so asked has to be checked before the next call overwrites
  // it.
  auto files = PickAttachmentFiles(picker);
  ASSERT_OK(files);
  EXPECT_EQ(asked, "Attach files");
  ASSERT_EQ(files->size(), 2u);  // the directory is dropped
  auto images = PickComposeImages(picker);
  ASSERT_OK(images);
  EXPECT_EQ(asked, "Insert images");
  ASSERT_EQ(images->size(), 1u);  // the PDF is dropped silently
  EXPECT_TRUE((*images)[0].starts_with("data:image/png;base64,"));

  PickFiles broken = [](const std::string&) -> Result<std::vector<std::string>> {
    return Fail(Error::New("the UI main thread is not responding"));
  };
  EXPECT_EQ(PickAttachmentFiles(broken).error().Message(), "pick attachments: the UI main thread is not responding");
  EXPECT_EQ(PickComposeImages(broken).error().Message(), "pick images: the UI main thread is not responding");
  // nullptr converts to an empty PickFiles, the state of a program without a window.
  EXPECT_EQ(PickComposeImages(nullptr).error().Message(), "pick images: no file picker");
}

}  // namespace
}  // namespace kestiva::services::compose
