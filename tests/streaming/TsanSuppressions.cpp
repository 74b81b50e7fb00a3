// With sharing on, a Link's ZeroMQ actors run in this program. ZeroMQ and CZMQ
// are not built with ThreadSanitizer and hand messages over through their own
// lock-free queues, which the sanitizer takes for races on either side; their
// calls are left out (as in the sharing tests), the library's and the tests'
// own accesses are still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "called_from_lib:libczmq.so.4\n"
         "race:epoll_ctl\n";
}
