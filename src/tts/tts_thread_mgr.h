// The synthesis handles and their routine threads.
//
// `TtsThreadMgr` keeps one `TtsExecutor` per initialised handle: its player,
// its task queue, its own copy of the parameters, the listener and one
// routine thread, named by the handle in decimal, which takes the queued
// tasks one after the other (highest priority first) and has the player
// speak them; between tasks it sleeps on the executor's own wake-up
// condition (at most the idle wait, 60 s). The routine threads run under
// `ttsutil::ThreadMgr` (at most 20 threads), which collects finished threads
// lazily (at the next AddTask). Each start has its own serial, which the
// thread hands back with its name as it finishes: only the very thread that
// finished is collected, so a thread already forgotten (left, or given up
// at a release's join deadline) that finishes after its handle started a
// new one leaves that new thread registered. Log tags "TtsThreadMgr" and
// "TtsUtilThreadMgr".
//
// Threads, their owners and their ends:
//   - routine thread "<handle>": started by the first SubmitTask of the
//     handle (ttsutil::ThreadMgr::AddTask), runs RoutineProcess until
//     Release (or the manager's destruction) sets its exit flag and joins it
//     (bounded by the join wait). It holds a share of its executor, so
//     nothing it uses is freed under it; a thread that misses the join
//     deadline is left to end by itself with its executor.
//
// Locks, in this order: the manager lock (lookups and the executor map
// only: no player call and no join is made under it), the executor lock
// (the queue hand-over, the handle's parameters; no player call is made
// under it either, so a callback may set parameters), the queue's own lock.
// The routine thread never takes the manager lock. The player's locks
// (tts_player_thread.h) are never taken under these, and the player holds
// none of its own while it calls the application, so a callback may call
// every operation here.
//
// A task runs on a copy of the handle's parameters, taken under the
// executor lock when it is popped; SetParam changes the handle's record
// under that lock, so a running task never sees a half-written value. The
// task's write-backs (is_playing, the switched font) go to the record under
// the same lock.
//
// A failure (an exception) while one task is prepared or spoken ends that
// task alone, with event 5 and 140016; the routine goes on with the next.
//
// Thread-safety: every public operation may be called from any thread.
// Release from inside one of the application's synthesis callbacks is
// refused (140013): it would wait for the thread it runs on. A release
// served on another thread for a call made inside one (ServedTtsCaller,
// tts_caller.h) does not join the routine thread: that thread ends by
// itself once the callback has returned. Every wait of a release ends by
// its bound (TtsWaitBound: the join bound, from the release's start). From
// BeginRelease on, a handle refuses every text (140006), so a text queued
// while it is released (from its cancel event, say) does not hold the
// release up. GetParam
// answers into a buffer of the calling thread, valid until that thread's
// next GetParam.
#ifndef ORV_TTS_TTS_THREAD_MGR_H_
#define ORV_TTS_TTS_THREAD_MGR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/thread.h"
#include "core/thread_safety.h"
#include "tts/task_mgr.h"
#include "tts/tts_listener.h"
#include "tts/tts_params.h"

namespace CorvTts {
class TtsPlayerThread;
}

namespace ttsutil {

class WorkerThread;

// Named worker threads, each running one job to its end.
class ThreadMgr {
 public:
  static constexpr size_t kMaxThreadNum = 20;  // MAX_THREAD_NUM
  static constexpr int kJoinWaitMs = orv::NThread::kJoinWaitMs;  // default bound of a stop's join

  ThreadMgr() = default;
  // Stops (joins) every thread still registered.
  ~ThreadMgr();
  ThreadMgr(const ThreadMgr&) = delete;
  ThreadMgr& operator=(const ThreadMgr&) = delete;

  // Starts a thread named `name` that runs `job`; false when the name is in
  // use, 20 threads run, or the thread cannot be started.
  bool AddTask(const std::string& name, std::function<void()> job);
  // Joins (at most `join_wait_ms`) and forgets the thread `name`, or every
  // thread for an empty name. `force` is never used in this system. False
  // when a thread did not end in time (it is left to end by itself).
  // The SDK's marks, waits and give-ups are mapped in docs/threads.md.
  bool Stop(const std::string& name, bool force, int join_wait_ms = kJoinWaitMs);
  // Forgets the thread `name` without joining it: it ends by itself.
  void Leave(const std::string& name);
  // Joins and forgets the threads whose job has returned; a finished thread
  // no longer registered (its name may be another's since) is passed over.
  void ClearFinished();
  size_t size();

 private:
  bool StopOneLocked(const std::string& name, int join_wait_ms) REQUIRES(table_mutex_);

  // One registered thread and the serial of the AddTask that started it.
  struct Entry {
    std::shared_ptr<WorkerThread> thread;
    uint64_t serial = 0;
  };
  // A finished thread: its name and its start's serial.
  struct Ended {
    std::string name;
    uint64_t serial = 0;
  };

  orv::Mutex table_mutex_;
  std::map<std::string, Entry> threads_ GUARDED_BY(table_mutex_);
  uint64_t started_ GUARDED_BY(table_mutex_) = 0;  // the last serial given
  // Shared with the threads, which add themselves as they finish.
  struct Finished {
    orv::Mutex mutex;
    std::vector<Ended> names GUARDED_BY(mutex);
  };
  const std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
  orv::CondVar cv_;  // created and destroyed with the manager, not waited on
};

}  // namespace ttsutil

struct TtsExecutor {
  std::shared_ptr<CorvTts::TtsPlayerThread> player;
  std::atomic<bool> exit{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::atomic<bool> releasing{false};  // written under mutex
  orv::Mutex mutex;  // the executor lock
  orv::CondVar wake;
  TaskMgr queue;
  TtsParamsMgr params GUARDED_BY(mutex);
  CorvTts::TextToSpeechListener* listener = nullptr;
  std::atomic<int64_t> current_handle{0};
  std::atomic<int> current_priority{0};
  // Tasks popped so far, and the last of them that a cancel covered (a
  // cancel covers the task being spoken, also one popped and not yet
  // prepared).
  uint64_t popped GUARDED_BY(mutex) = 0;
  uint64_t cancelled_upto GUARDED_BY(mutex) = 0;
};

class TtsThreadMgr {
 public:
  // The idle wait of a routine thread between tasks.
  static constexpr int kIdleWaitMs = 60000;

  // The process-wide manager, built on first use. Its destruction (at
  // process exit) cancels and releases every handle still registered.
  static TtsThreadMgr& GetInstance();

  TtsThreadMgr();
  ~TtsThreadMgr();
  TtsThreadMgr(const TtsThreadMgr&) = delete;
  TtsThreadMgr& operator=(const TtsThreadMgr&) = delete;

  // 0, 140003, 140007, or the player's initialisation code (140900 keeps
  // the executor). A handle already registered answers 0.
  int Initialize(int64_t handle, const std::string& assets_path, const TtsParamsMgr& params,
                 CorvTts::TextToSpeechListener* listener);
  // 0, 140006, or 140013 from inside a synthesis callback.
  int Release(int64_t handle);
  // The first step of a release, before its cancel: from now on the handle
  // refuses every text. 0 or 140006.
  int BeginRelease(int64_t handle);
  // 0; 140002 for a null text; 140100 for a priority outside 0..3; 140003
  // when the routine thread cannot start; 140016 when there is no memory to
  // queue the text; 140006 (also while the handle is released). Nothing is
  // queued on a failure.
  int SubmitTask(int64_t handle, int priority, const char* task_id, const char* text);
  int Pause(int64_t handle);
  int Resume(int64_t handle);
  int Cancel(int64_t handle, const char* task_id);
  int SetParam(int64_t handle, const char* key, const char* value);
  const char* GetParam(int64_t handle, const char* key);
  int Destroy() { return 0; }

  bool IsRegistered(int64_t handle);
  // Tests: the idle wait and the join bound of the routine threads.
  void SetWaits(int idle_wait_ms, int join_wait_ms);
  // The join bound, which also bounds a release's waits for a callback.
  int join_wait_ms() const { return join_wait_ms_.load(); }

 private:
  std::shared_ptr<TtsExecutor> Find(int64_t handle, const char* method);
  // A text for a handle being released: reported and refused (140006).
  int RefuseReleased(int64_t handle);
  // 1 when a routine runs (or was started), 0 when none could be started.
  int StartRoutine(int64_t handle, const std::shared_ptr<TtsExecutor>& executor);
  void RoutineProcess(int64_t handle, const std::shared_ptr<TtsExecutor>& executor);
  void SpeakOne(int64_t handle, TtsExecutor& executor, const TtsTask& task, TtsParams& params);
  // A task whose preparation or speaking failed by an exception (`what`)
  // ends with event 5 and 140016; `prepared`: the player had taken it.
  void EndFailedTask(int64_t handle, TtsExecutor& executor, const TtsTask& task, bool prepared, const char* what);
  void JoinThread(int64_t handle, TtsExecutor& executor);
  void PopThread(int64_t handle, TtsExecutor& executor, bool joined);

  orv::Mutex mutex_;  // the manager lock
  std::map<int64_t, std::shared_ptr<TtsExecutor>> executors_ GUARDED_BY(mutex_);
  std::string assets_path_ GUARDED_BY(mutex_);
  std::atomic<int> idle_wait_ms_{kIdleWaitMs};
  std::atomic<int> join_wait_ms_{ttsutil::ThreadMgr::kJoinWaitMs};
  ttsutil::ThreadMgr threads_;
};

#endif  // ORV_TTS_TTS_THREAD_MGR_H_
