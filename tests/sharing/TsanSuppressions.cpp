// ZeroMQ and CZMQ are not built with ThreadSanitizer: the actors hand messages
// to each other through ZeroMQ's own lock-free queues, which the sanitizer
// cannot see, so it takes their memory calls on either side for races. Those
// calls are left out, as is ZeroMQ's I/O thread registering in its poller the
// sockets a caller's thread made (tests/lib/zeromq-tsan.supp, which
// the programs these tests start get too); every
// access of the library's and the tests' own code is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "called_from_lib:libczmq.so.4\n"
         "race:epoll_ctl\n";
}
