// The dialog state machine (DialogImpl::ProcessEvent) and the scheduler's
// dialog lifecycle, against a scripted speech engine. No thread is started.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/orv_config.h"
#include "dialog/dialog_engine_impl.h"
#include "dialog/dialog_events.h"
#include "dialog/dialog_impl.h"
#include "dialog/dialog_scheduler.h"
#include "engine/dialog_config.h"
#include "scripted_asr_engine.h"
#include "support/log_capture.h"

namespace orv {
namespace {

using test::ScriptedAsrEngine;

// Feeds events to dialogs one at a time and compares the state, the finish flag and the calls that
// reach a scripted speech engine. A large table covers single transitions: a row's path brings a
// dialog into a state through the same ProcessEvent that is then tested. In the table, states 1 to
// 9 stand for init, started, wake word, vad start, vad end, final result, dialog result, cancelled
// and stopped; 10 follows a time-out or an error, 11 a completed dialog. The scheduler tests add
// the foreground dialog's lifetime, where state 0 means there is none.
struct Fixture {
  // The engine is given the addresses of the two members declared before it. That order matters:
  // they are initialized first, so a value written to `asr` while the engine is built is not
  // overwritten by its nullptr initializer, and they outlive the engine on destruction.
  Fixture() : engine(&product, test::ScriptedFactory(&asr)) {}
  OrvConfig product;
  ScriptedAsrEngine* asr = nullptr;
  DialogEngineImpl engine;
};

// The other settings keep their defaults; a test that depends on a vad mode or a time-out sets it
// itself.
DialogConfig ConfigWithUuid(const char* uuid) {
  DialogConfig config;
  config.SetUuid(uuid);
  return config;
}

// Must stay the first test of this program: it sees the process's first dialog.
TEST(DialogSchedulerTest, FirstDialogOfTheProcessHasIdZeroAndIdsGrow) {
  Fixture f;
  // The id is given on construction: neither dialog is prepared or started, and the scheduler is
  // not involved.
  DialogImpl first(*f.engine.GetAsrEngine(), f.engine.GetConfig(), ConfigWithUuid("a"));
  DialogImpl second(*f.engine.GetAsrEngine(), f.engine.GetConfig(), ConfigWithUuid("b"));
  // Exact numbers, not just growth, so a dialog built earlier in the process would break this.
  EXPECT_EQ(first.GetId(), 0u);
  EXPECT_EQ(second.GetId(), 1u);
  EXPECT_EQ(first.GetUuid(), "a");
}

// An event with its task id. An empty id passes the task-id check even in the mode that has one,
// so most steps leave it empty.
struct Step {
  int32_t event;
  std::string task_id;
};

// How far the dialog is taken before its path: prepared only (state 1), started (state 2), or
// started and then cancelled (state 8).
enum Setup { kFresh, kStarted, kCancelled };

// One transition with what leads up to it. The steps are applied in a fixed order: prepare, start,
// cancel, path, stop, and then the event under test. The fields are filled by position, so a new
// field must be added to each row at the same place.
struct Row {
  const char* name;
  int32_t service_mode;
  int32_t service_type;
  int32_t vad_mode;
  bool do_si_out;
  int32_t wuw_type;  // type of the wake word the kEventWuw steps spot
  Setup setup;
  std::vector<Step> path;  // accepted events that lead to the state under test
  bool stop;               // Stop() after the path
  int32_t state_before;
  Step event;
  bool accepted;
  int32_t state_after;
  // Not the same as reaching state 10 or 11: a final result after a stop with service type 0
  // finishes the dialog while the state stays 9.
  bool finished;
  // Usually the event that was sent. A speech error is renamed by the phase it strikes:
  // kEventWuwError in state 3, kEventDialogError in state 6, unchanged in state 4.
  int32_t event_after;      // the record's event after processing
  const char* engine_call;  // speech-engine call the event makes, or null for none
};

// The dialog takes the wake word's type from this text, so it decides what a later reject does:
// type 0 finishes the dialog (state 11), type 1 puts it back to started (state 2).
std::string WuwText(int32_t type) { return "{\"type\":" + std::to_string(type) + ",\"word\":\"hello\"}\n"; }

constexpr int32_t kMix = 0;    // no task-id check
constexpr int32_t kCloud = 4;  // task-id check
// The final recognition result is the end of the dialog: state 4 goes to 11 with finish.
constexpr int32_t kAsrOnly = 0;
// The final result is followed by a dialog result, so state 4 goes to 6 and the dialog stays open.
constexpr int32_t kDialog = 2;
// Here kEventTranscriberComplete ends the dialog, from state 4 with a move to 11, or after a stop
// with the state left at 9.
constexpr int32_t kTranscription = 4;

// Moves state 2 to 3. In vad mode 2 a vad start is refused without it; in vad mode 1 the path can
// leave it out.
const Step kWuw{kEventWuw, ""};
// Moves the dialog to state 4, from 3 after a wake word or straight from 2 in the modes that need
// none.
const Step kVadStart{kEventVadStart, ""};
// Moves state 4 to 5. After a stop it is accepted too, but the state stays 9.
const Step kVadEnd{kEventVadEnd, ""};
// Its effect depends on the service type and on a stop: from state 4 it leads to 6 or 11, and from
// 9 the state does not move.
const Step kFinal{kEventAsrResult, ""};
// Needs the final result first. From state 6 it finishes the dialog (11), unless speech output is
// to come, when it leads to 7 and the finish waits for kEventTtsComplete.
const Step kDialogResult{kEventDialogResult, ""};

// The rows come in groups: refusals in init and cancel, wake word and vad, results with and
// without a stop, errors by phase, verification, resume in each state, events accepted regardless
// of phase, and the task-id check. A refused event must leave the state, the finish flag and the
// event number as they were, so those rows repeat the old values in the columns for afterwards.
const std::vector<Row>& Rows() {
  // Example, "asr error after a stop in state 6": the path goes 2, 3, 4, 6 and the stop gives 9.
  // The error keeps state 9 but finishes the dialog, and becomes kEventDialogError because 6 was
  // the state before the stop. The row after it stops in state 4, and there the event stays
  // kEventAsrError.
  static const std::vector<Row> rows = {
      // name, mode, type, vad, si_out, wuw type, setup, path, stop, before, event, accepted, after, finished,
      // event after, call
      {"init refuses everything", kMix, kDialog, 2, false, 0, kFresh, {}, false, 1, {kEventVadTimeout, ""}, false, 1,
       false, kEventVadTimeout, nullptr},
      {"cancel refuses everything", kMix, kDialog, 2, false, 0, kCancelled, {}, false, 8, {kEventAsrError, ""}, false,
       8, false, kEventAsrError, nullptr},
      {"vad start needs a wake word in vad mode 2", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2, kVadStart,
       false, 2, false, kEventVadStart, nullptr},
      {"vad start without wake word in vad mode 1", kMix, kDialog, 1, false, 0, kStarted, {}, false, 2, kVadStart,
       true, 4, false, kEventVadStart, nullptr},
      {"wake word spotted", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2, {kEventWuw, ""}, true, 3, false,
       kEventWuw, nullptr},
      {"vad start after wake word", kMix, kDialog, 2, false, 0, kStarted, {kWuw}, false, 3, kVadStart, true, 4, false,
       kEventVadStart, nullptr},
      {"wuw start in wuw state", kMix, kDialog, 2, false, 0, kStarted, {kWuw}, false, 3, {kEventWuwStart, ""}, true, 3,
       false, kEventWuwStart, nullptr},
      {"wuw start refused when started", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2, {kEventWuwStart, ""},
       false, 2, false, kEventWuwStart, nullptr},
      {"wuw start in any state in vad mode 6", kMix, kDialog, 6, false, 0, kStarted, {}, false, 2,
       {kEventWuwStart, ""}, true, 2, false, kEventWuwStart, nullptr},
      {"vad end", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart}, false, 4, kVadEnd, true, 5, false,
       kEventVadEnd, nullptr},
      {"vad end when stopped", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart}, true, 9, kVadEnd, true, 9,
       false, kEventVadEnd, nullptr},
      {"vad end refused in wuw state", kMix, kDialog, 2, false, 0, kStarted, {kWuw}, false, 3, kVadEnd, false, 3,
       false, kEventVadEnd, nullptr},
      {"vad timeout finishes", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2, {kEventVadTimeout, ""}, true, 10,
       true, kEventVadTimeout, nullptr},
      {"partial result", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart}, false, 4,
       {kEventAsrPartialResult, ""}, true, 4, false, kEventAsrPartialResult, nullptr},
      {"partial result refused when started", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2,
       {kEventAsrPartialResult, ""}, false, 2, false, kEventAsrPartialResult, nullptr},
      {"final result waits for the dialog result", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart}, false, 4,
       kFinal, true, 6, false, kEventAsrResult, nullptr},
      {"final result finishes with service type 0", kMix, kAsrOnly, 2, false, 0, kStarted, {kWuw, kVadStart}, false,
       4, kFinal, true, 11, true, kEventAsrResult, nullptr},
      {"final result after stop finishes with service type 0", kMix, kAsrOnly, 2, false, 0, kStarted,
       {kWuw, kVadStart}, true, 9, kFinal, true, 9, true, kEventAsrResult, nullptr},
      {"final result after stop keeps waiting for the dialog", kMix, kDialog, 2, false, 0, kStarted,
       {kWuw, kVadStart}, true, 9, kFinal, true, 9, false, kEventAsrResult, nullptr},
      {"transcriber complete as a final result", kMix, kAsrOnly, 2, false, 0, kStarted, {kWuw, kVadStart}, false, 4,
       {kEventTranscriberComplete, ""}, true, 11, true, kEventTranscriberComplete, nullptr},
      {"transcriber complete finishes a transcription", kMix, kTranscription, 2, false, 0, kStarted,
       {kWuw, kVadStart}, false, 4, {kEventTranscriberComplete, ""}, true, 11, true, kEventTranscriberComplete, nullptr},
      {"transcriber complete after stop finishes a transcription", kMix, kTranscription, 2, false, 0, kStarted,
       {kWuw, kVadStart}, true, 9, {kEventTranscriberComplete, ""}, true, 9, true, kEventTranscriberComplete, nullptr},
      {"dialog result finishes", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart, kFinal}, false, 6,
       kDialogResult, true, 11, true, kEventDialogResult, nullptr},
      {"dialog result with speech output to come", kMix, kDialog, 2, true, 0, kStarted, {kWuw, kVadStart, kFinal},
       false, 6, kDialogResult, true, 7, false, kEventDialogResult, nullptr},
      {"dialog result after a stop in state 6", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart, kFinal}, true,
       9, kDialogResult, true, 11, true, kEventDialogResult, nullptr},
      {"dialog result refused before the final result", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart},
       false, 4, kDialogResult, false, 4, false, kEventDialogResult, nullptr},
      {"tts complete finishes", kMix, kDialog, 2, true, 0, kStarted, {kWuw, kVadStart, kFinal, kDialogResult}, false,
       7, {kEventTtsComplete, ""}, true, 11, true, kEventTtsComplete, nullptr},
      {"tts data in state 7", kMix, kDialog, 2, true, 0, kStarted, {kWuw, kVadStart, kFinal, kDialogResult}, false, 7,
       {kEventTtsBinaryData, ""}, true, 7, false, kEventTtsBinaryData, nullptr},
      {"tts complete when stopped", kMix, kDialog, 2, false, 0, kStarted, {}, true, 9, {kEventTtsComplete, ""}, true,
       9, true, kEventTtsComplete, nullptr},
      {"asr error in wuw state becomes a wuw error", kMix, kDialog, 2, false, 0, kStarted, {kWuw}, false, 3,
       {kEventAsrError, ""}, true, 10, true, kEventWuwError, "Cancel"},
      {"asr error in state 6 becomes a dialog error", kMix, kDialog, 2, false, 0, kStarted,
       {kWuw, kVadStart, kFinal}, false, 6, {kEventAsrError, ""}, true, 10, true, kEventDialogError, "Cancel"},
      {"asr error in state 4", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart}, false, 4, {kEventAsrError, ""},
       true, 10, true, kEventAsrError, "Cancel"},
      {"asr error after a stop in state 6", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart, kFinal}, true, 9,
       {kEventAsrError, ""}, true, 9, true, kEventDialogError, nullptr},
      {"asr error after a stop in state 4", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart}, true, 9,
       {kEventAsrError, ""}, true, 9, true, kEventAsrError, nullptr},
      {"trusted action wake word restarts", kMix, kDialog, 2, false, 1, kStarted, {kWuw}, false, 3,
       {kEventWuwLocalTrusted, ""}, true, 2, false, kEventWuwLocalTrusted, nullptr},
      {"confirmed main wake word stays", kMix, kDialog, 2, false, 0, kStarted, {kWuw}, false, 3,
       {kEventWuwConfirm, ""}, true, 3, false, kEventWuwConfirm, nullptr},
      {"confirm refused when started", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2, {kEventWuwConfirm, ""},
       false, 2, false, kEventWuwConfirm, nullptr},
      {"rejected main wake word finishes and cancels", kMix, kDialog, 2, false, 0, kStarted, {kWuw}, false, 3,
       {kEventWuwReject, ""}, true, 11, true, kEventWuwReject, "Cancel"},
      {"rejected action wake word restarts", kMix, kDialog, 2, false, 1, kStarted, {kWuw}, false, 3,
       {kEventWuwReject, ""}, true, 2, false, kEventWuwReject, nullptr},
      {"reject in parallel mode changes nothing", kMix, kDialog, 3, false, 0, kStarted, {kVadStart}, false, 4,
       {kEventWuwReject, ""}, true, 4, false, kEventWuwReject, nullptr},
      {"resume in wuw state", kMix, kDialog, 2, false, 0, kStarted, {kWuw}, false, 3, {kEventWuwResume, ""}, true, 3,
       false, kEventWuwResume, "ResumeAsr"},
      {"resume refused when started", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2, {kEventWuwResume, ""}, false,
       2, false, kEventWuwResume, nullptr},
      // Resume in every other state a dialog can be in.
      {"resume refused in init", kMix, kDialog, 2, false, 0, kFresh, {}, false, 1, {kEventWuwResume, ""}, false, 1,
       false, kEventWuwResume, nullptr},
      {"resume in vad start state", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart}, false, 4,
       {kEventWuwResume, ""}, true, 4, false, kEventWuwResume, "ResumeAsr"},
      {"resume refused after vad end", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart, kVadEnd}, false, 5,
       {kEventWuwResume, ""}, false, 5, false, kEventWuwResume, nullptr},
      {"resume refused with the final result", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart, kFinal}, false,
       6, {kEventWuwResume, ""}, false, 6, false, kEventWuwResume, nullptr},
      {"resume refused with the dialog result", kMix, kDialog, 2, true, 0, kStarted,
       {kWuw, kVadStart, kFinal, kDialogResult}, false, 7, {kEventWuwResume, ""}, false, 7, false, kEventWuwResume,
       nullptr},
      {"resume refused when cancelled", kMix, kDialog, 2, false, 0, kCancelled, {}, false, 8, {kEventWuwResume, ""},
       false, 8, false, kEventWuwResume, nullptr},
      {"resume refused when stopped", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart}, true, 9,
       {kEventWuwResume, ""}, false, 9, false, kEventWuwResume, nullptr},
      {"wuw hint in wuw state", kMix, kDialog, 2, false, 0, kStarted, {kWuw}, false, 3, {kEventWuwHint, ""}, true, 3,
       false, kEventWuwHint, nullptr},
      {"before connection when started", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2,
       {kEventBeforeConnection, ""}, true, 2, false, kEventBeforeConnection, nullptr},
      {"before connection refused after vad end", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart, kVadEnd},
       false, 5, {kEventBeforeConnection, ""}, false, 5, false, kEventBeforeConnection, nullptr},
      {"sentence event", kMix, kDialog, 2, false, 0, kStarted, {kWuw, kVadStart}, false, 4, {kEventSentenceEnd, ""},
       true, 4, false, kEventSentenceEnd, nullptr},
      {"sentence event refused when started", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2,
       {kEventSentenceStart, ""}, false, 2, false, kEventSentenceStart, nullptr},
      {"recorder data always", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2, {kEventRecorderData, ""}, true, 2,
       false, kEventRecorderData, nullptr},
      {"attribute result always", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2, {kEventAttrResult, ""}, true, 2,
       false, kEventAttrResult, nullptr},
      {"unknown event refused", kMix, kDialog, 2, false, 0, kStarted, {}, false, 2, {kEventFaceDetected, ""}, false, 2,
       false, kEventFaceDetected, nullptr},
      {"task id before any session is refused", kCloud, kDialog, 1, false, 0, kStarted, {kVadStart}, false, 4,
       {kEventAsrPartialResult, "t"}, false, 4, false, kEventAsrPartialResult, nullptr},
      {"task id of the session is accepted", kCloud, kDialog, 1, false, 0, kStarted,
       {{kEventSessionStart, "t"}, kVadStart}, false, 4, {kEventAsrPartialResult, "t"}, true, 4, false,
       kEventAsrPartialResult, nullptr},
      {"task id of another session is refused", kCloud, kDialog, 1, false, 0, kStarted,
       {{kEventSessionStart, "t"}, kVadStart}, false, 4, {kEventAsrPartialResult, "u"}, false, 4, false,
       kEventAsrPartialResult, nullptr},
      {"empty task id passes the check", kCloud, kDialog, 1, false, 0, kStarted, {kVadStart}, false, 4,
       {kEventAsrPartialResult, ""}, true, 4, false, kEventAsrPartialResult, nullptr},
      {"no task-id check in mode 0", kMix, kDialog, 1, false, 0, kStarted, {{kEventSessionStart, "t"}, kVadStart},
       false, 4, {kEventAsrPartialResult, "u"}, true, 4, false, kEventAsrPartialResult, nullptr},
      {"confirm in parallel mode restarts", kMix, kDialog, 4, false, 0, kStarted, {kVadStart}, false, 4,
       {kEventWuwConfirm, ""}, true, 2, false, kEventWuwConfirm, nullptr},
  };
  return rows;
}

// Sends one event that must be accepted and must not finish the dialog, as otherwise the state
// wanted would never be reached. ASSERT needs a void function and leaves only this one, so the
// caller carries on after a failure; the row's name is in the message for that reason.
void Feed(DialogImpl& dialog, const Step& step, int32_t wuw_type, const char* row) {
  DialogEventRecord record;
  record.event = step.event;
  record.task_id = step.task_id;
  // Only the wake word's text has to be JSON, because its type is read. For the other events a
  // plain word is enough.
  record.text = step.event == kEventWuw ? WuwText(wuw_type) : "text";
  bool finished = false;
  ASSERT_TRUE(dialog.ProcessEvent(record, &finished)) << row << ": path event " << step.event;
  ASSERT_FALSE(finished) << row << ": path event " << step.event;
}

// Runs each row on a dialog of its own and compares the outcome column by column. Since the steps
// before the event use asserts and the outcome uses expects, a broken setup ends the test, while a
// wrong transition is reported and the next row still runs.
TEST(DialogImplTest, ProcessEventTable) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // A new engine for each row, so product settings and recorded calls do not carry over.
    Fixture f;
    f.product.SetServiceMode(row.service_mode);
    f.product.SetServiceType(row.service_type);
    f.product.SetEnableDialog(true);
    DialogConfig config = ConfigWithUuid("dialog-1");
    config.SetVadMode(row.vad_mode);
    config.SetDoSiOut(row.do_si_out);
    DialogImpl dialog(*f.engine.GetAsrEngine(), f.engine.GetConfig(), config);
    // Preparing does not change the state: the dialog is still in init, which the kFresh rows rely
    // on.
    ASSERT_EQ(dialog.Prepare(), 0);
    if (row.setup != kFresh) {
      ASSERT_EQ(dialog.Start(nullptr), 0);
    }
    // Comes after the start, and the rows that use it have an empty path, since a cancelled dialog
    // accepts nothing.
    if (row.setup == kCancelled) dialog.Cancel();
    for (const Step& step : row.path) Feed(dialog, step, row.wuw_type, row.name);
    // The dialog remembers the state it is stopped in, so rows that all show 9 here can still
    // react differently to the same event.
    if (row.stop) dialog.Stop();
    // Separates the two ways to fail: a path that leads somewhere else is reported here and not as
    // a wrong result of the event under test.
    ASSERT_EQ(dialog.GetState(), row.state_before);

    // Preparing, starting and stopping also call the speech engine; from here on only calls made
    // by the event are counted.
    f.asr->ClearCalls();
    DialogEventRecord record;
    record.event = row.event.event;
    record.task_id = row.event.task_id;
    record.text = row.event.event == kEventWuw ? WuwText(row.wuw_type) : "text";
    bool finished = false;
    EXPECT_EQ(dialog.ProcessEvent(record, &finished), row.accepted);
    EXPECT_EQ(dialog.GetState(), row.state_after);
    EXPECT_EQ(finished, row.finished);
    // ProcessEvent may change the record it is given, so the event is read back from it and not
    // taken from the row.
    EXPECT_EQ(record.event, row.event_after);
    if (row.engine_call != nullptr) {
      EXPECT_EQ(f.asr->Count(row.engine_call), 1);
    } else {
      // A null in the row promises only that these two calls are not made; other calls to the
      // speech engine are not checked.
      EXPECT_EQ(f.asr->Count("Cancel"), 0);
      EXPECT_EQ(f.asr->Count("ResumeAsr"), 0);
    }
  }
}

// Feeds three kinds of text and leaves two kinds empty, to show that each text has its own place
// and that a missing one answers -1 instead of an empty text.
TEST(DialogImplTest, ResultsAreKeptPerKindWithTheDialogLengthRule) {
  Fixture f;
  f.product.SetServiceMode(kMix);
  DialogImpl dialog(*f.engine.GetAsrEngine(), f.engine.GetConfig(), ConfigWithUuid("d"));
  ASSERT_EQ(dialog.Prepare(), 0);
  ASSERT_EQ(dialog.Start(nullptr), 0);
  // Takes the dialog to state 3, where the partial result below is accepted without a vad start.
  Feed(dialog, kWuw, 0, "wuw");
  Feed(dialog, {kEventVprResult, ""}, 0, "vpr");
  // Filled in the order event, task id, text.
  DialogEventRecord partial{kEventAsrPartialResult, "", "abc"};
  bool finished = false;
  ASSERT_TRUE(dialog.ProcessEvent(partial, &finished));

  // Three characters and the NUL.
  EXPECT_EQ(dialog.GetInfoLength(kInfoAsr), 4);
  EXPECT_EQ(dialog.GetInfoLength(kInfoVpr), 5);  // "text"
  // The newline at the end of the wake-word text counts as part of it.
  EXPECT_EQ(dialog.GetInfoLength(kInfoWuw), static_cast<int32_t>(WuwText(0).size()) + 1);
  EXPECT_EQ(dialog.GetInfoLength(kInfoDialog), -1);
  EXPECT_EQ(dialog.GetInfoLength(kInfoGender), -1);

  // As long as the text, so there is no room for the NUL.
  InfoBuffer exact(3);
  EXPECT_FALSE(dialog.GetInfo(kInfoAsr, &exact));  // not longer than the text
  // A dialog accepts a buffer of any length above the text's, here 8 for 3 characters. It need not
  // be exactly one byte longer.
  InfoBuffer longer(8);
  ASSERT_TRUE(dialog.GetInfo(kInfoAsr, &longer));
  EXPECT_STREQ(reinterpret_cast<const char*>(longer.GetData()), "abc");
  // The buffer is large enough; the read fails because no dialog result has arrived.
  EXPECT_FALSE(dialog.GetInfo(kInfoDialog, &longer));
}

// Shows that a confirm in vad mode 4 does more than go back to state 2: it also forgets the
// session. The same id "t" is accepted before the confirm and refused after it.
TEST(DialogImplTest, ConfirmInParallelModeEmptiesTheTaskIds) {
  Fixture f;
  // The mode that checks task ids; in mode 0 the late event would pass whatever the dialog
  // remembers.
  f.product.SetServiceMode(kCloud);
  DialogConfig config = ConfigWithUuid("p");
  config.SetVadMode(4);
  DialogImpl dialog(*f.engine.GetAsrEngine(), f.engine.GetConfig(), config);
  ASSERT_EQ(dialog.Prepare(), 0);
  ASSERT_EQ(dialog.Start(nullptr), 0);
  Feed(dialog, {kEventSessionStart, "t"}, 0, "session");
  Feed(dialog, kVadStart, 0, "vad start");
  // Accepted only because the session start has made "t" known to the dialog.
  Feed(dialog, {kEventAsrPartialResult, "t"}, 0, "partial of t");
  Feed(dialog, {kEventWuwConfirm, ""}, 0, "confirm");
  EXPECT_EQ(dialog.GetState(), kDialogStateStarted);
  // The session's id is forgotten: its events are now refused.
  DialogEventRecord late{kEventVadStart, "t", ""};
  bool finished = false;
  // A vad start is welcome in state 2 in a parallel mode, as the same event with an empty id has
  // just shown, so the refusal comes from the task id.
  EXPECT_FALSE(dialog.ProcessEvent(late, &finished));
}

// The events of a parallel-mode dialog can reach it while the speech engine
// is still starting; the confirm's reset (vad mode 3) is the dialog's own and
// leaves the configuration the engine was started with as it was.
TEST(DialogImplTest, ParallelResetDuringTheEngineStartLeavesTheStartedConfiguration) {
  // The scripted engine calls back from within its own start, which puts the confirm's reset in
  // the middle of dialog.Start. The dialog's settings then change while the engine still works
  // with the configuration it was handed.
  Fixture f;
  f.product.SetServiceMode(kCloud);
  DialogConfig config = ConfigWithUuid("q");
  config.SetVadMode(4);
  DialogImpl dialog(*f.engine.GetAsrEngine(), f.engine.GetConfig(), config);
  ASSERT_EQ(dialog.Prepare(), 0);
  // Runs inside dialog.Start, so ProcessEvent is entered before Start has returned. A plain mutex
  // held across the engine's start would lock up here.
  f.asr->on_start = [&dialog] {
    Feed(dialog, {kEventSessionStart, "t"}, 0, "session");
    Feed(dialog, kVadStart, 0, "vad start");
    Feed(dialog, {kEventAsrPartialResult, "t"}, 0, "partial of t");
    Feed(dialog, {kEventWuwConfirm, ""}, 0, "confirm");
  };
  ASSERT_EQ(dialog.Start(nullptr), 0);
  // The hook refers to the local dialog and must be removed before that goes out of scope.
  f.asr->on_start = nullptr;
  // Still 4, the mode configured, although the reset has switched the dialog itself to 3 in the
  // meantime.
  EXPECT_EQ(f.asr->started_vad_mode.load(), 4);
  // The reset took effect on the dialog: the session's events are refused.
  DialogEventRecord late{kEventVadStart, "t", ""};
  bool finished = false;
  EXPECT_FALSE(dialog.ProcessEvent(late, &finished));
}

// Compares whole call lists, so a missing call, an extra one or a changed order fails. Three
// dialogs cover a full configuration, time-outs of 0 and a speech engine that refuses.
TEST(DialogImplTest, PrepareDrivesTheSpeechEngineInOrder) {
  Fixture f;
  DialogConfig config = ConfigWithUuid("w");
  List<Wuw> wuws;
  // Three wake words, of which one must reach the engine: "open" has type 1 and is enabled.
  // "hello" is left out for its type 0 and "close" for being disabled.
  Wuw action;
  action.SetName("open");
  action.SetType(1);
  action.SetEnabled(true);
  Wuw main_word;
  main_word.SetName("hello");
  main_word.SetType(0);
  main_word.SetEnabled(true);
  // A copy of the action word, so it differs only in its name and the enabled flag, and only the
  // flag can be why it is skipped.
  Wuw disabled = action;
  disabled.SetName("close");
  disabled.SetEnabled(false);
  wuws.PushBack(action);
  wuws.PushBack(main_word);
  wuws.PushBack(disabled);
  config.SetWuws(wuws);
  // A value above 0 is pushed to the engine as it is. The front time-out is not set here, so the
  // engine is asked to restore its own.
  config.SetVadBackTimeout(700);
  config.SetVadMode(2);
  DialogImpl dialog(*f.engine.GetAsrEngine(), f.engine.GetConfig(), config);
  ASSERT_EQ(dialog.Prepare(), 0);
  // The old dynamic words are unloaded before the new one is added; the other way round, the
  // unload would take the new word with it.
  EXPECT_EQ(f.asr->Calls(), (std::vector<std::string>{"Prepare", "UnloadDynamicWuw", "AddDynamicWuw(open:1)",
                                                         "SetVadMode(2,local)", "PushVadBackTimeout(700)",
                                                         "RestoreVadFrontTimeout"}));
  // Preparing leaves the dialog in init, and only Start moves it on.
  EXPECT_EQ(dialog.GetState(), kDialogStateInit);

  // Time-outs of 0 ask for the configured values: both are restored.
  f.asr->ClearCalls();
  DialogConfig zero = ConfigWithUuid("z");
  zero.SetVadBackTimeout(0);
  zero.SetVadFrontTimeout(0);
  zero.SetVadMode(2);
  DialogImpl defaults(*f.engine.GetAsrEngine(), f.engine.GetConfig(), zero);
  ASSERT_EQ(defaults.Prepare(), 0);
  // No wake words were set this time, so neither the unload nor an add appears in the list.
  EXPECT_EQ(f.asr->Calls(), (std::vector<std::string>{"Prepare", "SetVadMode(2,local)", "RestoreVadBackTimeout",
                                                         "RestoreVadFrontTimeout"}));

  f.asr->ClearCalls();
  f.asr->prepare_result = 240013;
  DialogImpl refused(*f.engine.GetAsrEngine(), f.engine.GetConfig(), ConfigWithUuid("x"));
  // The engine's code is passed on unchanged.
  EXPECT_EQ(refused.Prepare(), 240013);
  // After the refusal nothing else is called, so the engine is not left half configured.
  EXPECT_EQ(f.asr->Calls(), (std::vector<std::string>{"Prepare"}));
}

// Two stops that meet: the second finds the dialog stopping, answers 0
// without stopping the speech engine again, and keeps the state the first
// one put aside (a failure after a stop in state 6 is still the dialog's).
TEST(DialogImplTest, ASecondStopAddsNothingAndKeepsThePreviousState) {
  Fixture f;
  f.product.SetServiceMode(kMix);
  f.product.SetServiceType(kDialog);
  f.product.SetEnableDialog(true);
  DialogConfig config = ConfigWithUuid("twice");
  config.SetVadMode(2);
  DialogImpl dialog(*f.engine.GetAsrEngine(), f.engine.GetConfig(), config);
  ASSERT_EQ(dialog.Prepare(), 0);
  ASSERT_EQ(dialog.Start(nullptr), 0);
  // Leads through states 3 and 4 to 6, the state the first stop has to remember.
  for (const Step& step : {kWuw, kVadStart, kFinal}) Feed(dialog, step, 0, "path");
  ASSERT_EQ(dialog.GetState(), kDialogStateAsrResult);
  // False before a stop, however long the time span asked about.
  EXPECT_FALSE(dialog.StoppedWithin(60000));
  // Drops the calls made so far, so that the count of "Stop" below covers just the two stops.
  f.asr->ClearCalls();
  ASSERT_EQ(dialog.Stop(), 0);
  EXPECT_TRUE(dialog.StoppedWithin(60000));
  // A span of 0 does not include even a stop made a moment ago.
  EXPECT_FALSE(dialog.StoppedWithin(0));
  ASSERT_EQ(dialog.Stop(), 0);
  EXPECT_EQ(f.asr->Count("Stop"), 1);
  EXPECT_EQ(dialog.GetState(), kDialogStateStop);
  // Reveals the remembered state, which cannot be read directly. If the second stop had stored 9
  // over the 6, this error would come back as kEventAsrError.
  DialogEventRecord error{kEventAsrError, "", "failed"};
  bool finished = false;
  EXPECT_TRUE(dialog.ProcessEvent(error, &finished));
  EXPECT_TRUE(finished);
  EXPECT_EQ(error.event, kEventDialogError);
}

// Follows one dialog until it waits for its result, tries to open another, then stops the first
// and tries again. A dialog in state 6 blocks a new one; a stopped one gives way although it never
// finished.
TEST(DialogSchedulerTest, NewDialogIsRefusedWhileBusyAndReplacesAStoppedOne) {
  Fixture f;
  f.product.SetServiceMode(kMix);
  f.product.SetServiceType(kDialog);
  DialogScheduler& scheduler = *f.engine.GetScheduler();
  DialogConfig config = ConfigWithUuid("s1");
  // Lets the vad start below be accepted without a wake word.
  config.SetVadMode(1);
  std::shared_ptr<DialogImpl> first = scheduler.NewDialog(config);
  ASSERT_NE(first, nullptr);
  const uint32_t first_id = first->GetId();
  ASSERT_EQ(scheduler.StartDialog(first, nullptr), 0);
  EXPECT_EQ(scheduler.StartDialog(first, nullptr), 240013);  // no longer in state 1

  std::string uuid;
  bool finished = false;
  DialogEventRecord vad{kEventVadStart, "", ""};
  // The scheduler passes the event to the foreground dialog and also reports its uuid, so the
  // caller can label the event.
  ASSERT_TRUE(scheduler.ProcessEvent(vad, &uuid, &finished));
  EXPECT_EQ(uuid, "s1");
  DialogEventRecord final_result{kEventAsrResult, "", "r"};
  ASSERT_TRUE(scheduler.ProcessEvent(final_result, &uuid, &finished));
  // With service type 2 the final result does not finish the dialog, which is what keeps it in the
  // way of the next one.
  ASSERT_EQ(scheduler.GetForegroundState(), kDialogStateAsrResult);
  {
    // The refusal's fixed line, then one that says what the caller must do.
    orv::test::LogCapture capture;
    EXPECT_EQ(scheduler.NewDialog(ConfigWithUuid("s2")), nullptr);  // state 6 holds
    const auto entries = capture.Entries();
    // An assert, because the entries are indexed right after it.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "foreground dialog state in reserved and asr result[6]");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the line free to change.
    EXPECT_EQ(entries[1].text.rfind("a dialog is still running: wait for its event with the finish flag", 0), 0u)
        << entries[1].text;
  }

  // Enough to make room: the finishing event need not have arrived.
  ASSERT_EQ(scheduler.StopDialog(), 0);
  ASSERT_EQ(scheduler.GetForegroundState(), kDialogStateStop);
  std::shared_ptr<DialogImpl> second = scheduler.NewDialog(ConfigWithUuid("s2"));
  ASSERT_NE(second, nullptr);
  // The refused attempt used up no id, otherwise this would be first_id + 2.
  EXPECT_EQ(second->GetId(), first_id + 1);
  // The foreground is now the new dialog in init. The stopped one lives on only through the test's
  // own pointer.
  EXPECT_EQ(scheduler.GetForegroundState(), kDialogStateInit);
}

// Covers the three ways to have no foreground dialog: none was created yet, the last one finished,
// or it was cancelled. Calls made then answer with an error, false or -1 and do not fail in
// another way.
TEST(DialogSchedulerTest, FinishedDialogIsDestroyedAndLaterCallsFindNone) {
  Fixture f;
  f.product.SetServiceMode(kMix);
  DialogScheduler& scheduler = *f.engine.GetScheduler();
  // 240007 is the answer to starting, stopping and cancelling alike when there is no dialog.
  EXPECT_EQ(scheduler.StartDialog(nullptr, nullptr), 240007);
  EXPECT_EQ(scheduler.StopDialog(), 240007);
  EXPECT_EQ(scheduler.CancelDialog(), 240007);

  std::shared_ptr<DialogImpl> dialog = scheduler.NewDialog(ConfigWithUuid("f"));
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(scheduler.StartDialog(dialog, nullptr), 0);
  std::string uuid;
  bool finished = false;
  // A time-out finishes a dialog that has only been started, so no path is needed.
  DialogEventRecord timeout{kEventVadTimeout, "", ""};
  EXPECT_TRUE(scheduler.ProcessEvent(timeout, &uuid, &finished));
  EXPECT_TRUE(finished);
  // Still filled in, although the dialog is removed from the foreground during this very call.
  EXPECT_EQ(uuid, "f");
  EXPECT_EQ(scheduler.GetForegroundState(), 0);
  finished = false;
  // The same record is sent again. The scheduler must refuse it and also empty the uuid, so that a
  // caller does not go on with the finished dialog's name.
  EXPECT_FALSE(scheduler.ProcessEvent(timeout, &uuid, &finished));
  EXPECT_TRUE(uuid.empty());
  EXPECT_EQ(scheduler.GetInfoLength(kInfoAsr), -1);

  // Prepared by NewDialog but never started; a cancel is accepted in that state as well.
  dialog = scheduler.NewDialog(ConfigWithUuid("g"));
  ASSERT_NE(dialog, nullptr);
  // Removes the calls of the first dialog and those made while preparing this one.
  f.asr->ClearCalls();
  EXPECT_EQ(scheduler.CancelDialog(), 0);
  // The full list, so the cancel causes this one call and no stop before it.
  EXPECT_EQ(f.asr->Calls(), (std::vector<std::string>{"Cancel"}));
  EXPECT_EQ(scheduler.GetForegroundState(), 0);
}

// Ties names to numbers, because log lines show events by number. Inserting an event in the middle
// would shift those after it and fail here.
TEST(DialogEventNamesTest, TableKeepsItsNamesAndNumbers) {
  EXPECT_EQ(kDialogEventCount, 47);
  EXPECT_STREQ(GetDialogEventName(kEventAsrInitialized), "kEventAsrInitialized");
  EXPECT_STREQ(GetDialogEventName(kEventWarnning), "kEventWarnning");
  // The number written out: the check by constant above would still pass if the constant and its
  // table entry moved together.
  EXPECT_STREQ(GetDialogEventName(30), "kEventWarnning");
  EXPECT_STREQ(GetDialogEventName(kEventTranscriberComplete), "kEventTranscriberComplete");
  EXPECT_STREQ(GetDialogEventName(kEventEnd), "kEventEnd");
  // Valid numbers run from 0 to 46, so 47 is the first one outside. Numbers out of range on either
  // side give a printable text, never a null pointer.
  EXPECT_STREQ(GetDialogEventName(47), "unknown");
  EXPECT_STREQ(GetDialogEventName(-1), "unknown");
}

}  // namespace
}  // namespace orv
