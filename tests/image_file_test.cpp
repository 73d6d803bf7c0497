// A file measured earlier is taken for the same image only while nothing has written it: a
// rewrite of the same size, within the same second or with its time of writing set back, is
// another file.
#include "upgrade/image_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/files.h"

namespace upgrade {
namespace {

using testing_support::TempFile;

void Rewrite(const std::filesystem::path& path, char byte) {
  std::ofstream out(path, std::ios::binary | std::ios::in);
  out.seekp(10);
  out.put(byte);
}

TEST(ImageFile, ARewriteOfTheSameSizeIsSeenEvenWithItsTimeSetBack) {
  const TempFile file(std::vector<std::uint8_t>(1000, 7));
  const std::optional<ImageInfo> measured = MeasureImage(file.Path());
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->size, 1000);
  const std::optional<ImageInfo> again = MeasureImage(file.Path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(StillTheSame(*measured, *again));

  // At once, as an editor saving over the image during an upload does.
  Rewrite(file.Path(), 8);
  std::optional<ImageInfo> now = MeasureImage(file.Path());
  ASSERT_TRUE(now);
  EXPECT_FALSE(StillTheSame(*measured, *now));

  // A copy that keeps the old file's time of writing.
  const auto written = std::filesystem::last_write_time(file.Path());
  const std::optional<ImageInfo> before = MeasureImage(file.Path());
  Rewrite(file.Path(), 9);
  std::filesystem::last_write_time(file.Path(), written);
  now = MeasureImage(file.Path());
  ASSERT_TRUE(before && now);
  EXPECT_FALSE(StillTheSame(*before, *now));
}

}  // namespace
}  // namespace upgrade
