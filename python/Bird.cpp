// BIRD firmware files: corelatch.check_bird(path) loads one and answers the
// check report as a dict, with the fields of the updater's JSON check report.
#include <cstdio>
#include <string>

#include "Bindings.h"
#include "firmware/BirdFile.h"

namespace clpy {

namespace {

// Each byte outside 0x20..0x7E becomes '.', so a descriptor field with binary bytes or zero
// padding still reads as text of the same length.
std::string printable(const uint8_t* bytes, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? char(bytes[i]) : '.';
  return text;
}

// Eight uppercase hex digits with leading zeros: 0x1A2B gives "00001A2B"; the buffer holds the
// eight digits and the terminator.
std::string hex8(uint32_t v) {
  char text[9];
  snprintf(text, sizeof text, "%08X", v);
  return text;
}

// Reads four bytes most significant first: bytes 00 01 02 03 give 0x00010203.
uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Empty text is answered as Python None rather than "".
py::object orNone(const std::string& s) { return s.empty() ? py::object(py::none()) : py::object(py::str(s)); }

py::dict report(const BirdFile& bird) {
  py::dict doc;
  doc["command"] = "check";
  doc["file"] = bird.path();
  // The six bytes are the magic value's four bytes, most significant first, then the header word's
  // high and low bytes.
  const uint8_t header[6] = {uint8_t(bird.magic() >> 24), uint8_t(bird.magic() >> 16),     uint8_t(bird.magic() >> 8),
                             uint8_t(bird.magic()),       uint8_t(bird.headerWord() >> 8), uint8_t(bird.headerWord())};
  char headerHex[20];
  snprintf(headerHex, sizeof headerHex, "%02X %02X %02X %02X %02X %02X", header[0], header[1], header[2], header[3],
           header[4], header[5]);
  doc["header"] = std::string(headerHex);
  // Valid only with the expected magic and both header-word bytes nonzero.
  doc["headerValid"] = bird.magic() == kBirdMagic && header[4] != 0 && header[5] != 0;
  doc["fileSize"] = bird.fileSize();
  doc["inflatedSize"] = bird.bodyLength();
  doc["blocksParsed"] = bird.blockCount();
  doc["blocksReported"] = bird.reportedBlockCount();
  py::list blocks;
  // Counts blocks in the order blocks() answers them, starting at 0.
  int index = 0;
  for (const BirdBlock& block : bird.blocks()) {
    py::object address = py::none();
    // A block shorter than four bytes, or of any other type, keeps None; loader and firmware
    // blocks show their load address, while a start-address block has its first four payload bytes
    // decoded.
    if ((block.type == kBirdBlockLoader || block.type == kBirdBlockFirmware) && block.length >= 4)
      address = py::str("0x" + hex8(block.address));
    else if (block.type == kBirdBlockStartAddress && block.length >= 4)
      address = py::str("0x" + hex8(bigEndian32(block.payload)));
    py::dict b;
    b["index"] = index++;
    b["type"] = block.type;
    b["typeName"] = birdBlockTypeName(block.type);
    b["flags"] = block.flags;
    b["length"] = block.length;
    b["address"] = address;
    blocks.append(b);
  }
  doc["blocks"] = blocks;
  if (const BirdBlock* descriptor = bird.descriptor()) {
    static const char* const kFields[4] = {"title", "version", "serial", "modelName"};
    py::dict d;
    // The payload is read as four consecutive fixed-size fields: field n starts at n *
    // kBirdDescriptorFieldSize.
    for (size_t field = 0; field < 4; ++field)
      d[kFields[field]] = printable(descriptor->payload + field * kBirdDescriptorFieldSize, kBirdDescriptorFieldSize);
    doc["descriptor"] = d;
    doc["versionText"] = orNone(bird.versionText());
  } else {
    doc["descriptor"] = py::none();
    doc["versionText"] = py::none();
  }
  doc["serialRecord"] = py::none();
  if (bird.hasSerialRecord()) {
    py::dict s;
    s["serialNumberAddress"] = bird.serialNumberAddress();
    s["descriptorAddress"] = bird.descriptorAddress();
    doc["serialRecord"] = s;
  }
  doc["checksum"] = bird.hasChecksum() ? py::object(py::str(hex8(bird.checksum()))) : py::object(py::none());
  const std::string problems = bird.soundnessProblems();
  // Any text from soundnessProblems makes the result FAILED and is kept under problems; with none,
  // problems is None.
  doc["result"] = problems.empty() ? "OK" : "FAILED";
  doc["problems"] = orNone(problems);
  return doc;
}

}  // namespace

void registerBird(py::module_& m) {
  // Static, so the BirdFileError type is created and added to the module only once; as a
  // ValueError subclass, handlers for ValueError also catch it.
  static py::exception<BirdLoadError> loadError(m, "BirdFileError", PyExc_ValueError);
  loadError.doc() = "A file that cannot be loaded as a BIRD file; the message says why.";
  m.def(
      "check_bird",
      [](const std::string& path) {
        BirdFile bird;
        try {
          // The GIL is released only while the file loads; leaving the try block destroys the
          // guard, so the GIL is held again before either handler builds the Python error.
          py::gil_scoped_release release;
          bird = BirdFile(path);
        } catch (const BirdLoadError& e) {
          PyErr_SetString(loadError.ptr(),
                          ("Could not load BIRD file " + path + ": " + e.what() + " (" + e.reason() + ")").c_str());
          // Raises the Python error just set instead of letting pybind11 translate the C++
          // exception.
          throw py::error_already_set();
        } catch (const std::runtime_error& e) {
          PyErr_SetString(loadError.ptr(), ("Could not load BIRD file " + path + ": " + e.what()).c_str());
          throw py::error_already_set();
        }
        return report(bird);
      },
      py::arg("path"),
      "Loads the BIRD firmware file and answers its check report: header, sizes, blocks, descriptor, "
      "serial-number record, checksum, and result \"OK\" or \"FAILED\" with the problems. BirdFileError when "
      "the file cannot be loaded.");
}

}  // namespace clpy
