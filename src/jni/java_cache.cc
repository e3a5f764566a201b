/*
 * Looks up the Java classes, constructors and callback method ids that native code calls, and
 * counts the global references it holds. init_jni fills the one shared cache, which other code
 * reads through Cache(). Class and object references are both created through NewGlobal, so
 * HeldGlobalRefs covers both kinds. JavaObject's destructor needs the virtual machine given to
 * SetJavaVm: without it, the reference is neither deleted nor subtracted from the count.
 */
#include "jni/java_cache.h"

#include <atomic>

#include "core/log.h"
#include "jni/jni_text.h"

namespace orvjni {

namespace {

constexpr const char* kTag = "NativeOrv";

std::atomic<JavaVM*> java_vm{nullptr};
JavaCache cache;
std::atomic<int64_t> global_refs{0};

// Counts only references the VM really made, so a failed NewGlobalRef leaves the total right.
jobject NewGlobal(JNIEnv* env, jobject local) {
  jobject global = env->NewGlobalRef(local);
  if (global != nullptr) global_refs.fetch_add(1);
  return global;
}

// Finds a class and keeps a global reference to it; null (logged, exception
// cleared) when it is not there.
jclass FindGlobalClass(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  if (ClearJavaException(env, "FindClass") || local == nullptr) {
    LogE(kTag, "find class for %s failed", name);
    return nullptr;
  }
  auto global = static_cast<jclass>(NewGlobal(env, local));
  // The global reference keeps the class alive from here on. Method ids stay valid only while
  // their class is loaded, so the cache needs that reference.
  env->DeleteLocalRef(local);
  return global;
}

jmethodID FindMethod(JNIEnv* env, jclass klass, const char* name, const char* signature) {
  jmethodID id = env->GetMethodID(klass, name, signature);
  if (ClearJavaException(env, "GetMethodID") || id == nullptr) {
    LogE(kTag, "get method %s %s failed", name, signature);
    return nullptr;
  }
  return id;
}

}  // namespace

void SetJavaVm(JavaVM* vm) { java_vm.store(vm); }
JavaVM* GetJavaVm() { return java_vm.load(); }
const JavaCache& Cache() { return cache; }
int64_t HeldGlobalRefs() { return global_refs.load(); }

void init_jni(JNIEnv* env) {
  LogV(kTag, "init_jni enter");
  if (env == nullptr) {
    LogE(kTag, "env is null");
    return;
  }
  // A class that was not found is looked up again on the next call. Once the class is held its
  // whole block is skipped, so a method id that came back null stays null.
  if (cache.host == nullptr) {
    cache.host = FindGlobalClass(env, kHostClass);
    if (cache.host != nullptr) {
      cache.on_event = FindMethod(env, cache.host, "onOrvEventCallback_",
                                  "(IIILcom/corvane/xelt/orv/KwsResult;Lcom/corvane/xelt/orv/AsrResult;)V");
      // The signature reads as a byte array and an int in, an int back.
      cache.on_need_audio = FindMethod(env, cache.host, "onOrvNeedAudioData_", "([BI)I");
      cache.on_audio_state = FindMethod(env, cache.host, "onOrvAudioStateChanged_", "(I)V");
      cache.on_rms = FindMethod(env, cache.host, "onOrvRMSChanged_", "(F)V");
      cache.on_vpr_event = FindMethod(env, cache.host, "onOrvVprEventCallback_", "(I)V");
      cache.on_tts_event = FindMethod(env, cache.host, "onOrvTtsEventCallback_", "(I[BI)V");
      cache.on_tts_data = FindMethod(env, cache.host, "onOrvTtsDataCallback_", "([BI[B)V");
      cache.on_tts_volume = FindMethod(env, cache.host, "onOrvTtsVolCallback_", "(I)V");
    }
  }
  if (cache.kws_result == nullptr) {
    cache.kws_result = FindGlobalClass(env, kKwsResultClass);
    if (cache.kws_result != nullptr) {
      cache.kws_result_init = FindMethod(env, cache.kws_result, "<init>", "(ILjava/lang/String;)V");
    }
  }
  if (cache.asr_result == nullptr) {
    cache.asr_result = FindGlobalClass(env, kAsrResultClass);
    if (cache.asr_result != nullptr) {
      cache.asr_result_init = FindMethod(env, cache.asr_result, "<init>", "(ZILjava/lang/String;)V");
    }
  }
  LogV(kTag, "init_jni exit");
}

std::shared_ptr<JavaObject> JavaObject::Hold(JNIEnv* env, jobject object) {
  if (env == nullptr || object == nullptr) return nullptr;
  jobject global = NewGlobal(env, object);
  if (global == nullptr) {
    // A refused reference can leave an exception pending, which would disturb the caller's next
    // JNI call.
    ClearJavaException(env, "NewGlobalRef");
    return nullptr;
  }
  return std::shared_ptr<JavaObject>(new JavaObject(global));
}

JavaObject::~JavaObject() {
  JavaVM* vm = GetJavaVm();
  if (vm == nullptr || ref_ == nullptr) return;
  JNIEnv* env = nullptr;
  bool attached_here = false;
  jint got = vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion);
  if (got == JNI_EDETACHED) {
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) env = nullptr;
    // Remembers that this destructor did the attaching; a thread that was already attached must
    // stay attached for its owner.
    attached_here = env != nullptr;
  } else if (got != JNI_OK) {
    env = nullptr;
  }
  if (env == nullptr) {
    LogE(kTag, "cannot delete a global reference: no environment");
    return;
  }
  env->DeleteGlobalRef(ref_);
  global_refs.fetch_sub(1);
  // Comes last, because env is invalid once the thread is detached.
  if (attached_here) vm->DetachCurrentThread();
}

}  // namespace orvjni
