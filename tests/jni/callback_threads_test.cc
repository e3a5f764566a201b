// The callback threads and their exchanges without a JVM, over the fake VM
// of callback_threads_fixture.h, whose tables are here: the need-audio
// answers, the order of many producers, a huge result's log line, the calls
// a Java audio callback makes into the SDK, synthesis data with nothing in
// it. The releases' end of the threads is in callback_threads_release_test.cc.
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callback_threads_fixture.h"
#include "jni/callback_threads.h"
#include "jni/java_cache.h"
#include "jni/jni_message.h"
#include "support/log_capture.h"
#include "support/wait.h"

// ---- the fake VM -----------------------------------------------------------

namespace orv::test {
namespace {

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

jint JNICALL Attach(JavaVM*, void** env, void*) {
  attached.fetch_add(1);
  *env = &fake_env;
  return JNI_OK;
}
jint JNICALL Detach(JavaVM*) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    hook.swap(J().in_detach);
  }
  if (hook) hook();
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

}  // namespace

Java& J() {
  static Java java;
  return java;
}

JNIEnv fake_env{&kNatives};
std::atomic<int> attached{0};
JavaVM fake_vm{&kInvoke};
FakeObject host_object{{}, {}, 4, ""};

}  // namespace orv::test

namespace {

using namespace orv::test;  // NOLINT
using orvjni::CallbackKind;
using std::chrono::milliseconds;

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
