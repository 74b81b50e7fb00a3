/* The two waits of device sharing that decide when a client is gone: how
 * often a client says that it is there, and how long the server waits for a
 * client that stopped saying so. The defaults suit every real program; tests,
 * which would otherwise sit through the whole limit, shorten both through
 * CORELATCH_SHARING_TIMING. Not installed. */
#ifndef aSHARING_TIMING_H
#define aSHARING_TIMING_H

#include <stdint.h>

#include <string>

struct aSharingTiming {
  uint32_t keepAliveMs = 1000;  /* a client's empty message, this often */
  uint32_t clientIdleMs = 5000; /* silent this long: the client is gone */
};

/* The defaults changed by a text of comma-separated KEY=NUMBER items:
 * "scale=F" multiplies both waits first, then keep-alive=MS and client-idle=MS
 * set one. A bad item is reported in *problem (when given) and ignored; a
 * client-idle not longer than keep-alive is reported and leaves the defaults. */
aSharingTiming aSharingTiming_FromText(const std::string& text, std::string* problem = nullptr);

/* The waits of this process: the defaults, or CORELATCH_SHARING_TIMING as it
 * was at the first call (meant for tests only; what is wrong with it goes to
 * standard error in one line, once). */
const aSharingTiming& aSharingTiming_Get(void);

#endif
