/*
 * Emulates upgrade command 0x5F in two modes. In application mode, DATA and SUM gather a loader
 * into RAM and LOAD restarts into the loader. In the loader, PREPARE, DATA, SUM and WRITE put
 * firmware blocks into flash, and REBOOT takes the new version from the header of a written image
 * before restarting into the application. Flash, mode, version and build are kept per serial
 * number under the state folder and reloaded at construction. Faults from the settings each fire
 * once. A silent LOAD holds back its answer until `hostAttached`, `sawPacket` and `takeDue` see
 * the reconnected host synced and quiet.
 */
#include "SimUpgrade.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "SimDevice.h"
#include "aError.h"
#include "firmware/FirmwareImage.h"

namespace sim {

namespace {

constexpr uint8_t kCmdUpgrade = 0x5F;
// Quiet time after the host's last packet before a held-back answer goes out:
// long enough for a reopened link to have finished its sync.
constexpr uint32_t kQuietMs = 150;
// Most bytes the device buffers between PREPARE or WRITE and the next WRITE.
constexpr size_t kMaxLoader = 1 << 20;

// Reads 4 big-endian bytes.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void putBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Eight uppercase hex digits; it names the per-serial state folder (0xDEADDEAD gives "DEADDEAD")
// and formats addresses in traces.
std::string hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

}  // namespace

Upgrade::Upgrade(Device& device, const UpgradeSettings& settings) : device_(device), settings_(settings) {
  // `loadState` may override this with the mode saved last time, unless the device starts in its
  // loader.
  loader_ = settings_.startInLoader;
  loadState();
}

// Saving on destruction keeps flash written since the last LOAD or REBOOT across an exit.
Upgrade::~Upgrade() { saveState(); }

Packet Upgrade::reply(std::vector<uint8_t> data) const { return Packet(device_.identity().module, std::move(data)); }

void Upgrade::trace(const std::string& line) const { device_.traceLine(line); }

// An empty `stateDir` turns both `saveState` and `loadState` into no-ops.
std::string Upgrade::stateFolder() const {
  return settings_.stateDir.empty() ? "" : settings_.stateDir + "/" + hex8(device_.identity().serial);
}

void Upgrade::saveState() {
  const std::string folder = stateFolder();
  if (folder.empty()) return;
  ::mkdir(settings_.stateDir.c_str(), 0755);
  ::mkdir(folder.c_str(), 0755);
  std::string err = flash_.save(folder + "/flash.bin");
  std::ostringstream text;
  const Identity& id = device_.identity();
  text << "mode=" << (loader_ ? "loader" : "application") << "\nversion=" << id.version << "\nbuild=" << id.build
       << "\n";
  std::string t = text.str();
  // `device.txt` is written only when the flash was saved, and errors are only reported to stderr.
  if (err.empty()) err = writeFileAtomically(folder + "/device.txt", std::vector<uint8_t>(t.begin(), t.end()));
  if (!err.empty()) std::fprintf(stderr, "corelatch-sim: %s\n", err.c_str());
}

void Upgrade::loadState() {
  const std::string folder = stateFolder();
  if (folder.empty()) return;
  std::string err = flash_.load(folder + "/flash.bin");
  // A missing or unreadable flash file is not fatal; the device runs on with an empty flash.
  if (!err.empty()) std::fprintf(stderr, "corelatch-sim: %s (starting with an empty flash)\n", err.c_str());
  // A loader started in RAM starts afresh whatever ran before; only the flash lasts.
  if (settings_.startInLoader) return;
  std::ifstream in(folder + "/device.txt");
  std::string line;
  Identity& id = device_.identity();
  // Keys missing from the file keep the current identity. Unknown keys are ignored, and a mode
  // other than "loader" means the application.
  uint32_t version = id.version, build = id.build;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    try {
      if (key == "mode")
        loader_ = value == "loader";
      else if (key == "version")
        version = static_cast<uint32_t>(std::stoul(value));
      else if (key == "build")
        build = static_cast<uint32_t>(std::stoul(value));
    } catch (const std::exception&) {
      // A number `stoul` cannot parse only skips its line.
      std::fprintf(stderr, "corelatch-sim: %s/device.txt: bad line \"%s\"\n", folder.c_str(), line.c_str());
    }
  }
  // Applied even when `device.txt` is missing, which sets the identity's own values again.
  device_.setFirmware(version, build);
}

void Upgrade::restart(bool intoLoader, bool forever) {
  loader_ = intoLoader;
  prepared_ = false;
  buffer_.clear();
  // Entering the loader forgets earlier image starts, so REBOOT only looks at blocks written in
  // this loader session.
  if (intoLoader) imageStarts_.clear();
  // The new mode is saved before the restart is requested, so a process that ends during the
  // restart delay resumes in that mode.
  saveState();
  trace(std::string("upgrade restart ") + (intoLoader ? "loader" : "application") + (forever ? " for-ever" : ""));
  device_.requestRestart(settings_.restartMs, forever);
}

int Upgrade::takeBytes(const uint8_t* bytes, size_t count) {
  // A loader sent again to a device already in its loader lands here too, so
  // the buffer is not held to the block size.
  if (buffer_.size() + count > kMaxLoader) return aErrOverrun;
  buffer_.insert(buffer_.end(), bytes, bytes + count);
  return aErrNone;
}

void Upgrade::sawPacket(uint32_t nowMs, bool isSync) {
  // Packets only count once `hostAttached` marked a host back during a held LOAD; after a sync,
  // `synced_` stays set.
  if (!hostBack_) return;
  lastSeen_ = nowMs;
  seen_ = true;
  synced_ = synced_ || isSync;
}

void Upgrade::hostAttached() {
  // Outside a held LOAD, a new host changes nothing. Clearing `seen_` and `synced_` keeps packets
  // from before the reconnection from counting.
  if (!deferredLoad_) return;
  hostBack_ = true;
  seen_ = synced_ = false;
}

int Upgrade::msUntilDue(uint32_t nowMs) const {
  if (!deferredLoad_ || !hostBack_ || !seen_ || !synced_) return -1;
  // Unsigned subtraction cast to `int32_t` survives the millisecond counter wrapping. For example,
  // lastSeen 1000 and now 1100 leave 50 ms.
  int32_t left = static_cast<int32_t>(lastSeen_ + kQuietMs - nowMs);
  return left < 0 ? 0 : left;
}

bool Upgrade::takeDue(uint32_t nowMs, Packet& out) {
  if (msUntilDue(nowMs) != 0) return false;
  // Clearing every flag makes the held answer go out once.
  deferredLoad_ = hostBack_ = seen_ = synced_ = false;
  out = reply({kCmdUpgrade, kLoad, 0});
  trace("upgrade load-answer");
  return true;
}

void Upgrade::request(HostState&, const Packet& p, std::vector<Packet>& replies) {
  const std::vector<uint8_t>& d = p.data;
  if (d.size() < 2) return;
  auto status = [&](uint8_t code, std::vector<uint8_t> extra = {}) {
    std::vector<uint8_t> out{kCmdUpgrade, kStatus, code};
    out.insert(out.end(), extra.begin(), extra.end());
    replies.push_back(reply(out));
  };
  switch (d[1]) {
    case kInit: {
      prepared_ = false;
      buffer_.clear();
      // In application mode, INIT drops any loader gathered before; in the loader, flash and image
      // starts stay.
      if (!loader_) ram_.clear();
      std::vector<uint8_t> out{kCmdUpgrade, kInit};
      putBe32(out, settings_.loadBase);
      replies.push_back(reply(out));
      trace("upgrade init " + std::string(loader_ ? "loader" : "application"));
      break;
    }
    case kPrepare: {
      // PREPARE needs 7 bytes; the block address is big-endian in bytes 3 to 6. It is answered
      // with status 0 and the block size in two bytes.
      if (d.size() != 7) {
        status(1);
        break;
      }
      prepared_ = true;
      blockAddress_ = be32(&d[3]);
      writeOffset_ = 0;
      buffer_.clear();
      status(0, {uint8_t(settings_.blockSize >> 8), uint8_t(settings_.blockSize)});
      trace("upgrade prepare " + hex8(blockAddress_) + " block " + std::to_string(settings_.blockSize));
      break;
    }
    case kData: {
      const size_t n = d.size() - 2;
      // The first `shortCount` non-empty DATA packets take nothing and answer a count one less
      // than sent, so the host has to resend them.
      if (chunksShort_ < settings_.shortCount && n > 0) {
        ++chunksShort_;
        replies.push_back(reply({kCmdUpgrade, kData, uint8_t(n - 1)}));
        trace("upgrade short-count");
        break;
      }
      const bool taken = takeBytes(d.data() + 2, n) == aErrNone;
      // On overrun the answered count is 0 and the bytes are not kept.
      replies.push_back(reply({kCmdUpgrade, kData, uint8_t(taken ? n : 0)}));
      break;
    }
    case kSum: {
      uint32_t sum = 0;
      // A 32-bit sum of the buffered bytes, computed before any fault adjusts it.
      for (uint8_t b : buffer_) sum += b;
      // In the loader after PREPARE each SUM counts as one firmware slice, and slice number
      // `badSumSlice` answers a sum one too high, once. In the loader without PREPARE the sum is
      // only reported.
      if (loader_ && prepared_) {
        ++firmwareSums_;
        if (settings_.badSumSlice == firmwareSums_ && !badSumDone_) {
          badSumDone_ = true;
          ++sum;
          trace("upgrade bad-sum");
        }
      } else if (!loader_) {
        // The loader block is complete: it stays in RAM until LOAD runs it.
        ram_.insert(ram_.end(), buffer_.begin(), buffer_.end());
        buffer_.clear();
      }
      std::vector<uint8_t> v;
      putBe32(v, sum);
      status(0, v);
      break;
    }
    case kWrite: {
      // WRITE needs a 16-bit length and is valid only in the loader after PREPARE.
      if (d.size() != 4 || !loader_ || !prepared_) {
        status(1);
        break;
      }
      const size_t n = size_t(d[2]) << 8 | d[3];
      // A length that differs from what was buffered drops the buffer, so the slice must be sent
      // again.
      if (n != buffer_.size()) {
        buffer_.clear();
        status(2);
        break;
      }
      ++firmwareWrites_;
      // The `writeErrorAt`-th write fails once with status 3: nothing reaches flash and
      // `writeOffset_` stays put.
      if (settings_.writeErrorAt == firmwareWrites_ && !writeErrorDone_) {
        writeErrorDone_ = true;
        buffer_.clear();
        status(3);
        trace("upgrade write-error");
        break;
      }
      // WRITEs after one PREPARE land back to back; PREPARE 0x1000 with two 512-byte writes puts
      // them at 0x1000 and 0x1200. Only the first write's address is recorded as an image start.
      flash_.write(blockAddress_ + writeOffset_, buffer_.data(), n);
      if (writeOffset_ == 0) imageStarts_.insert(blockAddress_);
      trace("upgrade write " + hex8(blockAddress_ + writeOffset_) + " " + std::to_string(n));
      writeOffset_ += uint32_t(n);
      buffer_.clear();
      status(0);
      // After answering, the device saves and restarts without changing mode, as if its link
      // dropped mid-upgrade.
      if (settings_.dropAtWrite == firmwareWrites_ && !dropDone_) {
        dropDone_ = true;
        saveState();
        trace("upgrade drop");
        device_.requestRestart(settings_.restartMs, false);
      }
      break;
    }
    case kLoad:
      trace("upgrade load");
      // With `loadSilent` the answer waits for the reconnected host; otherwise it is queued ahead
      // of the restart. Either way the device restarts into its loader, never to return when
      // `noReturn` is set.
      if (settings_.loadSilent) {
        deferredLoad_ = true;
        hostBack_ = seen_ = false;
      } else {
        replies.push_back(reply({kCmdUpgrade, kLoad, 0}));
      }
      restart(true, settings_.noReturn);
      break;
    case kReboot: {
      // With `rebootStays`, REBOOT is neither answered nor acted on.
      if (settings_.rebootStays) {
        trace("upgrade reboot-stays");
        break;
      }
      if (loader_) {
        // The new image names what it is in its header; the first firmware
        // block written from its start that has one wins.
        for (uint32_t start : imageStarts_) {
          std::vector<uint8_t> head = flash_.read(start, FirmwareImage::kHeaderSize);
          FirmwareImage::Identity image;
          if (FirmwareImage::read(head.data(), head.size(), image)) {
            device_.setFirmware(image.version, image.build);
            break;
          }
        }
      }
      trace("upgrade reboot " + std::to_string(device_.identity().version) + " " +
            std::to_string(device_.identity().build));
      // REBOOT queues no answer; the device restarts into the application, for good when
      // `rebootNoReturn` is set.
      restart(false, settings_.rebootNoReturn);
      break;
    }
    // Unknown sub-commands get no answer.
    default:
      break;
  }
}

}  // namespace sim
