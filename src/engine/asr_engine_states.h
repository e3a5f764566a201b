// The two state tables of the speech engine: the engine's own (12 states,
// 72 transitions) and the speech transcriber's (5 states, 7 transitions).
//
// The engine builds its table once in its constructor; the transcriber builds
// its table at its first initialisation and only resets the state at later
// ones. Both builders are idempotent: on a machine that already holds
// transitions they only point it at the names and set the state to 0.
//
// Thread-safety: the builders must not race other users of the machine.
#ifndef ORV_ENGINE_ASR_ENGINE_STATES_H_
#define ORV_ENGINE_ASR_ENGINE_STATES_H_

#include "core/orv_codes.h"
#include "engine/state_machine.h"

namespace orv {

enum AsrEngineState {
  kAsrStateIdle = 0,
  kAsrStateStart = 1,
  kAsrStateWuw = 2,
  kAsrStateAsr = 3,
  kAsrStateAsrContinual = 4,
  kAsrStateRemoteVadEnd = 5,
  kAsrStateLocalVadEnd = 6,
  kAsrStateUpdateContext = 7,
  kAsrStateParallel = 8,
  kAsrStateDialog = 9,
  kAsrStateTts = 10,
  kAsrStateStop = 11,
};
constexpr int kAsrEngineStateCount = 12;
extern const char* const kAsrEngineStateNames[kAsrEngineStateCount];

enum TranscriberState {
  kTranscriberStateIdle = 0,
  kTranscriberStateSentenceStart = 1,
  kTranscriberStateSentenceRecognizing = 2,
  kTranscriberStateComplete = 3,
  kTranscriberStateEnding = 4,
};
constexpr int kTranscriberStateCount = 5;
extern const char* const kTranscriberStateNames[kTranscriberStateCount];

// The engine's log tag for refused operations and reports.
constexpr char kAsrEngineTag[] = "AsrEngine";

void BuildAsrEngineStateTable(StateMachine* machine);
void BuildTranscriberStateTable(StateMachine* machine);

}  // namespace orv

#endif  // ORV_ENGINE_ASR_ENGINE_STATES_H_
