// The Java call each message of the callback threads becomes, but for the
// two requests Java answers (need audio and audio state, which
// callback_threads.cc calls with their exchanges): a dialog event
// (onOrvEventCallback_, with its KwsResult or AsrResult), a level, a
// voiceprint event, a synthesis event, synthesis data and a volume.
//
// A call is made with the JNIEnv of the thread that delivers the message:
// a callback thread, or the Java thread of a release that took the message
// from a thread it gave up on. Each deletes every local reference it makes
// and logs and clears every Java exception; a null object or a method the
// cache lacks makes no call.
//
// Thread-safety: any attached thread, each with its own JNIEnv.
#ifndef ORV_JNI_JAVA_CALLS_H_
#define ORV_JNI_JAVA_CALLS_H_

#include <jni.h>

#include <cstdint>

#include "jni/jni_message.h"

namespace orvjni {

// The dialog events that carry a recognition result (their text an
// AsrResult), and those that carry a keyword (a KwsResult).
bool IsRecognitionEvent(int32_t event);
bool IsKeywordEvent(int32_t event);

// Calls the Java method of `message` (any type but need audio, audio state
// and exit, which it leaves alone) on `object`.
void CallJava(JNIEnv* env, jobject object, const JniMessage& message);

}  // namespace orvjni

#endif  // ORV_JNI_JAVA_CALLS_H_
