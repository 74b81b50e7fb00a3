// ZeroMQ and CZMQ are not built with ThreadSanitizer: the actors hand messages
// to each other through ZeroMQ's own lock-free queues, which the sanitizer
// cannot see, so it takes their memory calls on either side for races. Those
// calls are left out, as are races the sanitizer reports on ZeroMQ's own file
// descriptors (its I/O thread polls sockets the caller's thread made); every
// access of the library's and the tests' own code is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "called_from_lib:libczmq.so.4\n"
         "race:libzmq.so.5\n"
         "race:libczmq.so.4\n";
}
