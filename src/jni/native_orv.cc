#include "jni/native_orv.h"

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/orv_api.h"
#include "api/orv_binding.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/secrets.h"
#include "core/thread_safety.h"
#include "jni/callback_threads.h"
#include "jni/java_cache.h"
#include "jni/jni_text.h"
#include "jni/lifecycle_lock.h"
#include "tts/tts_codes.h"

namespace orvjni {

namespace {

constexpr const char* kTag = "NativeOrv";

// One side of the binding: the threads its init started and its own
// reference to the calling object.
struct Side {
  orv::Mutex lifecycle;
  std::shared_ptr<JavaObject> object GUARDED_BY(lifecycle);
  std::vector<std::shared_ptr<JavaCallbackThread>> threads GUARDED_BY(lifecycle);  // in start order
  // The threads a release did not see end (one inside a callback), until
  // the side starts again: each queue is still theirs till then.
  std::vector<std::shared_ptr<JavaCallbackThread>> left GUARDED_BY(lifecycle);
  bool running GUARDED_BY(lifecycle) = false;
};

Side& DialogSide() {
  static Side side;
  return side;
}

Side& TtsSide() {
  static Side side;
  return side;
}

// What a release (or an init that ends its threads again) took from the
// queues of the threads it left at the release wait between two callbacks
// (they begin none after that): delivered on the caller's thread, to the
// object those threads called, once it has let go of the lifecycle lock
// (Java may call an init from inside these callbacks), before it returns.
// What a thread left inside a callback was handed goes to that thread,
// which delivers it itself after that callback (WaitEnd).
class Undelivered {
 public:
  // Waits for `thread` as a release does (WaitEnd), keeping what it takes.
  bool WaitEnd(JavaCallbackThread& thread, const std::shared_ptr<JavaObject>& object) {
    JavaCallbackThread::Taken taken;
    const bool ended = thread.WaitEnd(ReleaseWaitMs(), &taken);
    if (!taken.empty()) {
      object_ = object;
      parts_.push_back(Part{thread.kind(), std::move(taken)});
    }
    return ended;
  }
  void Deliver(JNIEnv* env) {
    for (Part& part : parts_) {
      JavaCallbackThread::DeliverTaken(env, object_ ? object_->get() : nullptr, part.kind, &part.messages);
    }
    parts_.clear();
    object_.reset();
  }

 private:
  struct Part {
    CallbackKind kind;
    JavaCallbackThread::Taken messages;
  };
  std::shared_ptr<JavaObject> object_;
  std::vector<Part> parts_;  // in the order the threads were waited for
};

// Starts the threads of `kinds` for `side`; on a failure ends those started
// and answers false.
bool StartSide(Side& side, JNIEnv* env, jobject thiz, const std::vector<CallbackKind>& kinds,
               Undelivered* undelivered) REQUIRES(side.lifecycle) {
  side.object = JavaObject::Hold(env, thiz);
  side.left.clear();  // the queues pass to the threads started here
  for (CallbackKind kind : kinds) DrainQueue(kind);
  for (CallbackKind kind : kinds) {
    std::shared_ptr<JavaCallbackThread> thread = JavaCallbackThread::Start(kind, side.object);
    if (!thread) {
      for (auto& started : side.threads) started->AskExit();
      for (auto& started : side.threads) {
        if (!undelivered->WaitEnd(*started, side.object)) side.left.push_back(started);
      }
      side.threads.clear();
      side.object.reset();
      return false;
    }
    side.threads.push_back(std::move(thread));
  }
  side.running = true;
  return true;
}

// Asks each thread to end in `exit_order`, waits for each in `wait_order`
// (at most the release wait each; not for one whose callback waits for a
// lifecycle lock) and drops the side's reference. What it takes from a
// thread it gives up on at the bound goes into `undelivered`.
void StopSide(Side& side, const std::vector<CallbackKind>& exit_order, const std::vector<CallbackKind>& wait_order,
              Undelivered* undelivered) REQUIRES(side.lifecycle) {
  auto find = [&side](CallbackKind kind) REQUIRES(side.lifecycle) -> std::shared_ptr<JavaCallbackThread> {
    for (auto& thread : side.threads) {
      if (thread->kind() == kind) return thread;
    }
    return nullptr;
  };
  for (CallbackKind kind : exit_order) {
    if (std::shared_ptr<JavaCallbackThread> thread = find(kind)) thread->AskExit();
  }
  if (side.threads.size() > 1) LogI(kTag, "start wait jni thread exit");
  for (CallbackKind kind : wait_order) {
    std::shared_ptr<JavaCallbackThread> thread = find(kind);
    if (thread && !undelivered->WaitEnd(*thread, side.object)) side.left.push_back(std::move(thread));
  }
  side.threads.clear();
  side.object.reset();
  side.running = false;
}

const std::vector<CallbackKind> kDialogStartOrder = {CallbackKind::kAudio, CallbackKind::kEvent, CallbackKind::kVpr};
const std::vector<CallbackKind> kDialogWaitOrder = {CallbackKind::kEvent, CallbackKind::kAudio, CallbackKind::kVpr};
const std::vector<CallbackKind> kTtsKinds = {CallbackKind::kTts};

// Whether the library is initialised after its init answered `code`:
// `already_init` means it was before; a synchronous wait that ran out
// (240088) may still be followed by the init, so its threads are kept for it.
bool InitLeavesInitialised(int32_t code, int32_t already_init) {
  return code == 0 || code == already_init || code == orv::kOrvErrSyncTimeout;
}

// Each side's init and release, the library's own and the start or stop of
// the side's threads, are one step under the side's lifecycle lock, so that
// "initialised" and "its callback threads run" agree whatever the order in
// which two application threads call them.

// An init: starts the side's threads when they do not run yet, then runs
// `init`; threads started here are stopped again when the library is not
// initialised afterwards.
// Made from inside a callback, the callback's thread is marked for the whole
// call (a release of either side does not wait for it), and it delivers what
// a release that gave up on the thread meanwhile handed it once it has let
// go of the lock.
template <typename Init>
jint InitSide(Side& side, JNIEnv* env, jobject thiz, const std::vector<CallbackKind>& start_order,
              const std::vector<CallbackKind>& wait_order, int32_t already_init, Init init) {
  const JavaCallbackThread::WaitingForLifecycle in_init;
  int32_t code = 0;
  Undelivered undelivered;
  {
    LifecycleLock lock(side.lifecycle);
    const bool started_here = !side.running;
    if (started_here && !StartSide(side, env, thiz, start_order, &undelivered)) {
      code = orv::kOrvErrThreadCreate;
    } else {
      code = init();
      if (started_here && !InitLeavesInitialised(code, already_init)) {
        StopSide(side, start_order, wait_order, &undelivered);
      }
    }
  }
  undelivered.Deliver(env);
  JavaCallbackThread::DeliverQueuedForReleaseHere();
  return code;
}

// The side's thread this code runs on (one of its callbacks), running or
// left by a release since the side started; null elsewhere.
std::shared_ptr<JavaCallbackThread> ThreadHere(Side& side) REQUIRES(side.lifecycle) {
  for (const auto* threads : {&side.threads, &side.left}) {
    for (const auto& thread : *threads) {
      if (thread->IsCurrent()) return thread;
    }
  }
  return nullptr;
}

// A release: runs `release` (the library's own), then stops the side's
// threads if they run. Answers the release's code.
// Made from inside a callback, the callback's thread is marked for the whole
// call, as for an init. `unlocked` runs once the side's lock is let go,
// before anything is delivered here.
template <typename Release, typename Unlocked>
int32_t ReleaseSide(Side& side, JNIEnv* env, const std::vector<CallbackKind>& exit_order,
                    const std::vector<CallbackKind>& wait_order, Release release, Unlocked unlocked) {
  const JavaCallbackThread::WaitingForLifecycle in_release;
  int32_t code = 0;
  std::shared_ptr<JavaCallbackThread> here;  // the side's thread the release is made on, if any
  Undelivered undelivered;
  {
    LifecycleLock lock(side.lifecycle);
    LogI(kTag, "start release");
    LogI(kTag, "sync release");
    code = release();
    LogI(kTag, "orv release done");
    here = ThreadHere(side);
    if (side.running) StopSide(side, exit_order, wait_order, &undelivered);
    // Also when a release of another thread ended the side first: no init
    // has started a thread on this queue since.
    if (here) here->TakeQueuedForRelease();
  }
  unlocked();
  // What a thread left between two callbacks at the release wait was handed
  // reaches Java here, on this thread. A thread left inside a callback
  // (stuck in the application's code past the release wait, or inside an
  // init or a release made there) delivers what it was handed itself (the
  // event 2 of the text the release ends, a dialog's finishing events, the
  // audio states), after that call or callback, on its own thread.
  undelivered.Deliver(env);
  // A release from inside a callback: what its thread was handed before it
  // (an audio thread's states: the pause, the close; an event thread's
  // events; a synthesis thread's events, the event 2 of the text the release
  // ends among them) reaches Java here, before it returns; outside the lock,
  // as Java may call an init from inside them. So does what a release of
  // either side handed this callback's thread while this release waited
  // for the lock.
  JavaCallbackThread::DeliverQueuedForReleaseHere();
  return code;
}

// Runs a native method's body: an exception (bad_alloc included) never
// reaches the VM; it is logged and the method answers `fallback`.
// `calls_off`: a cancel or a release (JavaAudioCallIn).
template <typename T, typename Body>
T Guarded(const char* method, T fallback, Body body, bool calls_off = false) {
  // A call from inside a Java audio callback: nothing waits for that thread.
  const JavaAudioCallIn call_in(calls_off);
  try {
    return body();
  } catch (const std::exception& e) {
    LogE(kTag, "%s failed: %s", method, e.what());
  } catch (...) {
    LogE(kTag, "%s failed: unknown exception", method);
  }
  return fallback;
}

// 0 when each text was read; else what the call answers: `bad_param` for a
// text too long to take, 240999 for one there was no memory to read.
int32_t Unread(std::initializer_list<const JavaText*> texts, int32_t bad_param) {
  for (const JavaText* text : texts) {
    if (text->too_long()) return bad_param;
  }
  for (const JavaText* text : texts) {
    if (text->no_memory()) return orv::kOrvErrUnsupported;
  }
  return 0;
}

// ---- dialog side ----------------------------------------------------------

jstring native_get_version(JNIEnv* env, jobject /*thiz*/) {
  return Guarded<jstring>("native_get_version", nullptr, [&] {
    const char* version = orv_get_version(nullptr);
    LogI(kTag, "native_get_version:%s", version != nullptr ? version : "");
    return NewJavaString(env, version != nullptr ? std::string(version) : std::string());
  });
}

jint native_init(JNIEnv* env, jobject thiz, jstring params, jint log_level, jboolean save_log) {
  return Guarded<jint>("native_init", orv::kOrvErrUnsupported, [&] {
    SetLogLevel(log_level);  // as orv_initialize does, before the callback threads' lines
    const JavaText text(env, params);
    if (const int32_t unread = Unread({&text}, orv::kOrvErrInitParams)) return unread;
    return InitSide(DialogSide(), env, thiz, kDialogStartOrder, kDialogWaitOrder, orv::kOrvErrAlreadyInit, [&] {
      OrvDialogCallbacks callbacks{};
      callbacks.event = OnEventCallback;
      callbacks.spare = nullptr;
      callbacks.need_audio = OnNeedAudioData;
      callbacks.audio_state = OnAudioStateChanged;
      callbacks.level = OnRmsChanged;
      callbacks.voiceprint = OnVprEvent;
      callbacks.user_data = nullptr;
      orvsdk::SetBindingCallbacks();  // the binding's threads keep the one-callback rule
      LogI(kTag, "sync init");
      return orv_initialize(text.get(), &callbacks, nullptr, log_level, save_log == JNI_TRUE);
    });
  });
}

jint native_start_dialog(JNIEnv* env, jobject /*thiz*/, jint vad_mode, jstring dialog_params) {
  return Guarded<jint>("native_start_dialog", orv::kOrvErrUnsupported, [&] {
    LogI(kTag, "sync start dialog");
    const JavaText params(env, dialog_params);
    if (const int32_t unread = Unread({&params}, orv::kOrvErrInvalidParam)) return unread;
    return orv_dialog_start(vad_mode, params.get(), nullptr);
  });
}

jint native_start_text_dialog(JNIEnv* env, jobject /*thiz*/, jboolean new_dialog, jstring text, jstring context,
                              jstring dialog_params) {
  return Guarded<jint>("native_start_text_dialog", orv::kOrvErrUnsupported, [&] {
    const JavaText c_text(env, text);
    const JavaText c_context(env, context);
    const JavaText c_params(env, dialog_params);
    if (const int32_t unread = Unread({&c_text, &c_context, &c_params}, orv::kOrvErrInvalidParam)) return unread;
    return orv_text_dialog_start(c_text.get(), c_context.get(), new_dialog == JNI_TRUE, c_params.get(), nullptr);
  });
}

jint native_cancel_dialog(JNIEnv* /*env*/, jobject /*thiz*/, jboolean force) {
  return Guarded<jint>(
      "native_cancel_dialog", orv::kOrvErrUnsupported,
      [&] {
        LogI(kTag, "sync cancel");
        return orv_dialog_cancel(force == JNI_TRUE, nullptr);
      },
      force == JNI_TRUE);
}

jint native_resume_dialog(JNIEnv* /*env*/, jobject /*thiz*/) {
  return Guarded<jint>("native_resume_dialog", orv::kOrvErrUnsupported, [] { return orv_dialog_resume(); });
}

jint native_release(JNIEnv* env, jobject /*thiz*/) {
  Guarded<int32_t>(
      "native_release", 0,
      [env] {
        // From the call on, until the side's lock is let go: no audio
        // request waits for the audio thread, no audio open reaches Java.
        // What is delivered here after that may initialise again and start
        // a dialog, whose open and audio go through.
        std::optional<JavaDialogRelease> releasing;
        releasing.emplace();
        return ReleaseSide(
            DialogSide(), env, kDialogStartOrder, kDialogWaitOrder,
            [] {
              orv_release(nullptr);
              return 0;
            },
            [&releasing] { releasing.reset(); });
      },
      true);
  LogI(kTag, "native_release exit");
  return 0;
}

jint native_set_param(JNIEnv* env, jobject /*thiz*/, jstring key, jstring value) {
  return Guarded<jint>("native_set_param", orv::kOrvErrUnsupported, [&] {
    const JavaText c_key(env, key);
    const JavaText c_value(env, value);
    if (const int32_t unread = Unread({&c_key, &c_value}, orv::kOrvErrInvalidParam)) return unread;
    return orv_set_param(c_key.get(), c_value.get(), nullptr);
  });
}

jint native_set_params(JNIEnv* env, jobject /*thiz*/, jstring params) {
  return Guarded<jint>("native_set_params", orv::kOrvErrUnsupported, [&] {
    const JavaText c_params(env, params);
    if (const int32_t unread = Unread({&c_params}, orv::kOrvErrInvalidParam)) return unread;
    return orv_set_params(c_params.get(), nullptr);
  });
}

// ---- fixed answers -------------------------------------------------------

jboolean native_monkey_test_start(JNIEnv*, jobject, jstring, jstring, jstring, jstring, jstring, jstring, jint,
                                  jint) {
  return JNI_FALSE;
}
jboolean native_monkey_test_stop(JNIEnv*, jobject) { return JNI_TRUE; }
jint native_vpr_register_user(JNIEnv*, jobject, jstring, jstring, jstring) { return 0; }
jint native_vpr_update_user(JNIEnv*, jobject, jstring, jstring, jstring) { return 0; }
jint native_vpr_delete_user(JNIEnv*, jobject, jstring, jstring, jstring) { return 0; }
jint native_vpr_enable(JNIEnv*, jobject) {
  LogI(kTag, "sync vpr enable");
  return 0;
}
jint native_vpr_disable(JNIEnv*, jobject) {
  LogI(kTag, "sync vpr disable");
  return 0;
}
jint native_vpr_register_cancel(JNIEnv*, jobject) {
  LogI(kTag, "sync vpr register cancel");
  return 0;
}
jint native_file_trans_start(JNIEnv*, jobject, jstring, jbyteArray) { return 0; }
jint native_file_trans_cancel(JNIEnv*, jobject, jstring) { return 0; }

// ---- speech-synthesis side -------------------------------------------------

jint native_tts_init(JNIEnv* env, jobject thiz, jstring params, jint log_level, jboolean save_log) {
  return Guarded<jint>("native_tts_init", orv::kOrvErrUnsupported, [&] {
    SetLogLevel(log_level);  // as orv_tts_initialize does, before the callback thread's lines
    const JavaText text(env, params);
    if (const int32_t unread = Unread({&text}, CorvTts::kTtsErrInvalidParam)) return unread;
    // A second synthesis init answers 0 itself.
    return InitSide(TtsSide(), env, thiz, kTtsKinds, kTtsKinds, 0, [&] {
      OrvTtsCallbacks callbacks{};
      callbacks.event = OnTtsEvent;
      callbacks.data = ttsUserDataCallback;
      callbacks.volume = OnTtsVolume;
      callbacks.extra = nullptr;
      callbacks.user_data = nullptr;
      return orv_tts_initialize(text.get(), &callbacks, nullptr, log_level, save_log == JNI_TRUE);
    });
  });
}

jint native_tts_release(JNIEnv* env, jobject /*thiz*/) {
  return Guarded<jint>("native_tts_release", orv::kOrvErrUnsupported, [env] {
    const int32_t code =
        ReleaseSide(TtsSide(), env, kTtsKinds, kTtsKinds, [] { return orv_tts_release(nullptr); }, [] {});
    LogI(kTag, "tts thread exit");
    LogI(kTag, "native_release exit");
    return code;
  });
}

jint native_tts_play(JNIEnv* env, jobject /*thiz*/, jstring priority, jstring task_id, jstring text) {
  return Guarded<jint>("native_tts_play", orv::kOrvErrUnsupported, [&]() -> jint {
    const JavaText c_priority(env, priority);
    const JavaText c_task_id(env, task_id);
    const JavaText c_text(env, text);
    if (c_text.is_null() || c_priority.is_null() || c_task_id.is_null()) {
      if (c_text.is_null()) LogE(kTag, "tts play c_text null");
      if (c_priority.is_null()) LogE(kTag, "tts play c_priority null");
      if (c_task_id.is_null()) LogE(kTag, "tts play c_taskid null");
      return CorvTts::kTtsErrInvalidParam;
    }
    if (const int32_t unread = Unread({&c_priority, &c_task_id, &c_text}, CorvTts::kTtsErrInvalidParam)) return unread;
    LogI(kTag, "sync tts play");
    return orv_tts_play(c_priority.get(), c_task_id.get(), c_text.get(), nullptr);
  });
}

jint native_tts_set_param(JNIEnv* env, jobject /*thiz*/, jstring name, jstring value) {
  return Guarded<jint>("native_tts_set_param", orv::kOrvErrUnsupported, [&] {
    const JavaText c_name(env, name);
    const JavaText c_value(env, value);
    if (const int32_t unread = Unread({&c_name, &c_value}, CorvTts::kTtsErrInvalidParam)) return unread;
    // A credential's value is never logged.
    LogI(kTag, "tts:c_param:%s; c_value=%s", c_name.printable(),
         orv::LoggableParam(c_name.is_null() ? std::string() : std::string(c_name.get()), c_value.printable())
             .c_str());
    LogI(kTag, "sync tts set param");
    return orv_tts_set_param(c_name.get(), c_value.get(), nullptr);
  });
}

jstring native_tts_get_param(JNIEnv* env, jobject /*thiz*/, jstring name) {
  return Guarded<jstring>("native_tts_get_param", nullptr, [&]() -> jstring {
    const JavaText c_name(env, name);
    if (Unread({&c_name}, CorvTts::kTtsErrInvalidParam) != 0) return nullptr;
    LogI(kTag, "tts:c_param:%s", c_name.printable());
    LogI(kTag, "sync tts get param");
    const char* value = orv_tts_get_param(c_name.get(), nullptr);
    if (value == nullptr) return nullptr;
    return NewJavaString(env, std::string(value));
  });
}

jint native_tts_cancel(JNIEnv* env, jobject /*thiz*/, jstring task_id) {
  return Guarded<jint>("native_tts_cancel", orv::kOrvErrUnsupported, [&] {
    LogI(kTag, "sync tts cancel");
    const JavaText c_task_id(env, task_id);
    if (const int32_t unread = Unread({&c_task_id}, CorvTts::kTtsErrInvalidParam)) return unread;
    return orv_tts_cancel(c_task_id.get(), nullptr);
  });
}

jint native_tts_pause(JNIEnv* /*env*/, jobject /*thiz*/) {
  return Guarded<jint>("native_tts_pause", orv::kOrvErrUnsupported, [] {
    LogI(kTag, "sync tts pause");
    return orv_tts_pause(nullptr);
  });
}

jint native_tts_resume(JNIEnv* /*env*/, jobject /*thiz*/) {
  return Guarded<jint>("native_tts_resume", orv::kOrvErrUnsupported, [] {
    LogI(kTag, "sync resume resume");
    return orv_tts_resume(nullptr);
  });
}

#define ORV_NATIVE(name, signature) {const_cast<char*>(#name), const_cast<char*>(signature), reinterpret_cast<void*>(name)}

const JNINativeMethod kNativeMethods[] = {
    ORV_NATIVE(native_get_version, "()Ljava/lang/String;"),
    ORV_NATIVE(native_init, "(Ljava/lang/String;IZ)I"),
    ORV_NATIVE(native_start_dialog, "(ILjava/lang/String;)I"),
    ORV_NATIVE(native_start_text_dialog, "(ZLjava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"),
    ORV_NATIVE(native_cancel_dialog, "(Z)I"),
    ORV_NATIVE(native_resume_dialog, "()I"),
    ORV_NATIVE(native_release, "()I"),
    ORV_NATIVE(native_set_param, "(Ljava/lang/String;Ljava/lang/String;)I"),
    ORV_NATIVE(native_set_params, "(Ljava/lang/String;)I"),
    ORV_NATIVE(native_monkey_test_start,
               "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
               "Ljava/lang/String;II)Z"),
    ORV_NATIVE(native_monkey_test_stop, "()Z"),
    ORV_NATIVE(native_vpr_register_user, "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"),
    ORV_NATIVE(native_vpr_update_user, "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"),
    ORV_NATIVE(native_vpr_delete_user, "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"),
    ORV_NATIVE(native_vpr_enable, "()I"),
    ORV_NATIVE(native_vpr_disable, "()I"),
    ORV_NATIVE(native_vpr_register_cancel, "()I"),
    ORV_NATIVE(native_file_trans_start, "(Ljava/lang/String;[B)I"),
    ORV_NATIVE(native_file_trans_cancel, "(Ljava/lang/String;)I"),
    ORV_NATIVE(native_tts_init, "(Ljava/lang/String;IZ)I"),
    ORV_NATIVE(native_tts_release, "()I"),
    ORV_NATIVE(native_tts_play, "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"),
    ORV_NATIVE(native_tts_set_param, "(Ljava/lang/String;Ljava/lang/String;)I"),
    ORV_NATIVE(native_tts_get_param, "(Ljava/lang/String;)Ljava/lang/String;"),
    ORV_NATIVE(native_tts_cancel, "(Ljava/lang/String;)I"),
    ORV_NATIVE(native_tts_pause, "()I"),
    ORV_NATIVE(native_tts_resume, "()I"),
};

#undef ORV_NATIVE

static_assert(sizeof(kNativeMethods) / sizeof(kNativeMethods[0]) == kNativeMethodCount, "27 native methods");

}  // namespace

int register_native_method(JNIEnv* env) {
  LogI(kTag, "register_native_method");
  jclass host = env->FindClass(kHostClass);
  if (ClearJavaException(env, "FindClass") || host == nullptr) {
    // Nothing is registered: System.load returns, and the first native call
    // fails in Java.
    LogI(kTag, "find class for %s failed", kHostClass);
    return -1;
  }
  init_jni(env);
  const jint registered = env->RegisterNatives(host, kNativeMethods, kNativeMethodCount);
  env->DeleteLocalRef(host);
  if (registered != JNI_OK) {
    env->FatalError("loading native method failed");
    return -1;
  }
  return 0;
}

jint OnLoad(JavaVM* vm) {
  SetJavaVm(vm);
  JNIEnv* env = nullptr;
  if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK || env == nullptr) {
    LogI(kTag, "JNI_OnLoad failed");
    return -1;
  }
  register_native_method(env);
  return kJniVersion;
}

}  // namespace orvjni
