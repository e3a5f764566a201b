/*
 * Builds the state table and makes the moves that touch several values at once, which the caller's
 * state lock keeps consistent.
 */
#include "engine/asr_session_record.h"

#include "engine/asr_engine_states.h"
#include "engine/vad_modes.h"

namespace orv {
namespace {
constexpr const char* kTag = "AsrEngine";
}  // namespace

AsrSessionRecord::AsrSessionRecord() { BuildAsrEngineStateTable(&machine_); }

bool AsrSessionRecord::CheckAndFireLocked(const char* event) {
  if (!CanFireOrLog(machine_, event, kTag)) return false;
  machine_.Fire(event);
  return true;
}

int32_t AsrSessionRecord::StartVoiceSessionLocked() {
  // fetch_add returns the old number: from 0, the first start gets 1.
  const int32_t session = voice_session_.fetch_add(1) + 1;
  session_keyword_.store(false);
  session_stopped_.store(false);
  return session;
}

bool AsrSessionRecord::EndedByItselfLocked(int32_t vad_mode) {
  // Marked in every VAD mode, whatever this returns.
  self_ended_session_.store(voice_session_.load());
  return vad_mode == kVadModeWuwFirst && !session_keyword_.load() && !session_stopped_.load();
}

}  // namespace orv
