// The task queue: priority order, ids, the limit, removal.
#include "tts/task_mgr.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// Drains the queue and returns the ids in the order they came out, so a test can compare one list
// to check order and contents together. It stops at the first PopTask that returns false, which
// leaves the queue empty for any check that follows.
std::vector<std::string> PopAll(TaskMgr* queue) {
  std::vector<std::string> ids;
  TtsTask task;
  while (queue->PopTask(&task)) ids.push_back(task.task_id);
  return ids;
}

TEST(TaskMgr, PopsMostUrgentFirstInArrivalOrder) {
  TaskMgr queue;
  // A higher number is more urgent, and equal priorities keep arrival order: both 3s leave first
  // (t2, t4), then t6 at 2, then t1 and t3 at 1, and t5 at 0 last.
  const std::pair<unsigned, const char*> inserts[] = {{1, "t1"}, {3, "t2"}, {1, "t3"}, {3, "t4"}, {0, "t5"}, {2, "t6"}};
  for (const auto& insert : inserts) ASSERT_TRUE(queue.InsertTask(insert.first, insert.second, "text", nullptr));
  EXPECT_EQ(queue.Count(), 6);
  EXPECT_EQ(PopAll(&queue), (std::vector<std::string>{"t2", "t4", "t6", "t1", "t3", "t5"}));
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(TaskMgr, CarriesTextAndParametersAndMakesIdsWhenMissing) {
  TaskMgr queue;
  // A made-up address that is only compared, never dereferenced here; it shows that the same
  // pointer comes back out.
  auto* params = reinterpret_cast<TtsParams*>(0x10);
  ASSERT_TRUE(queue.InsertTask(2, nullptr, "hello", params));
  // An empty id counts as missing, just like a null one, and each task must get its own 32-digit
  // lowercase hex id.
  ASSERT_TRUE(queue.InsertTask(2, "", "world", params));
  TtsTask first, second;
  ASSERT_TRUE(queue.PopTask(&first));
  ASSERT_TRUE(queue.PopTask(&second));
  const std::regex hex32("^[0-9a-f]{32}$");
  EXPECT_TRUE(std::regex_match(first.task_id, hex32)) << first.task_id;
  EXPECT_TRUE(std::regex_match(second.task_id, hex32)) << second.task_id;
  EXPECT_NE(first.task_id, second.task_id);
  EXPECT_EQ(first.text, "hello");
  EXPECT_EQ(first.priority, 2);
  EXPECT_EQ(first.params, params);
}

TEST(TaskMgr, RefusesBadPriorityAndNullText) {
  orv::test::LogCapture log;
  TaskMgr queue;
  EXPECT_FALSE(queue.InsertTask(4, "a", "x", nullptr));
  EXPECT_TRUE(log.Contains("priority-range:[0, 4);priority=4;InsertTask failed", "Xelt::TaskMgr"));
  // The cast wraps to the largest unsigned value, which the range check must refuse, while the log
  // is expected to show it as -1.
  EXPECT_FALSE(queue.InsertTask(static_cast<unsigned>(-1), "a", "x", nullptr));
  EXPECT_TRUE(log.Contains("priority=-1;InsertTask failed"));
  EXPECT_FALSE(queue.InsertTask(0, "a", nullptr, nullptr));
  EXPECT_TRUE(log.Contains("text is nullptr or text is nullptr"));
  EXPECT_TRUE(queue.IsEmpty());
  // Empty text is accepted; only null is refused.
  EXPECT_TRUE(queue.InsertTask(0, "a", "", nullptr));
  EXPECT_FALSE(queue.IsEmpty());
}

TEST(TaskMgr, AtTheLimitDropsOldestOfLeastUrgentPriority) {
  orv::test::LogCapture log;
  TaskMgr queue;
  ASSERT_TRUE(queue.InsertTask(3, "urgent", "x", nullptr));
  ASSERT_TRUE(queue.InsertTask(1, "old-low", "x", nullptr));
  // Adds 498 tasks, so with the two above the queue holds exactly 500.
  for (int i = 0; i < TaskMgr::kMaxTasks - 2; ++i) ASSERT_TRUE(queue.InsertTask(2, "mid", "x", nullptr));
  // Inserting at 500 still evicts nothing, so the count can reach 501.
  ASSERT_TRUE(queue.InsertTask(1, "new-low", "x", nullptr));
  ASSERT_EQ(queue.Count(), 501);
  EXPECT_FALSE(log.Contains("one will be deleted"));
  // Starting from 501, this insert drops one task and adds one, so the count stays put. The victim
  // is old-low, the earliest arrival at priority 1, the lowest level in use.
  ASSERT_TRUE(queue.InsertTask(3, "last", "x", nullptr));
  EXPECT_EQ(queue.Count(), 501);
  EXPECT_TRUE(log.Contains("Cache up to 500 tasks and one will be deleted"));
  std::vector<std::string> ids = PopAll(&queue);
  ASSERT_EQ(ids.size(), 501u);
  EXPECT_EQ(ids.front(), "urgent");
  EXPECT_EQ(ids[1], "last");
  EXPECT_EQ(ids.back(), "new-low");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "old-low"), 0);
}

TEST(TaskMgr, RemovesEveryTaskWithAnIdAndClears) {
  TaskMgr queue;
  // The ids repeat within priority 3, so one RemoveTask call must take out all three.
  for (const char* id : {"a", "b", "a", "c", "a"}) queue.InsertTask(id[0] == 'a' ? 3 : 0, id, "x", nullptr);
  queue.RemoveTask("a");
  EXPECT_EQ(queue.Count(), 2);
  queue.RemoveTask("zzz");
  queue.RemoveTask(nullptr);
  EXPECT_EQ(queue.Count(), 2);
  EXPECT_EQ(PopAll(&queue), (std::vector<std::string>{"b", "c"}));
  queue.InsertTask(1, "d", "x", nullptr);
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(TaskMgr, PopOnEmptyQueueLogsNothing) {
  orv::test::LogCapture log;
  TaskMgr queue;
  TtsTask task;
  EXPECT_FALSE(queue.PopTask(&task));
  // The capture must be wholly empty, so a message of any kind fails the test.
  EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
