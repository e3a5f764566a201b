// The facade of the synthesis engine: `TextToSpeech` owns the engine's
// process-wide objects (the one instance, the assets path, the global
// parameter set every handle's parameters are copied from, and the thread
// manager), creates and destroys the instance, turns the global parameters
// into a handle at initialisation and forwards every other call to the
// thread manager. The instance holds no data; its address is the engine
// handle. Log tag "TextToSpeech".
//
// Thread-safety: the facade has no lock of its own. NewInstance, Destroy,
// Initialize and SetGlobalParam are called one at a time by the interface
// functions; the handle operations may come from several threads and are
// serialised by the thread manager.
#ifndef ORV_TTS_TEXT_TO_SPEECH_H_
#define ORV_TTS_TEXT_TO_SPEECH_H_

#include <cstdint>
#include <string>

#include "tts/tts_listener.h"

class TtsParamsMgr;

namespace CorvTts {

class TextToSpeech {
 public:
  // The instance (the same one while it exists), or null without a path
  // (140005 recorded). The parameter file of the path is read into the
  // global parameters when the instance is created; a file that is there
  // but cannot be opened gives no instance and `*code` (when given) 140012.
  static TextToSpeech* NewInstance(const char* assets_path, int* code = nullptr);
  static void Destroy();
  // 140001 without an instance; otherwise the thread manager's code.
  static int Initialize(int64_t handle, TextToSpeechListener* listener);
  // Cancels every task of the handle, then releases it; a text queued
  // meanwhile is refused (140006). 140013 from inside a synthesis callback
  // (nothing is cancelled). Every wait ends by the join bound; it never
  // calls the application beside a callback that outlasts that bound: the
  // end of a task whose callback still runs then (also one handed to that
  // callback's thread) follows that callback on its thread, after the
  // release (tts_caller.h).
  static int Release(int64_t handle);
  static int Play(int64_t handle, int priority, const char* task_id, const char* text);
  static int Pause(int64_t handle);
  static int Resume(int64_t handle);
  static int Cancel(int64_t handle, const char* task_id);
  // Affects handles initialised afterwards.
  static int SetGlobalParam(const char* key, const char* value);
  static int SetParam(int64_t handle, const char* key, const char* value);
  // The answer belongs to the calling thread (valid until its next query).
  static const char* GetParam(int64_t handle, const char* key);

  static TextToSpeech* instance();
  static int64_t HandleOf(const TextToSpeech* instance) { return reinterpret_cast<intptr_t>(instance); }
  // The global parameter set (the calling thread of the facade only).
  static TtsParamsMgr& GlobalParams();
  static std::string AssetsPath();

 private:
  TextToSpeech() = default;
};

}  // namespace CorvTts

#endif  // ORV_TTS_TEXT_TO_SPEECH_H_
