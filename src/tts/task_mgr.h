// The queue of texts waiting to be spoken on one synthesis handle.
//
// Four first-in-first-out lists, one per priority 0 to 3 (3 the most
// urgent); the routine thread always takes the oldest task of the most urgent
// non-empty list. A text that comes without a task id gets a fresh one. When
// a task arrives while more than kMaxTasks wait, the oldest task of the least
// urgent priority is dropped first (so at most kMaxTasks + 1 wait); tasks
// leave the queue without any event to the application. Log tag "TaskMgr".
//
// Thread-safety: every operation may be called from any thread; each holds
// the queue lock for its whole duration.
#ifndef ORV_TTS_TASK_MGR_H_
#define ORV_TTS_TASK_MGR_H_

#include <deque>
#include <string>

#include "core/thread_safety.h"

class TtsParams;

struct TtsTask {
  int priority = 0;
  std::string task_id;
  std::string text;
  TtsParams* params = nullptr;  // the handle's parameters; not owned
};

class TaskMgr {
 public:
  static constexpr int kPriorities = 4;
  static constexpr int kMaxTasks = 500;

  TaskMgr() = default;
  TaskMgr(const TaskMgr&) = delete;
  TaskMgr& operator=(const TaskMgr&) = delete;

  // False (and nothing changes) for a priority of 4 or more or a null text.
  bool InsertTask(unsigned int priority, const char* task_id, const char* text, TtsParams* params);
  // False when no task waits.
  bool PopTask(TtsTask* task);
  // Removes every waiting task whose id equals `task_id` byte for byte.
  void RemoveTask(const char* task_id);
  void Clear();
  bool IsEmpty();
  int Count();

 private:
  orv::Mutex mutex_;
  std::deque<TtsTask> lists_[kPriorities] GUARDED_BY(mutex_);
  int count_ GUARDED_BY(mutex_) = 0;
};

#endif  // ORV_TTS_TASK_MGR_H_
