// Named threads: `NThread`, a thread base with a start handshake, and
// `HandlerThread`, a thread that runs an `EasyLooper`.
//
// Lifecycle (owners follow one pattern): create the HandlerThread and its
// handler as shared objects; `Start(self)`; `GetLooper` and keep the looper;
// post messages. To stop: `RequestExit` (from any thread, or from an exit
// message's handler), then `Join` from another thread, then drop the
// references. The OS thread carries the given name, cut to the 15 characters
// Linux keeps, so it shows in /proc/<pid>/task/*/comm.
//
// Ownership: `Start` may be given the shared pointer that owns the thread
// object; the running thread then keeps the object alive and drops that
// reference as its very last act. It may also be given an empty holder, and
// then the owner deletes the object after `Join`. A thread object must be
// joined before it is destroyed, unless its own thread drops the last
// reference (then it is detached).
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Thread-safety: `Run`, `RequestExit`, `IsRunning` and `Join` may be called
// from any thread; `Join` from the thread itself is refused. `ReadyToRun` and
// `ThreadLoop` run on the new thread only.
#ifndef ORV_CORE_THREAD_H_
#define ORV_CORE_THREAD_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/thread_safety.h"

namespace orv {

class EasyLooper;

// Names `thread`, cut to the characters Linux keeps: for a thread that is
// not an NThread (a plain std::thread), which would otherwise carry its
// creator's name. Called by the creator right after the thread is made, so
// that the thread has its name by the time the call that made it returns.
void NameThread(std::thread& thread, const std::string& name);

class NThread {
 public:
  static constexpr int kRunOk = 0;
  static constexpr int kRunFailed = 1;  // empty name, already running, or no thread could be made
  static constexpr int kJoinSelf = 3;   // Join called on the thread itself
  static constexpr int kJoinTimeout = 4;  // JoinFor: the thread did not end in time
  static constexpr int kStartWaitMs = 3000;  // how long Run waits for the new thread's start signal
  static constexpr int kJoinWaitMs = 5000;   // default bound of an owner's JoinFor when it stops a thread
  // Default bound of a stop's join of a worker that calls out to a listener:
  // a worker still inside such a call by then is left to end on its own.
  static constexpr int kCallOutJoinWaitMs = 3000;
  static constexpr size_t kMaxOsNameLength = 15;  // Linux keeps 15 characters of a thread name

  NThread() = default;
  virtual ~NThread();
  NThread(const NThread&) = delete;
  NThread& operator=(const NThread&) = delete;

  // Starts the thread with the given scheduling priority (nice value). 0 on
  // success (also when the start signal did not come within kStartWaitMs),
  // kRunFailed when the name is empty, the thread already runs or cannot be
  // created.
  virtual int Run(const std::string& name, int priority);
  // The thread stops before its next pass.
  virtual void RequestExit();
  // From another thread: waits for the thread to end and returns its exit code
  // (the result of ReadyToRun). From the thread itself: kJoinSelf at once.
  int Join();
  // Join with a bound: waits at most `timeout_ms` for the thread to end, then
  // joins it and returns its exit code. kJoinTimeout when it has not ended by
  // then (it is left running, and a later Join or JoinFor collects it);
  // kJoinSelf from the thread itself.
  int JoinFor(int timeout_ms);
  bool IsRunning() const { return running_.load(); }
  bool IsExitRequested() const { return exit_requested_.load(); }
  // The id of the thread the last Run started (empty before and after it is joined).
  std::thread::id GetThreadId() const { return thread_id_.load(); }

 protected:
  // Called once on the new thread before the first pass; non-zero ends the
  // thread and becomes the exit code.
  virtual int ReadyToRun();
  // One pass of work; false ends the thread.
  virtual bool ThreadLoop();

  // The reference the running thread keeps to its own object.
  void SetSelf(std::shared_ptr<NThread> self);
  void ClearSelf();

 private:
  void Body(std::string name, int priority);

  std::atomic<std::thread::id> thread_id_{};
  Mutex self_mutex_;
  std::shared_ptr<NThread> self_ GUARDED_BY(self_mutex_);
  Mutex run_mutex_;  // serialises Run and Join
  std::thread thread_ GUARDED_BY(run_mutex_);
  // Taken after run_mutex_ (Run holds both).
  Mutex start_mutex_ ACQUIRED_AFTER(run_mutex_);
  CondVar start_cv_;
  std::string name_ GUARDED_BY(start_mutex_);
  bool started_ GUARDED_BY(start_mutex_) = false;
  bool ended_ GUARDED_BY(start_mutex_) = false;  // set by the thread as it leaves its body
  CondVar end_cv_;
  int exit_code_ = 0;     // written by the thread before it clears running_, read after join
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> running_{false};
};

// A thread that prepares an EasyLooper and polls it until asked to exit.
// Which messages it handles is up to the handlers posted with; the owner of
// each HandlerThread documents them.
class HandlerThread : public NThread {
 public:
  static constexpr int kReadyWaitMs = 3000;  // how long Start waits for the looper

  explicit HandlerThread(const std::string& name);
  ~HandlerThread() override;

  // Starts the thread (priority 0) and waits until its looper is ready. `self`
  // is the shared pointer owning this object, or empty (see the file comment).
  // 0 on success; kRunFailed when the thread did not start or its looper was
  // not prepared.
  int Start(std::shared_ptr<NThread> self);
  // The looper while the thread runs; otherwise logs and returns empty.
  std::shared_ptr<EasyLooper> GetLooper();
  const std::string& GetName() const { return name_; }

  // Also wakes the looper, so a thread idle in PollOnce ends promptly.
  void RequestExit() override;

 protected:
  int ReadyToRun() override;
  bool ThreadLoop() override;

 private:
  const std::string name_;
  Mutex mutex_;
  CondVar ready_cv_;
  std::shared_ptr<EasyLooper> looper_ GUARDED_BY(mutex_);  // set on the thread by ReadyToRun
  bool ready_ GUARDED_BY(mutex_) = false;
  bool ready_signalled_ GUARDED_BY(mutex_) = false;
};

}  // namespace orv

#endif  // ORV_CORE_THREAD_H_
