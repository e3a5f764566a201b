/*
 * Gives each registered handle one routine thread that speaks its queued texts in turn, on top of
 * a small table of named threads. SubmitTask starts the routine when none is marked running,
 * queues the text and wakes it; RoutineProcess pops a task, prepares the player and speaks with a
 * copy of the parameters taken at the pop. Cancel reaches a popped task through serial numbers
 * kept under the executor's mutex. Ending a handle goes BeginRelease, Cancel, Release: refuse new
 * texts, empty the queue and stop the player, then join the thread. The routine shares ownership
 * of its executor, so a thread that is not joined in time still has a live one.
 */
#include "tts/tts_thread_mgr.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "core/err_mgr.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/thread_safety.h"
#include "tts/tts_caller.h"
#include "tts/tts_codes.h"
#include "tts/tts_player_thread.h"

namespace ttsutil {

namespace {
const char kUtilTag[] = "TtsUtilThreadMgr";
}  // namespace

// One job on a named thread. The running thread keeps its own object, so a
// thread that outlives its manager's join deadline stays valid to its end.
class WorkerThread : public orv::NThread {
 public:
  explicit WorkerThread(std::function<void()> job) : job_(std::move(job)) {}

  // The object gets its reference to itself before the thread runs, so the thread never runs on an
  // object that its starter has already dropped. When the start fails no thread will let go of
  // that reference, so it is cleared here.
  int Start(const std::string& name, const std::shared_ptr<WorkerThread>& self) {
    SetSelf(self);
    const int result = Run(name, 0);
    if (result != kRunOk) ClearSelf();
    return result;
  }

 protected:
  bool ThreadLoop() override {
    job_();
    // False ends the loop, so the job runs once.
    return false;
  }

 private:
  std::function<void()> job_;
};

// An empty name stops every thread in the table, each within the default join wait.
ThreadMgr::~ThreadMgr() { Stop("", false); }

// Starts `job` on a new thread called `name`. It answers false, and runs nothing, when the name is
// taken, the table is full, memory runs out or the thread does not start.
bool ThreadMgr::AddTask(const std::string& name, std::function<void()> job) {
  LogV(kUtilTag, "add task ...");
  // Runs before the table lock is taken, because it takes that lock itself. It frees the names and
  // places of ended threads, so that a name whose job has returned can be used again at once.
  ClearFinished();
  orv::MutexLock lock(table_mutex_);
  if (threads_.count(name) != 0) {
    LogW(kUtilTag, "%s already exists", name.c_str());
    return false;
  }
  if (threads_.size() >= kMaxThreadNum) {
    LogE(kUtilTag, "exceed MAX_THREAD_NUM");
    return false;
  }
  LogV(kUtilTag, "add task thread.size=%d", static_cast<int>(threads_.size()));
  // The job holds the list by shared pointer and does not touch the manager, so a thread that ends
  // after the manager is gone still has a list to write to.
  std::shared_ptr<Finished> finished = finished_;
  // A failed start uses up a number too. Gaps do no harm, as serials are only compared for
  // equality.
  const uint64_t serial = ++started_;
  std::shared_ptr<WorkerThread> thread;
  try {
    thread = std::make_shared<WorkerThread>([job = std::move(job), finished, name, serial] {
      try {
        // An exception derived from std::exception is logged here and the thread still lists
        // itself as ended below, so its table entry can be cleared.
        job();
      } catch (const std::exception& e) {
        LogE(kUtilTag, "%s: job failed: %s", name.c_str(), e.what());
      }
      orv::MutexLock list_lock(finished->mutex);
      finished->names.push_back(Ended{name, serial});
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (thread->Start(name, thread) != orv::NThread::kRunOk) {
    LogE(kUtilTag, "start %s failed", name.c_str());
    return false;
  }
  // The thread may already have ended by now. Its record cannot be lost: ClearFinished needs the
  // table lock, held here since before the start, to look the name up, and so finds this entry.
  threads_[name] = Entry{thread, serial};
  LogV(kUtilTag, "add task done");
  return true;
}

// Takes the records of ended threads, removes the matching table entries and joins those threads.
// Records whose entry was already removed by Stop or Leave are dropped.
void ThreadMgr::ClearFinished() {
  std::vector<Ended> names;
  {
    orv::MutexLock list_lock(finished_->mutex);
    LogV(kUtilTag, "clear:%d", static_cast<int>(finished_->names.size()));
    // The list is emptied in one swap, so its lock is not held during the joins and other threads
    // can still record their own end.
    names.swap(finished_->names);
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const char* name = it->name.c_str();
    LogV(kUtilTag, "clear:%s ...", name);
    std::shared_ptr<WorkerThread> thread;
    {
      orv::MutexLock lock(table_mutex_);
      // Only the thread that finished: one forgotten before it finished may
      // share its name with a thread started since, which runs on.
      auto found = threads_.find(it->name);
      // For example, thread "7" with serial 3 is left by Leave and a new "7" starts with serial 5.
      // When the old one ends, its record {"7", 3} meets serial 5 and is skipped, so the running
      // thread keeps its entry.
      if (found == threads_.end() || found->second.serial != it->serial) continue;
      thread = found->second.thread;
      threads_.erase(found);
    }
    // Its job has returned: the join is short.
    thread->JoinFor(kJoinWaitMs);
    LogV(kUtilTag, "clear:%s", name);
    LogV(kUtilTag, "clear:%s done", name);
  }
}

// Removes the entry and joins its thread; the caller holds the table lock. An unknown name counts
// as stopped. False means that the thread may still be running, either past the wait or because it
// is the calling thread itself.
bool ThreadMgr::StopOneLocked(const std::string& name, int join_wait_ms) {
  auto found = threads_.find(name);
  if (found == threads_.end()) return true;
  LogV(kUtilTag, "stop one ...");
  std::shared_ptr<WorkerThread> thread = found->second.thread;
  // Erased before the join, so the name is free again whatever the join answers. The local pointer
  // keeps the object alive for the join.
  threads_.erase(found);
  const int result = thread->JoinFor(join_wait_ms);
  if (result == orv::NThread::kJoinTimeout || result == orv::NThread::kJoinSelf) {
    LogE(kUtilTag, "stop one(%s): the thread did not end, left to end by itself", name.c_str());
    return false;
  }
  LogV(kUtilTag, "stop one(%s) done", name.c_str());
  return true;
}

// Stops one thread, or all of them when `name` is empty, and answers true only when each has
// ended. The table lock is held through the joins, so AddTask, Leave and size wait meanwhile. An
// ending job takes only the list's lock, so it does not block on this one.
bool ThreadMgr::Stop(const std::string& name, bool force, int join_wait_ms) {
  LogV(kUtilTag, "stop ...");
  if (force) LogW(kUtilTag, "forced stops are not made: joining");
  bool ok = true;
  orv::MutexLock lock(table_mutex_);
  if (!name.empty()) {
    LogV(kUtilTag, "stop one:%s", name.c_str());
    ok = StopOneLocked(name, join_wait_ms);
  } else {
    LogV(kUtilTag, "stop all.size=%d", static_cast<int>(threads_.size()));
    std::vector<std::string> names;
    // The names are copied first, because StopOneLocked erases from the map and would invalidate
    // the iterator of a loop over it.
    for (const auto& entry : threads_) names.push_back(entry.first);
    // The call stands before `&& ok` so that one failed stop does not short-circuit the rest. The
    // wait applies to each thread in turn: three stuck threads take up to three times
    // `join_wait_ms`.
    for (const std::string& one : names) ok = StopOneLocked(one, join_wait_ms) && ok;
    LogV(kUtilTag, "stop all");
  }
  LogV(kUtilTag, "stop done");
  return ok;
}

// Forgets a thread without joining it. Its name and its place in the count are free at once, while
// the thread goes on holding its own object.
void ThreadMgr::Leave(const std::string& name) {
  orv::MutexLock lock(table_mutex_);
  if (threads_.erase(name) != 0) LogI(kUtilTag, "leave one(%s): it ends after the call it waits in", name.c_str());
}

size_t ThreadMgr::size() {
  orv::MutexLock lock(table_mutex_);
  return threads_.size();
}

}  // namespace ttsutil

namespace {

const char kTag[] = "TtsThreadMgr";

constexpr int kClassNone = 0;
constexpr int kClassCache = 2;
constexpr int kClassFont = 4;
constexpr int kClassText = 8;

thread_local std::string t_answer;  // GetParam's answer for the calling thread

// Copies the value into the calling thread's buffer, so the returned pointer stays valid until
// that thread's next answer, even if the handle's record changes or the handle is released.
const char* Answer(const std::string& value) {
  t_answer = value;
  return t_answer.c_str();
}

}  // namespace

TtsThreadMgr& TtsThreadMgr::GetInstance() {
  static TtsThreadMgr manager;
  return manager;
}

TtsThreadMgr::TtsThreadMgr() = default;

TtsThreadMgr::~TtsThreadMgr() {
  // Handles the application never released: cancelled and released first,
  // so no routine thread outlives the manager.
  std::vector<int64_t> handles;
  {
    orv::MutexLock lock(mutex_);
    // Only the handles are collected under the lock, since the calls below take the same lock and
    // Release erases from the map.
    for (const auto& entry : executors_) handles.push_back(entry.first);
  }
  for (int64_t handle : handles) {
    // Marked first, so that no other thread can queue a text after Cancel has emptied the queue.
    BeginRelease(handle);
    Cancel(handle, nullptr);
    Release(handle);
  }
}

void TtsThreadMgr::SetWaits(int idle_wait_ms, int join_wait_ms) {
  idle_wait_ms_.store(idle_wait_ms);
  join_wait_ms_.store(join_wait_ms);
}

bool TtsThreadMgr::IsRegistered(int64_t handle) {
  orv::MutexLock lock(mutex_);
  return executors_.count(handle) != 0;
}

// Looks up a handle and logs the result under the name of the calling method. The shared pointer
// keeps the executor alive for the caller even if Release takes the handle out of the map right
// after.
std::shared_ptr<TtsExecutor> TtsThreadMgr::Find(int64_t handle, const char* method) {
  orv::MutexLock lock(mutex_);
  auto found = executors_.find(handle);
  if (found == executors_.end()) {
    ErrMgr::ReportError(CorvTts::kTtsErrHandleNotRegistered, kTag, "(%lld)method:%s invalid",
                        static_cast<long long>(handle), method);
    return nullptr;
  }
  LogI(kTag, "(%lld)method:%s valid", static_cast<long long>(handle), method);
  return found->second;
}

// Builds the executor and its player, then registers them. A handle that is already registered
// answers 0 and keeps its parameters and listener; the ones passed here are ignored.
int TtsThreadMgr::Initialize(int64_t handle, const std::string& assets_path, const TtsParamsMgr& params,
                             CorvTts::TextToSpeechListener* listener) {
  const long long h = static_cast<long long>(handle);
  LogI(kTag, "initialize ...");
  std::string assets;
  {
    orv::MutexLock lock(mutex_);
    if (executors_.count(handle) != 0) {
      LogW(kTag, "thread(%lld) already exists", h);
      LogI(kTag, "(%lld)initialize done", h);
      return 0;
    }
    // The last path that was not empty is kept for the process: a later handle initialised with an
    // empty path gets the same one as its work_dir.
    if (!assets_path.empty()) assets_path_ = assets_path;
    assets = assets_path_;
  }
  LogI(kTag, "insert thread:%lld begin", h);
  LogI(kTag, "new executor:%lld", h);
  // Built and initialised outside the manager lock: nothing else reaches
  // the executor before it is inserted. A discarded one is destroyed when
  // this returns.
  std::shared_ptr<TtsExecutor> executor;
  try {
    executor = std::make_shared<TtsExecutor>();
    executor->player = std::make_shared<CorvTts::TtsPlayerThread>(handle, listener);
  } catch (const std::bad_alloc&) {
    ErrMgr::ReportError(CorvTts::kTtsErrCreatePlayer, kTag, "new thread(%lld) failed", h);
    return CorvTts::kTtsErrCreatePlayer;
  }
  executor->exit = false;
  executor->stop = false;
  executor->running = false;
  int code;
  {
    // Uncontended (the executor is not shared yet): it states the rule.
    orv::MutexLock executor_lock(executor->mutex);
    executor->params = params;
    TtsParams& record = executor->params.params();
    record.work_dir = assets;
    if (record.mode_type < 2) LogV(kTag, "assetpath=%s", assets.c_str());
    code = executor->player->Initialize(record);
  }
  if (code != 0) ErrMgr::ReportError(code, kTag, "thread(%lld) init failed", h);
  // The tolerated code registers the handle like a success but is still reported and returned, so
  // a nonzero answer does not always mean that the handle is unusable. With any other code nothing
  // is registered.
  if (code == 0 || code == CorvTts::kTtsErrPlayerInitTolerated) {
    executor->listener = listener;
    executor->current_handle = handle;
    orv::MutexLock lock(mutex_);
    // The lock was free during the construction, so another thread may have registered the same
    // handle since the check at the top. The first one stays and this executor is dropped.
    if (!executors_.emplace(handle, executor).second) return CorvTts::kTtsErrRegisterExecutor;
    LogI(kTag, "insert thread:%lld done", h);
  }
  if (code != 0) {
    ErrMgr::ReportError(code, kTag, "Initialize failed");
    if (code != CorvTts::kTtsErrPlayerInitTolerated) return code;
  }
  LogI(kTag, "(%lld)initialize done", h);
  return code;
}

// Starts the routine unless one is marked running; 1 when there is one, 0 when the thread could
// not be started. SubmitTask calls it with the manager lock held, which makes the check and the
// start one step.
int TtsThreadMgr::StartRoutine(int64_t handle, const std::shared_ptr<TtsExecutor>& executor) {
  const long long h = static_cast<long long>(handle);
  if (executor->running.load()) return 1;
  std::shared_ptr<TtsExecutor> held = executor;
  auto job = [this, handle, held] {
    LogI(kTag, "(%lld)routine ...", static_cast<long long>(handle));
    // A failure that escapes the loop does not end the routine: the handle is
    // marked as running one until its release, so no other routine would
    // start to speak its texts.
    for (bool ended = false; !ended;) {
      try {
        RoutineProcess(handle, held);
        ended = true;
      } catch (const std::exception& e) {
        LogE(kTag, "(%lld)routine failed: %s; it goes on", static_cast<long long>(handle), e.what());
      }
    }
    LogI(kTag, "(%lld)routine done", static_cast<long long>(handle));
  };
  // Cleared before the thread starts, as the routine's loop ends as soon as it sees `exit`.
  executor->exit = false;
  if (!threads_.AddTask(std::to_string(handle), std::move(job))) {
    LogW(kTag, "add task:%lld failed", h);
    return 0;
  }
  executor->running = true;
  return 1;
}

// Queues a text for the handle's routine and returns without waiting for its speech. 0 means
// accepted, which for the cache and font forms means that nothing was queued.
int TtsThreadMgr::SubmitTask(int64_t handle, int priority, const char* task_id, const char* text) {
  const long long h = static_cast<long long>(handle);
  std::shared_ptr<TtsExecutor> executor = Find(handle, "SubmitTask");
  if (!executor) return CorvTts::kTtsErrHandleNotRegistered;
  int kind = kClassNone;
  if (text == nullptr) {
    LogW(kTag, "text is null");
  } else {
    // The piece before the first ":", read in place (a text may be long).
    const std::string_view whole(text);
    // "<font>:abc" gives "<font>", and so does "<font>" alone, because without a colon the whole
    // text is taken. "Note: hello" gives "Note" and is plain text, as is an empty string; only a
    // null pointer is refused as empty.
    const std::string_view first = whole.substr(0, whole.find(':'));
    kind = first == "<cache>" ? kClassCache : first == "<font>" ? kClassFont : kClassText;
  }
  LogV(kTag, "funcode=%d", kind);
  if (kind == kClassCache || kind == kClassFont) return 0;
  if (kind == kClassNone) {
    LogW(kTag, "check text:%s", "(null)");
    return CorvTts::kTtsErrTextEmpty;
  }
  if (priority < 0 || priority >= TaskMgr::kPriorities) {
    LogE(kTag, "(%lld)priority %d out of range [0, %d)", h, priority, TaskMgr::kPriorities);
    return CorvTts::kTtsErrInvalidParam;
  }
  // The manager lock keeps two submitters from starting two routines, and a
  // routine from starting for a handle that Release has taken out.
  {
    orv::MutexLock lock(mutex_);
    if (executor->releasing.load() || executors_.count(handle) == 0) return RefuseReleased(handle);
    if (StartRoutine(handle, executor) == 0) return CorvTts::kTtsErrCreatePlayer;
  }
  orv::MutexLock lock(executor->mutex);
  // Asked again because the manager lock was dropped in between. BeginRelease sets the mark under
  // this same mutex, so a text is either queued before the mark, where a following Cancel can
  // clear it, or refused.
  if (executor->releasing.load()) return RefuseReleased(handle);
  LogI(kTag, "push task:%s, handle:%lld", text, h);
  try {
    executor->queue.InsertTask(static_cast<unsigned int>(priority), task_id, text, &executor->params.params());
  } catch (const std::bad_alloc&) {
    // Nothing was queued: the caller learns it, and the text gets no event.
    ErrMgr::ReportError(CorvTts::kTtsErrPrepareTask, kTag, "(%lld)no memory to queue a text of %zu bytes", h,
                        std::strlen(text));
    return CorvTts::kTtsErrPrepareTask;
  }
  executor->wake.notify_all();
  return 0;
}

// The loop of the routine thread: one task per turn, or a wait when the queue is empty. The mutex
// covers the pop and the copy of the parameters but not the speech, so SubmitTask, SetParam and
// Cancel get through while a text is spoken.
void TtsThreadMgr::RoutineProcess(int64_t handle, const std::shared_ptr<TtsExecutor>& executor) {
  const long long h = static_cast<long long>(handle);
  LogI(kTag, "(%lld)RoutineProcess ...", h);
  TtsExecutor& ex = *executor;
  while (!ex.exit.load()) {
    orv::UniqueLock lock(ex.mutex);
    TtsTask task;
    if (!ex.queue.IsEmpty() && ex.queue.PopTask(&task)) {
      // Numbers the task under the same lock as the pop, so that Cancel can tell the tasks already
      // taken from those still to come.
      const uint64_t serial = ++ex.popped;
      bool prepared = false;
      try {
        // The task's own copy of the parameters, taken with the task.
        TtsParams params = ex.params.params();
        lock.unlock();
        prepared = ex.player->PreSpeak(params.mode_type, task.task_id, task.text.c_str());
        if (!prepared) {
          ErrMgr::ReportError(CorvTts::kTtsErrPrepareTask, kTag, "(%lld)process pre-speak failed", h);
          continue;
        }
        // A cancel that came between the pop and the preparation found the
        // player stopped: the task is cancelled here (event 2 alone).
        lock.lock();
        // If this is task 3, a Cancel since the pop has set cancelled_upto to 3, and 3 >= 3
        // cancels it. A Cancel made after task 3 had ended leaves 3 as well, but the next task is
        // 4 and is spoken normally.
        const bool cancelled = ex.cancelled_upto >= serial;
        ex.params.params().is_playing = true;
        lock.unlock();
        if (cancelled) ex.player->CancelPlay();
        SpeakOne(handle, ex, task, params);
      } catch (const std::exception& e) {
        // The exception may have come with the mutex held or free. EndFailedTask locks it itself,
        // so it must be released first.
        if (lock.owns_lock()) lock.unlock();
        EndFailedTask(handle, ex, task, prepared, e.what());
      } catch (...) {
        if (lock.owns_lock()) lock.unlock();
        EndFailedTask(handle, ex, task, prepared, "unknown exception");
      }
      LogV(kTag, "(%lld)process play:%s done", h, task.text.c_str());
      continue;
    }
    LogI(kTag, "no task active, wait here...");
    if (!ex.exit.load()) {
      // The mutex has been held since the queue was found empty, and submitters notify under it,
      // so no wake-up falls between the check and the wait. A timeout only leads to another turn
      // of the loop.
      ex.wake.wait_for(lock, std::chrono::milliseconds(idle_wait_ms_.load()),
                       [&ex] { return ex.exit.load() || !ex.queue.IsEmpty(); });
    }
  }
  LogI(kTag, "(%lld)RoutineProcess done", h);
}

// Speaks one prepared task on the routine thread. `params` is the task's own copy: a SetParam
// during the speech changes the handle's record and not this task, and what the player changes in
// the copy is carried back below.
void TtsThreadMgr::SpeakOne(int64_t handle, TtsExecutor& ex, const TtsTask& task, TtsParams& params) {
  ex.current_handle = handle;
  ex.current_priority = task.priority;
  ex.player->Speak(params);
  // The task's write-backs go to the handle's record.
  orv::MutexLock lock(ex.mutex);
  TtsParams& record = ex.params.params();
  record.is_playing = false;
  if (params.font_name != record.font_name || params.extend_font_pending != record.extend_font_pending) {
    record.font_name = params.font_name;
    record.extend_font_pending = params.extend_font_pending;
  }
  LogV(kTag, "(%lld)process one task:%s done", static_cast<long long>(handle), task.text.c_str());
}

void TtsThreadMgr::EndFailedTask(int64_t handle, TtsExecutor& ex, const TtsTask& task, bool prepared,
                                 const char* what) {
  // The failure ends this task alone: the routine goes on with the next.
  ErrMgr::ReportError(CorvTts::kTtsErrPrepareTask, kTag, "(%lld)speaking task %s failed: %s",
                      static_cast<long long>(handle), task.task_id.c_str(), what);
  // `prepared` tells the player whether PreSpeak had succeeded for this task before the failure.
  ex.player->EndFailedTask(task.task_id, CorvTts::kTtsErrPrepareTask, prepared);
  orv::MutexLock lock(ex.mutex);
  ex.params.params().is_playing = false;
}

// Stops the current task in every case; `task_id` only decides what happens to the queue. Null or
// empty clears it, "0" leaves it as it is, and any other id is removed from it.
int TtsThreadMgr::Cancel(int64_t handle, const char* task_id) {
  const long long h = static_cast<long long>(handle);
  std::shared_ptr<TtsExecutor> executor = Find(handle, "Cancel");
  if (!executor) return CorvTts::kTtsErrHandleNotRegistered;
  {
    orv::MutexLock lock(executor->mutex);
    // Marks each task popped so far as cancelled, including one that the routine has taken but not
    // yet prepared.
    executor->cancelled_upto = executor->popped;
    if (task_id == nullptr || task_id[0] == '\0') {
      LogI(kTag, "(%lld)all tasks will be cancelled", h);
      executor->queue.Clear();
    } else if (std::string(task_id) == "0") {
      LogI(kTag, "(%lld)the current task will be cancelled", h);
    } else {
      LogI(kTag, "(%lld)the task %s will be removed and cancel the current task", h, task_id);
      executor->queue.RemoveTask(task_id);
    }
  }
  // Called without the executor's mutex, so the routine can take that mutex while the player is
  // being stopped.
  return executor->player->CancelPlay();
}

int TtsThreadMgr::Pause(int64_t handle) {
  std::shared_ptr<TtsExecutor> executor = Find(handle, "Pause");
  if (!executor) return CorvTts::kTtsErrHandleNotRegistered;
  return executor->player->PausePlay();
}

int TtsThreadMgr::Resume(int64_t handle) {
  std::shared_ptr<TtsExecutor> executor = Find(handle, "Resume");
  if (!executor) return CorvTts::kTtsErrHandleNotRegistered;
  return executor->player->ResumePlay();
}

int TtsThreadMgr::SetParam(int64_t handle, const char* key, const char* value) {
  std::shared_ptr<TtsExecutor> executor = Find(handle, "SetParam");
  if (!executor) return CorvTts::kTtsErrHandleNotRegistered;
  orv::MutexLock lock(executor->mutex);
  return executor->params.SetParam(key, value);
}

// Answers null for an unknown handle, a null key or a key without a value. A few keys are answered
// here from the player's state or with fixed text; the rest come from the handle's record.
const char* TtsThreadMgr::GetParam(int64_t handle, const char* key) {
  std::shared_ptr<TtsExecutor> executor = Find(handle, "GetParam");
  if (!executor) return nullptr;
  LogV(kTag, "get param ...");
  if (key == nullptr) {
    LogV(kTag, "get param done");
    return nullptr;
  }
  const std::string name = key;
  if (name == "is_playing") {
    bool play_audio = false;
    bool is_playing = false;
    {
      orv::MutexLock lock(executor->mutex);
      play_audio = executor->params.params().play_audio;
      is_playing = executor->params.params().is_playing;
    }
    // With play_audio set the player is asked, otherwise the flag that the routine sets around
    // each task decides. The player is asked after the mutex is released.
    if (play_audio) return Answer(executor->player->IsPlaying() ? "1" : "0");
    return Answer(is_playing ? "1" : "0");
  }
  if (name == "model_sample_rate") return Answer("16000");
  if (name == "is_pause") return Answer(executor->player->IsPause() ? "true" : "false");
  if (name == "task_id") return Answer("");
  orv::MutexLock lock(executor->mutex);
  const char* value = executor->params.GetParam(key);
  // The value is copied while the mutex is still held, so a SetParam on another thread cannot
  // change it during the copy.
  return value != nullptr ? Answer(value) : nullptr;
}

// Tells the routine to end and waits for it where waiting is possible. `running` stays true when
// the thread was left or missed the deadline, and Release reads that to decide whether the player
// may be released now.
void TtsThreadMgr::JoinThread(int64_t handle, TtsExecutor& ex) {
  const long long h = static_cast<long long>(handle);
  LogI(kTag, "(%lld)join thread ...", h);
  ex.exit = true;
  ex.stop = true;
  {
    // Taking the mutex orders the notification after the routine's check of `exit`: the routine
    // either sees the flag or is already waiting and gets woken. Otherwise it could sleep through
    // a whole idle wait.
    orv::MutexLock lock(ex.mutex);
    ex.wake.notify_all();
  }
  if (ex.running.load()) {
    if (CorvTts::ServedTtsCaller() != nullptr || CorvTts::InLifecycleCallback(ex.player.get())) {
      // Served for a call made inside a callback, or a callback of the
      // player (a delivery, or the routine thread's end event) is inside an
      // init or a release (not waited for): the routine
      // thread runs that callback, or waits for the synthesis whose audio it
      // delivers. It ends by itself once the callback has returned, holding
      // its executor.
      threads_.Leave(std::to_string(handle));
    } else if (threads_.Stop(std::to_string(handle), false, CorvTts::BoundedWaitMs(join_wait_ms_.load()))) {
      ex.running = false;
    }
  }
  LogV(kTag, "(%lld)join thread done", h);
}

void TtsThreadMgr::PopThread(int64_t handle, TtsExecutor& ex, bool joined) {
  const long long h = static_cast<long long>(handle);
  LogI(kTag, "(%lld)pop thread ...", h);
  // A routine thread that missed its join deadline still uses the player:
  // the player is released with the executor when that thread lets go.
  if (joined) ex.player->Release();
  LogI(kTag, "(%lld)pop thread done", h);
}

// Gives the same error as an unregistered handle, so a submitter that loses the race with a
// release sees the same answer as one that comes after it.
int TtsThreadMgr::RefuseReleased(int64_t handle) {
  ErrMgr::ReportError(CorvTts::kTtsErrHandleNotRegistered, kTag, "(%lld)method:%s invalid",
                      static_cast<long long>(handle), "SubmitTask");
  return CorvTts::kTtsErrHandleNotRegistered;
}

// Marks the handle as ending but leaves it registered, so that Cancel can still find it before
// Release.
int TtsThreadMgr::BeginRelease(int64_t handle) {
  std::shared_ptr<TtsExecutor> executor = Find(handle, "Release");
  if (!executor) return CorvTts::kTtsErrHandleNotRegistered;
  orv::MutexLock lock(executor->mutex);
  executor->releasing = true;
  return 0;
}

// Takes the handle out of the map, ends its routine and releases its player. Refused inside a
// callback. Once the handle is out of the map the answer is 0, even when the thread did not end in
// time.
int TtsThreadMgr::Release(int64_t handle) {
  if (CorvTts::InTtsCallback()) {
    ErrMgr::ReportError(CorvTts::kTtsErrInvalidState, kTag, "(%lld)release inside a callback refused",
                        static_cast<long long>(handle));
    return CorvTts::kTtsErrInvalidState;
  }
  std::shared_ptr<TtsExecutor> executor;
  {
    orv::MutexLock lock(mutex_);
    auto found = executors_.find(handle);
    if (found == executors_.end()) {
      ErrMgr::ReportError(CorvTts::kTtsErrHandleNotRegistered, kTag, "(%lld)method:%s invalid",
                          static_cast<long long>(handle), "Release");
      return CorvTts::kTtsErrHandleNotRegistered;
    }
    LogI(kTag, "(%lld)method:%s valid", static_cast<long long>(handle), "Release");
    // Out of the map first: later calls answer 140006 while it ends.
    executor = found->second;
    executors_.erase(found);
  }
  JoinThread(handle, *executor);
  // A handle that never had a routine counts as joined, so its player is released here. Otherwise
  // `running` is false only after a successful join.
  PopThread(handle, *executor, !executor->running.load());
  LogI(kTag, "stop done");
  return 0;
}
