// A serial port or device that cannot be opened: Updater says which port and
// what the system said after its own message; corelatch-serve says which
// device, what the system said and what to do, on its one error line.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../usb/UsbTestSupport.h"
#include "AccessSupport.h"

using accesstest::lines;
using Lines = std::vector<std::string>;

namespace {

const char kMissingPort[] = "/dev/ttyCL-no-such-port";
const char kGroupHint[] = " (add your user to the group that owns the port, dialout or plugdev, and log in again)";

// A terminal that only root may open: the master side of a pseudo-terminal
// pair stays open for the test's life, the slave is the port.
class RootOnlyPort {
 public:
  RootOnlyPort() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    if (chmod(path_.c_str(), 0600) != 0) path_.clear();
  }
  ~RootOnlyPort() {
    if (master_ >= 0) close(master_);
  }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

class SerialPortAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ACCESS_NEEDS_NAMESPACE();
    accesstest::openToAll(store_.path());
  }
  cltest::RunResult updater(std::vector<std::string> args, bool asNobody) {
    args.insert(args.end(), {"-i", store_.path(), "-u", accesstest::kDeadServer});
    return accesstest::run({"Updater", args, asNobody});
  }
  cltest::TempDir store_;
};

// The command's own line stays; the port's line follows it. No liveloader
// image can be had (the update server does not answer), so nothing else is
// tried on the port.
TEST_F(SerialPortAccess, UpdaterNamesThePortAndTheReason) {
  RootOnlyPort rootOnly;
  ASSERT_FALSE(rootOnly.path().empty()) << "no pseudo-terminal";
  const struct {
    const char* name;
    std::vector<std::string> command;
    std::string port;
    bool asNobody;
    Lines err;
  } cases[] = {
      {"-N, no such port",
       {"-N"},
       kMissingPort,
       false,
       {"Got no response from chip",
        std::string("Cannot open serial port ") + kMissingPort + ": No such file or directory"}},
      {"-N, not permitted",
       {"-N"},
       rootOnly.path(),
       true,
       {"Got no response from chip",
        "Cannot open serial port " + rootOnly.path() + ": Permission denied" + kGroupHint}},
      {"recovery, no such port",
       {"-U", "-t", "RECOVER"},
       kMissingPort,
       false,
       {"Could not get Device Identifier",
        std::string("Cannot open serial port ") + kMissingPort + ": No such file or directory"}},
      {"recovery, not permitted",
       {"-U", "-t", "RECOVER"},
       rootOnly.path(),
       true,
       {"Could not get Device Identifier",
        "Cannot open serial port " + rootOnly.path() + ": Permission denied" + kGroupHint}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asNobody && !accesstest::noUnprivilegedUser().empty()) continue;  // said at the end
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"-s", c.port});
    const cltest::RunResult r = updater(args, c.asNobody);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(lines(r.err), c.err);
  }
  if (const std::string why = accesstest::noUnprivilegedUser(); !why.empty())
    GTEST_SKIP() << "the cases of an unprivileged user did not run: " << why;
}

TEST(ServeAccess, TheErrorLineSaysWhichDeviceWhyAndWhatToDo) {
  ACCESS_NEEDS_NAMESPACE();
  RootOnlyPort rootOnly;
  ASSERT_FALSE(rootOnly.path().empty()) << "no pseudo-terminal";
  const bool canDrop = accesstest::noUnprivilegedUser().empty();
  usbtest::Bus bus({"--heartbeat", "0", "--usb-device", "1234ABCD", "--usb-unreadable", "1234ABCD"});
  const std::string usbHint =
      "(install the udev rule 60-corelatch.rules, add your user to the plugdev group, log in again and replug the "
      "device)";
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool asNobody;
    std::string line;
  } cases[] = {
      {"USB, permission denied",
       {"--serial", "1234ABCD", "--usb"},
       false,
       "cannot open device 1234ABCD: permission denied on USB " + usbHint},
      {"USB, not attached",
       {"--serial", "0BADF00D", "--usb"},
       false,
       "cannot open device 0BADF00D: not found on USB (is it plugged in? Updater -D lists the devices this user can "
       "reach)"},
      {"serial port missing",
       {"--serial", "40F5849A", "--port", kMissingPort},
       false,
       std::string("cannot open device 40F5849A on ") + kMissingPort +
           ": No such file or directory (check the port name; ls /dev/ttyUSB* /dev/ttyACM* lists them)"},
      {"serial port not permitted",
       {"--serial", "40F5849A", "--port", rootOnly.path()},
       true,
       "cannot open device 40F5849A on " + rootOnly.path() + ": Permission denied" + kGroupHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asNobody && !canDrop) continue;  // said at the end
    const cltest::RunResult r = accesstest::run({"corelatch-serve", c.args, c.asNobody});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), Lines{"corelatch-serve: " + c.line});
    EXPECT_EQ(r.out, "");
  }
  if (!canDrop) GTEST_SKIP() << "the cases of an unprivileged user did not run: " << accesstest::noUnprivilegedUser();
}

// The simulated bus's socket open to root only: to nobody, every device on it
// is one it may not open.
TEST(ServeAccess, ABusThisUserMayNotAskIsPermissionDenied) {
  ACCESS_NEEDS_NAMESPACE();
  ACCESS_NEEDS_NOBODY();
  usbtest::Bus bus({"--heartbeat", "0"});
  ASSERT_EQ(chmod(bus.path().c_str(), 0600), 0);
  accesstest::openToAll(bus.path().substr(0, bus.path().rfind('/')));
  const cltest::RunResult r = accesstest::run({"corelatch-serve", {"--serial", "40F5849A", "--usb"}, true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err), Lines{"corelatch-serve: cannot open device 40F5849A: permission denied on USB (install the "
                                "udev rule 60-corelatch.rules, add your user to the plugdev group, log in again and "
                                "replug the device)"});
}

}  // namespace
