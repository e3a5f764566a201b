/*
 * Holds the transition tables of the engine and the transcriber against hand-written golden
 * copies, and checks how a machine moves, refuses and logs. A golden table maps each state name to
 * a string of event>next pairs; ParseMoves splits that string, and CheckAgainstGolden tries every
 * state with every listed event, comparing CanFire, the log and the state after Fire. Golden
 * tables and machine meet through state names, so a renamed state has to change on both sides. A
 * last test walks one session and settles which of two rows for the same event wins.
 */
#include "engine/state_machine.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/asr_engine_states.h"
#include "support/log_capture.h"

namespace {

using orv::StateMachine;
using orv::test::LogCapture;

// Every event name of the engine table, plus a wrong-case spelling that must
// never match.
const char* const kEngineEvents[] = {
    "Initialize",   "Prepare",          "Start",           "Stop",
    "Cancel",       "VoiceStart",       "VoiceStartContinual", "VoiceData",
    "VoiceTimeout", "LocalVoiceEnd",    "KwsStart",        "KwsData",
    "KwsEnd",       "KwsSpotted",       "KwsSpottedParallel", "KwsTrusted",
    "KwsTrustedParallel", "RemotePartialResult", "RemoteVoiceEnd", "AsrEnd",
    "DialogEnd",    "DialogResult",     "DialogResultSiSout", "TtsDataReceived",
    "TtsCompleted", "TransComplete",    "UpdateContext",   "CfmConnect",
    "updateData",   "UpdateData",
};

// The golden table: per state, every allowed event and its next state.
// Anything not listed is refused.
const std::map<std::string, std::string> kEngineGolden = {
    {"Idle", "Initialize>Idle Prepare>Idle Start>Start"},
    {"Start",
     "Stop>Idle VoiceTimeout>Idle VoiceStart>Asr VoiceStartContinual>AsrContinual KwsSpotted>Wuw "
     "KwsSpottedParallel>Wuw CfmConnect>Start updateData>Start Cancel>Idle"},
    {"Wuw",
     "Stop>Idle KwsData>Wuw KwsTrusted>Wuw KwsEnd>Start CfmConnect>Wuw KwsStart>Wuw KwsTrustedParallel>Wuw "
     "updateData>Wuw Cancel>Idle"},
    {"Asr",
     "Stop>Asr VoiceData>Asr CfmConnect>Asr LocalVoiceEnd>LocalVadEnd RemoteVoiceEnd>RemoteVadEnd "
     "KwsSpottedParallel>Parallel KwsTrustedParallel>Parallel DialogEnd>Idle RemotePartialResult>Asr "
     "AsrEnd>Dialog updateData>Asr Cancel>Idle"},
    {"AsrContinual",
     "VoiceStartContinual>AsrContinual Stop>Idle VoiceData>AsrContinual RemotePartialResult>AsrContinual "
     "Cancel>Idle"},
    {"RemoteVadEnd", "UpdateContext>Dialog updateData>RemoteVadEnd Cancel>Idle"},
    {"LocalVadEnd",
     "RemoteVoiceEnd>RemoteVadEnd UpdateContext>UpdateContext DialogEnd>Idle TransComplete>Idle AsrEnd>Dialog "
     "RemotePartialResult>LocalVadEnd updateData>LocalVadEnd Cancel>Idle"},
    {"UpdateContext", "RemoteVoiceEnd>Dialog updateData>UpdateContext Cancel>Idle"},
    {"Parallel",
     "KwsStart>Parallel KwsData>Parallel KwsTrusted>Parallel KwsEnd>Start KwsTrustedParallel>Parallel "
     "updateData>Parallel Cancel>Idle"},
    {"Dialog", "DialogResultSiSout>Tts DialogResult>Idle Cancel>Idle"},
    {"Tts", "TtsDataReceived>Tts TtsCompleted>Idle Cancel>Idle"},
    {"Stop", "RemoteVoiceEnd>Stop TtsCompleted>Idle DialogResult>Idle DialogResultSiSout>Idle Cancel>Idle"},
};

// Cancel stands in no row of the table below, so it must be refused in all five states.
const char* const kTranscriberEvents[] = {"SentenceStart", "SentenceRecognizing", "SentenceEnd", "Stop", "Cancel"};

// Ending keeps an entry without moves because the walk looks up every state name and compares the
// number of entries with the number of states. The seven moves listed here are the seven rows the
// test expects.
const std::map<std::string, std::string> kTranscriberGolden = {
    {"Idle", "SentenceStart>SentenceStart Stop>Ending"},
    {"SentenceStart", "SentenceRecognizing>SentenceRecognizing Stop>Complete"},
    {"SentenceRecognizing", "SentenceEnd>Idle Stop>Complete"},
    {"Complete", "SentenceEnd>Ending"},
    {"Ending", ""},
};

// Turns "Stop>Idle KwsEnd>Start" into Stop to Idle and KwsEnd to Start. White space parts the
// moves, so a name may hold none. An empty string gives an empty map, which means every event is
// refused.
std::map<std::string, std::string> ParseMoves(const std::string& moves) {
  std::map<std::string, std::string> out;
  std::istringstream in(moves);
  std::string item;
  while (in >> item) {
    // Each item needs its '>': without one, npos + 1 wraps to 0 and the event would be mapped to
    // its own name.
    size_t sep = item.find('>');
    out[item.substr(0, sep)] = item.substr(sep + 1);
  }
  return out;
}

// A state's number is its index in the name array. An unknown name marks the test as failed
// without stopping it, and -1 is no index of the array.
int StateNumber(const char* const* names, int count, const std::string& name) {
  for (int i = 0; i < count; ++i) {
    if (name == names[i]) return i;
  }
  ADD_FAILURE() << "unknown state " << name;
  return -1;
}

// Walks every state and every event of one table against its golden form.
template <size_t N>
void CheckAgainstGolden(StateMachine& machine, const char* const* names, int count,
                        const std::map<std::string, std::string>& golden, const char* const (&events)[N]) {
  // Equal sizes, together with golden.at finding each name below, show that neither side has a
  // state the other lacks.
  ASSERT_EQ(golden.size(), static_cast<size_t>(count));
  for (int state = 0; state < count; ++state) {
    const auto moves = ParseMoves(golden.at(names[state]));
    for (const char* event : events) {
      SCOPED_TRACE(std::string(names[state]) + " / " + event);
      // Forced anew for each event, since the Fire before may have moved the machine. It also
      // reaches Stop, which no move in the engine's golden table leads to.
      machine.SetState(state);
      auto it = moves.find(event);
      const bool allowed = it != moves.end();
      EXPECT_EQ(machine.CanFire(event), allowed);

      // Opened after SetState and CanFire, so the single entry expected below covers just
      // CanFireOrLog and Fire.
      LogCapture capture;
      EXPECT_EQ(orv::CanFireOrLog(machine, event, "AsrEngine"), allowed);
      machine.Fire(event);
      const auto entries = capture.Entries();
      // One entry either way, but from different calls: an allowed event is logged by Fire while
      // CanFireOrLog stays silent, and a refused one is logged by CanFireOrLog while Fire adds
      // nothing.
      ASSERT_EQ(entries.size(), 1u);
      if (allowed) {
        // The move is logged once, also for a row the table holds twice.
        EXPECT_EQ(entries[0].tag, "Xelt::StateMachine");
        EXPECT_EQ(entries[0].text, std::string(names[state]) + " -- " + event + " --> " + it->second);
        EXPECT_EQ(machine.GetState(), StateNumber(names, count, it->second));
      } else {
        EXPECT_EQ(entries[0].tag, "Xelt::AsrEngine");
        EXPECT_EQ(entries[0].text, "invalid method " + std::string(event) + " in state " + std::to_string(state));
        EXPECT_EQ(machine.GetState(), state);
      }
    }
  }
}

TEST(StateMachineTest, EngineTableMatchesGoldenTable) {
  StateMachine machine;
  orv::BuildAsrEngineStateTable(&machine);
  EXPECT_EQ(machine.GetState(), orv::kAsrStateIdle);
  // The golden table lists 70 moves, two fewer than the rows counted here, because a row held
  // twice is one entry there. The walk below cannot see a repeated row, so this count is what
  // notices one added or dropped.
  EXPECT_EQ(machine.GetTransitionCount(), 72u);
  CheckAgainstGolden(machine, orv::kAsrEngineStateNames, orv::kAsrEngineStateCount, kEngineGolden, kEngineEvents);
}

TEST(StateMachineTest, TranscriberTableMatchesGoldenTableAndIsBuiltOnce) {
  StateMachine machine;
  orv::BuildTranscriberStateTable(&machine);
  // Moves the machine out of Idle so that the second build has a state to reset.
  machine.Fire("SentenceStart");
  ASSERT_EQ(machine.GetState(), orv::kTranscriberStateSentenceStart);
  // A second initialisation resets the state and adds no duplicate rows.
  orv::BuildTranscriberStateTable(&machine);
  EXPECT_EQ(machine.GetState(), orv::kTranscriberStateIdle);
  EXPECT_EQ(machine.GetTransitionCount(), 7u);
  CheckAgainstGolden(machine, orv::kTranscriberStateNames, orv::kTranscriberStateCount, kTranscriberGolden,
                     kTranscriberEvents);
}

TEST(StateMachineTest, SessionWalkAndFirstMatchWins) {
  StateMachine machine;
  orv::BuildAsrEngineStateTable(&machine);
  LogCapture capture;
  for (const char* event : {"Initialize", "Start", "VoiceStart", "VoiceData", "LocalVoiceEnd", "AsrEnd",
                            "DialogResultSiSout", "TtsDataReceived", "TtsCompleted"}) {
    // A refused event would add no line, so a wrong step shows as a gap in the texts even if the
    // walk still ended in Idle.
    machine.Fire(event);
  }
  EXPECT_EQ(machine.GetState(), orv::kAsrStateIdle);
  std::vector<std::string> texts;
  // Copied before the custom machine fires, as the same capture also takes that machine's line.
  for (const auto& entry : capture.Entries()) texts.push_back(entry.text);
  const std::vector<std::string> expected = {
      "Idle -- Initialize --> Idle",      "Idle -- Start --> Start",        "Start -- VoiceStart --> Asr",
      "Asr -- VoiceData --> Asr",         "Asr -- LocalVoiceEnd --> LocalVadEnd",
      "LocalVadEnd -- AsrEnd --> Dialog", "Dialog -- DialogResultSiSout --> Tts",
      "Tts -- TtsDataReceived --> Tts",   "Tts -- TtsCompleted --> Idle",
  };
  EXPECT_EQ(texts, expected);

  // Entries of one state are tried in the order they were added.
  StateMachine custom;
  custom.AddTransition(0, 1, "Go");
  custom.AddTransition(0, 2, "Go");
  // A new machine stands in state 0, so both rows match Go.
  custom.Fire("Go");
  EXPECT_EQ(custom.GetState(), 1);
  // A machine without names still logs its moves.
  EXPECT_TRUE(capture.Contains("? -- Go --> ?", "Xelt::StateMachine"));
}

}  // namespace
