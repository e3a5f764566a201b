// The JVM probe library: the Java binding (linked from its static layer)
// over a recording C-level API, plus static natives of
// com/corvane/xelt/orv/test/Probe through which a Java test plays the engine:
// it fires the callbacks of the records the binding handed to the C-level
// API from native threads that are not attached to the VM, as the engine's
// threads are, and reads the binding's counters and log.
#include <jni.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_orv_api.h"
#include "jni/callback_threads.h"
#include "jni/java_cache.h"
#include "jni/jni_message.h"
#include "jni/native_orv.h"
#include "platform/android_log.h"

namespace {

constexpr const char* kProbeClass = "com/corvane/xelt/orv/test/Probe";

// ---- log ------------------------------------------------------------------

std::mutex log_mutex;
// Grows until ClearLog; guarded by log_mutex, since lines can come from any thread that logs.
std::vector<std::string> log_lines;

// A null text is kept as an empty line, because a std::string must not be built from null.
void Sink(void* /*user*/, int /*prio*/, const char* /*tag*/, const char* text) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.emplace_back(text != nullptr ? text : "");
}

// Counts lines, not occurrences: a line holding the needle twice adds one, and an empty needle
// matches every line. The needle must not be null; -1 means its characters could not be had.
jint LogCount(JNIEnv* env, jclass, jstring needle) {
  const char* chars = env->GetStringUTFChars(needle, nullptr);
  if (chars == nullptr) return -1;
  const std::string wanted(chars);
  env->ReleaseStringUTFChars(needle, chars);
  std::lock_guard<std::mutex> lock(log_mutex);
  jint count = 0;
  for (const auto& line : log_lines) {
    if (line.find(wanted) != std::string::npos) ++count;
  }
  return count;
}

void ClearLog(JNIEnv*, jclass) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.clear();
}

// ---- helpers --------------------------------------------------------------

std::string ToString(JNIEnv* env, jstring text) {
  // Yields modified UTF-8. `text` must not be null, and a failed read gives an empty string with
  // the Java exception still pending.
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return std::string();
  std::string out(chars);
  env->ReleaseStringUTFChars(text, chars);
  return out;
}

// Bytes of a Java array, and whether it was null.
struct Bytes {
  // Null and empty arrays stay distinct: get() answers null for the first and "" for the second.
  // The pointer is valid only while this object lives and is unchanged, and a terminating zero
  // follows the bytes without counting in size().
  bool null = true;
  std::string bytes;
  const char* get() const { return null ? nullptr : bytes.c_str(); }
  int size() const { return static_cast<int>(bytes.size()); }
};

Bytes ToBytes(JNIEnv* env, jbyteArray array) {
  Bytes out;
  if (array == nullptr) return out;
  out.null = false;
  const jsize length = env->GetArrayLength(array);
  out.bytes.resize(static_cast<size_t>(length));
  if (length > 0) env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(&out.bytes[0]));
  env->ExceptionCheck();
  return out;
}

// Null means failure with an exception pending; empty input gives an array of length 0 instead.
jbyteArray NewArray(JNIEnv* env, const std::string& bytes) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  if (env->ExceptionCheck() || array == nullptr) return nullptr;
  if (!bytes.empty()) {
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
    if (env->ExceptionCheck()) return nullptr;
  }
  return array;
}

// Runs `work` on a fresh native thread (never attached to the VM) and waits.
template <typename Work>
void OnEngineThread(Work&& work) {
  // Callers capture their locals by reference, and the join keeps those alive until the callback
  // has returned. The work must not use the caller's JNIEnv, which is bound to the calling thread;
  // Java arrays are therefore turned into Bytes beforehand.
  std::thread thread(std::forward<Work>(work));
  thread.join();
}

// Takes a fresh copy each time, so a later initialise is noticed. The accessor's answer can be
// dropped because an empty record has null pointers, which the callers test before firing.
OrvDialogCallbacks Dialog() {
  OrvDialogCallbacks callbacks{};
  fakeapi::DialogCallbacks(&callbacks);
  return callbacks;
}

OrvTtsCallbacks Tts() {
  OrvTtsCallbacks callbacks{};
  fakeapi::TtsCallbacks(&callbacks);
  return callbacks;
}

// ---- the recording C-level API ---------------------------------------------

void SetCode(JNIEnv* env, jclass, jstring function, jint code) { fakeapi::SetCode(ToString(env, function), code); }
void ResetCodes(JNIEnv*, jclass) { fakeapi::Reset(); }
jint CallCount(JNIEnv*, jclass) { return fakeapi::CallCount(); }

jstring LastCall(JNIEnv* env, jclass) { return env->NewStringUTF(fakeapi::LastCall().function.c_str()); }

// Answers null both for an index out of range and for an argument that was a null pointer. Bytes
// are returned instead of a Java string, so the test sees exactly what the binding passed. After
// orv_set_param, index 0 is the key and 1 the value.
jbyteArray LastText(JNIEnv* env, jclass, jint index) {
  const fakeapi::Call call = fakeapi::LastCall();
  if (index < 0 || static_cast<size_t>(index) >= call.texts.size() || !call.texts[index]) return nullptr;
  return NewArray(env, *call.texts[index]);
}

// -999 marks an index out of range. After orv_dialog_start, index 0 is the mode and index 1 tells
// whether an async callback was given (1) or not (0).
jlong LastNumber(JNIEnv*, jclass, jint index) {
  const fakeapi::Call call = fakeapi::LastCall();
  if (index < 0 || static_cast<size_t>(index) >= call.numbers.size()) return -999;
  return call.numbers[index];
}

// ---- the engine's side ------------------------------------------------------

jboolean FireEvent(JNIEnv* env, jclass, jint event, jbyteArray kws, jbyteArray asr, jboolean finish, jint code) {
  const OrvDialogCallbacks callbacks = Dialog();
  if (callbacks.event == nullptr) return JNI_FALSE;
  const Bytes kws_text = ToBytes(env, kws);
  const Bytes asr_text = ToBytes(env, asr);
  OnEngineThread([&] { callbacks.event(callbacks.user_data, event, 0, kws_text.get(), asr_text.get(), finish, code); });
  return JNI_TRUE;
}

// `count` events `event`; the i-th carries code i and the recognition text "i".
jboolean FireEvents(JNIEnv*, jclass, jint count, jint event) {
  const OrvDialogCallbacks callbacks = Dialog();
  if (callbacks.event == nullptr) return JNI_FALSE;
  // One thread sends them all, so the codes 0 to count - 1 go out in order.
  OnEngineThread([&] {
    for (int i = 0; i < count; ++i) {
      // Lives for one round only, so a receiver that keeps the text has to copy it before
      // returning.
      const std::string text = std::to_string(i);
      callbacks.event(callbacks.user_data, event, 0, nullptr, text.c_str(), false, i);
    }
  });
  return JNI_TRUE;
}

std::mutex buffers_mutex;
// Growing the outer vector moves the inner ones but leaves their heap storage where it is, so a
// pointer handed to a callback stays valid while further requests add buffers.
std::vector<std::vector<char>> need_audio_buffers;  // every request's buffer, kept for the test

// One need-audio request of `length` bytes into a buffer filled with 0x5A;
// answers the count; the buffer is kept as buffer number `*index`.
jint NeedAudio(JNIEnv*, jclass, jint length) {
  const OrvDialogCallbacks callbacks = Dialog();
  if (callbacks.need_audio == nullptr) return -999;
  char* data = nullptr;
  {
    std::lock_guard<std::mutex> lock(buffers_mutex);
    // The known fill lets a test tell untouched bytes from written ones. A length of zero or less
    // gets an empty buffer, while the callback still receives the length as given.
    need_audio_buffers.emplace_back(static_cast<size_t>(length > 0 ? length : 0), static_cast<char>(0x5A));
    data = need_audio_buffers.back().data();
  }
  jint count = 0;
  // Runs without buffers_mutex, so a request that blocks does not hold up other requests or the
  // reading of buffers.
  OnEngineThread([&] { count = callbacks.need_audio(callbacks.user_data, data, length); });
  return count;
}

// Numbers run from 0 in the order of the requests since the last clear.
jbyteArray NeedAudioBuffer(JNIEnv* env, jclass, jint index) {
  std::lock_guard<std::mutex> lock(buffers_mutex);
  if (index < 0 || static_cast<size_t>(index) >= need_audio_buffers.size()) return nullptr;
  const auto& buffer = need_audio_buffers[index];
  return NewArray(env, std::string(buffer.begin(), buffer.end()));
}

// Frees the storage that the callbacks were given, so no request may still be running. Numbering
// starts at 0 again.
void ClearNeedAudioBuffers(JNIEnv*, jclass) {
  std::lock_guard<std::mutex> lock(buffers_mutex);
  need_audio_buffers.clear();
}

void AudioState(JNIEnv*, jclass, jint state) {
  const OrvDialogCallbacks callbacks = Dialog();
  if (callbacks.audio_state != nullptr) OnEngineThread([&] { callbacks.audio_state(callbacks.user_data, state); });
}

// Each round passes the address of its own copy of the level, valid only during that call.
void Rms(JNIEnv*, jclass, jfloat level, jint count) {
  const OrvDialogCallbacks callbacks = Dialog();
  if (callbacks.level == nullptr) return;
  OnEngineThread([&] {
    for (int i = 0; i < count; ++i) {
      float value = level;
      callbacks.level(callbacks.user_data, &value, 0);
    }
  });
}

void VprEvent(JNIEnv*, jclass, jint event) {
  const OrvDialogCallbacks callbacks = Dialog();
  if (callbacks.voiceprint != nullptr) OnEngineThread([&] { callbacks.voiceprint(callbacks.user_data, event); });
}

jboolean TtsEvent(JNIEnv* env, jclass, jint event, jbyteArray task_id, jint code) {
  const OrvTtsCallbacks callbacks = Tts();
  if (callbacks.event == nullptr) return JNI_FALSE;
  const Bytes task = ToBytes(env, task_id);
  // The synthesis callbacks get null as user data, whereas the single dialog events pass the
  // record's own pointer.
  OnEngineThread([&] { callbacks.event(nullptr, event, task.get(), code); });
  return JNI_TRUE;
}

jboolean TtsData(JNIEnv* env, jclass, jbyteArray info, jint info_len, jbyteArray audio) {
  const OrvTtsCallbacks callbacks = Tts();
  if (callbacks.data == nullptr) return JNI_FALSE;
  const Bytes info_bytes = ToBytes(env, info);
  const Bytes audio_bytes = ToBytes(env, audio);
  OnEngineThread([&] {
    // The info length comes from the test and not from the array, so the two can differ; it must
    // not exceed the array's size. The audio length is the real one, 0 for a null array.
    callbacks.data(nullptr, info_bytes.get(), info_len, audio_bytes.get(), audio_bytes.size(), "task");
  });
  return JNI_TRUE;
}

// `count` chunks of `size` bytes; byte j of chunk i is (i * 7 + j) & 0xFF.
jboolean TtsChunks(JNIEnv*, jclass, jint count, jint size) {
  const OrvTtsCallbacks callbacks = Tts();
  if (callbacks.data == nullptr) return JNI_FALSE;
  OnEngineThread([&] {
    // The same buffer is refilled for each chunk, so a receiver that queues audio has to copy it.
    // `size` must not be negative.
    std::vector<char> chunk(static_cast<size_t>(size));
    for (int i = 0; i < count; ++i) {
      // Chunk 2 starts 14, 15, 16 and chunk 3 starts 21, so a lost or swapped chunk shows. The
      // pattern repeats after 256 chunks, as 256 * 7 is a multiple of 256.
      for (int j = 0; j < size; ++j) chunk[j] = static_cast<char>((i * 7 + j) & 0xFF);
      callbacks.data(nullptr, nullptr, 0, chunk.data(), size, "task");
    }
  });
  return JNI_TRUE;
}

jboolean TtsVolume(JNIEnv*, jclass, jint volume) {
  const OrvTtsCallbacks callbacks = Tts();
  if (callbacks.volume == nullptr) return JNI_FALSE;
  OnEngineThread([&] { callbacks.volume(nullptr, volume, 0); });
  return JNI_TRUE;
}

// ---- a busy engine for the lifecycle stress ---------------------------------

std::atomic<bool> pump_running{false};
// Touched without a lock by StartPump and StopPump, so those two must not overlap.
std::vector<std::thread> pump_threads;
std::atomic<int64_t> pumped{0};

void StartPump(JNIEnv*, jclass) {
  // A start while the pump runs changes nothing; otherwise it would add two more threads and reset
  // the count.
  if (pump_running.exchange(true)) return;
  pumped.store(0);
  // Dialog events, need audio and levels, as the engine's threads send them.
  pump_threads.emplace_back([] {
    std::vector<char> frame(640);
    while (pump_running.load()) {
      // Read again in each round, so an initialise during the run takes effect in the next one.
      const OrvDialogCallbacks callbacks = Dialog();
      if (callbacks.event != nullptr) callbacks.event(nullptr, 9, 0, nullptr, "pump", false, 0);
      if (callbacks.need_audio != nullptr) callbacks.need_audio(nullptr, frame.data(), 640);
      float level = -30.0f;
      if (callbacks.level != nullptr) callbacks.level(nullptr, &level, 0);
      // Counts rounds, not callbacks, and a round counts even when no callback is stored.
      pumped.fetch_add(1);
      // The pause limits each thread to about 2000 rounds a second.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // Synthesis playing: events, audio and volume.
  pump_threads.emplace_back([] {
    std::vector<char> chunk(640, 3);
    while (pump_running.load()) {
      const OrvTtsCallbacks callbacks = Tts();
      if (callbacks.event != nullptr) callbacks.event(nullptr, 0, "stress", 0);
      // The length 4 covers the letters of "meta" without the terminating zero.
      if (callbacks.data != nullptr) callbacks.data(nullptr, "meta", 4, chunk.data(), 640, "stress");
      if (callbacks.volume != nullptr) callbacks.volume(nullptr, 50, 0);
      pumped.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
}

jlong StopPump(JNIEnv*, jclass) {
  // Must come before the joins, since the loops end only on this flag. Once the joins are through,
  // no pump callback is running any more, and the result is the sum of both threads' rounds.
  // Without a pump running it joins nothing and answers the last count.
  pump_running.store(false);
  for (auto& thread : pump_threads) thread.join();
  pump_threads.clear();
  return pumped.load();
}

// ---- the binding's settings and counters ------------------------------------

void SetNeedAudioWaitMs(JNIEnv*, jclass, jint wait_ms) { orvjni::SetNeedAudioWaitMs(wait_ms); }
void SetReleaseWaitMs(JNIEnv*, jclass, jint wait_ms) { orvjni::SetReleaseWaitMs(wait_ms); }
jlong LiveMessages(JNIEnv*, jclass) { return orvjni::LiveMessages(); }
jlong GlobalRefs(JNIEnv*, jclass) { return orvjni::HeldGlobalRefs(); }

// The const_casts let the table build both with a jni.h whose JNINativeMethod has char* members
// and with one that has const char*.
#define PROBE(name, function, signature) \
  { const_cast<char*>(name), const_cast<char*>(signature), reinterpret_cast<void*>(function) }

// The function cast hides the C++ types from the compiler, so a signature must be kept in step by
// hand with the function and the Java declaration. "(I[B[BZI)Z" is int, two byte arrays, boolean
// and int, returning boolean, as in FireEvent after its env and class.
const JNINativeMethod kProbeMethods[] = {
    PROBE("logCount", LogCount, "(Ljava/lang/String;)I"),
    PROBE("clearLog", ClearLog, "()V"),
    PROBE("setCode", SetCode, "(Ljava/lang/String;I)V"),
    PROBE("resetCodes", ResetCodes, "()V"),
    PROBE("callCount", CallCount, "()I"),
    PROBE("lastCall", LastCall, "()Ljava/lang/String;"),
    PROBE("lastText", LastText, "(I)[B"),
    PROBE("lastNumber", LastNumber, "(I)J"),
    PROBE("fireEvent", FireEvent, "(I[B[BZI)Z"),
    PROBE("fireEvents", FireEvents, "(II)Z"),
    PROBE("needAudio", NeedAudio, "(I)I"),
    PROBE("needAudioBuffer", NeedAudioBuffer, "(I)[B"),
    PROBE("clearNeedAudioBuffers", ClearNeedAudioBuffers, "()V"),
    PROBE("audioState", AudioState, "(I)V"),
    PROBE("rms", Rms, "(FI)V"),
    PROBE("vprEvent", VprEvent, "(I)V"),
    PROBE("ttsEvent", TtsEvent, "(I[BI)Z"),
    PROBE("ttsData", TtsData, "([BI[B)Z"),
    PROBE("ttsChunks", TtsChunks, "(II)Z"),
    PROBE("ttsVolume", TtsVolume, "(I)Z"),
    PROBE("startPump", StartPump, "()V"),
    PROBE("stopPump", StopPump, "()J"),
    PROBE("setNeedAudioWaitMs", SetNeedAudioWaitMs, "(I)V"),
    PROBE("setReleaseWaitMs", SetReleaseWaitMs, "(I)V"),
    PROBE("liveMessages", LiveMessages, "()J"),
    PROBE("globalRefs", GlobalRefs, "()J"),
};

#undef PROBE

}  // namespace

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  // Set before the binding loads, so that lines logged during its loading are caught too.
  orv::platform::SetLogSink(Sink, nullptr);
  const jint version = orvjni::OnLoad(vm);
  // A negative answer is passed on, which makes the VM refuse the library.
  if (version < 0) return version;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), orvjni::kJniVersion) != JNI_OK) return -1;
  jclass probe = env->FindClass(kProbeClass);
  if (probe == nullptr) {
    // The failed lookup leaves an exception pending, which has to be cleared before returning to
    // the VM.
    env->ExceptionClear();
    return version;  // a program without the probe class uses the binding alone
  }
  env->RegisterNatives(probe, kProbeMethods, sizeof(kProbeMethods) / sizeof(kProbeMethods[0]));
  env->DeleteLocalRef(probe);
  return version;
}
