/*
 * Keeps written flash bytes as a map of runs, keyed by start address, that neither overlap nor
 * touch. write merges each new range with any run it overlaps or touches, and read fills the gaps
 * with 0xFF. save serialises the runs in map order into the dump format and hands it to
 * writeFileAtomically. load rebuilds the map by replaying each stored run through write, so runs
 * that are adjacent in a file come back as one.
 */
#include "SimFlash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

void Flash::write(uint32_t address, const uint8_t* data, size_t count) {
  if (count == 0) return;
  const uint64_t end = uint64_t(address) + count;
  // The run that holds or touches the address becomes the base; else a new one.
  auto base = runs_.upper_bound(address);
  if (base != runs_.begin()) {
    auto prev = std::prev(base);
    // prev starts at or below address and becomes the base when it ends at or past address; e.g. a
    // 16-byte run at 0x100 takes a write at 0x110, since 0x100 + 16 >= 0x110.
    if (prev->first + uint64_t(prev->second.size()) >= address) base = prev;
    else base = runs_.emplace(address, std::vector<uint8_t>{}).first;
  } else {
    base = runs_.emplace(address, std::vector<uint8_t>{}).first;
  }
  std::vector<uint8_t>& bytes = base->second;
  const uint64_t offset = address - base->first;
  // Growth is padded with 0xFF, the erased value, before the new bytes are copied over it.
  if (bytes.size() < offset + count) bytes.resize(offset + count, 0xFF);
  std::memcpy(bytes.data() + offset, data, count);
  // Later runs now overlapped or touched are folded in; the new bytes win.
  auto next = std::next(base);
  // Because runs neither overlap nor touch, only runs after base can collide; a run starting
  // exactly at the base's new end is folded in too, so runs stay non-adjacent.
  while (next != runs_.end() && next->first <= base->first + uint64_t(bytes.size())) {
    for (size_t i = 0; i < next->second.size(); ++i) {
      const uint64_t at = uint64_t(next->first) + i;
      // Bytes this write covered keep the new data; the rest of the later run is copied across.
      if (at >= address && at < end) continue;
      const uint64_t pos = at - base->first;
      if (pos >= bytes.size()) bytes.resize(pos + 1, 0xFF);
      bytes[pos] = next->second[i];
    }
    next = runs_.erase(next);
  }
}

std::vector<uint8_t> Flash::read(uint32_t address, size_t count) const {
  std::vector<uint8_t> out(count, 0xFF);
  const uint64_t end = uint64_t(address) + count;
  for (const auto& [start, bytes] : runs_) {
    const uint64_t runEnd = uint64_t(start) + bytes.size();
    // Runs outside the request are skipped; each overlapping run copies only its intersection into
    // the 0xFF-filled result.
    if (runEnd <= address || start >= end) continue;
    const uint64_t from = std::max<uint64_t>(start, address);
    const uint64_t to = std::min<uint64_t>(runEnd, end);
    std::memcpy(out.data() + (from - address), bytes.data() + (from - start), size_t(to - from));
  }
  return out;
}

std::string writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + temp + ": " + std::strerror(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; a write that moves zero bytes is treated as a failure, so
    // the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = "cannot write " + temp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return err;
    }
    done += size_t(n);
  }
  // The temporary is renamed over path only after a successful close; on any failure it is removed
  // and path keeps its previous content.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    std::string err = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return err;
  }
  return "";
}

std::string Flash::save(const std::string& path) const {
  std::vector<uint8_t> out;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  };
  for (const auto& [start, bytes] : runs_) {
    u32(start);
    u32(uint32_t(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return writeFileAtomically(path, out);
}

std::string Flash::load(const std::string& path) {
  runs_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  auto u32 = [&](uint32_t& v) {
    if (all.size() - at < 4) return false;
    v = uint32_t(all[at]) << 24 | uint32_t(all[at + 1]) << 16 | uint32_t(all[at + 2]) << 8 | all[at + 3];
    at += 4;
    return true;
  };
  while (at < all.size()) {
    uint32_t start, length;
    // A header cut short, or a length reaching past the end of the file, discards every run read
    // so far.
    if (!u32(start) || !u32(length) || all.size() - at < length) {
      runs_.clear();
      return path + ": not a flash dump";
    }
    write(start, all.data() + at, length);
    at += length;
  }
  return "";
}

}  // namespace sim
