/*
 * Holds one process-wide hook and calls a single loaded copy, so clearing it meanwhile cannot
 * cause a null call.
 */
#include "tts/tts_fault.h"

#include <atomic>

namespace CorvTts {

namespace {
std::atomic<TtsFaultHook> g_hook{nullptr};
}  // namespace

void SetTtsFaultHook(TtsFaultHook hook) { g_hook.store(hook); }

void RunTtsFaultHook(const char* point, const char* task_id) {
  const TtsFaultHook hook = g_hook.load();
  if (hook != nullptr) hook(point, task_id);
}

}  // namespace CorvTts
