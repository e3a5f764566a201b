// The long waits of the cloud wrappers and of the requests they make, in
// one record, so that tests can shorten them. The defaults are the
// product's.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_CLOUD_KIV_WRAPPER_WAITS_H_
#define ORV_CLOUD_KIV_WRAPPER_WAITS_H_

#include <chrono>

#include "cloud/kiv_session.h"

struct KivWrapperWaits {
  // How long a start waits for the looper to have started the request.
  std::chrono::milliseconds start{8000};
  // How long an end with cancel waits for the cancel to be done.
  std::chrono::milliseconds end{8000};
  // How long a release waits for the looper thread (or a text query's
  // thread) to end; a thread that outlives it ends by itself later and
  // touches only what it holds.
  std::chrono::milliseconds release{20000};
  // The receive time-out of each request; 0 keeps the request's own.
  std::chrono::milliseconds receive{0};
  // The waits of each request's session (its wait for the server's first
  // event is as long as the start wait above by default).
  KivSessionWaits session;
};

// A session's start fails on its own first-event wait no later than the
// wrapper's start gives up on it.
static_assert(KivSessionWaits{}.firstEvent == KivWrapperWaits{}.start,
              "a session waits for its first event as long as a wrapper's start");

#endif  // ORV_CLOUD_KIV_WRAPPER_WAITS_H_
