/*
 * Hands texts from the threads that submit them to the one that speaks them, through lists indexed
 * by priority. Inserting files a task at the back of its list; popping scans from the highest
 * index down and moves the front task out. One running total covers the lists, and the size limit
 * and emptiness test read it alone, so whatever adds or removes a task must adjust it under the
 * same lock.
 */
#include "tts/task_mgr.h"

#include "core/log.h"
#include "core/thread_safety.h"
#include "core/uuid.h"

namespace {
const char kTag[] = "TaskMgr";
}  // namespace

bool TaskMgr::InsertTask(unsigned int priority, const char* task_id, const char* text, TtsParams* params) {
  // A caller's negative int wraps to a huge unsigned value, so this one test keeps the index into
  // lists_ in range.
  if (priority >= static_cast<unsigned int>(kPriorities)) {
    LogE(kTag, "priority-range:[0, %d);priority=%d;InsertTask failed", kPriorities, static_cast<int>(priority));
    return false;
  }
  if (text == nullptr) {
    LogI(kTag, "text is nullptr or text is nullptr");
    return false;
  }
  TtsTask task;
  task.priority = static_cast<int>(priority);
  task.task_id = (task_id != nullptr && task_id[0] != '\0') ? std::string(task_id) : generateUuid();
  task.text = text;
  task.params = params;
  orv::MutexLock lock(mutex_);
  LogI(kTag, "push task:%s; task_number:%d...", text, count_);
  if (count_ > kMaxTasks) {
    LogI(kTag, "Cache up to %d tasks and one will be deleted", kMaxTasks);
    // Scans upward from priority 0 and stops after one removal: with 501 waiting the total falls
    // to 500, and the push below restores 501.
    for (std::deque<TtsTask>& list : lists_) {
      if (list.empty()) continue;
      list.pop_front();
      --count_;
      break;
    }
  }
  lists_[priority].push_back(std::move(task));
  ++count_;
  LogI(kTag, "push task:%s; task_number:%d", text, count_);
  return true;
}

bool TaskMgr::PopTask(TtsTask* task) {
  if (task == nullptr) return false;
  orv::MutexLock lock(mutex_);
  for (int priority = kPriorities - 1; priority >= 0; --priority) {
    std::deque<TtsTask>& list = lists_[priority];
    if (list.empty()) continue;
    *task = std::move(list.front());
    list.pop_front();
    --count_;
    LogI(kTag, "pop task: id=%s; text=%s; priority=%d, task_number=%d", task->task_id.c_str(), task->text.c_str(),
         task->priority, count_);
    return true;
  }
  if (count_ > 0) LogE(kTag, "pop one task failed");
  return false;
}

void TaskMgr::RemoveTask(const char* task_id) {
  if (task_id == nullptr) return;
  orv::MutexLock lock(mutex_);
  for (int priority = kPriorities - 1; priority >= 0; --priority) {
    std::deque<TtsTask>& list = lists_[priority];
    for (auto it = list.begin(); it != list.end();) {
      if (it->task_id == task_id) {
        // erase returns the element after the removed one, so advancing here too would skip a
        // task.
        it = list.erase(it);
        --count_;
      } else {
        ++it;
      }
    }
  }
}

void TaskMgr::Clear() {
  orv::MutexLock lock(mutex_);
  for (std::deque<TtsTask>& list : lists_) list.clear();
  count_ = 0;
}

bool TaskMgr::IsEmpty() {
  orv::MutexLock lock(mutex_);
  return count_ <= 0;
}

int TaskMgr::Count() {
  orv::MutexLock lock(mutex_);
  return count_;
}
