// The discovery tests run in a network of their own (NetLab.h), made before
// gtest starts any test.
#include "NetLab.h"

// ZeroMQ and CZMQ are not built with ThreadSanitizer: a beacon actor's thread
// hands messages to the searcher, and tells it that it has ended, through
// ZeroMQ's own lock-free queues, which the sanitizer cannot see, so it takes
// their memory calls on either side for races. Those calls are left out; every
// access of the library's and the tests' own code is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "called_from_lib:libczmq.so.4\n";
}

int main(int argc, char** argv) { return netlab::runTests(argc, argv); }
