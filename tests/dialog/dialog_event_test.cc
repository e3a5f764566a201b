// The event thread "dialog_event_callback": every report reaches the
// foreground dialog, fills its info buffer and is delivered with its
// (event, finish) and status code on that thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialog/dialog_events.h"
#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_thread.h"

namespace orv {
namespace {

using test::EngineFixture;

// Posts messages through the engine's event callback interface and checks what a recording
// listener receives on the other side. Delivery is asynchronous, so a test waits for a number of
// deliveries, or for a log line, before it reads events, the status or an info buffer. Texts are
// answered by the dialog while it lives and by the engine's own buffers once it is gone, which is
// why several tests finish the dialog on purpose. Hooks set on the listener run inside the
// callback, on the event thread, and let a test look at the engine at that moment or hold the
// thread there.
constexpr int32_t kNoKind = -1;
// The two possible answers differ for this text: a living dialog gives only "bob", the engine's
// buffer gives the whole JSON. A test can therefore tell which of them answered.
const char* const kVprText = "{\"payload\":{\"known\":true,\"userId\":\"bob\"}}";

// One message and what it must cause. The row's vad mode and `before` decide the state the message
// meets, so the same call can appear twice with different outcomes: SendAsrError gives
// kEventAsrError after a vad start but kEventWuwError after a wake word.
struct MessageRow {
  const char* name;
  int32_t vad_mode;
  std::function<void(EngineFixture&)> before;  // brings the dialog into its state (events delivered)
  // Must match exactly. With too small a number a late setup delivery lands after the listener is
  // cleared and is taken for the row's own; with too large a number the wait fails.
  size_t before_events;                        // deliveries `before` causes
  std::function<void(DialogEventCallbackIf*)> send;
  // When false, `event` and `finish` are not compared, but the status and the info text still are.
  bool delivered;
  int32_t event;
  bool finish;
  int32_t status;  // GetStatus after the delivery
  int32_t kind;    // info kind the message fills, or kNoKind
  std::string text;
};

// For rows whose message meets a dialog that has just been started; such rows have 0 in
// before_events.
void Nothing(EngineFixture&) {}

class EventThreadTest : public EngineFixture {
 protected:
  // Only the type varies between callers, because it decides whether a later reject ends the
  // dialog (0) or lets it go on (1).
  void SendWuw(int32_t type) { events()->SendAsrKwsSpotted(type, 0, 0, "hello"); }
};

std::vector<MessageRow> MessageRows() {
  // Works without a wake word because the rows that use it run in vad mode 1; in vad mode 2 the
  // dialog would refuse it.
  auto vad_start = [](EngineFixture& f) { f.events()->SendAsrEventVadStart(); };
  auto wuw = [](EngineFixture& f) { f.events()->SendAsrKwsSpotted(0, 0, 0, "hello"); };
  // Causes two deliveries, the vad start and the final result. The order matters: the final result
  // is refused by a dialog that has seen no vad start, as the row "refused result is dropped"
  // shows.
  auto to_state6 = [](EngineFixture& f) {
    f.events()->SendAsrEventVadStart();
    f.events()->SendAsrEventRecognitionResult("final", false, true);
  };
  // Causes no delivery, hence 0 in before_events. A failing ASSERT leaves only this lambda, so the
  // row would still go on with a dialog that was not stopped.
  auto stopped = [](EngineFixture& f) { ASSERT_EQ(f.engine->GetScheduler()->StopDialog(), 0); };
  // The row compares the text exactly, so the alphabetical order of the keys and the final newline
  // both count.
  const std::string keyword = "{\"credibility\":1,\"gender_type\":\"unknown\",\"type\":0,\"word\":\"hi\"}\n";
  return {
      {"vad timeout", 1, Nothing, 0, [](DialogEventCallbackIf* e) { e->SendAsrEventVadTimeout(); }, true,
       kEventVadTimeout, true, 0, kNoKind, ""},
      {"vad start", 1, Nothing, 0, [](DialogEventCallbackIf* e) { e->SendAsrEventVadStart(); }, true, kEventVadStart,
       false, 0, kNoKind, ""},
      {"vad end", 1, vad_start, 1, [](DialogEventCallbackIf* e) { e->SendAsrEventVadEnd(); }, true, kEventVadEnd,
       false, 0, kNoKind, ""},
      {"partial result", 1, vad_start, 1,
       [](DialogEventCallbackIf* e) { e->SendAsrEventRecognitionResult("par", true, true); }, true,
       kEventAsrPartialResult, false, 0, kInfoAsr, "par"},
      {"final result awaiting the dialog", 1, vad_start, 1,
       [](DialogEventCallbackIf* e) { e->SendAsrEventRecognitionResult("fin", false, true); }, true, kEventAsrResult,
       false, 0, kInfoAsr, "fin"},
      {"remote result of an unknown task in mode 0", 1, vad_start, 1,
       [](DialogEventCallbackIf* e) {
         // No session was started, so "t9" is unknown to the dialog. In mode 0 that is no reason
         // to refuse the result, and the JSON is kept whole as the text.
         e->SendAsrEventRecognitionResult("{\"header\":{\"task_id\":\"t9\"}}", true, false);
       },
       true, kEventAsrPartialResult, false, 0, kInfoAsr, "{\"header\":{\"task_id\":\"t9\"}}"},
      {"refused result is dropped", 1, Nothing, 0,
       [](DialogEventCallbackIf* e) { e->SendAsrEventRecognitionResult("early", false, true); }, false, 0, false, 0,
       kInfoAsr, "<none>"},
      {"dialog result", 1, to_state6, 2, [](DialogEventCallbackIf* e) { e->SendDialogResult("dlg", false); }, true,
       kEventDialogResult, true, 0, kInfoDialog, "dlg"},
      {"keyword spotted", 2, Nothing, 0, [](DialogEventCallbackIf* e) { e->SendAsrKwsSpotted(0, 1, 0, "hi"); }, true,
       kEventWuw, false, 0, kInfoWuw, keyword},
      {"keyword start", 2, wuw, 1, [](DialogEventCallbackIf* e) { e->SendAsrKwsStart(); }, true, kEventWuwStart, false,
       0, kNoKind, ""},
      {"keyword end replaces the dialog's keyword text", 2, wuw, 1,
       [](DialogEventCallbackIf* e) { e->SendAsrKwsEnd("end"); }, true, kEventWuwEnd, false, 0, kInfoWuw, "end"},
      {"keyword trusted", 2, wuw, 1, [](DialogEventCallbackIf* e) { e->SendAsrKwsTrusted(0, 0, 0, "hello"); }, true,
       kEventWuwLocalTrusted, false, 0, kNoKind, ""},
      {"recognition error", 1, vad_start, 1,
       [](DialogEventCallbackIf* e) { e->SendAsrError(240093, "{\"type\":\"timeout\"}"); }, true, kEventAsrError, true,
       240093, kInfoError, "{\"type\":\"timeout\"}"},
      {"recognition error in the wake-word state", 2, wuw, 1,
       [](DialogEventCallbackIf* e) { e->SendAsrError(240092, "e"); }, true, kEventWuwError, true, 240092, kInfoError,
       "e"},
      {"recognition error awaiting the dialog result", 1, to_state6, 2,
       [](DialogEventCallbackIf* e) { e->SendAsrError(240094, "e"); }, true, kEventDialogError, true, 240094,
       kInfoError, "e"},
      {"text2action result", 1, Nothing, 0, [](DialogEventCallbackIf* e) { e->SendText2ActionResult(0, "t2a", 0); },
       true, kEventText2ActionDialogResult, true, 0, kInfoTextDialog, "t2a"},
      {"text2action failure", 1, Nothing, 0,
       [](DialogEventCallbackIf* e) { e->SendText2ActionResult(240031, "bad", 0); }, true, kEventText2ActionError, true,
       240031, kInfoError, "bad"},
      {"wake word confirmed", 2, wuw, 1, [](DialogEventCallbackIf* e) { e->SendWwvResult(0, true); }, true,
       kEventWuwConfirm, false, 0, kNoKind, ""},
      {"wake word rejected ends the dialog", 2, wuw, 1, [](DialogEventCallbackIf* e) { e->SendWwvResult(0, false); },
       true, kEventWuwReject, true, 0, kNoKind, ""},
      {"wake-word verification without a dialog", 2,
       [](EngineFixture& f) { f.events()->SendAsrEventVadTimeout(); }, 1,
       [](DialogEventCallbackIf* e) { e->SendWwvResult(0, true); }, true, kEventWuwConfirm, true, 0, kNoKind, ""},
      {"voiceprint: the dialog answers the user", 1, Nothing, 0,
       [](DialogEventCallbackIf* e) { e->SendVprResult(kVprText); }, true, kEventVprResult, false, 0, kInfoVpr, "bob"},
      {"attributes", 1, Nothing, 0, [](DialogEventCallbackIf* e) { e->SendAttrResult("gender"); }, true,
       kEventAttrResult, false, 0, kInfoGender, "gender"},
      {"tts data when stopped", 1, stopped, 0,
       [](DialogEventCallbackIf* e) {
         // Three bytes with no terminating NUL: the cache is expected to hold exactly the "abc"
         // that was sent, with its length taken from sizeof.
         const uint8_t bytes[3] = {'a', 'b', 'c'};
         e->SendTtsData(bytes, sizeof(bytes));
       },
       true, kEventTtsBinaryData, false, 0, kInfoTtsCache, "abc"},
      {"tts complete when stopped", 1, stopped, 0, [](DialogEventCallbackIf* e) { e->SendTtsComplete("task"); }, true,
       kEventTtsComplete, true, 0, kNoKind, ""},
      {"wuw hint", 2, wuw, 1, [](DialogEventCallbackIf* e) { e->SendWuwHint(); }, true, kEventWuwHint, false, 0,
       kNoKind, ""},
      {"warning", 1, Nothing, 0, [](DialogEventCallbackIf* e) { e->SendWarning(240052, "mic"); }, true,
       kEventWarnning, false, 240052, kNoKind, ""},
      {"exception", 1, Nothing, 0, [](DialogEventCallbackIf* e) { e->SendException("{\"trace\":1}"); }, true,
       kEventDialogEx, false, 0, kNoKind, ""},
      {"sentence start", 1, vad_start, 1, [](DialogEventCallbackIf* e) { e->SendSentenceStart("s1"); }, true,
       kEventSentenceStart, false, 0, kInfoTranscriber, "s1"},
      {"sentence end", 1, vad_start, 1, [](DialogEventCallbackIf* e) { e->SendSentenceEnd("s2"); }, true,
       kEventSentenceEnd, false, 0, kInfoTranscriber, "s2"},
      {"sentence semantics", 1, vad_start, 1, [](DialogEventCallbackIf* e) { e->SendSentenceSemantics("s3"); }, true,
       kEventSentenceSemantics, false, 0, kInfoTranscriber, "s3"},
      {"transcriber complete", 1, vad_start, 1, [](DialogEventCallbackIf* e) { e->SendTranscriberComplete("tc"); },
       true, kEventTranscriberComplete, false, 0, kInfoTranscriber, "tc"},
      {"session update is not delivered", 1, Nothing, 0,
       [](DialogEventCallbackIf* e) { e->SendSessionUpdate("{\"header\":{\"task_id\":\"t\"}}"); }, false, 0, false, 0,
       kNoKind, ""},
      {"init done is not delivered", 1, Nothing, 0, [](DialogEventCallbackIf* e) { e->SendAsrInitDone(true); }, false,
       0, false, 0, kNoKind, ""},
  };
}

// A delivery that marks the end of a row: every message posted before it has
// been handled once it arrives.
void SendMarker(DialogEventCallbackIf* events) { events->SendException("marker"); }

// Handles a row in four steps: start a dialog, bring it into its state, post the message and then
// the marker, and compare. The messages are handled in the order they are posted, so the marker's
// arrival proves that the row's message was either delivered before it or dropped; no sleep is
// needed to show that nothing came.
TEST_F(EventThreadTest, EachMessageIsDeliveredOnTheEventThreadAndFillsItsBuffer) {
  for (const MessageRow& row : MessageRows()) {
    SCOPED_TRACE(row.name);
    // Each row begins anew, so that a status such as 240093 or a text from the row before cannot
    // satisfy this one.
    Restart();
    EngineFixture& f = *this;
    f.StartDialog(row.vad_mode);
    row.before(f);
    ASSERT_TRUE(f.listener.WaitForCount(row.before_events));
    // Only after the wait: cleared earlier, the list could still receive deliveries of the setup.
    f.listener.Clear();

    row.send(f.events());
    SendMarker(f.events());
    // The message and the marker, or the marker alone. A dropped message thus still gives one
    // delivery to wait for.
    const size_t expected = row.delivered ? 2 : 1;
    ASSERT_TRUE(f.listener.WaitForCount(expected));
    std::vector<test::DeliveredEvent> got = f.listener.Events();
    ASSERT_EQ(got.size(), expected);
    if (row.delivered) {
      EXPECT_EQ(got[0].event, row.event);
      EXPECT_EQ(got[0].finish, row.finish);
      // A callback made directly from the Send call would run on this thread and fail here.
      EXPECT_NE(got[0].thread, std::this_thread::get_id());
      EXPECT_EQ(got[0].uuid, "dialog-uuid");
    }
    // Holds for delivered and dropped messages alike. In the "exception" row both deliveries carry
    // this event, and there the count of 2 tells them apart.
    EXPECT_EQ(got.back().event, kEventDialogEx);
    // Read after the marker has been delivered too, so a row that expects 240093 also shows that
    // the marker leaves the status as it was.
    EXPECT_EQ(f.engine->GetStatus(), row.status);
    if (row.kind != kNoKind) {
      EXPECT_EQ(f.Info(row.kind), row.text);
    }
  }
}

// The finish flag of a verification result depends on the dialog and on the type in the message. A
// reject of type 0 ends a dialog woken by type 0, a reject that carries type 1 is delivered
// without finish whatever was spotted, and a result the dialog refuses is still delivered, with
// finish set.
TEST_F(EventThreadTest, WwvResultFinishRule) {
  struct Case {
    const char* name;
    int32_t spotted_type;  // -1: no keyword spotted, the dialog stays started
    // The type passed with the verification result. It may differ from spotted_type, as in the
    // third case, where keyword 0 was spotted and 1 is reported.
    int32_t message_type;
    bool accepted;
    int32_t event;
    bool finish;
  };
  // The second and third cases differ only in message_type, 0 against 1, and that alone turns
  // finish from true to false.
  const Case cases[] = {
      {"action keyword rejected: the dialog goes on", 1, 1, false, kEventWuwReject, false},
      {"main keyword rejected: the dialog ends", 0, 0, false, kEventWuwReject, true},
      {"ended by a reject of keyword type 1", 0, 1, false, kEventWuwReject, false},
      {"refused by the dialog", -1, 0, true, kEventWuwConfirm, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    StartDialog(2);
    // With -1 the step is skipped. The dialog then stays in the started state, where it refuses a
    // confirm, and the last case depends on that.
    if (c.spotted_type >= 0) {
      SendWuw(c.spotted_type);
      ASSERT_TRUE(listener.WaitForCount(1));
      listener.Clear();
    }
    events()->SendWwvResult(c.message_type, c.accepted);
    // No marker is needed, because each case expects exactly one delivery.
    ASSERT_TRUE(listener.WaitForCount(1));
    EXPECT_EQ(listener.Events()[0].event, c.event);
    EXPECT_EQ(listener.Events()[0].finish, c.finish);
  }
}

// Asks the same question twice. First the living dialog answers with the user id it took from the
// JSON; after the time-out has finished the dialog, the engine's own copy answers with the full
// text.
TEST_F(EventThreadTest, VoiceprintKindAnswersTheWholeTextOnceTheDialogIsGone) {
  StartDialog(1);
  events()->SendVprResult(kVprText);
  ASSERT_TRUE(listener.WaitForCount(1));
  EXPECT_EQ(Info(kInfoVpr), "bob");
  events()->SendAsrEventVadTimeout();  // finishes the dialog
  // The listener was not cleared, so the count includes the voiceprint delivery: 1 + 1 = 2.
  ASSERT_TRUE(listener.WaitForCount(2));
  EXPECT_EQ(Info(kInfoVpr), kVprText);
}

// A cancel sets a flag that makes the event thread drop messages, except for the text2action ones,
// which do not belong to a dialog's course. The events go in as warning, failure, result, marker,
// and only the middle two may come out.
TEST_F(EventThreadTest, AfterACancelOnlyText2ActionEventsAreDelivered) {
  // Created before the first event so that no "ignore" line is missed.
  test::LogCapture log;
  StartDialog(1);
  ASSERT_EQ(engine->StopDialog(true), 0);
  // Sent first: if it were delivered, it would stand at index 0, ahead of the two events checked
  // there.
  events()->SendWarning(240052, "late");
  events()->SendText2ActionResult(240031, "bad", 0);
  events()->SendText2ActionResult(0, "ok", 0);
  ASSERT_TRUE(listener.WaitForCount(2));
  SendMarker(events());
  // The marker is dropped here as well, so the listener cannot report the end. The log line for
  // its event number 32 does that instead, and only then is the list final.
  ASSERT_TRUE(log.WaitFor("cancel flag setted event 32 ignore"));
  std::vector<test::DeliveredEvent> got = listener.Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, kEventText2ActionError);
  EXPECT_EQ(got[1].event, kEventText2ActionDialogResult);
  EXPECT_TRUE(log.Contains("cancel flag setted event 30 ignore"));
}

// Sends 23 frames to cross the limit once and then checks three things: which frames are
// delivered, what the cache holds afterwards, and that a read takes the data out.
TEST_F(EventThreadTest, RecorderCacheIsClearedBeyondTwentyPackages) {
  test::LogCapture log;
  StartDialog(1);
  constexpr int32_t kPackage = 4;
  // Small, negative, two-byte and lowest values, so that a wrong byte order or a lost sign shows
  // up in the bytes compared below.
  const int16_t frame[kPackage] = {1, -2, 0x1234, -32768};
  for (int i = 0; i < 23; ++i) events()->SendRecorderData(frame, kPackage, kPackage);
  SendMarker(events());
  // 22 delivered frames and the marker make 23.
  ASSERT_TRUE(listener.WaitForCount(23));
  // Frames 1-21 and 23 are delivered; the 22nd finds 21 packages cached,
  // clears the cache and is dropped.
  std::vector<test::DeliveredEvent> got = listener.Events();
  ASSERT_EQ(got.size(), 23u);
  // Stops at 22 because the last entry, index 22, is the marker.
  for (size_t i = 0; i < 22; ++i) EXPECT_EQ(got[i].event, kEventRecorderData);
  // The 84 counts samples: 21 packages of 4 samples each. In bytes it would be 168.
  EXPECT_TRUE(log.Contains("recorder cache(84) overflow, clear it."));
  // The cache now holds the 23rd frame: 16-bit little-endian samples.
  ASSERT_EQ(engine->GetInfoLength(kInfoRecorderCache), 8);
  // Half of the 8 bytes needed. The refused read must leave the cache untouched, as the next read
  // still expects the full frame.
  InfoBuffer small(4);
  EXPECT_FALSE(engine->GetInfo(kInfoRecorderCache, &small));
  InfoBuffer buffer(8);
  ASSERT_TRUE(engine->GetInfo(kInfoRecorderCache, &buffer));
  // Two bytes for each sample, low byte first: 1 is 01 00, -2 is FE FF, 0x1234 is 34 12 and -32768
  // is 00 80.
  const uint8_t expected[8] = {0x01, 0x00, 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80};
  EXPECT_EQ(std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + 8),
            std::vector<uint8_t>(expected, expected + 8));
  // A successful read empties the cache, and -1 is the answer for a kind that holds nothing.
  EXPECT_EQ(engine->GetInfoLength(kInfoRecorderCache), -1);
}

// One read attempt with a buffer of a given size. Two tests share it, one for the engine's buffers
// and one for the texts handed over inside the callback.
struct LengthRow {
  int32_t kind;
  int32_t buffer_length;  // relative to the text length: len, len + 1, len + 2
  bool accepted;
};

TEST_F(EventThreadTest, EngineBuffersFollowTheLengthRules) {
  // No dialog is left: every kind answers from the engine's own buffers.
  product.SetServiceType(0);
  StartDialog(1);
  events()->SendAttrResult("abc");
  // Must come before the sentence end and the final result, which a dialog refuses while it is
  // only started.
  events()->SendAsrEventVadStart();
  events()->SendSentenceEnd("abc");
  events()->SendAsrEventRecognitionResult("abc", false, true);  // finishes the dialog
  events()->SendText2ActionResult(0, "abc", 0);
  // A code other than 0 sends the text to the error buffer, where code 0 on the line above sends
  // it to kInfoTextDialog.
  events()->SendText2ActionResult(1, "abc", 0);
  ASSERT_TRUE(listener.WaitForCount(6));
  // The reads below would otherwise be answered by the dialog, which follows a different length
  // rule.
  ASSERT_EQ(engine->GetScheduler()->GetForegroundState(), 0);

  const int32_t len = 3;
  // For "abc" the buffer must have 4 bytes, the text and its NUL. With 3 it is refused, and with 5
  // too, except for kInfoGender, which accepts a longer one. The last three kinds hold nothing and
  // are refused even at 4.
  const LengthRow rows[] = {
      {kInfoAsr, len, false},         {kInfoAsr, len + 1, true},         {kInfoAsr, len + 2, false},
      {kInfoGender, len, false},      {kInfoGender, len + 1, true},      {kInfoGender, len + 2, true},
      {kInfoTextDialog, len, false},  {kInfoTextDialog, len + 1, true},  {kInfoTextDialog, len + 2, false},
      {kInfoTranscriber, len, false}, {kInfoTranscriber, len + 1, true}, {kInfoTranscriber, len + 2, false},
      {kInfoError, len, false},       {kInfoError, len + 1, true},       {kInfoError, len + 2, false},
      {kInfoDialog, len + 1, false},  {kInfoNone7, len + 1, false},      {kInfoNone11, len + 1, false},
  };
  for (const LengthRow& row : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << row.kind << " buffer " << row.buffer_length);
    InfoBuffer buffer(row.buffer_length);
    EXPECT_EQ(engine->GetInfo(row.kind, &buffer), row.accepted);
    if (row.accepted) {
      EXPECT_STREQ(reinterpret_cast<const char*>(buffer.GetData()), "abc");
    }
  }
  // The length reported includes the NUL, so 3 characters give 4, the size GetInfo then accepts.
  // Kinds without text and the kind numbers 12 and -1 give -1.
  const int32_t lengths[][2] = {{kInfoAsr, 4},   {kInfoGender, 4}, {kInfoTextDialog, 4}, {kInfoTranscriber, 4},
                                {kInfoError, 4}, {kInfoDialog, -1}, {kInfoNone7, -1},    {kInfoNone11, -1},
                                {12, -1},        {-1, -1}};
  for (const auto& pair : lengths) EXPECT_EQ(engine->GetInfoLength(pair[0]), pair[1]) << "kind " << pair[0];
}

// Inside the callback of a finishing event the texts come from what was
// handed over with it, by the same rule: the buffer holds the text and its
// terminating NUL, so a buffer exactly as long as the text is refused.
TEST_F(EventThreadTest, HandedOverTextsFollowTheLengthRulesInsideTheCallback) {
  product.SetServiceType(0);
  StartDialog(1);
  const int32_t len = 3;
  // Sizes 2, 3 and 4 for a text of 3 characters; only the last has room for the NUL.
  const LengthRow rows[] = {{kInfoAsr, len - 1, false}, {kInfoAsr, len, false}, {kInfoAsr, len + 1, true}};
  std::vector<bool> accepted;
  std::vector<std::string> texts;
  int32_t length = 0;
  // Runs on the event thread and only gathers results; the comparisons follow on the test's thread
  // after the wait.
  listener.hook = [&](const test::DeliveredEvent& event) {
    // The vad start is delivered first and has no text to read, so it must not add entries to the
    // lists.
    if (!event.finish) return;
    length = engine->GetInfoLength(kInfoAsr);
    for (const LengthRow& row : rows) {
      InfoBuffer buffer(row.buffer_length);
      accepted.push_back(engine->GetInfo(row.kind, &buffer));
      const char* data = reinterpret_cast<const char*>(buffer.GetData());
      // Bounded by the buffer's size, so the scan cannot run past the end if no NUL is found.
      texts.emplace_back(data, strnlen(data, static_cast<size_t>(row.buffer_length)));
    }
  };
  events()->SendAsrEventVadStart();
  events()->SendAsrEventRecognitionResult("abc", false, true);  // finishes the dialog
  ASSERT_TRUE(listener.WaitForCount(2));
  // The hook refers to local variables of this test and must not outlive them.
  listener.hook = nullptr;
  EXPECT_EQ(length, len + 1);
  ASSERT_EQ(accepted.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "buffer " << rows[i].buffer_length);
    EXPECT_EQ(accepted[i], rows[i].accepted);
    // A refused read leaves the buffer reading as an empty string, with no part of the text copied
    // into it.
    EXPECT_EQ(texts[i], rows[i].accepted ? "abc" : "");
  }
}

// Two chunks are joined into one cache of 2 + 3 = 5 bytes. This is binary data without a NUL, so
// the buffer must have exactly the cached length, not one byte more as for texts.
TEST_F(EventThreadTest, TtsCacheIsEmptiedByAnExactRead) {
  StartDialog(1);
  // A stopped dialog accepts speech data; one that has only been started is not yet at that point.
  ASSERT_EQ(engine->GetScheduler()->StopDialog(), 0);
  const uint8_t first[2] = {1, 2};
  const uint8_t second[3] = {3, 4, 5};
  events()->SendTtsData(first, sizeof(first));
  events()->SendTtsData(second, sizeof(second));
  ASSERT_TRUE(listener.WaitForCount(2));
  ASSERT_EQ(engine->GetInfoLength(kInfoTtsCache), 5);
  // One byte short. The refusal must not consume anything, since the next read expects the 5
  // bytes.
  InfoBuffer wrong(4);
  EXPECT_FALSE(engine->GetInfo(kInfoTtsCache, &wrong));
  InfoBuffer exact(5);
  ASSERT_TRUE(engine->GetInfo(kInfoTtsCache, &exact));
  EXPECT_EQ(std::vector<uint8_t>(exact.GetData(), exact.GetData() + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(engine->GetInfoLength(kInfoTtsCache), -1);
}

// Makes the order in the queue certain with a gate: the event thread is held in a callback, the
// release posts its exit, and only then are the payloads posted. They must be freed although the
// thread leaves without delivering them.
TEST_F(EventThreadTest, PayloadsQueuedBehindTheExitAreFreed) {
  test::LogCapture log;
  StartDialog(1);
  // Hold the event thread inside a delivery while the release posts its exit
  // message and audio payloads queue up behind it.
  std::mutex gate_mutex;
  // Serves both directions: the hook announces that it is held, and open_gate wakes it again.
  std::condition_variable gate_cv;
  bool open = false;
  // Atomic because it is read once more near the end without the mutex.
  std::atomic<bool> held{false};
  listener.hook = [&](const test::DeliveredEvent& event) {
    // Only the warning may stop at the gate; another event passing through must not block.
    if (event.event != kEventWarnning) return;
    std::unique_lock<std::mutex> lock(gate_mutex);
    held = true;
    gate_cv.notify_all();
    // Waiting gives up the mutex, so the test's thread can see `held`. The limit of 5 seconds
    // keeps a failed test from hanging the event thread for good.
    gate_cv.wait_for(lock, std::chrono::seconds(5), [&] { return open; });
  };
  events()->SendWarning(1, "hold");
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    // From here on the event thread is known to be inside the callback, so nothing posted later is
    // handled before the gate opens.
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(5), [&] { return held.load(); }));
  }
  // The flag changes under the mutex, so the hook cannot miss it between testing the condition and
  // going to sleep.
  auto open_gate = [&] {
    {
      std::lock_guard<std::mutex> lock(gate_mutex);
      open = true;
    }
    gate_cv.notify_all();
  };
  // The release waits for the event thread, which is held at the gate, so it needs a thread of its
  // own; called here directly it would block the test before the payloads are posted.
  test::ScopedThread releaser([&] { engine->Release(); }, open_gate);
  // Without this wait the payloads could enter the queue ahead of the exit message and be handled
  // in the normal way.
  ASSERT_TRUE(log.WaitFor("wait event callback thread exit"));
  const uint8_t bytes[64] = {};
  const int16_t samples[32] = {};
  // Twenty payloads of 64 bytes each, as 32 samples of 16 bits are also 64 bytes.
  for (int i = 0; i < 10; ++i) {
    events()->SendTtsData(bytes, sizeof(bytes));
    events()->SendRecorderData(samples, 32, 32);
  }
  releaser.Join();
  EXPECT_TRUE(held.load());
  // Asks for zero threads of that name, so the event thread must really have ended and not merely
  // have been told to.
  EXPECT_EQ(test::WaitForThreadsNamed("dialog_event_callback", 0), 0);
  // The audio behind the exit found no dialog (the release cancelled it) and
  // was not delivered; the leak check of the sanitizer builds sees that every
  // payload was freed.
  for (const test::DeliveredEvent& event : listener.Events()) EXPECT_NE(event.event, kEventRecorderData);
  // Destroys the engine inside the test, when the release has returned and the event thread is
  // gone.
  engine.reset();
}

}  // namespace
}  // namespace orv
