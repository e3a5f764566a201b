// The callback threads' end at a release, without a JVM, over the fake VM
// of callback_threads_fixture.h: a thread stuck in Java past the release's
// wait, of each kind, which delivers what it was handed itself once its
// callback returns, or one still ending at the wait's bound; a thread left
// between two callbacks; a release from inside a callback; a thread waiting
// inside a callback for the lifecycle lock a release holds; the audio
// requests while a dialog release runs.
#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "callback_threads_fixture.h"
#include "core/thread_safety.h"
#include "jni/callback_threads.h"
#include "jni/jni_message.h"
#include "jni/lifecycle_lock.h"
#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/wait.h"

namespace {

using namespace orv::test;  // NOLINT
using orvjni::CallbackKind;
using orvjni::JavaCallbackThread;
using std::chrono::milliseconds;

// The exit refused by a full queue: the release hands the queued events to
// the thread, nothing to its caller, and the thread, once its callback
// returns, delivers them in order and ends. The thread is inside the first
// event's callback before the rest is queued: a queue it had filled before
// taking that event would drop some and then take a later one.
TEST_F(CallbackThreadsTest, AThreadStuckInJavaBehindAFullQueueDeliversItsEventsInOrderAfterItsCallback) {
  JavaCallbackThread* thread = Start(CallbackKind::kEvent);
  auto inside = std::make_shared<orv::test::Latch>();
  auto let_go = std::make_shared<orv::test::Latch>();
  J().in_event = [inside, let_go] {
    inside->Set();
    let_go->Wait(std::chrono::seconds(10));
  };
  orvjni::OnEventCallback(nullptr, 0, 0, nullptr, nullptr, false, 0);
  ASSERT_TRUE(inside->Wait(std::chrono::seconds(5)));
  for (int i = 1; i < 1100; ++i) orvjni::OnEventCallback(nullptr, 0, 0, nullptr, nullptr, false, i);
  thread->AskExit();  // refused by the full queue: flagged
  JavaCallbackThread::Taken taken;
  EXPECT_FALSE(thread->WaitEnd(100, &taken));
  EXPECT_TRUE(taken.empty()) << "handed to the caller, not to the thread that was to deliver it";
  EXPECT_LE(J().EventCount(), 1u) << "delivered beside the stuck callback";
  let_go->Set();
  ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }));
  const std::vector<int> codes = JavaEventCodes();
  EXPECT_GE(codes.size(), 1024u);  // the first, and the queue's 1024 but the one the thread may have taken
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], static_cast<int>(i));
}

// The same thread, its callback returned within the release's wait, still
// ending (detaching) at the wait's bound: an event queued meanwhile goes to
// the release's caller, not to a thread that delivers nothing more.
TEST_F(CallbackThreadsTest, AThreadEndingAtTheReleasesBoundLeavesWhatCameMeanwhileToTheRelease) {
  JavaCallbackThread* thread = Start(CallbackKind::kEvent);
  auto inside = std::make_shared<orv::test::Latch>();
  auto let_go = std::make_shared<orv::test::Latch>();
  auto detaching = std::make_shared<orv::test::Latch>();
  auto let_detach = std::make_shared<orv::test::Latch>();
  J().in_event = [inside, let_go] {
    inside->Set();
    let_go->Wait(std::chrono::seconds(10));
  };
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    J().in_detach = [detaching, let_detach] {
      detaching->Set();
      let_detach->Wait(std::chrono::seconds(10));
    };
  }
  orvjni::OnEventCallback(nullptr, 0, 0, nullptr, nullptr, false, 0);
  ASSERT_TRUE(inside->Wait(std::chrono::seconds(5)));
  for (int i = 1; i < 1100; ++i) orvjni::OnEventCallback(nullptr, 0, 0, nullptr, nullptr, false, i);
  thread->AskExit();  // refused by the full queue: flagged
  let_go->Set();      // it ends after this callback, freeing what is queued
  ASSERT_TRUE(detaching->Wait(std::chrono::seconds(5)));
  orvjni::OnEventCallback(nullptr, 12, 0, nullptr, nullptr, true, 2000);
  JavaCallbackThread::Taken taken;
  EXPECT_FALSE(thread->WaitEnd(100, &taken));
  EXPECT_EQ(taken.size(), 1u) << "handed to a thread that delivers nothing more";
  let_detach->Set();
  ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }));
  JavaCallbackThread::DeliverTaken(&fake_env, reinterpret_cast<jobject>(&host_object), CallbackKind::kEvent,
                                   &taken);
  EXPECT_EQ(JavaEventCodes(), (std::vector<int>{0, 2000}));
}

// A thread stuck in a Java callback past the release wait, of each kind: the
// release hands what the thread was handed (the release's selection) to the
// thread, nothing to its caller, and nothing is delivered while that
// callback still runs; the thread, once it returns, delivers it, in order,
// then ends, taking nothing of what was queued after the release.
struct StuckCase {
  const char* name;
  CallbackKind kind;
  std::function<void()> Java::*hook;  // where the thread is stuck
  std::function<void()> first;        // what it is stuck in (on a thread of its own)
  std::function<void()> rest;         // queued behind it
  std::function<void()> late;         // queued after the release
  std::function<std::vector<int>()> seen;
  std::vector<int> expected;  // seen once the thread delivered
  int by_release;             // the calls the thread makes after its callback
};

const std::vector<char> kAudio(640, 0x11);

const StuckCase kStuckCases[] = {
    {"Synthesis", CallbackKind::kTts, &Java::in_tts_event, [] { orvjni::OnTtsEvent(nullptr, 0, "t1", 0); },
     [] {
       orvjni::ttsUserDataCallback(nullptr, nullptr, 0, kAudio.data(), static_cast<int>(kAudio.size()), "t1");
       orvjni::OnTtsVolume(nullptr, 7, 0);
       orvjni::OnTtsEvent(nullptr, 2, "t1", 0);
     },
     [] { orvjni::OnTtsEvent(nullptr, 0, "t2", 0); }, [] { return JavaTtsEvents(); }, {0, 2}, 1},
    {"Dialog", CallbackKind::kEvent, &Java::in_event,
     [] { orvjni::OnEventCallback(nullptr, 0, 0, nullptr, nullptr, false, 1); },
     [] {
       orvjni::OnEventCallback(nullptr, 12, 0, nullptr, nullptr, true, 2);
       orvjni::OnEventCallback(nullptr, 7, 0, nullptr, nullptr, true, 3);
     },
     [] { orvjni::OnEventCallback(nullptr, 0, 0, nullptr, nullptr, false, 4); }, [] { return JavaEventCodes(); },
     {1, 2, 3}, 2},
    {"Audio", CallbackKind::kAudio, &Java::in_need_audio,
     [] {
       std::vector<char> buffer(640, 0x5A);
       orvjni::OnNeedAudioData(nullptr, buffer.data(), 640);
     },
     [] {
       float level = -20.0f;
       orvjni::OnRmsChanged(nullptr, &level, 0);
       orvjni::OnAudioStateChanged(nullptr, 1);  // each answered at the need-audio wait
       std::vector<char> buffer(640, 0x5A);
       orvjni::OnNeedAudioData(nullptr, buffer.data(), 640);
       orvjni::OnAudioStateChanged(nullptr, 2);
     },
     [] { orvjni::OnAudioStateChanged(nullptr, 3); }, [] { return JavaStates(); }, {1, 2}, 2},
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckThreadTable : public CallbackThreadsTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckThreadTable, AThreadLeftStuckInJavaDeliversWhatItWasHandedAfterItsCallback) {
  const StuckCase& c = GetParam();
  JavaCallbackThread* thread = Start(c.kind);
  auto inside = std::make_shared<orv::test::Latch>();
  auto let_go = std::make_shared<orv::test::Latch>();
  J().*c.hook = [inside, let_go] {
    inside->Set();
    let_go->Wait(std::chrono::seconds(10));
  };
  orv::test::ScopedThread first(c.first, [let_go] { let_go->Set(); });
  ASSERT_TRUE(inside->Wait(std::chrono::seconds(5)));
  const std::vector<int> stuck_seen = c.seen();
  c.rest();
  thread->AskExit();
  JavaCallbackThread::Taken taken;
  bool ended = true;
  EXPECT_LT(orv::test::Timed([&] { ended = thread->WaitEnd(300, &taken); }), 3000);
  EXPECT_FALSE(ended);
  EXPECT_TRUE(taken.empty()) << "handed to the caller, not to the thread that was to deliver it";
  c.late();
  const int calls = J().Calls();
  JavaCallbackThread::DeliverTaken(&fake_env, reinterpret_cast<jobject>(&host_object), c.kind, &taken);
  EXPECT_EQ(c.seen(), stuck_seen) << "delivered by the release, the thread still inside its callback";
  EXPECT_EQ(J().Calls(), calls) << "a call beside the stuck callback";
  let_go->Set();
  first.Join();
  ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }));
  EXPECT_EQ(c.seen(), c.expected) << "the left thread's deliveries after its callback";
  EXPECT_EQ(J().Calls(), calls + c.by_release) << "what a release does not deliver came";
  EXPECT_EQ(orvjni::LiveMessages(), 1) << "what was queued after the release stays queued";
}

INSTANTIATE_TEST_SUITE_P(Kinds, StuckThreadTable, ::testing::ValuesIn(kStuckCases),
                         [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

// A thread left between two callbacks, its queue emptied by the release
// (its exit message too): woken, it ends, taking nothing more from the
// queue (the next init's by then).
TEST_F(CallbackThreadsTest, AThreadLeftBetweenCallbacksTakesNothingMoreAndEnds) {
  JavaCallbackThread* tts = Start(CallbackKind::kTts);
  orvjni::OnTtsEvent(nullptr, 0, "t1", 0);
  ASSERT_TRUE(orv::test::WaitUntil([] { return JavaTtsEvents().size() == 1; }));
  JavaCallbackThread::Taken taken;
  EXPECT_FALSE(tts->WaitEnd(100, &taken));
  EXPECT_TRUE(taken.empty());
  ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }, milliseconds(2000)))
      << "the left thread still sleeps on its queue";
  orvjni::OnTtsEvent(nullptr, 0, "t2", 0);
  EXPECT_EQ(JavaTtsEvents(), std::vector<int>{0});
  EXPECT_EQ(orvjni::LiveMessages(), 2) << "the left thread took from its queue: the release's wake-up and t2's "
                                          "event stay queued";
}

// A release from inside onNeedAudio: the pause and the close it queued reach
// Java inside the release, on the audio thread; a need-audio request queued
// with them is answered 0 and never reaches Java.
TEST_F(CallbackThreadsTest, AReleaseInsideAJavaAudioCallbackDeliversItsStatesFirst) {
  JavaCallbackThread* audio = Start(CallbackKind::kAudio);
  orvjni::SetNeedAudioWaitMs(5000);
  auto inside = std::make_shared<orv::test::Latch>();
  auto released = std::make_shared<orv::test::Latch>();
  auto returning = std::make_shared<orv::test::Latch>();
  auto delivered_inside = std::make_shared<std::vector<int>>();
  J().in_need_audio = [=] {
    const orvjni::JavaAudioCallIn call_in;
    inside->Set();
    released->Wait(std::chrono::seconds(10));
    audio->TakeQueuedForRelease();  // what native_release does once the SDK is released
    audio->DeliverQueuedForRelease();
    *delivered_inside = JavaStates();
    returning->Set();
  };
  std::vector<char> buffer(640, 0x5A);
  orvjni::OnNeedAudioData(nullptr, buffer.data(), 640);
  ASSERT_TRUE(inside->Wait(std::chrono::seconds(1)));
  EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, buffer.data(), 640), 0);
  orvjni::OnAudioStateChanged(nullptr, 1);
  orvjni::OnAudioStateChanged(nullptr, 2);
  const int calls = J().calls;
  released->Set();
  ASSERT_TRUE(returning->Wait(std::chrono::seconds(5)));
  ASSERT_TRUE(orv::test::WaitUntil([] { return orvjni::LiveMessages() == 0; }));
  EXPECT_EQ(*delivered_inside, (std::vector<int>{1, 2}));
  EXPECT_EQ(J().calls, calls + 2) << "the queued need-audio request reached Java";
}

// A release from inside onTtsEvent: the synthesis events queued by then (the
// event 2 of the text the release ends) reach Java inside the release, on the
// synthesis thread; the audio and the volume queued with them never reach it.
TEST_F(CallbackThreadsTest, AReleaseInsideASynthesisCallbackDeliversItsEventsOnly) {
  JavaCallbackThread* tts = Start(CallbackKind::kTts);
  auto inside = std::make_shared<orv::test::Latch>();
  auto released = std::make_shared<orv::test::Latch>();
  auto returning = std::make_shared<orv::test::Latch>();
  auto delivered_inside = std::make_shared<std::vector<int>>();
  J().in_tts_event = [=] {
    inside->Set();
    released->Wait(std::chrono::seconds(10));
    tts->TakeQueuedForRelease();  // what native_tts_release does once the SDK is released
    tts->DeliverQueuedForRelease();
    *delivered_inside = JavaTtsEvents();
    returning->Set();
  };
  orvjni::OnTtsEvent(nullptr, 0, "t1", 0);
  ASSERT_TRUE(inside->Wait(std::chrono::seconds(5)));
  const std::vector<char> audio(640, 0x11);
  orvjni::ttsUserDataCallback(nullptr, nullptr, 0, audio.data(), static_cast<int>(audio.size()), "t1");
  orvjni::OnTtsVolume(nullptr, 7, 0);
  orvjni::OnTtsEvent(nullptr, 2, "t1", 0);
  const int calls = J().calls;
  released->Set();
  ASSERT_TRUE(returning->Wait(std::chrono::seconds(5)));
  ASSERT_TRUE(orv::test::WaitUntil([] { return orvjni::LiveMessages() == 0; }));
  EXPECT_EQ(*delivered_inside, (std::vector<int>{0, 2}));
  EXPECT_EQ(J().calls, calls + 1) << "the queued audio or volume reached Java";
}

// A dialog release meeting a stuck onNeedAudio: from its call on, the audio
// requests do not wait for the stuck thread (a state change already waiting
// is woken, later ones are queued at once, need audio answers 0), so the
// release's own wait for that thread bounds them; the open queued behind
// the stuck callback never reaches Java, the pause and the close come after
// that callback, on its thread.
TEST_F(CallbackThreadsTest, ADialogReleaseQueuesTheAudioRequestsWithoutWaitingAndDropsTheOpen) {
  JavaCallbackThread* audio = Start(CallbackKind::kAudio);
  orvjni::SetNeedAudioWaitMs(5000);
  auto inside = std::make_shared<orv::test::Latch>();
  auto let_go = std::make_shared<orv::test::Latch>();
  J().in_need_audio = [inside, let_go] {
    inside->Set();
    let_go->Wait(std::chrono::seconds(10));
  };
  orv::test::ScopedThread stuck(
      [] {
        std::vector<char> buffer(640, 0x5A);
        orvjni::OnNeedAudioData(nullptr, buffer.data(), 640);
      },
      [let_go] { let_go->Set(); });
  ASSERT_TRUE(inside->Wait(std::chrono::seconds(5)));
  long long open_ms = -1;
  orv::test::ScopedThread open([&] { open_ms = orv::test::Timed([] { orvjni::OnAudioStateChanged(nullptr, 0); }); });
  // Queued behind the stuck request: it waits for its answer.
  ASSERT_TRUE(orv::test::WaitUntil([] { return orvjni::LiveMessages() == 2; }));
  long long released_ms = -1;
  {
    const orvjni::JavaDialogRelease releasing;
    released_ms = orv::test::Timed([] {
      orvjni::OnAudioStateChanged(nullptr, 1);
      std::vector<char> buffer(640, 0x5A);
      EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, buffer.data(), 640), 0);
      orvjni::OnAudioStateChanged(nullptr, 2);
    });
    open.Join();
    audio->AskExit();
    JavaCallbackThread::Taken taken;
    EXPECT_FALSE(audio->WaitEnd(100, &taken));
    EXPECT_TRUE(taken.empty());
  }
  EXPECT_LT(open_ms, 2000) << "ms, a state change waiting as the release began";
  EXPECT_LT(released_ms, 2000) << "ms, the requests made while the release runs";
  EXPECT_EQ(JavaStates(), std::vector<int>{}) << "delivered beside the stuck callback";
  let_go->Set();
  stuck.Join();
  ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }));
  EXPECT_EQ(JavaStates(), (std::vector<int>{1, 2})) << "the open reached Java, or the pause and the close did not";
}

// While a dialog release runs, an audio open reaches Java neither from a
// thread that goes on delivering (its callbacks return) nor through a
// thread stuck in one (the case above); the states after it do, at once.
TEST_F(CallbackThreadsTest, ADialogReleaseLetsNoAudioOpenThrough) {
  Start(CallbackKind::kAudio);
  orvjni::SetNeedAudioWaitMs(5000);
  {
    const orvjni::JavaDialogRelease releasing;
    orvjni::OnAudioStateChanged(nullptr, 0);
    orvjni::OnAudioStateChanged(nullptr, 1);
    ASSERT_TRUE(orv::test::WaitUntil([] { return orvjni::LiveMessages() == 0; }));
  }
  EXPECT_EQ(JavaStates(), std::vector<int>{1}) << "the open reached Java while the release ran";
  orvjni::OnAudioStateChanged(nullptr, 0);
  EXPECT_EQ(JavaStates(), (std::vector<int>{1, 0})) << "an open after the release";
}

// An init or a release from inside onNeedAudio waits for the lifecycle lock
// that a release of another thread holds while it waits for this thread:
// that release gives up on it at once, not after its whole wait, takes what
// was queued for it by then (the exit message), and the thread, once its
// callback returns, ends without touching its queue again.
TEST_F(CallbackThreadsTest, AReleaseGivesUpAtOnceOnAThreadWaitingInsideACallbackForTheLifecycleLock) {
  JavaCallbackThread* audio = Start(CallbackKind::kAudio);
  auto waiting = std::make_shared<orv::test::Latch>();
  auto lock_free = std::make_shared<orv::test::Latch>();
  J().in_need_audio = [waiting, lock_free] {
    const JavaCallbackThread::WaitingForLifecycle in_lock_wait;
    waiting->Set();
    lock_free->Wait(std::chrono::seconds(10));
  };
  std::vector<char> buffer(640, 0x5A);
  orvjni::OnNeedAudioData(nullptr, buffer.data(), 640);
  ASSERT_TRUE(waiting->Wait(std::chrono::seconds(5)));
  audio->AskExit();
  bool ended = true;
  JavaCallbackThread::Taken taken;
  EXPECT_LT(orv::test::Timed([&] { ended = audio->WaitEnd(5000, &taken); }), 1000);
  EXPECT_FALSE(ended);
  EXPECT_TRUE(taken.empty()) << "handed to the thread, not to the release";
  float level = -20.0f;
  orvjni::OnRmsChanged(nullptr, &level, 0);  // queued behind the exit message: the next init's
  const int calls = J().calls;
  lock_free->Set();
  ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }));
  EXPECT_EQ(J().calls, calls) << "the thread delivered after the release gave up on it";
  EXPECT_EQ(orvjni::LiveMessages(), 1) << "the level stays queued";
}

// The same from inside onTtsEvent(0), the lock being either side's: the
// event 2 queued before the release gave up on the thread reaches Java on
// that thread once its init or release has the lock
// (DeliverQueuedForReleaseHere, what that call does once it lets go of the
// lock), inside it, or else once that callback has returned; the audio
// queued with it does not, and nothing queued after the give-up does.
class HandedOverTable : public CallbackThreadsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HandedOverTable, AThreadLeftWhileWaitingForALifecycleLockDeliversItsEventsOnceItHasTheLock) {
  const bool inside_the_call = GetParam();
  JavaCallbackThread* tts = Start(CallbackKind::kTts);
  auto waiting = std::make_shared<orv::test::Latch>();
  auto lock_free = std::make_shared<orv::test::Latch>();
  auto returning = std::make_shared<orv::test::Latch>();
  auto delivered_inside = std::make_shared<std::vector<int>>();
  J().in_tts_event = [=] {
    {
      const JavaCallbackThread::WaitingForLifecycle in_lock_wait;
      waiting->Set();
      lock_free->Wait(std::chrono::seconds(10));
    }
    if (inside_the_call) JavaCallbackThread::DeliverQueuedForReleaseHere();
    *delivered_inside = JavaTtsEvents();
    returning->Set();
  };
  orvjni::OnTtsEvent(nullptr, 0, "t1", 0);
  ASSERT_TRUE(waiting->Wait(std::chrono::seconds(5)));
  const std::vector<char> audio(640, 0x11);
  orvjni::ttsUserDataCallback(nullptr, nullptr, 0, audio.data(), static_cast<int>(audio.size()), "t1");
  orvjni::OnTtsEvent(nullptr, 2, "t1", 0);  // what the release ends the text with
  tts->AskExit();
  bool ended = true;
  JavaCallbackThread::Taken taken;
  EXPECT_LT(orv::test::Timed([&] { ended = tts->WaitEnd(5000, &taken); }), 1000);
  EXPECT_FALSE(ended);
  EXPECT_TRUE(taken.empty()) << "handed to the thread, not to the release";
  orvjni::OnTtsEvent(nullptr, 0, "t2", 0);  // queued after the give-up: the next init's
  EXPECT_EQ(JavaTtsEvents(), (std::vector<int>{0})) << "delivered before the thread had the lock";
  const int calls = J().calls;
  lock_free->Set();
  ASSERT_TRUE(returning->Wait(std::chrono::seconds(5)));
  ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }));
  EXPECT_EQ(*delivered_inside, inside_the_call ? (std::vector<int>{0, 2}) : (std::vector<int>{0}));
  EXPECT_EQ(JavaTtsEvents(), (std::vector<int>{0, 2})) << "t2's event reached Java on the left thread, or the "
                                                          "event 2 did not";
  EXPECT_EQ(J().calls, calls + 1) << "the audio reached Java";
  EXPECT_EQ(orvjni::LiveMessages(), 1) << "t2's event stays queued";
}

INSTANTIATE_TEST_SUITE_P(Delivery, HandedOverTable, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "InsideTheCall" : "AfterTheCallback";
                         });

// A lock that is free when tried; taken the way a lock held by another
// thread is (lock()), it holds until Let, so that a mark set on that path
// stays for a release's wait to see.
class CAPABILITY("mutex") FreeLock {
 public:
  bool try_lock() TRY_ACQUIRE(true) { return true; }
  void lock() ACQUIRE() { let_.Wait(std::chrono::seconds(10)); }
  void unlock() RELEASE() {}
  void Let() { let_.Set(); }

 private:
  orv::test::Latch let_;
};

// The lifecycle lock taken from inside onNeedAudio while a release waits
// for the audio thread: held by another thread (the release's, say), the
// release gives up on the thread at once and it ends once its callback
// returns; free, the thread is not marked as
// waiting, and the release waits for it as ever and sees it end.
class LifecycleLockTable : public CallbackThreadsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LifecycleLockTable, OnlyALockHeldElsewhereMarksTheCallbacksThreadAsWaiting) {
  const bool held = GetParam();
  orv::test::LogCapture log;
  JavaCallbackThread* audio = Start(CallbackKind::kAudio);
  auto held_lock = std::make_shared<orv::Mutex>();
  auto free_lock = std::make_shared<FreeLock>();
  auto entered = std::make_shared<orv::test::Latch>();
  J().in_need_audio = [held, held_lock, free_lock, entered] {
    entered->Set();
    if (held) {
      const orvjni::LifecycleLock lock(*held_lock);
    } else {
      const orvjni::BasicLifecycleLock<FreeLock> lock(*free_lock);
    }
  };
  bool was_entered = false;
  bool ended = !held;
  long long took = -1;
  // The request waits for its answer long enough for any machine; the test
  // does not wait for it.
  orvjni::SetNeedAudioWaitMs(5000);
  std::unique_ptr<orv::test::ScopedThread> asker;
  auto release = [&] {
    asker = std::make_unique<orv::test::ScopedThread>([] {
      std::vector<char> buffer(640, 0x5A);
      orvjni::OnNeedAudioData(nullptr, buffer.data(), 640);
    });
    was_entered = entered->Wait(std::chrono::seconds(5));
    if (!was_entered) return;
    audio->AskExit();
    JavaCallbackThread::Taken taken;
    took = orv::test::Timed([&] { ended = audio->WaitEnd(5000, &taken); });
  };
  if (held) {
    const orv::MutexLock hold(*held_lock);  // as a release on another thread holds it
    release();
  } else {
    release();
  }
  free_lock->Let();
  asker.reset();
  ASSERT_TRUE(was_entered);
  EXPECT_EQ(ended, !held) << (held ? "the release waited for a thread waiting for its lock"
                                   : "the release left a thread that took a free lock");
  if (held) {
    EXPECT_LT(took, 1000) << "ms, the release's wait for a thread waiting for its lock";
  }
  EXPECT_EQ(log.Contains("waits inside a callback for an init or a release"), held);
  ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Locks, LifecycleLockTable, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "HeldByAnotherThread" : "Free";
                         });

}  // namespace
