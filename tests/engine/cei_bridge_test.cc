// The local engine bridge against the real local engine: ordering and
// copies of the events on "cei_callback_thread", the result states, payload
// ownership on every road, the listener choice and the codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_thread.h"
#include "support/speech_fixture.h"
#include "core/orv_codes.h"
#include "engine/asr_cei_if.h"
#include "engine_events.h"
#include "pemb/utils.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

using orv::AsrCeiIf;
using orv::test::Latch;
using orv::test::LogCapture;
using orv::test::RecordingEventListener;
using orv::test::ScopedThread;
using orv::test::TempDir;
using orv::test::WaitUntil;

// Holds `listener` inside each voice-start delivery: `entered` is set there,
// and the delivery returns once `release` is.
void HoldInVoiceStart(RecordingEventListener& listener, Latch& entered, Latch& release) {
  listener.hook = [&entered, &release](const std::string& kind) {
    if (kind == "start") {
      entered.Set();
      release.Wait();
    }
  };
}

class CeiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pemb::MakeDirs(sys_.path() + "/mandarin/x");
    ASSERT_EQ(bridge().Initialize(), 0);
  }
  void TearDown() override {
    AsrCeiIf::SetListenerWaitMs(-1);
    bridge().UninitCei();
    bridge().Uninitialize();
  }
  static AsrCeiIf& bridge() { return AsrCeiIf::GetInstance(); }
  std::string Param(const char* name) {
    char buffer[256];
    bridge().GetParam(name, buffer, sizeof(buffer));
    return buffer;
  }

  LogCapture capture_;
  TempDir sys_;
  TempDir save_;
};

TEST_F(CeiBridgeTest, VoiceTurnArrivesInOrderOnTheCallbackThreadAndDecodes) {
  for (const char* tool : {"opusinfo", "espeak-ng", "sox"}) {
    if (!orv::test::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  TempDir work;
  orv::test::RunCommand("espeak-ng -w '" + work.File("s.wav") + "' 'turn the lights on in the kitchen'");
  orv::test::RunCommand("sox '" + work.File("s.wav") + "' -r 16000 -c 1 -b 16 -e signed-integer -L '" +
                        work.File("s.raw") + "'");
  const std::string raw = orv::test::ReadFile(work.File("s.raw"));
  ASSERT_GT(raw.size(), 640u * 25);
  RecordingEventListener listener;
  bridge().AddAsrEventListener(&listener);
  ASSERT_EQ(bridge().InitCei(sys_.path(), save_.path(), "", 0), 0);
  EXPECT_TRUE(capture_.Contains("packed_file=null"));
  ASSERT_EQ(bridge().SetParam("cei_param_work_mode", "1", 32), 0);
  ASSERT_EQ(bridge().SetParam("sr_param_encoder_type_str", "opus", 32), 0);
  ASSERT_EQ(bridge().SetAudioFormat(1), 0);
  ASSERT_EQ(bridge().Start("default_tag", false), 0);
  const size_t frames = raw.size() / 640;
  for (size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(bridge().UpdateAudioData(reinterpret_cast<const int16_t*>(raw.data() + i * 640), 320), 0);
  }
  ASSERT_EQ(bridge().Stop(), 0);
  ASSERT_TRUE(WaitUntil([&] { return listener.Sequence().find("final") != std::string::npos; }));
  bridge().RemoveAsrEventListener(&listener);
  const std::string sequence = listener.Sequence();
  // start, data..., end, final, in the engine's order.
  EXPECT_LT(sequence.find("start"), sequence.find("data")) << sequence;
  EXPECT_LT(sequence.find("data"), sequence.find("end")) << sequence;
  EXPECT_LT(sequence.find("end"), sequence.find("final")) << sequence;
  for (const auto& event : listener.Events()) EXPECT_EQ(event.thread, "cei_callback_th") << event.kind;
  const std::string opus = work.File("voice.opus");
  orv::test::WriteFile(opus, listener.Data());
  int status = 0;
  const std::string info = orv::test::RunCommand("opusinfo '" + opus + "'", &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
}

TEST_F(CeiBridgeTest, ResultStatesMapToTheListenerOperations) {
  RecordingEventListener listener;
  bridge().AddAsrEventListener(&listener);
  struct Row {
    int32_t state;
    const char* delivered;
  };
  const Row rows[] = {{0, "timeout"}, {1, "partial"}, {2, "final"}, {3, "timeout"}, {7, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    capture_.Clear();
    const size_t before = listener.Count();
    bridge().OnSrResult("hello", row.state);
    bridge().OnVoiceEnd();  // a marker behind it
    ASSERT_TRUE(WaitUntil([&] { return listener.Count() > before && listener.Events().back().kind == "end"; }));
    const auto events = listener.Events();
    const size_t delivered = events.size() - before - 1;
    EXPECT_EQ(delivered, row.delivered[0] == '\0' ? 0u : 1u);
    if (delivered == 1) {
      EXPECT_EQ(events[before].kind, row.delivered);
    }
  }
  EXPECT_TRUE(capture_.Contains("OnSrResult with unknown result_state[7]"));
  bridge().RemoveAsrEventListener(&listener);
}

TEST_F(CeiBridgeTest, VoiceDataIsCopiedAndPayloadsAreFreedWithoutListenerAndAtUninitialize) {
  // No listener: logged, freed (LeakSanitizer checks the freeing).
  std::vector<unsigned char> bytes(640, 7);
  bridge().OnVoiceData(bytes.data(), 640);
  rukcei::CeiKeywordInfo info = {};
  std::strcpy(info.keyword, "hello");
  bridge().OnKeywordSpotted(&info);
  ASSERT_TRUE(WaitUntil([&] { return capture_.Count("asr event listener is null") == 2; }));

  // A listener blocked in its first delivery; voice data queued behind it is
  // dropped by Uninitialize and freed, never delivered.
  RecordingEventListener listener;
  Latch entered, release;
  HoldInVoiceStart(listener, entered, release);
  bridge().AddAsrEventListener(&listener);
  bridge().OnVoiceStart();
  ASSERT_TRUE(entered.Wait());
  for (int i = 0; i < 3; ++i) {
    bridge().OnVoiceData(bytes.data(), 640);
    bytes.assign(640, static_cast<unsigned char>(i));  // the engine reuses its buffer
  }
  bridge().OnKeywordSpotted(&info);
  ScopedThread stopper([] { bridge().Uninitialize(); }, [&] { release.Set(); });
  ASSERT_TRUE(capture_.WaitFor("release kws spotted"));
  EXPECT_EQ(capture_.Count("release opus data"), 3u);
  stopper.Join();
  EXPECT_EQ(listener.Sequence(), "start");
  ASSERT_EQ(bridge().Initialize(), 0);  // for TearDown
}

// A turn's events still queued when the next turn starts (the callback
// thread busy meanwhile) are that turn's, not the next one's: they are
// dropped and freed, and the next turn's events come through.
TEST_F(CeiBridgeTest, AnEndedTurnsEventsQueuedPastTheNextStartAreDropped) {
  ASSERT_EQ(bridge().InitCei(sys_.path(), save_.path(), "", 0), 0);
  RecordingEventListener listener;
  Latch entered, release;
  HoldInVoiceStart(listener, entered, release);
  bridge().AddAsrEventListener(&listener);
  ASSERT_EQ(bridge().Start("default_tag", false), 0);
  bridge().OnVoiceStart();
  ASSERT_TRUE(entered.Wait());
  // The rest of the turn, and its end, while its voice start is delivered.
  std::vector<unsigned char> bytes(640, 7);
  bridge().OnVoiceData(bytes.data(), 640);
  bridge().OnVoiceEnd();
  bridge().OnSrResult("the old turn", 2);
  ASSERT_EQ(bridge().Cancel(), 0);
  ASSERT_EQ(bridge().Start("default_tag", false), 0);
  bridge().OnTextNote("the next turn");
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return listener.Sequence().find("text") != std::string::npos; }));
  bridge().RemoveAsrEventListener(&listener);
  for (const auto& event : listener.Events()) {
    EXPECT_TRUE(event.kind == "start" || event.kind == "text" || event.kind == "wav") << listener.Sequence();
  }
  // The voice data (2), the voice end (3) and the result (0), each freed.
  for (const char* line : {"event 2 of an ended turn dropped", "event 3 of an ended turn dropped",
                           "event 0 of an ended turn dropped"}) {
    EXPECT_TRUE(capture_.Contains(line)) << line;
  }
  EXPECT_EQ(bridge().Cancel(), 0);
}

TEST_F(CeiBridgeTest, LastListenerWinsAndARemovedListenerIsNeverCalledAgain) {
  RecordingEventListener first;
  auto second = std::make_unique<RecordingEventListener>();
  Latch entered, release;
  HoldInVoiceStart(*second, entered, release);
  bridge().AddAsrEventListener(&first);
  bridge().AddAsrEventListener(second.get());
  bridge().OnVoiceStart();
  ASSERT_TRUE(entered.Wait());
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    bridge().RemoveAsrEventListener(second.get());
    removed.store(true);
  });
  // Removal waits for the running delivery.
  EXPECT_FALSE(WaitUntil([&] { return removed.load(); }, std::chrono::milliseconds(100)));
  release.Set();
  remover.join();
  EXPECT_EQ(second->Sequence(), "start");
  second.reset();  // any later call would be a use after free
  bridge().OnVoiceEnd();
  ASSERT_TRUE(WaitUntil([&] { return first.Count() == 1; }));
  EXPECT_EQ(first.Sequence(), "end");
  bridge().RemoveAsrEventListener(&first);
}

// What owns a listener, held through a shared pointer as the SDK holds the
// dialog engine; its end is reported with the thread it ran on.
struct ListenerOwner {
  ListenerOwner(std::string& thread, Latch& latch) : ended_on(thread), ended(latch) {}
  ~ListenerOwner() {
    ended_on = orv::test::ThisThreadName();
    ended.Set();
  }
  RecordingEventListener listener;
  std::string& ended_on;
  Latch& ended;
};

// A removal whose wait runs out goes on while the delivery still runs in
// its listener: the owner let go of meanwhile stays until the delivery has
// returned, and goes on the callback thread then.
TEST_F(CeiBridgeTest, ADeliveryTheRemovalGaveUpOnHoldsTheListenersOwnerUntilItReturns) {
  AsrCeiIf::SetListenerWaitMs(100);
  std::string ended_on;
  Latch ended, entered, release;
  // Not make_shared: the owner's memory goes with its last shared reference.
  std::shared_ptr<ListenerOwner> owner(new ListenerOwner(ended_on, ended));
  HoldInVoiceStart(owner->listener, entered, release);
  bridge().AddAsrEventListener(&owner->listener, owner);
  bridge().OnVoiceStart();
  ASSERT_TRUE(entered.Wait());
  bridge().RemoveAsrEventListener(&owner->listener);
  EXPECT_TRUE(capture_.Contains("delivery to a removed listener still runs after 100 ms"));
  owner.reset();  // the remover's owner lets go, as a release does
  EXPECT_TRUE(ended_on.empty());
  release.Set();  // the delivery records its event in the listener, then returns
  ASSERT_TRUE(ended.Wait());
  EXPECT_EQ(ended_on, "cei_callback_th");
}

TEST_F(CeiBridgeTest, AListenerWhoseOwnerHasGoneIsNotCalled) {
  RecordingEventListener listener;
  auto life = std::make_shared<int>(0);
  bridge().AddAsrEventListener(&listener, life);
  life.reset();
  bridge().OnVoiceStart();
  ASSERT_TRUE(capture_.WaitFor("asr event listener is null"));
  char buffer[4] = {};
  bridge().OnZubUpload(0, "module", 0, buffer, sizeof(buffer), 0);
  EXPECT_TRUE(capture_.Contains("asr event listner is null"));
  EXPECT_EQ(listener.Count(), 0u);
  bridge().RemoveAsrEventListener(&listener);
}

TEST_F(CeiBridgeTest, FacadeFailuresBecomeTheBridgeCodes) {
  TempDir empty;
  EXPECT_EQ(bridge().InitCei(empty.path(), save_.path(), "", 0), orv::kOrvErrInitFailed);
  EXPECT_TRUE(capture_.Contains("language sys path"));
  EXPECT_EQ(bridge().Start("default_tag", false), orv::kCeiErrStart);
  ASSERT_EQ(bridge().InitCei(sys_.path(), save_.path(), "", 0), 0);
  EXPECT_EQ(bridge().SetParam("no_such_param", "1", 32), orv::kCeiErrSetParam);
  EXPECT_EQ(bridge().Stop(), orv::kCeiErrStop);
  EXPECT_EQ(bridge().Cancel(), orv::kCeiErrCancel);
  std::string params = "x";
  EXPECT_FALSE(bridge().GetKeywordsParams(&params));
  EXPECT_TRUE(params.empty());
  // The facade of this system compiles, unloads and checks nothing: 0.
  EXPECT_EQ(bridge().CompileGrammar("default_tag", "", "", false, false, 0), 0);
  EXPECT_EQ(bridge().UnloadDynamicKeywords(), 0);
  EXPECT_EQ(bridge().CheckPackedFile("/nowhere"), 0);
  EXPECT_EQ(bridge().CustomizeKeywords("k", 2), 0);
  EXPECT_TRUE(capture_.Contains("kws type 2 not supported for customize keywords"));
  EXPECT_EQ(bridge().GetCallbackDataType(0), 5);
  // A refused read leaves a zeroed buffer and answers the facade's code.
  char buffer[32];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_NE(bridge().GetParam("vad_param_front_timeout_interval", buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "");
  // The application key never shows in a parameter line.
  bridge().SetZubAppkey("secret-appkey-1");
  bridge().SetParam("zu_param_appkey", "secret-appkey-1", 16);
  EXPECT_TRUE(capture_.Contains("asr cei set param zu_param_appkey, value <hidden>"));
  EXPECT_TRUE(capture_.NeverMentions("secret-appkey-1"));
}

}  // namespace
