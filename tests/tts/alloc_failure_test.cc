// A long text whose copies fail for memory: the n-th large allocation made
// while the text is played fails (n = 1, 2, ... until the text goes its whole
// way without one failing). Whatever allocation fails, a play that answered
// 0 ends its text with exactly one end event, nothing of the text follows
// that end, and the next text is spoken; a play that answered an error sends
// nothing for its text.
//
// The process's operator new is replaced (this binary only): large
// allocations are counted, and the chosen one throws std::bad_alloc, while a
// row is armed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "tts/tts_codes.h"
#include "tts/ttssdk_itf.h"

namespace {

// Only the long text's copies are this large.
constexpr size_t kLarge = 200000;
constexpr size_t kLongText = 300000;

std::atomic<bool> g_armed{false};
std::atomic<int> g_large{0};    // large allocations seen while armed
std::atomic<int> g_fail_at{0};  // the one that fails (1-based)
std::atomic<int> g_failed{0};

void* Allocate(size_t size) {
  if (size >= kLarge && g_armed.load()) {
    if (g_large.fetch_add(1) + 1 == g_fail_at.load()) {
      g_failed.fetch_add(1);
      throw std::bad_alloc();
    }
  }
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// These are the matching deallocations of the operator new above (malloc);
// the compiler, inlining them into code that called new, cannot tell.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using orv::test::AppRecorder;
using orv::test::ExpectNothingAfterEnd;
using orv::test::kSpoken;
using orv::test::TtsEngineTest;

constexpr auto kEndWait = std::chrono::seconds(5);
// More rows than the text's way has large allocations.
constexpr int kMaxRows = 60;

int EndsOf(const std::string& task_id) {
  int ends = 0;
  for (int event : AppRecorder().EventsOf(task_id)) {
    ends += event == CorvTts::kTtsEventEnd || event == CorvTts::kTtsEventCancel || event == CorvTts::kTtsEventError;
  }
  return ends;
}

class TtsAllocFailureTest : public TtsEngineTest {
 protected:
  void TearDown() override {
    g_armed.store(false);
    TtsEngineTest::TearDown();
  }
};

TEST_F(TtsAllocFailureTest, EachLargeCopyOfALongTextFailingEndsTheTextOnce) {
  ASSERT_EQ(Init(), 0);
  const std::string long_text(kLongText, 'a');
  bool went_through = false;
  int failed_rows = 0;
  for (int fail_at = 1; fail_at <= kMaxRows && !went_through; ++fail_at) {
    SCOPED_TRACE("large allocation " + std::to_string(fail_at));
    const std::string id = "long-" + std::to_string(fail_at);
    g_large.store(0);
    g_failed.store(0);
    g_fail_at.store(fail_at);
    g_armed.store(true);
    const int played = ttssdk_play("1", id.c_str(), long_text.c_str());
    const bool ended = played != 0 || AppRecorder().WaitEnd(id, kEndWait);
    g_armed.store(false);
    const bool failed = g_failed.load() != 0;
    failed_rows += failed ? 1 : 0;
    if (played != 0) {
      EXPECT_TRUE(failed) << "play answered " << played;
      EXPECT_EQ(played, CorvTts::kTtsErrPrepareTask);
      EXPECT_TRUE(AppRecorder().EventsOf(id).empty());
    } else {
      ASSERT_TRUE(ended) << "the text got no end event";
      went_through = !failed;
      if (went_through) {
        EXPECT_EQ(AppRecorder().EventsOf(id), kSpoken);
      }
    }
    const std::string next = "next-" + std::to_string(fail_at);
    ASSERT_EQ(ttssdk_play("1", next.c_str(), "the next text"), 0);
    ASSERT_TRUE(AppRecorder().WaitEnd(next, kEndWait));
    EXPECT_EQ(AppRecorder().EventsOf(next), kSpoken);
    // Exactly one end, and nothing after it, also once the next text is over.
    if (played == 0) {
      EXPECT_EQ(EndsOf(id), 1);
      ExpectNothingAfterEnd(id);
    }
  }
  EXPECT_TRUE(went_through) << "the long text never went its whole way";
  // The way has several large copies (the queue's, the player's, the request's...).
  EXPECT_GE(failed_rows, 3);
}

}  // namespace
