// The annotation reader of the trainers and the evaluation: records as the
// labelled face data writes them, one JSON object per line.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/cascade/FaceData.h"

namespace {

using qel::cascade::ImageRecord;

// Writes the lines to a fresh file in the temporary directory and reads it.
bool load(const std::vector<std::string>& lines, std::vector<ImageRecord>* out,
          std::string* error) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/facedata-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  close(fd);
  {
    std::ofstream f(name.data());
    for (const std::string& l : lines) f << l << "\n";
  }
  const bool ok = qel::cascade::loadAnnotations(name.data(), out, error);
  std::remove(name.data());
  return ok;
}

std::string points68(double x0) {
  std::string s = "[";
  for (int k = 0; k < 68; ++k)
    s += (k ? "," : "") + std::string("[") + std::to_string(x0 + k) + ",5]";
  return s + "]";
}

TEST(FaceData, RecordsAreReadWithTheirFacesAndIgnoredBoxes) {
  std::vector<ImageRecord> records;
  std::string error;
  ASSERT_TRUE(load(
      {
          R"({"file":"caf\u00e9/a.jpg","width":640,"height":480,"split":"val",)"
          R"("faces":[{"box":[1,2,30,40],"src":"dlib","yaw":-12.5,"yaw_proxy":0.25,)"
          R"("dlib":{"pts68":)" +
              points68(0) + R"(},"faceapi":{"pts68":)" + points68(10) +
              R"(}}],"ignore":[{"box":[5,6,7,8]},{"box":[1]}]})",
          "",
          R"({"file":"n.jpg","negative":true,"split":"train","faces":[{"box":"x"}]})",
      },
      &records, &error))
      << error;
  ASSERT_EQ(records.size(), 2u);
  const ImageRecord& r = records[0];
  EXPECT_EQ(r.file, "caf\xc3\xa9/a.jpg");  // the escape decoded to UTF-8
  EXPECT_EQ(r.width, 640);
  EXPECT_EQ(r.height, 480);
  EXPECT_EQ(r.split, "val");
  EXPECT_FALSE(r.negative);
  ASSERT_EQ(r.faces.size(), 1u);
  const auto& f = r.faces[0];
  EXPECT_EQ(f.box[0], 1);
  EXPECT_EQ(f.box[3], 40);
  EXPECT_EQ(f.src, "dlib");
  EXPECT_TRUE(f.hasYaw);
  EXPECT_EQ(f.yaw, -12.5);
  EXPECT_EQ(f.yawProxy, 0.25);
  ASSERT_TRUE(f.hasEyes);
  // Mean of points 36..41 over both teachers: x (38.5 + 48.5) / 2.
  EXPECT_DOUBLE_EQ(f.eyeLeft[0], 43.5);
  EXPECT_DOUBLE_EQ(f.eyeLeft[1], 5);
  ASSERT_EQ(r.ignore.size(), 1u);  // the box of one number is not a box
  EXPECT_EQ(r.ignore[0][2], 7);
  EXPECT_TRUE(records[1].negative);
  ASSERT_EQ(records[1].faces.size(), 1u);
  EXPECT_FALSE(records[1].faces[0].hasEyes);
  EXPECT_EQ(records[1].faces[0].box[2], 0);  // a box that is not four numbers stays 0
}

TEST(FaceData, MalformedRecordsAreReportedWithTheirLine) {
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {R"({"file":"a.jpg")", ":2: malformed record"},            // unterminated
      {R"(["file","a.jpg"])", ":2: malformed record"},           // not an object
      {R"({"file":"a.jpg"} trailing)", ":2: malformed record"},  // text after it
      {R"({"width":3})", ":2: record without file"},
      {R"({"file":7})", ":2: record without file"},
  };
  for (const auto& c : cases) {
    std::vector<ImageRecord> records;
    std::string error;
    EXPECT_FALSE(load({R"({"file":"ok.jpg"})", c.line}, &records, &error)) << c.line;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.line << ": " << error;
  }
  std::vector<ImageRecord> records;
  std::string error;
  EXPECT_FALSE(qel::cascade::loadAnnotations("no/such/annotations.jsonl", &records, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
