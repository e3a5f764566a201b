// What the binding keeps of the Java side: the virtual machine, the host
// class NativeOrv with its eight callback method ids, the two result classes
// with their constructors, and the global references to NativeOrv objects
// that the callback threads call.
//
// Lifecycle: the virtual machine and the cache are set once at library load
// (`init_jni`) and kept for the process. A JavaObject holds one global
// reference and deletes it when the last holder lets go, on whatever thread
// that is (attaching it for the moment when it is not attached).
//
// Thread-safety: the cache is written only during the load, before any
// native method can run, and read-only after it; JavaObject may be shared
// between threads.
#ifndef ORV_JNI_JAVA_CACHE_H_
#define ORV_JNI_JAVA_CACHE_H_

#include <jni.h>

#include <cstdint>
#include <memory>

namespace orvjni {

inline constexpr jint kJniVersion = JNI_VERSION_1_4;  // 65540
inline constexpr const char* kHostClass = "com/corvane/xelt/orv/NativeOrv";
inline constexpr const char* kKwsResultClass = "com/corvane/xelt/orv/KwsResult";
inline constexpr const char* kAsrResultClass = "com/corvane/xelt/orv/AsrResult";

struct JavaCache {
  jclass host = nullptr;
  jmethodID on_event = nullptr;
  jmethodID on_need_audio = nullptr;
  jmethodID on_audio_state = nullptr;
  jmethodID on_rms = nullptr;
  jmethodID on_vpr_event = nullptr;
  jmethodID on_tts_event = nullptr;
  jmethodID on_tts_data = nullptr;
  jmethodID on_tts_volume = nullptr;
  jclass kws_result = nullptr;
  jmethodID kws_result_init = nullptr;
  jclass asr_result = nullptr;
  jmethodID asr_result_init = nullptr;
};

void SetJavaVm(JavaVM* vm);
JavaVM* GetJavaVm();
const JavaCache& Cache();

// Fills the cache (each part once per process). A failed lookup is logged
// and its Java exception cleared; the parts found stay usable.
void init_jni(JNIEnv* env);

// Global references the binding holds now (the cache's and every
// JavaObject's), for leak checks.
int64_t HeldGlobalRefs();

// One global reference to a NativeOrv object.
class JavaObject {
 public:
  // Null when the VM refused the reference.
  static std::shared_ptr<JavaObject> Hold(JNIEnv* env, jobject object);
  ~JavaObject();
  JavaObject(const JavaObject&) = delete;
  JavaObject& operator=(const JavaObject&) = delete;

  jobject get() const { return ref_; }

 private:
  explicit JavaObject(jobject ref) : ref_(ref) {}
  jobject ref_;
};

}  // namespace orvjni

#endif  // ORV_JNI_JAVA_CACHE_H_
