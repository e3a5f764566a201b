// The callback threads and their exchanges without a JVM: a small fake of
// the JNI function tables stands in for the VM, so these cases run under
// ThreadSanitizer and AddressSanitizer too (the JVM tests cannot). The fake
// counts its local references, so a reference a loop forgets shows here as
// well.
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_safety.h"
#include "jni/callback_threads.h"
#include "jni/java_cache.h"
#include "jni/jni_message.h"
#include "jni/lifecycle_lock.h"
#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/wait.h"

namespace {

using orvjni::CallbackKind;
using orvjni::JavaCallbackThread;
using std::chrono::milliseconds;

// ---- the fake VM -----------------------------------------------------------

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

Java& J() {
  static Java java;
  return java;
}

jobject NewLocal(FakeObject* object) {
  std::lock_guard<std::mutex> lock(J().mutex);
  ++J().live_locals;
  return reinterpret_cast<jobject>(object);
}

FakeObject* Of(jobject object) { return reinterpret_cast<FakeObject*>(object); }

// Method ids are the addresses of these markers.
char kOnEvent, kOnNeedAudio, kOnAudioState, kOnRms, kOnVpr, kOnTtsEvent, kOnTtsData, kOnTtsVolume, kInit;

jmethodID Id(char* marker) { return reinterpret_cast<jmethodID>(marker); }

FakeObject host_class{{}, {}, 4, ""};
FakeObject result_class{{}, {}, 4, ""};
FakeObject asr_result_class{{}, {}, 4, ""};

jclass JNICALL FindClass(JNIEnv*, const char* name) {
  if (std::strstr(name, "AsrResult") != nullptr) return reinterpret_cast<jclass>(&asr_result_class);
  return reinterpret_cast<jclass>(std::strstr(name, "NativeOrv") != nullptr ? &host_class : &result_class);
}
jmethodID JNICALL GetMethodID(JNIEnv*, jclass, const char* name, const char*) {
  const std::string n(name);
  if (n == "onOrvEventCallback_") return Id(&kOnEvent);
  if (n == "onOrvNeedAudioData_") return Id(&kOnNeedAudio);
  if (n == "onOrvAudioStateChanged_") return Id(&kOnAudioState);
  if (n == "onOrvRMSChanged_") return Id(&kOnRms);
  if (n == "onOrvVprEventCallback_") return Id(&kOnVpr);
  if (n == "onOrvTtsEventCallback_") return Id(&kOnTtsEvent);
  if (n == "onOrvTtsDataCallback_") return Id(&kOnTtsData);
  if (n == "onOrvTtsVolCallback_") return Id(&kOnTtsVolume);
  return Id(&kInit);
}
jobject JNICALL NewGlobalRef(JNIEnv*, jobject object) { return object; }
void JNICALL DeleteGlobalRef(JNIEnv*, jobject) {}
void JNICALL DeleteLocalRef(JNIEnv*, jobject object) {
  FakeObject* fake = Of(object);
  if (fake == nullptr || fake->kind == 4) return;
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    --J().live_locals;
  }
  delete fake;
}
jboolean JNICALL ExceptionCheck(JNIEnv*) {
  std::lock_guard<std::mutex> lock(J().mutex);
  return J().pending ? JNI_TRUE : JNI_FALSE;
}
void JNICALL ExceptionClear(JNIEnv*) {
  std::lock_guard<std::mutex> lock(J().mutex);
  J().pending = false;
}
jbyteArray JNICALL NewByteArray(JNIEnv*, jsize length) {
  auto* array = new FakeObject;
  array->kind = 1;
  array->bytes.assign(static_cast<size_t>(length), 0);
  return static_cast<jbyteArray>(NewLocal(array));
}
void JNICALL SetByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length, const jbyte* bytes) {
  std::memcpy(Of(array)->bytes.data() + start, bytes, static_cast<size_t>(length));
}
void JNICALL GetByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length, jbyte* out) {
  std::memcpy(out, Of(array)->bytes.data() + start, static_cast<size_t>(length));
}
jstring JNICALL NewString(JNIEnv*, const jchar* units, jsize length) {
  auto* text = new FakeObject;
  text->kind = 2;
  text->text.assign(reinterpret_cast<const char16_t*>(units), static_cast<size_t>(length));
  return static_cast<jstring>(NewLocal(text));
}
// The C++ wrappers of jni.h call the va_list forms.
jobject JNICALL NewObjectV(JNIEnv*, jclass type, jmethodID, va_list args) {
  auto* result = new FakeObject;
  result->kind = 3;
  if (reinterpret_cast<FakeObject*>(type) == &asr_result_class) {  // (finish, code, text)
    va_arg(args, int);
    va_arg(args, jint);
    jstring text = va_arg(args, jstring);
    result->text = Of(text)->text;
  }
  return NewLocal(result);
}

// A Java call: waits while blocked, may leave an exception.
void Enter() {
  J().Wait();
  std::lock_guard<std::mutex> lock(J().mutex);
  ++J().calls;
  if (J().throw_next) {
    J().throw_next = false;
    J().pending = true;
  }
}

// Each call is recorded as it begins, before its hook runs.
void JNICALL CallVoidMethodV(JNIEnv*, jobject, jmethodID method, va_list args) {
  Enter();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    if (method == Id(&kOnTtsEvent)) {
      J().tts_events.push_back(va_arg(args, jint));
      hook.swap(J().in_tts_event);
    } else if (method == Id(&kOnEvent)) {
      const int event = va_arg(args, jint);
      const int code = va_arg(args, jint);
      const int finish = va_arg(args, jint);
      jobject kws = va_arg(args, jobject);
      jobject asr = va_arg(args, jobject);
      J().events.push_back(std::to_string(event) + ":" + std::to_string(code) + ":" + std::to_string(finish) + ":" +
                           (kws != nullptr ? "kws" : asr != nullptr ? "asr" : "none"));
      if (asr != nullptr) J().asr_texts.push_back(Of(asr)->text);
      hook.swap(J().in_event);
    } else if (method == Id(&kOnTtsVolume)) {
      J().volumes.push_back(va_arg(args, jint));
    } else if (method == Id(&kOnAudioState)) {
      J().states.push_back(va_arg(args, jint));
    }
    J().changed.notify_all();
  }
  if (hook) hook();
}

jint JNICALL CallIntMethodV(JNIEnv*, jobject, jmethodID method, va_list args) {
  Enter();
  jbyteArray array = va_arg(args, jbyteArray);
  const jint length = va_arg(args, jint);
  if (method != Id(&kOnNeedAudio)) return 0;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    hook.swap(J().in_need_audio);
  }
  if (hook) hook();
  for (jint i = 0; i < length; ++i) Of(array)->bytes[i] = static_cast<char>(i * 3);
  std::lock_guard<std::mutex> lock(J().mutex);
  return J().need_audio_answer < 0 ? length : J().need_audio_answer;
}

JNINativeInterface_ MakeNatives() {
  JNINativeInterface_ natives{};
  natives.FindClass = FindClass;
  natives.GetMethodID = GetMethodID;
  natives.NewGlobalRef = NewGlobalRef;
  natives.DeleteGlobalRef = DeleteGlobalRef;
  natives.DeleteLocalRef = DeleteLocalRef;
  natives.ExceptionCheck = ExceptionCheck;
  natives.ExceptionClear = ExceptionClear;
  natives.NewByteArray = NewByteArray;
  natives.SetByteArrayRegion = SetByteArrayRegion;
  natives.GetByteArrayRegion = GetByteArrayRegion;
  natives.NewString = NewString;
  natives.NewObjectV = NewObjectV;
  natives.CallVoidMethodV = CallVoidMethodV;
  natives.CallIntMethodV = CallIntMethodV;
  return natives;
}

const JNINativeInterface_ kNatives = MakeNatives();
JNIEnv fake_env{&kNatives};
std::atomic<int> attached{0};

jint JNICALL Attach(JavaVM*, void** env, void*) {
  attached.fetch_add(1);
  *env = &fake_env;
  return JNI_OK;
}
jint JNICALL Detach(JavaVM*) {
  attached.fetch_sub(1);
  return JNI_OK;
}
jint JNICALL GetEnv(JavaVM*, void** env, jint) {
  *env = &fake_env;
  return JNI_OK;
}

JNIInvokeInterface_ MakeInvoke() {
  JNIInvokeInterface_ invoke{};
  invoke.AttachCurrentThreadAsDaemon = Attach;
  invoke.DetachCurrentThread = Detach;
  invoke.GetEnv = GetEnv;
  return invoke;
}

const JNIInvokeInterface_ kInvoke = MakeInvoke();
JavaVM fake_vm{&kInvoke};
FakeObject host_object{{}, {}, 4, ""};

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
    orvjni::SetNeedAudioWaitMs(200);
  }
  void TearDown() override {
    J().Unblock();
    for (auto& thread : threads_) {
      thread->AskExit();
      JavaCallbackThread::Taken taken;
      thread->WaitEnd(5000, &taken);
    }
    threads_.clear();
    ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }));
    for (auto kind : {CallbackKind::kEvent, CallbackKind::kAudio, CallbackKind::kTts, CallbackKind::kVpr}) {
      orvjni::DrainQueue(kind);
    }
    EXPECT_EQ(orvjni::LiveMessages(), 0);
    EXPECT_EQ(J().Locals(), 0) << "local references left";
    orvjni::SetNeedAudioWaitMs(orvjni::kNeedAudioWaitMs);
    orvjni::SetReleaseWaitMs(orvjni::kReleaseWaitMs);
  }
  JavaCallbackThread* Start(CallbackKind kind) {
    auto object = orvjni::JavaObject::Hold(&fake_env, reinterpret_cast<jobject>(&host_object));
    threads_.push_back(JavaCallbackThread::Start(kind, object));
    return threads_.back().get();
  }

  std::vector<std::shared_ptr<JavaCallbackThread>> threads_;
};

TEST_F(CallbackThreadsTest, NeedAudioAnswersJavaBytesZerosOrNothingLate) {
  Start(CallbackKind::kAudio);
  std::vector<char> buffer(640, 0x5A);
  EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, buffer.data(), 640), 640);
  EXPECT_EQ(buffer[1], 3);
  EXPECT_EQ(buffer[639], static_cast<char>(639 * 3));

  J().need_audio_answer = 1000;  // clamped to what was asked
  EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, buffer.data(), 640), 640);

  J().need_audio_answer = 0;
  std::fill(buffer.begin(), buffer.end(), 0x5A);
  EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, buffer.data(), 640), 0);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 640);

  J().need_audio_answer = -1;
  J().throw_next = true;
  std::fill(buffer.begin(), buffer.end(), 0x5A);
  EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, buffer.data(), 640), 0);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 640);

  // Java blocks past the bound: 0 and zeros; its late answer writes nothing
  // into the buffer the engine has taken back.
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    J().block = true;
  }
  std::vector<char> late(640, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, late.data(), 640), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  J().Unblock();
  EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, buffer.data(), 640), 640);  // after the late one
  EXPECT_EQ(std::count(late.begin(), late.end(), 0), 640);
}

TEST_F(CallbackThreadsTest, NeedAudioWithoutConsumerOrThroughAFullQueueAnswersZero) {
  std::vector<char> buffer(640, 0x5A);
  EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, buffer.data(), 640), 0);  // nobody consumes: the bound
  orvjni::DrainQueue(CallbackKind::kAudio);
  for (int i = 0; i < 1024; ++i) {
    float level = -1.0f;
    orvjni::OnRmsChanged(nullptr, &level, 0);
  }
  orvjni::SetNeedAudioWaitMs(5000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, buffer.data(), 640), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000)) << "a refused request answers at once";
}

TEST_F(CallbackThreadsTest, ProducersOnManyThreadsKeepEachOnesOrder) {
  Start(CallbackKind::kEvent);
  constexpr int kProducers = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (int i = 0; i < kEach; ++i) orvjni::OnEventCallback(nullptr, 9, 0, nullptr, "x", false, p * 1000 + i);
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(orv::test::WaitUntil([] { return J().EventCount() == kProducers * kEach; }));
  std::vector<int> last(kProducers, -1);
  std::lock_guard<std::mutex> lock(J().mutex);
  for (const std::string& e : J().events) {
    const int code = std::stoi(e.substr(2));
    const int p = code / 1000;
    EXPECT_GT(code % 1000, last[p]);
    last[p] = code % 1000;
    EXPECT_EQ(e.substr(e.rfind(':') + 1), "asr");
  }
}

// The exit refused by a full queue: the release takes the queued events
// (in order) for its caller to deliver, and the thread, once its callback
// returns, delivers nothing more.
TEST_F(CallbackThreadsTest, AThreadStuckInJavaIsLeftAndDeliversNothingMore) {
  JavaCallbackThread* thread = Start(CallbackKind::kEvent);
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    J().block = true;
  }
  for (int i = 0; i < 1100; ++i) orvjni::OnEventCallback(nullptr, 0, 0, nullptr, nullptr, false, i);
  thread->AskExit();  // refused by the full queue: flagged
  JavaCallbackThread::Taken taken;
  EXPECT_FALSE(thread->WaitEnd(100, &taken));
  EXPECT_GE(taken.size(), 1023u);  // the queue's 1024, but the one the thread may have taken
  for (size_t i = 1; i < taken.size(); ++i) EXPECT_EQ(taken[i]->b, taken[i - 1]->b + 1);
  J().Unblock();
  ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }));
  EXPECT_LE(J().EventCount(), 1u);
}

// A thread stuck in a Java callback past the release wait, of each kind: the
// release takes what the thread was handed (the release's selection) for its
// caller, which delivers it on its own thread while that callback still
// runs; the thread, once it returns, delivers nothing more and takes
// nothing of what was queued after the release.
struct StuckCase {
  const char* name;
  CallbackKind kind;
  std::function<void()> Java::*hook;  // where the thread is stuck
  std::function<void()> first;        // what it is stuck in (on a thread of its own)
  std::function<void()> rest;         // queued behind it
  std::function<void()> late;         // queued after the release
  std::function<std::vector<int>()> seen;
  std::vector<int> expected;  // seen once the release delivered
  int by_release;             // the calls the release makes
};

std::vector<int> JavaTtsEvents();
std::vector<int> JavaStates();
std::vector<int> JavaEventCodes() {
  std::lock_guard<std::mutex> lock(J().mutex);
  std::vector<int> codes;
  for (const std::string& e : J().events) codes.push_back(std::stoi(e.substr(e.find(':') + 1)));
  return codes;
}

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

TEST_P(StuckThreadTable, AReleaseLeavingAThreadStuckInJavaDeliversWhatItWasHandedItself) {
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
  c.rest();
  thread->AskExit();
  JavaCallbackThread::Taken taken;
  bool ended = true;
  EXPECT_LT(orv::test::Timed([&] { ended = thread->WaitEnd(300, &taken); }), 3000);
  EXPECT_FALSE(ended);
  c.late();
  const int calls = J().Calls();
  JavaCallbackThread::DeliverTaken(&fake_env, reinterpret_cast<jobject>(&host_object), c.kind, &taken);
  EXPECT_EQ(c.seen(), c.expected) << "delivered by the release, the thread still inside its callback";
  EXPECT_EQ(J().Calls(), calls + c.by_release) << "what the release does not deliver came";
  let_go->Set();
  first.Join();
  ASSERT_TRUE(orv::test::WaitUntil([] { return attached.load() == 0; }));
  EXPECT_EQ(c.seen(), c.expected) << "the left thread delivered after the release";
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

// A result of megabytes that echoes a token: the binding's line for it is
// an excerpt with the token hidden; Java gets the whole text.
TEST_F(CallbackThreadsTest, AHugeResultIsLoggedAsAnExcerptAndReachesJavaWhole) {
  Start(CallbackKind::kEvent);
  const std::string text =
      R"({"payload":{"token":"tOkEn4Log","result":")" + std::string(1 << 20, 'w') + R"("},"header":{}})";
  orv::test::LogCapture log;
  orvjni::OnEventCallback(nullptr, 9, 0, nullptr, text.c_str(), true, 0);
  ASSERT_TRUE(orv::test::WaitUntil([] { return J().EventCount() == 1; }));
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    ASSERT_EQ(J().asr_texts.size(), 1u);
    EXPECT_EQ(J().asr_texts[0], std::u16string(text.begin(), text.end()));
  }
  // The log takes a long line in pieces: what the binding wrote in all.
  size_t lines = 0;
  size_t written = 0;
  for (const orv::test::LogEntry& entry : log.Entries()) {
    EXPECT_EQ(entry.text.find("tOkEn4Log"), std::string::npos) << entry.tag;
    if (entry.tag == "Xelt::NativeOrv") written += entry.text.size();
    if (entry.text.rfind("event 9 asrresult ", 0) != 0) continue;
    ++lines;
    EXPECT_NE(entry.text.find(R"("token":"<hidden>")"), std::string::npos) << entry.text;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_LE(written, 2048u);
}

std::vector<int> JavaStates() {
  std::lock_guard<std::mutex> lock(J().mutex);
  return J().states;
}

// Java's onNeedAudio calls a native method (a stop when its source ran out):
// the engine's need-audio and audio-state requests do not wait for the
// audio thread meanwhile; the state reaches Java once the callback returns.
// Also when the callback cancelled first: the request it answers is kept
// waiting through the cancel only, and gives way to the next call (a start,
// say) as to any.
class AudioCallInTable : public CallbackThreadsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AudioCallInTable, NothingWaitsForAJavaAudioCallbackThatCallsTheSdk) {
  const bool cancel_first = GetParam();
  Start(CallbackKind::kAudio);
  orvjni::SetNeedAudioWaitMs(5000);  // what ends the waits early is the call
  // Shared with the hook, which may outlive a test that failed early.
  auto inside = std::make_shared<orv::test::Latch>();
  auto returned = std::make_shared<orv::test::Latch>();
  J().in_need_audio = [inside, returned, cancel_first] {
    if (cancel_first) {
      const orvjni::JavaAudioCallIn cancel(true);  // returned before the next call
    }
    const orvjni::JavaAudioCallIn call_in;
    inside->Set();
    returned->Wait(std::chrono::seconds(10));
  };
  std::vector<char> buffer(640, 0x5A);
  int32_t got = -1;
  EXPECT_LT(orv::test::Timed([&] { got = orvjni::OnNeedAudioData(nullptr, buffer.data(), 640); }), 1000);
  ASSERT_TRUE(inside->Wait(std::chrono::seconds(1)));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 640);
  EXPECT_LT(orv::test::Timed([] { orvjni::OnAudioStateChanged(nullptr, 1); }), 1000);
  EXPECT_LT(orv::test::Timed([&] { got = orvjni::OnNeedAudioData(nullptr, buffer.data(), 640); }), 1000);
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(JavaStates().empty());
  returned->Set();
  ASSERT_TRUE(orv::test::WaitUntil([] { return JavaStates().size() == 1; }));
  EXPECT_EQ(JavaStates(), std::vector<int>{1});
  // Waits as before once the callback has returned.
  EXPECT_EQ(orvjni::OnNeedAudioData(nullptr, buffer.data(), 640), 640);
  EXPECT_EQ(buffer[1], 3);
}

INSTANTIATE_TEST_SUITE_P(Calls, AudioCallInTable, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AfterACancel") : std::string("Alone");
                         });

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

std::vector<int> JavaTtsEvents() {
  std::lock_guard<std::mutex> lock(J().mutex);
  return J().tts_events;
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
// lock), inside it; the audio
// queued with it does not, and nothing queued after the give-up does.
TEST_F(CallbackThreadsTest, AThreadLeftWhileWaitingForALifecycleLockDeliversItsEventsOnceItHasTheLock) {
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
    JavaCallbackThread::DeliverQueuedForReleaseHere();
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
  EXPECT_EQ(*delivered_inside, (std::vector<int>{0, 2}));
  EXPECT_EQ(JavaTtsEvents(), (std::vector<int>{0, 2})) << "t2's event reached Java on the left thread";
  EXPECT_EQ(J().calls, calls + 1) << "the audio reached Java";
  EXPECT_EQ(orvjni::LiveMessages(), 1) << "t2's event stays queued";
}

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

TEST_F(CallbackThreadsTest, SynthesisDataWithoutTextOrAudioMakesNoCall) {
  Start(CallbackKind::kTts);
  const int calls = J().calls;
  orvjni::ttsUserDataCallback(nullptr, nullptr, 0, nullptr, 0, "t");
  orvjni::OnTtsVolume(nullptr, 9, 0);
  ASSERT_TRUE(orv::test::WaitUntil([] {
    std::lock_guard<std::mutex> lock(J().mutex);
    return !J().volumes.empty();
  }));
  EXPECT_EQ(J().calls, calls + 1);
}

}  // namespace
