/* Who reads a link's stream: one token, taken by the receive thread or by a
 * caller waiting for a reply, and the events the others wait for meanwhile.
 * The shape is that of an event-handling lock: whoever finds nobody reading
 * takes the token and reads (and parses, and queues) for everybody; whoever
 * finds it taken waits for "a packet was queued or the reader left", looks at
 * the incoming queue again and tries again.
 *
 * States (the token's holder and the receive thread's position):
 *
 *   state          token    receive thread                  a waiting caller
 *   -------------  -------  ------------------------------  ------------------------------
 *   Free           nobody   may take it (see below)         may take it (tryTake)
 *   Watching       nobody   waits on the stream's           arrives: wakes it (wakeFd), then
 *                           descriptor and wakeFd            takes the token
 *   ThreadReads    thread   reads, parses, queues           waits for an event, looks again
 *   CallerReads    caller   parks (a short slice at a time)  holder: reads until its packet;
 *                                                            others: wait for an event
 *   Closed         any      leaves its loop                 its wait ends; the await answers
 *                                                            what the queue holds
 *
 * Events and transitions:
 *
 *   event              from                 to             who signals          who wakes
 *   -----------------  -------------------  -------------  -------------------  ---------------------
 *   take               Free                 *Reads         the taker            -
 *   release            ThreadReads/Caller-  Free           the holder           waiting callers, when
 *                      Reads                                                    others wait (signal)
 *   packet queued      ThreadReads/Caller-  (same)         the holder           waiting callers
 *                      Reads                                                    (signalIfWaited)
 *   watch begins       Free                 Watching       receive thread       -
 *   caller arrives     Watching             Free           the caller (Visit)   the receive thread
 *   bytes / silence    Watching             Free           the descriptor       the receive thread
 *   close (stop)       any                  Closed         aLink_Stop           everybody
 *   open (start)       Closed               Free           aLink_Start          -
 *
 * Who may do what:
 *   - Only the holder of the token reads the stream or touches the link's
 *     parse state (partial packet, sync machine, last heard, idle count).
 *   - In the receive strategy where waiting callers read (the stream can wait
 *     for bytes), the receive thread takes the token only while no caller waits
 *     and none left it within the grace time, so back-to-back requests never
 *     find it reading; it parks instead. Where only the thread reads, callers
 *     never take the token and wait on the incoming queue.
 *   - The receive thread starts Watching only when no caller waits and none
 *     came since it last looked (visits), and leaves it when woken.
 *   - Every wait is bounded by its caller's slice, so a lost wake-up costs at
 *     most one slice, never a hang.
 *
 * The link record derives from this class: its token is link->reading. */
#ifndef aLINK_READER_H
#define aLINK_READER_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "internal/aThreadSafety.h"

/* The token: a mutex the thread-safety analysis knows. Code that only wants to
 * wait for the current holder may lock it as a std::mutex. */
class CL_CAPABILITY("stream reader token") aReaderToken : public std::mutex {
 public:
  void lock() CL_ACQUIRE() { std::mutex::lock(); }
  void unlock() CL_RELEASE() { std::mutex::unlock(); }
  bool try_lock() CL_TRY_ACQUIRE(true) { return std::mutex::try_lock(); }
};

/* Holds the token for a scope, waiting for it. */
class CL_SCOPED_CAPABILITY aReaderHold {
 public:
  explicit aReaderHold(aReaderToken& token) CL_ACQUIRE(token) : token_(token) { token_.lock(); }
  ~aReaderHold() CL_RELEASE() { token_.unlock(); }
  aReaderHold(const aReaderHold&) = delete;
  aReaderHold& operator=(const aReaderHold&) = delete;

 private:
  aReaderToken& token_;
};

/* A plain mutex the analysis knows, for the reader's event count. */
class CL_CAPABILITY("mutex") aReaderEventLock : public std::mutex {
 public:
  void lock() CL_ACQUIRE() { std::mutex::lock(); }
  void unlock() CL_RELEASE() { std::mutex::unlock(); }
};

class aLinkReader {
 public:
  aLinkReader();
  ~aLinkReader();
  aLinkReader(const aLinkReader&) = delete;
  aLinkReader& operator=(const aLinkReader&) = delete;

  /* ---- the token */
  aReaderToken reading;
  bool tryTake() CL_TRY_ACQUIRE(true, reading) { return reading.try_lock(); }
  void release() CL_RELEASE(reading) { reading.unlock(); }

  /* ---- open and closed: a stop closes, every wait below then ends at once */
  void open();
  void close();

  /* ---- callers that wait for a reply, counted from arrival to leaving */
  class Visit {
   public:
    explicit Visit(aLinkReader& reader) : reader_(reader) { reader_.arrive(); }
    ~Visit() { reader_.leave(); }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

   private:
    aLinkReader& reader_;
  };
  int32_t callersWaiting() const;
  /* Callers wait now, or one left less than graceMs ago. */
  bool callersReadWithin(uint32_t graceMs) const;

  /* ---- events for waiting callers (a packet was queued, the reader left) */
  /* The count to wait past: taken before looking at the queue, so that nothing
   * that happens after the look is missed. */
  uint64_t events() CL_EXCLUDES(eventLock_);
  void signal() CL_EXCLUDES(eventLock_);
  /* A signal only when some caller waits (the receive thread queued a packet). */
  void signalIfWaited() CL_EXCLUDES(eventLock_);
  /* Until an event after seen, the close, or the time. */
  void awaitEvent(uint64_t seen, uint32_t milliseconds) CL_EXCLUDES(eventLock_);

  /* ---- the receive thread stepping aside while callers read */
  /* Up to the time, or until the close. */
  void park(uint32_t milliseconds) CL_EXCLUDES(eventLock_);

  /* ---- Watching */
  /* The eventfd that ends a watch; -1 when it could not be made (no watching). */
  int wakeFd() const { return wakeFd_; }
  uint32_t visits() const;
  /* Enters Watching; false when a caller waits or came since visitsSeen: the
   * watch must not begin (endWatch and consumeWake follow all the same). */
  bool beginWatch(uint32_t visitsSeen);
  void endWatch();
  /* Takes the wake signal that ended a watch. */
  void consumeWake();
  /* Ends a watch now (or the next one, when none runs). */
  void wakeWatcher();

  /* Set while the receive thread is Watching; tests observe it. */
  uint8_t receiveWatching = 0;

 private:
  void arrive();
  void leave();

  aReaderEventLock eventLock_;
  uint64_t events_ CL_GUARDED_BY(eventLock_) = 0;
  bool open_ CL_GUARDED_BY(eventLock_) = false;
  std::condition_variable eventCv_; /* waiting callers */
  std::condition_variable parkCv_;  /* the receive thread, parked */
  /* Read and written atomically. */
  int32_t callersWaiting_ = 0;
  uint32_t lastCallerLeft_ = 0; /* tick */
  uint32_t visits_ = 0;
  const int wakeFd_;
};

#endif
