// The version texts the update compares with what a device runs, and the
// record of its waits that tests and simulators may shorten.
#include <gtest/gtest.h>

#include "aVersion.h"
#include "updater/FirmwareVersion.h"
#include "updater/UpdateTiming.h"

namespace {

// One row of the parse table; the three numbers are checked only when parses is true, so the rows
// that must fail carry zeros.
struct VersionCase {
  const char* text;
  bool parses;
  unsigned major, minor, patch;
};

TEST(FirmwareVersion, TextsAreReadAsNumbers) {
  // Leading zeros, a suffix after the patch number and a leading space are accepted. A missing
  // part, a leading letter, an empty part, a non-digit part and the oversized first part are
  // refused.
  const VersionCase cases[] = {
      {"2.12.4", true, 2, 12, 4},
      {"2.12.04", true, 2, 12, 4},
      {"2.12.4-rc1", true, 2, 12, 4},
      {" 2.12.4 beta", true, 2, 12, 4},
      {"02.012.004", true, 2, 12, 4},
      {"2.12", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"v2.12.4", false, 0, 0, 0},
      {"2..4", false, 0, 0, 0},
      {"2.12.x", false, 0, 0, 0},
      {"99999999.1.1", false, 0, 0, 0},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.text);
    FirmwareVersion v;
    ASSERT_EQ(FirmwareVersion::parse(c.text, &v), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    // Each accepted text must equal the version rebuilt from its packed form, so parse and
    // aVersion_Pack agree on all three parts; the uint8_t casts hold because every accepted row's
    // parts are below 256.
    EXPECT_EQ(v, FirmwareVersion::fromPacked(aVersion_Pack(uint8_t(c.major), uint8_t(c.minor), uint8_t(c.patch))));
  }
  FirmwareVersion a, b;
  ASSERT_TRUE(FirmwareVersion::parse("2.12.4", &a));
  ASSERT_TRUE(FirmwareVersion::parse("2.12.5", &b));
  EXPECT_NE(a, b);
  // text() gives back the plain three-part form.
  EXPECT_EQ(a.text(), "2.12.4");
}

TEST(UpdateTiming, ScaleFirstThenSingleWaits) {
  std::string problem;
  // Each expected delay below is the scaled default, while attempt counts and the explicitly given
  // confirm and loader-attempts stay as written.
  UpdateTiming t = UpdateTiming::fromText("scale=0.1,confirm=3000,loader-attempts=4", &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(t.afterLoad.delayMs, 50u);
  EXPECT_EQ(t.afterLoad.attempts, 5) << "attempts are not scaled";
  EXPECT_EQ(t.inLoader.delayMs, 100u);
  EXPECT_EQ(t.inLoader.attempts, 4);
  EXPECT_EQ(t.rebootDropMs, 1000u);
  EXPECT_EQ(t.confirmMs, 3000u) << "a single wait wins over the scale, wherever it stands";
  // With the order reversed, the explicit confirm still overrides the scale.
  t = UpdateTiming::fromText("confirm=3000,scale=0.5");
  EXPECT_EQ(t.confirmMs, 3000u);
}

TEST(UpdateTiming, BadItemsAreSaidAndIgnored) {
  const UpdateTiming defaults;
  // Each text fails differently: no value, a negative, a non-number, a scale out of range and an
  // unknown key. Each must be reported naming the environment variable and leave confirmMs at its
  // default.
  for (const char* text : {"confirm", "confirm=-1", "confirm=abc", "scale=1e99", "sleepy=10"}) {
    SCOPED_TRACE(text);
    std::string problem;
    const UpdateTiming t = UpdateTiming::fromText(text, &problem);
    EXPECT_NE(problem.find("CORELATCH_UPDATE_TIMING"), std::string::npos);
    EXPECT_EQ(t.confirmMs, defaults.confirmMs);
  }
}

}  // namespace
