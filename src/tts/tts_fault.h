// A seam for tests that need a synthesis to fail where it cannot be made to
// fail from outside (no memory while a request starts or a task is spoken):
// the hook is called at these points and may throw.
//   "start"  the cloud synthesizer, right before its request starts (under
//            the request lock)
//   "speak"  the player, right before a task's synthesis runs
// Without a hook (the default) nothing happens.
//
// Thread-safety: the hook is set and read atomically; it runs on the
// handle's routine thread.
#ifndef ORV_TTS_TTS_FAULT_H_
#define ORV_TTS_TTS_FAULT_H_

namespace CorvTts {

using TtsFaultHook = void (*)(const char* point, const char* task_id);

void SetTtsFaultHook(TtsFaultHook hook);
void RunTtsFaultHook(const char* point, const char* task_id);

}  // namespace CorvTts

#endif  // ORV_TTS_TTS_FAULT_H_
