// A seam for tests that need a synthesis to fail where it cannot be made to
// fail from outside (no memory while a task is prepared, a request starts or
// a task is spoken), or to hold a synthesis at a point: the hook is called
// at these points and may throw (except at "end" and "handover") or wait.
//   "prepare"  the player, as it copies the task's text, before it takes the
//              task
//   "audio"    the player, between a task's readiness check and the audio
//              player's start
//   "start"    the cloud synthesizer, right before its request starts
//   "speak"    the player, right before a task's synthesis runs
//   "end"      the cloud synthesizer, once its request has ended and been
//              destroyed, before the synthesis counts as ended
//   "handover" the player, on the thread that ends a task, right before it
//              hands the end over to a caller (tts_caller.h)
// Without a hook (the default) nothing happens.
//
// Thread-safety: the hook is set and read atomically; it runs on the
// handle's routine thread ("handover" on the thread that ends the task).
#ifndef ORV_TTS_TTS_FAULT_H_
#define ORV_TTS_TTS_FAULT_H_

namespace CorvTts {

using TtsFaultHook = void (*)(const char* point, const char* task_id);

void SetTtsFaultHook(TtsFaultHook hook);
void RunTtsFaultHook(const char* point, const char* task_id);

}  // namespace CorvTts

#endif  // ORV_TTS_TTS_FAULT_H_
