/*
 * Keeps the transitions of two state machines as constant rows and loads them into a StateMachine
 * on request. A row names a source state, an event text and a target state, and the two public
 * builders hand their names and rows to one shared template. That template sets the names, puts
 * the machine into state 0 and adds the rows if the machine holds none. Events are plain texts,
 * such as the "VoiceStart" fired by AsrLocalEvents, so code that fires an event has to spell it as
 * the rows do.
 */
#include "engine/asr_engine_states.h"

#include <iterator>

namespace orv {

// Indexed by the AsrEngineState value, so the order must follow the enum: entry 5 is
// "RemoteVadEnd" because kAsrStateRemoteVadEnd is 5. A name left out would shift the later ones
// and leave a null pointer at the end without a compile error.
const char* const kAsrEngineStateNames[kAsrEngineStateCount] = {
    "Idle",          "Start",    "Wuw",    "Asr", "AsrContinual", "RemoteVadEnd", "LocalVadEnd",
    "UpdateContext", "Parallel", "Dialog", "Tts", "Stop",
};

// Indexed by the TranscriberState value in the same way, for example 3 for "Complete".
const char* const kTranscriberStateNames[kTranscriberStateCount] = {
    "Idle", "SentenceStart", "SentenceRecognizing", "Complete", "Ending",
};

namespace {

// States are held as int so that both enums can share this type. The compiler therefore does not
// notice a transcriber state in an engine row.
struct Row {
  int from;
  const char* event;
  // May equal the source state. Such a row accepts the event without moving the machine, and
  // without it the event would have no match in that state.
  int to;
};

// In the order the entries are added: within one state the first match wins.
// Two rows appear twice on purpose (Asr/RemoteVoiceEnd, AsrContinual/VoiceData);
// the second copy never matches.
const Row kAsrEngineRows[] = {
    {kAsrStateIdle, "Initialize", kAsrStateIdle},
    {kAsrStateIdle, "Prepare", kAsrStateIdle},
    {kAsrStateIdle, "Start", kAsrStateStart},
    {kAsrStateStart, "Stop", kAsrStateIdle},
    {kAsrStateStart, "VoiceTimeout", kAsrStateIdle},
    {kAsrStateStart, "VoiceStart", kAsrStateAsr},
    {kAsrStateStart, "VoiceStartContinual", kAsrStateAsrContinual},
    {kAsrStateAsrContinual, "VoiceStartContinual", kAsrStateAsrContinual},
    {kAsrStateAsrContinual, "Stop", kAsrStateIdle},
    {kAsrStateAsrContinual, "VoiceData", kAsrStateAsrContinual},
    {kAsrStateAsrContinual, "RemotePartialResult", kAsrStateAsrContinual},
    {kAsrStateWuw, "Stop", kAsrStateIdle},
    {kAsrStateAsr, "Stop", kAsrStateAsr},
    {kAsrStateStart, "KwsSpotted", kAsrStateWuw},
    {kAsrStateStart, "KwsSpottedParallel", kAsrStateWuw},
    {kAsrStateWuw, "KwsData", kAsrStateWuw},
    {kAsrStateWuw, "KwsTrusted", kAsrStateWuw},
    {kAsrStateWuw, "KwsEnd", kAsrStateStart},
    {kAsrStateAsr, "VoiceData", kAsrStateAsr},
    {kAsrStateAsr, "CfmConnect", kAsrStateAsr},
    {kAsrStateWuw, "CfmConnect", kAsrStateWuw},
    {kAsrStateStart, "CfmConnect", kAsrStateStart},
    {kAsrStateAsr, "LocalVoiceEnd", kAsrStateLocalVadEnd},
    {kAsrStateStop, "RemoteVoiceEnd", kAsrStateStop},
    {kAsrStateWuw, "KwsStart", kAsrStateWuw},
    {kAsrStateAsr, "RemoteVoiceEnd", kAsrStateRemoteVadEnd},
    {kAsrStateTts, "TtsDataReceived", kAsrStateTts},
    {kAsrStateTts, "TtsCompleted", kAsrStateIdle},
    {kAsrStateStop, "TtsCompleted", kAsrStateIdle},
    {kAsrStateDialog, "DialogResultSiSout", kAsrStateTts},
    {kAsrStateDialog, "DialogResult", kAsrStateIdle},
    {kAsrStateStop, "DialogResult", kAsrStateIdle},
    {kAsrStateStop, "DialogResultSiSout", kAsrStateIdle},
    {kAsrStateAsr, "KwsSpottedParallel", kAsrStateParallel},
    {kAsrStateParallel, "KwsStart", kAsrStateParallel},
    {kAsrStateParallel, "KwsData", kAsrStateParallel},
    {kAsrStateParallel, "KwsTrusted", kAsrStateParallel},
    {kAsrStateParallel, "KwsEnd", kAsrStateStart},
    {kAsrStateWuw, "KwsTrustedParallel", kAsrStateWuw},
    {kAsrStateAsr, "KwsTrustedParallel", kAsrStateParallel},
    {kAsrStateParallel, "KwsTrustedParallel", kAsrStateParallel},
    {kAsrStateAsr, "RemoteVoiceEnd", kAsrStateRemoteVadEnd},
    {kAsrStateLocalVadEnd, "RemoteVoiceEnd", kAsrStateRemoteVadEnd},
    {kAsrStateLocalVadEnd, "UpdateContext", kAsrStateUpdateContext},
    {kAsrStateUpdateContext, "RemoteVoiceEnd", kAsrStateDialog},
    {kAsrStateRemoteVadEnd, "UpdateContext", kAsrStateDialog},
    {kAsrStateAsr, "DialogEnd", kAsrStateIdle},
    {kAsrStateLocalVadEnd, "DialogEnd", kAsrStateIdle},
    {kAsrStateLocalVadEnd, "TransComplete", kAsrStateIdle},
    {kAsrStateAsr, "RemotePartialResult", kAsrStateAsr},
    {kAsrStateAsr, "AsrEnd", kAsrStateDialog},
    {kAsrStateLocalVadEnd, "AsrEnd", kAsrStateDialog},
    {kAsrStateLocalVadEnd, "RemotePartialResult", kAsrStateLocalVadEnd},
    {kAsrStateStart, "updateData", kAsrStateStart},
    {kAsrStateWuw, "updateData", kAsrStateWuw},
    {kAsrStateAsr, "updateData", kAsrStateAsr},
    {kAsrStateRemoteVadEnd, "updateData", kAsrStateRemoteVadEnd},
    {kAsrStateLocalVadEnd, "updateData", kAsrStateLocalVadEnd},
    {kAsrStateUpdateContext, "updateData", kAsrStateUpdateContext},
    {kAsrStateParallel, "updateData", kAsrStateParallel},
    {kAsrStateAsrContinual, "VoiceData", kAsrStateAsrContinual},
    {kAsrStateStart, "Cancel", kAsrStateIdle},
    {kAsrStateWuw, "Cancel", kAsrStateIdle},
    {kAsrStateAsr, "Cancel", kAsrStateIdle},
    {kAsrStateAsrContinual, "Cancel", kAsrStateIdle},
    {kAsrStateRemoteVadEnd, "Cancel", kAsrStateIdle},
    {kAsrStateLocalVadEnd, "Cancel", kAsrStateIdle},
    {kAsrStateUpdateContext, "Cancel", kAsrStateIdle},
    {kAsrStateParallel, "Cancel", kAsrStateIdle},
    {kAsrStateDialog, "Cancel", kAsrStateIdle},
    {kAsrStateTts, "Cancel", kAsrStateIdle},
    {kAsrStateStop, "Cancel", kAsrStateIdle},
};
// The 72 includes the two repeated rows, so 70 pairs of state and event can match. A speech turn
// runs Idle, Start, Asr, LocalVadEnd, and then reaches Dialog in either order: UpdateContext
// followed by RemoteVoiceEnd, or RemoteVoiceEnd followed by UpdateContext. "Stop" in Asr keeps the
// state, which leaves the later "LocalVoiceEnd" still acceptable.
static_assert(std::size(kAsrEngineRows) == 72, "the engine table has 72 transitions");

// A finished sentence returns to Idle, ready for the next one. "Stop" inside a sentence goes to
// Complete and waits there for "SentenceEnd" before Ending, while "Stop" in Idle goes to Ending at
// once. No row leaves Ending, so the state has to be set directly to start over.
const Row kTranscriberRows[] = {
    {kTranscriberStateIdle, "SentenceStart", kTranscriberStateSentenceStart},
    {kTranscriberStateSentenceStart, "SentenceRecognizing", kTranscriberStateSentenceRecognizing},
    {kTranscriberStateSentenceRecognizing, "SentenceEnd", kTranscriberStateIdle},
    {kTranscriberStateSentenceStart, "Stop", kTranscriberStateComplete},
    {kTranscriberStateSentenceRecognizing, "Stop", kTranscriberStateComplete},
    {kTranscriberStateIdle, "Stop", kTranscriberStateEnding},
    {kTranscriberStateComplete, "SentenceEnd", kTranscriberStateEnding},
};
static_assert(std::size(kTranscriberRows) == 7, "the transcriber table has 7 transitions");

// Taking the rows as an array reference lets N be deduced, so the loop covers the whole table
// without a separate count that could go stale.
template <size_t N>
void Build(StateMachine* machine, const char* const* names, int name_count, const Row (&rows)[N]) {
  // Names and state are set ahead of the emptiness check, so a repeated call still resets a filled
  // machine to 0, which is Idle in both enums.
  machine->SetStateNames(names, name_count);
  machine->SetState(0);
  // Building again would append duplicates; they would never match, but the
  // lists would grow at every initialisation.
  if (!machine->IsEmpty()) return;
  // AddTransition takes both states first and the event last, unlike the field order of Row.
  // Swapping the two states would still compile, as both are int.
  for (const Row& row : rows) machine->AddTransition(row.from, row.to, row.event);
}

}  // namespace

void BuildAsrEngineStateTable(StateMachine* machine) {
  Build(machine, kAsrEngineStateNames, kAsrEngineStateCount, kAsrEngineRows);
}

void BuildTranscriberStateTable(StateMachine* machine) {
  Build(machine, kTranscriberStateNames, kTranscriberStateCount, kTranscriberRows);
}

}  // namespace orv
