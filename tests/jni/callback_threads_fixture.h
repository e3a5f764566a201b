// The fake Java VM and the fixture the callback threads' tests share
// (callback_threads_test.cc, callback_threads_release_test.cc, one program):
// a small fake of the JNI function tables stands in for the VM, so these
// cases run under ThreadSanitizer and AddressSanitizer too (the JVM tests
// cannot). The fake counts its local references, so a reference a loop
// forgets shows as well. The fake's tables are in callback_threads_test.cc.
#ifndef ORV_TESTS_JNI_CALLBACK_THREADS_FIXTURE_H_
#define ORV_TESTS_JNI_CALLBACK_THREADS_FIXTURE_H_

#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jni/callback_threads.h"
#include "jni/java_cache.h"
#include "jni/jni_message.h"
#include "support/wait.h"

namespace orv::test {

struct FakeObject {
  std::vector<char> bytes;  // byte arrays
  std::u16string text;      // strings
  int kind = 0;             // 1 array, 2 string, 3 result object, 4 class or global
  std::string result_text;  // result objects: their string
};

// What "Java" does, set by each test.
struct Java {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "event:code:finish:kws|asr:text"
  std::vector<int> volumes;
  std::vector<std::u16string> asr_texts;  // the texts of the AsrResult objects, in order
  int need_audio_answer = -1;  // -1: the length asked for
  bool throw_next = false;     // the next call leaves an exception pending
  bool pending = false;
  bool block = false;          // calls wait while set
  int live_locals = 0;
  int calls = 0;
  std::vector<int> states;     // onOrvAudioStateChanged_ calls
  std::vector<int> tts_events;  // onOrvTtsEventCallback_ calls
  // Run once inside the next onOrvNeedAudioData_ (onOrvTtsEventCallback_)
  // call, on the audio (synthesis) thread: Java calling a native method from
  // its callback.
  std::function<void()> in_need_audio;
  std::function<void()> in_tts_event;
  std::function<void()> in_event;  // the same in the next onOrvEventCallback_ call
  std::function<void()> in_detach;  // run once in the next DetachCurrentThread

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return !block; });
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(mutex);
    block = false;
    changed.notify_all();
  }
  int Locals() {
    std::lock_guard<std::mutex> lock(mutex);
    return live_locals;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  size_t EventCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
};

// The one "Java" of the program.
Java& J();

extern JNIEnv fake_env;
extern JavaVM fake_vm;
extern std::atomic<int> attached;  // threads attached to the fake VM
extern FakeObject host_object;     // the NativeOrv object the callbacks go to

inline std::vector<int> JavaTtsEvents() {
  std::lock_guard<std::mutex> lock(J().mutex);
  return J().tts_events;
}
inline std::vector<int> JavaStates() {
  std::lock_guard<std::mutex> lock(J().mutex);
  return J().states;
}
inline std::vector<int> JavaEventCodes() {
  std::lock_guard<std::mutex> lock(J().mutex);
  std::vector<int> codes;
  for (const std::string& e : J().events) codes.push_back(std::stoi(e.substr(e.find(':') + 1)));
  return codes;
}

class CallbackThreadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvjni::SetJavaVm(&fake_vm);
    orvjni::init_jni(&fake_env);
  }
  void SetUp() override {
    std::lock_guard<std::mutex> lock(J().mutex);
    J().events.clear();
    J().volumes.clear();
    J().asr_texts.clear();
    J().need_audio_answer = -1;
    J().throw_next = false;
    J().block = false;
    J().states.clear();
    J().tts_events.clear();
    J().in_need_audio = nullptr;
    J().in_tts_event = nullptr;
    J().in_event = nullptr;
    J().in_detach = nullptr;
    orvjni::SetNeedAudioWaitMs(200);
  }
  void TearDown() override {
    J().Unblock();
    for (auto& thread : threads_) {
      thread->AskExit();
      orvjni::JavaCallbackThread::Taken taken;
      thread->WaitEnd(5000, &taken);
    }
    threads_.clear();
    ASSERT_TRUE(WaitUntil([] { return attached.load() == 0; }));
    for (auto kind : {orvjni::CallbackKind::kEvent, orvjni::CallbackKind::kAudio, orvjni::CallbackKind::kTts,
                      orvjni::CallbackKind::kVpr}) {
      orvjni::DrainQueue(kind);
    }
    EXPECT_EQ(orvjni::LiveMessages(), 0);
    EXPECT_EQ(J().Locals(), 0) << "local references left";
    orvjni::SetNeedAudioWaitMs(orvjni::kNeedAudioWaitMs);
    orvjni::SetReleaseWaitMs(orvjni::kReleaseWaitMs);
  }
  orvjni::JavaCallbackThread* Start(orvjni::CallbackKind kind) {
    auto object = orvjni::JavaObject::Hold(&fake_env, reinterpret_cast<jobject>(&host_object));
    threads_.push_back(orvjni::JavaCallbackThread::Start(kind, object));
    return threads_.back().get();
  }

  std::vector<std::shared_ptr<orvjni::JavaCallbackThread>> threads_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_JNI_CALLBACK_THREADS_FIXTURE_H_
