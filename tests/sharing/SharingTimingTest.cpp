// The sharing waits as CORELATCH_SHARING_TIMING gives them: a scale first, then
// single waits; bad items said and ignored; a limit the keep-alive could not
// meet leaves the defaults.
#include <gtest/gtest.h>

#include <string>

#include "internal/aSharingTiming.h"

namespace {

struct TimingCase {
  const char* text;
  uint32_t keepAliveMs;
  uint32_t clientIdleMs;
  const char* problem;  // a part of what is said, "" for nothing
};

TEST(SharingTiming, ReadFromText) {
  const TimingCase cases[] = {
      {"", 1000, 5000, ""},
      {"scale=0.3", 300, 1500, ""},
      {"client-idle=800,scale=0.1", 100, 800, ""},
      {"keep-alive=50,client-idle=400", 50, 400, ""},
      {"scale=0.1,,keep-alive=20", 20, 500, ""},
      {"scale", 1000, 5000, "bad item \"scale\""},
      {"scale=-1", 1000, 5000, "bad item \"scale=-1\""},
      {"scale=0.5x,keep-alive=100", 100, 5000, "bad item \"scale=0.5x\""},
      {"idle=100", 1000, 5000, "unknown key \"idle\""},
      {"client-idle=900", 1000, 5000, "must be at least 1 and less than client-idle"},
      {"scale=0", 1000, 5000, "must be at least 1"},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string problem;
    const aSharingTiming t = aSharingTiming_FromText(c.text, &problem);
    EXPECT_EQ(t.keepAliveMs, c.keepAliveMs);
    EXPECT_EQ(t.clientIdleMs, c.clientIdleMs);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_EQ(problem.rfind("CORELATCH_SHARING_TIMING: ", 0), 0u) << problem;
    }
  }
}

}  // namespace
