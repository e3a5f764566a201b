// The load hook of liborv.so: the Java VM calls it when the application
// loads the library.
#include <jni.h>

#include "jni/native_orv.h"

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) { return orvjni::OnLoad(vm); }
