/*
 * Turns a queued message into one call on a Java object. CallJava picks a helper by message type;
 * the helper checks the object and the cached method id, builds the Java arguments, calls, then
 * clears any exception and drops its local references. The generic fields a, b, c, text and data
 * mean something different for each type, so the helpers are where their meaning is fixed. A
 * failed argument either cancels the call or, for dialog events, reaches Java as null.
 */
#include "jni/java_calls.h"

#include <cstring>
#include <string>

#include "core/log.h"
#include "core/secrets.h"
#include "jni/java_cache.h"
#include "jni/jni_text.h"

namespace orvjni {

namespace {

constexpr const char* kTag = "NativeOrv";

// A byte array holding `size` bytes (an empty one for none); null when the
// VM could not make it.
jbyteArray NewBytes(JNIEnv* env, const char* bytes, size_t size) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(size));
  if (ClearJavaException(env, "NewByteArray") || array == nullptr) return nullptr;
  if (size > 0) {
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(size), reinterpret_cast<const jbyte*>(bytes));
    if (ClearJavaException(env, "SetByteArrayRegion")) {
      env->DeleteLocalRef(array);
      return nullptr;
    }
  }
  return array;
}

void CallEvent(JNIEnv* env, jobject object, const JniMessage& message) {
  // For this message type a holds the dialog event number, while b and c are passed on to Java as
  // plain numbers.
  LogI(kTag, "callback event %d dialog event %d", message.type, message.a);
  const JavaCache& cache = Cache();
  if (object == nullptr || cache.on_event == nullptr) return;
  const int32_t event = message.a;
  jstring text = nullptr;
  jobject kws = nullptr;
  jobject asr = nullptr;
  // Event 29 gets an AsrResult as well, although IsRecognitionEvent does not include it.
  if (IsRecognitionEvent(event) || event == 29) {
    // The service's text, echoed tokens and device values too: hidden and
    // cut as every result line shows it. Java gets the text as it came.
    if (IsLogWritten(kLogLevelInfo)) {
      // The level is tested first so that the loggable copy of the text is built only when the
      // line will be written.
      LogI(kTag, "event %d asrresult %s", event, orv::LoggablePeerText(message.text).c_str());
    }
    text = NewJavaString(env, message.text);
    if (text != nullptr && cache.asr_result != nullptr && cache.asr_result_init != nullptr) {
      // c serves twice: as the boolean of the result here (0 is false, anything else true) and as
      // the third number of the callback below.
      asr = env->NewObject(cache.asr_result, cache.asr_result_init, static_cast<jboolean>(message.c != 0 ? 1 : 0),
                           static_cast<jint>(0), text);
      if (ClearJavaException(env, "AsrResult")) asr = nullptr;
    }
  } else if (IsKeywordEvent(event)) {
    text = NewJavaString(env, message.text);
    if (text != nullptr && cache.kws_result != nullptr && cache.kws_result_init != nullptr) {
      kws = env->NewObject(cache.kws_result, cache.kws_result_init, static_cast<jint>(0), text);
      if (ClearJavaException(env, "KwsResult")) kws = nullptr;
    }
  }
  // The call is made even when no result object could be built, or when the event carries none.
  // For event 4 only kws can be non-null; for event 8 only asr can; for event 12 both are null.
  env->CallVoidMethod(object, cache.on_event, static_cast<jint>(event), static_cast<jint>(message.b),
                      static_cast<jint>(message.c), kws, asr);
  ClearJavaException(env, "onOrvEventCallback_");
  // A native thread that stays attached has no return to Java that would free its local
  // references, so they would pile up with each message.
  if (asr != nullptr) env->DeleteLocalRef(asr);
  if (kws != nullptr) env->DeleteLocalRef(kws);
  if (text != nullptr) env->DeleteLocalRef(text);
}

void CallRms(JNIEnv* env, jobject object, const JniMessage& message) {
  if (object == nullptr || Cache().on_rms == nullptr) return;
  float level = 0.0f;
  // The level travels as the raw bytes of a float. memcpy avoids reading a float through a char
  // pointer, and fewer than four bytes leave the level at 0.
  if (message.has_data && message.data.size() >= sizeof(float)) std::memcpy(&level, message.data.data(), sizeof(level));
  env->CallVoidMethod(object, Cache().on_rms, static_cast<jfloat>(level));
  ClearJavaException(env, "onOrvRMSChanged_");
}

void CallTtsEvent(JNIEnv* env, jobject object, const JniMessage& message) {
  if (object == nullptr || Cache().on_tts_event == nullptr) return;
  jbyteArray task_id = NewBytes(env, message.text.data(), message.text.size());
  // Without the task id array the event is dropped rather than delivered with null.
  if (task_id == nullptr) return;
  env->CallVoidMethod(object, Cache().on_tts_event, static_cast<jint>(message.a), task_id,
                      static_cast<jint>(message.b));
  ClearJavaException(env, "onOrvTtsEventCallback_");
  env->DeleteLocalRef(task_id);
}

void CallTtsData(JNIEnv* env, jobject object, const JniMessage& message) {
  if (object == nullptr || Cache().on_tts_data == nullptr) return;
  // Skips only a message with neither text nor data. One with has_data set but zero bytes still
  // goes out, with an empty audio array.
  if (message.text.empty() && !message.has_data) return;
  jbyteArray audio = NewBytes(env, message.data.data(), message.data.size());
  jbyteArray info = NewBytes(env, message.text.data(), message.text.size());
  // Both arrays are needed for the call, but either may exist alone after a failure, so each is
  // released separately below.
  if (audio != nullptr && info != nullptr) {
    env->CallVoidMethod(object, Cache().on_tts_data, info, static_cast<jint>(message.a), audio);
    ClearJavaException(env, "onOrvTtsDataCallback_");
  }
  if (info != nullptr) env->DeleteLocalRef(info);
  if (audio != nullptr) env->DeleteLocalRef(audio);
}

// A call that carries one number: the voiceprint event, the volume.
void CallWithNumber(JNIEnv* env, jobject object, jmethodID method, jint number, const char* name) {
  // The caller passes the method id straight from the cache, where it is null if its lookup
  // failed.
  if (object == nullptr || method == nullptr) return;
  env->CallVoidMethod(object, method, number);
  ClearJavaException(env, name);
}

}  // namespace

bool IsRecognitionEvent(int32_t event) {
  // The set has gaps: 12, 14, 19, 22 and 23 lie within its range but carry no recognition result.
  switch (event) {
    case 8: case 9: case 10: case 11: case 13: case 15: case 16: case 17: case 18: case 20: case 21: case 24:
      return true;
    default:
      return false;
  }
}

bool IsKeywordEvent(int32_t event) { return event >= 3 && event <= 5; }

void CallJava(JNIEnv* env, jobject object, const JniMessage& message) {
  switch (message.type) {
    case JNI_MSG_EVENT:
      CallEvent(env, object, message);
      return;
    case JNI_MSG_RMS:
      CallRms(env, object, message);
      return;
    case JNI_MSG_VPR_EVENT:
      CallWithNumber(env, object, Cache().on_vpr_event, static_cast<jint>(message.a), "onOrvVprEventCallback_");
      return;
    case JNI_MSG_TTS_EVENT:
      CallTtsEvent(env, object, message);
      return;
    case JNI_MSG_TTS_DATA:
      CallTtsData(env, object, message);
      return;
    case JNI_MSG_TTS_VOLUME:
      CallWithNumber(env, object, Cache().on_tts_volume, static_cast<jint>(message.a), "onOrvTtsVolCallback_");
      return;
    default:
      return;
  }
}

}  // namespace orvjni
