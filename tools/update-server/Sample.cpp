#include "Sample.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "aDefs.h"
#include "aVersion.h"
#include "firmware/BirdWriter.h"
#include "firmware/FirmwareImage.h"

namespace {

// Image bytes that compress about as badly as real firmware does.
ByteVector imageBytes(uint32_t seed, size_t size) {
  ByteVector bytes(size);
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

// A firmware image that names its version and build (the simulator runs them
// after an update), then bytes as above.
ByteVector firmwareImage(uint32_t seed, size_t size, const char* version, uint32_t build) {
  unsigned major = 0, minor = 0, patch = 0;
  sscanf(version, "%u.%u.%u", &major, &minor, &patch);
  ByteVector out = FirmwareImage::header({aVersion_Pack(uint8_t(major), uint8_t(minor), uint8_t(patch)), build});
  const ByteVector rest = imageBytes(seed, size - out.size());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The default recovery image: loaded at 0x00900000 and started at 0x00900400,
// where the boot ROM wants an image vector table (tag D1, length 32, version
// 40, then the entry point and the table's own address, little-endian).
ByteVector liveloaderImage() {
  ByteVector image = imageBytes(100, 4096);
  constexpr size_t kTable = 0x400;
  constexpr uint32_t kSelf = 0x00900000 + kTable, kEntry = kSelf + 0x20;
  std::fill(image.begin() + kTable, image.begin() + kTable + 0x20, 0);
  const uint8_t header[] = {0xD1, 0x00, 0x20, 0x40};
  for (size_t k = 0; k < 4; ++k) {
    image[kTable + k] = header[k];
    image[kTable + 4 + k] = static_cast<uint8_t>(kEntry >> (8 * k));
    image[kTable + 20 + k] = static_cast<uint8_t>(kSelf >> (8 * k));
  }
  return image;
}

struct SampleBuild {
  const char* serial;
  uint32_t model;
  const char* build;
  const char* version;
};

const SampleBuild kBuilds[] = {
    {"40F5849A", 14, "99527000", "2.9.10"},
    {"40F5849A", 14, "99528100", "2.10.4"},
    {"40F5849A", 14, "99528558", "2.12.4"},
    {"2181F0EE", 18, "1200", "2.11.0"},
};

}  // namespace

bool makeSampleRepository(const std::string& dir) {
  for (const SampleBuild& s : kBuilds) {
    const std::string folder = dir + "/" + s.serial;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const uint32_t seed = static_cast<uint32_t>(std::stoul(s.build));
    BirdWriter writer;
    writer.addDescriptor("CoreLatch", s.version, s.serial, aDefs_GetModelName(s.model))
        .addLoader(0x20000000, imageBytes(seed, 1024))
        .addSerialRecord(0x00008100, 0x00008200)
        .addFirmware(0x00008000, firmwareImage(seed + 1, 16384, s.version, seed));
    const std::string path = folder + "/" + s.build + ".bird";
    if (!writer.writeFile(path)) {
      fprintf(stderr, "corelatch-update-server: cannot write %s\n", path.c_str());
      return false;
    }
    printf("wrote %s (%s, version %s)\n", path.c_str(), aDefs_GetModelName(s.model), s.version);
  }
  // For recoveries: the default recovery image (the i.MX liveloader, loaded
  // into the boot ROM's RAM and started there) and a build that names no one
  // device (no serial-number record), which a recovery may write.
  std::error_code error;
  std::filesystem::create_directories(dir + "/DEADDEAD", error);
  std::filesystem::create_directories(dir + "/0BADF00D", error);
  const struct {
    std::string path;
    BirdWriter writer;
  } recovery[] = {
      {dir + "/DEADDEAD/100.bird", BirdWriter()
                                       .addDescriptor("liveloader", "1.0.0", "DEADDEAD", aDefs_GetModelName(14))
                                       .addLoader(0x00900000, liveloaderImage())
                                       .addStartAddress(0x00900400)},
      {dir + "/0BADF00D/700.bird", BirdWriter()
                                       .addDescriptor("CoreLatch", "2.12.4", "0BADF00D", aDefs_GetModelName(14))
                                       .addFirmware(0x00008000, firmwareImage(701, 16384, "2.12.4", 700))},
  };
  for (const auto& r : recovery) {
    if (!r.writer.writeFile(r.path)) {
      fprintf(stderr, "corelatch-update-server: cannot write %s\n", r.path.c_str());
      return false;
    }
    printf("wrote %s\n", r.path.c_str());
  }
  const std::string fixes = dir + "/fixes.txt";
  std::ofstream out(fixes);
  out << "# chip fingerprint (four hex words) -> device serial number and build\n"
         "0A1B2C3D 4E5F6071 8293A4B5 C6D7E8F9 40F5849A 99528558\n"
         "5E5E0001 5E5E0002 5E5E0003 5E5E0004 0BADF00D 700\n";
  if (!out.flush()) {
    fprintf(stderr, "corelatch-update-server: cannot write %s\n", fixes.c_str());
    return false;
  }
  printf("wrote %s\n", fixes.c_str());
  return true;
}
