// The native methods of com/corvane/xelt/orv/NativeOrv: 27 instance
// methods, registered at library load, each one synchronous call of the
// C-level API (no completion record) whose code it answers; the voiceprint,
// file-transcription and test methods answer fixed values.
//
// The two sides: native_init starts "audio_callback_thread",
// "event_callback_thread" and "vpr_callback_thread" and native_tts_init
// "tts_callback_thread", each side with a global reference of its own to the
// calling object, so releasing one side leaves the other delivering. A
// second init of a running side starts nothing; an init whose C-level call
// fails ends the threads it started and drops its reference. A release
// waits at most the release wait (5000 ms) per thread, and not for one whose
// callback is inside an init or a release of either side; what a thread it
// leaves inside a callback (stuck in the application's code) was handed,
// that thread delivers itself once its callback has returned, on its own
// thread, after the release; a dialog release holds no audio request for
// the audio thread's answer.
//
// Java strings cross as real UTF-8 (see jni_text.h); a null Java string
// reaches the C-level function as null, which answers its own code.
//
// Thread-safety: native methods may be called from any Java thread; each
// side's init and release are serialised.
#ifndef ORV_JNI_NATIVE_ORV_H_
#define ORV_JNI_NATIVE_ORV_H_

#include <jni.h>

namespace orvjni {

inline constexpr int kNativeMethodCount = 27;

// The load hook's work: keeps the VM, caches the Java side and registers
// the native methods. Answers the JNI version (65540), or -1 without an
// environment.
jint OnLoad(JavaVM* vm);

// Registers the 27 methods on the host class; -1 (logged, exception
// cleared) when the class is missing. A registration the VM refuses ends the
// process ("loading native method failed").
int register_native_method(JNIEnv* env);

}  // namespace orvjni

#endif  // ORV_JNI_NATIVE_ORV_H_
