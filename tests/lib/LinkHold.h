// Destroys a link when the test ends, also when an assertion ends it early, so
// that a failed test leaves no link behind for the next one to share.
#pragma once

#include <cstdint>

#include "aLink.h"

namespace cltest {

class LinkHold {
 public:
  explicit LinkHold(int32_t id = 0) : id_(id) {}
  ~LinkHold() {
    if (id_) aLink_Destroy(&id_);
  }
  LinkHold(const LinkHold&) = delete;
  LinkHold& operator=(const LinkHold&) = delete;
  int32_t get() const { return id_; }
  operator int32_t() const { return id_; }
  // Gives the link up to the caller (for explicit destroy checks).
  int32_t release() {
    int32_t id = id_;
    id_ = 0;
    return id;
  }

 private:
  int32_t id_;
};

}  // namespace cltest
