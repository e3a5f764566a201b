// A worker thread that runs one body per recognizer turn and waits a short
// while for the next one before it ends.
//
// Voice turns often follow each other closely; a thread that is still there
// for the next turn saves starting one and keeps the work on a core whose
// caches already hold the codec. A thread with no turn for `keep_alive` ends
// by itself, so an idle recognizer holds no thread.
//
// Begin hands a body to the waiting thread, or starts a new one when there is
// none; Wait returns once that body has returned; Shutdown ends the thread
// and joins it; Abandon leaves a thread whose body is held elsewhere (a
// listener call that does not return): the thread ends as soon as that body
// returns, touching only state of its own, and the next Begin starts a new
// thread. The owner calls
// these from one thread at a time (the recognizer's state mutex serialises
// them) and never from inside a body. The body runs without any lock of
// this class held.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_RUKSDK_TURN_THREAD_H_
#define ORV_RUKSDK_TURN_THREAD_H_

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/thread_safety.h"

namespace ruksdk {

class TurnThread {
 public:
  explicit TurnThread(std::chrono::milliseconds keep_alive) : keep_alive_(keep_alive) {}
  // Ends and joins the thread.
  ~TurnThread() { Shutdown(); }
  TurnThread(const TurnThread&) = delete;
  TurnThread& operator=(const TurnThread&) = delete;

  // Runs `body` on the thread. `before_start` is called when a new thread
  // must be started, just before it is; what it throws, and the
  // std::system_error of a thread that cannot start, leave Begin with the
  // body not run.
  void Begin(std::function<void()> body, const std::function<void()>& before_start);
  // Waits until the body of the last Begin has returned.
  void Wait();
  // Ends the thread (after its body, if one runs) and joins it.
  void Shutdown();
  // Leaves the thread to end on its own once its body returns (see above).
  void Abandon();

 private:
  // What the thread touches; it outlives this object for an abandoned thread.
  struct Shared {
    orv::Mutex mutex;
    orv::CondVar changed;
    std::function<void()> body GUARDED_BY(mutex);  // the body not yet taken
    bool busy GUARDED_BY(mutex) = false;           // a body was handed over and has not returned
    bool alive GUARDED_BY(mutex) = false;          // the thread waits for or runs a body
    bool exit GUARDED_BY(mutex) = false;           // Shutdown or Abandon asked the thread to end
  };
  static void Loop(std::shared_ptr<Shared> shared, std::chrono::milliseconds keep_alive);

  const std::chrono::milliseconds keep_alive_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;  // touched only by the owner's calls
};

}  // namespace ruksdk

#endif  // ORV_RUKSDK_TURN_THREAD_H_
