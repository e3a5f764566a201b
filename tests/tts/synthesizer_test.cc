// The synthesizers below the player, against the stand-in: which synthesizer
// each mode uses with the network good or broken (mode 1 never initialises a
// handle, so its rows are only reachable here), a mode changed after Init,
// the service status table and the MetaInfo text.
#include <gtest/gtest.h>

// A callback table that is a local of the synthesis: a read of it after
// the call has returned is only reported with the stack's use after return
// watched.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/kiv_event.h"
#include "cloud/kiv_session.h"
#include "core/json_writer.h"
#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "tts/tts_codes.h"
#include "tts/tts_params.h"
#include "tts/tts_sound_mgr.h"
#include "tts/tts_synthesizer.h"

namespace {

// What the data callback saw.
struct Seen {
  std::mutex mutex;
  std::vector<int> events;
  std::vector<int> codes;
  size_t audio = 0;

  static void Callback(void* user, int event, const char*, int, const char*, int audio_len, int code) {
    auto* self = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(event);
    if (event == kTtsDataEventFailed) self->codes.push_back(code);
    if (audio_len > 0) self->audio += static_cast<size_t>(audio_len);
  }
};

TtsParams CloudParams(int mode, bool network_good, bool server_good) {
  TtsParams params;
  params.mode_type = mode;
  params.network_status = network_good ? kTtsNetworkGood : kTtsNetworkBroken;
  params.url = orv::test::SynthesisUrl(server_good ? "" : "fail=40000001");
  params.token = orv::test::kTtsToken;
  params.host = "127.0.0.1";
  params.direct_host = true;
  return params;
}

// The connections the stand-in has seen so far.
int Upgrades() {
  int n = 0;
  for (const Json::Value& r : orv::test::TtsStandin().Records()) n += r["event"].asString() == "upgrade";
  return n;
}

TEST(SynthesizerTest, ModesWithTheNetworkGoodOrBroken) {
  struct Case {
    int mode;
    bool network_good;
    bool server_good;
    int init_code;
    int code;
    bool connects;
    int source;  // the data source written for the task
    std::vector<int> events;
  };
  const Case cases[] = {
      {2, true, true, 0, 0, true, kTtsDataSourceCloud, {kTtsDataEventData, kTtsDataEventData, kTtsDataEventData,
                                                        kTtsDataEventData, kTtsDataEventCompleted}},
      // Mode 2 ignores the network status.
      {2, false, true, 0, 0, true, kTtsDataSourceCloud, {kTtsDataEventData, kTtsDataEventData, kTtsDataEventData,
                                                         kTtsDataEventData, kTtsDataEventCompleted}},
      {2, true, false, 0, 144001, true, kTtsDataSourceCloud, {kTtsDataEventFailed}},
      // Mode 1: the cloud first, the local fallback after a failure or a broken network.
      {1, true, true, 140901, 0, true, kTtsDataSourceCloud, {kTtsDataEventData, kTtsDataEventData, kTtsDataEventData,
                                                             kTtsDataEventData, kTtsDataEventCompleted}},
      {1, false, true, 140901, 140901, false, kTtsDataSourceLocal, {}},
      {1, true, false, 140901, 140901, true, kTtsDataSourceLocal, {kTtsDataEventFailed}},
      {0, true, true, 140901, 140901, false, kTtsDataSourceLocal, {}},
      {0, false, true, 140901, 140901, false, kTtsDataSourceLocal, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.network_good ? " good" : " broken") +
                 (c.server_good ? "" : " server failing"));
    Seen seen;
    std::atomic<int> state{3};
    const TtsParams params = CloudParams(c.mode, c.network_good, c.server_good);
    CorvTts::Synthesizer synthesizer;
    EXPECT_EQ(synthesizer.Init(1, Seen::Callback, &params, &seen, &state), c.init_code);
    const int before = Upgrades();
    std::atomic<int> source{-1};
    synthesizer.Prepare();
    EXPECT_EQ(synthesizer.Synthetise(&source, c.mode, "task", "some text", params), c.code);
    EXPECT_EQ(source.load(), c.source);
    EXPECT_EQ(Upgrades() > before, c.connects);
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.events, c.events);
    synthesizer.Release();
  }
}

TEST(SynthesizerTest, AModeChangedAfterInit) {
  // Init in mode 0 (no cloud synthesizer), then mode 2: nothing to do.
  {
    Seen seen;
    std::atomic<int> state{3};
    TtsParams params = CloudParams(0, true, true);
    CorvTts::Synthesizer synthesizer;
    EXPECT_EQ(synthesizer.Init(1, Seen::Callback, &params, &seen, &state), CorvTts::kTtsErrLocalUnavailable);
    params.mode_type = 2;
    const int before = Upgrades();
    EXPECT_EQ(synthesizer.Synthetise(nullptr, 2, "task", "text", params), 0);
    EXPECT_EQ(Upgrades(), before);
    EXPECT_TRUE(seen.events.empty());
    synthesizer.Release();
  }
  // Init in mode 2 (no local synthesizer), then mode 1: a cloud failure
  // stays the cloud's, without a fallback.
  {
    Seen seen;
    std::atomic<int> state{3};
    TtsParams params = CloudParams(2, true, false);
    CorvTts::Synthesizer synthesizer;
    EXPECT_EQ(synthesizer.Init(1, Seen::Callback, &params, &seen, &state), 0);
    EXPECT_EQ(synthesizer.Synthetise(nullptr, 1, "task", "text", params), 144001);
    EXPECT_EQ(seen.codes, std::vector<int>{144001});
    synthesizer.Release();
  }
  // Without parameters Init refuses.
  CorvTts::Synthesizer synthesizer;
  EXPECT_EQ(synthesizer.Init(1, Seen::Callback, nullptr, nullptr, nullptr), CorvTts::kTtsErrInvalidParam);
}

TEST(SynthesizerTest, CancelWithNothingRunningReturnsAtOnceAndIsNotLost) {
  Seen seen;
  std::atomic<int> state{3};
  const TtsParams params = CloudParams(2, true, true);
  CorvTts::Synthesizer synthesizer;
  ASSERT_EQ(synthesizer.Init(1, Seen::Callback, &params, &seen, &state), 0);
  synthesizer.Prepare();
  EXPECT_TRUE(synthesizer.Cancel());
  // The cancel before the start is kept: no request is started.
  const int before = Upgrades();
  EXPECT_EQ(synthesizer.Synthetise(nullptr, 2, "task", "text", params), 0);
  EXPECT_EQ(Upgrades(), before);
  EXPECT_TRUE(seen.events.empty());
  // The next task's Prepare clears it.
  synthesizer.Prepare();
  EXPECT_EQ(synthesizer.Synthetise(nullptr, 2, "task", "text", params), 0);
  EXPECT_EQ(seen.events.back(), kTtsDataEventCompleted);
  synthesizer.Release();
}

// A receive thread held just after it took the owner of an audio event,
// while the text is cancelled: the request's end shuts the connection down
// after the session's backstop, leaves the thread after its join time-out,
// and the synthesis returns. Let go, the thread delivers nothing: the
// request's callback table went with the synthesis.
struct HeldAudio {
  std::atomic<bool> armed{true};
  orv::test::Latch entered, release, returned;
};
std::atomic<HeldAudio*> g_held_audio{nullptr};

void HoldAudio(const KivEvent& event) {
  HeldAudio* held = g_held_audio.load();
  if (held == nullptr || event.getMsgType() != kKivEventBinaryData || !held->armed.exchange(false)) return;
  held->entered.Set();
  held->release.Wait(std::chrono::seconds(10));
  held->returned.Set();
}

TEST(SynthesizerTest, AReceiveThreadLeftByTheRequestsEndDeliversNothingOnceTheSynthesisReturned) {
  orv::test::LogCapture capture;
  // A fresh one each run, never freed: it outlives the thread it holds.
  static auto* const all = new std::deque<HeldAudio>();
  HeldAudio& held = all->emplace_back();
  const TtsCloudWaits saved = GetTtsCloudWaits();
  TtsCloudWaits waits = saved;
  waits.session.serverBackstop = std::chrono::milliseconds(300);
  waits.session.receiveJoin = std::chrono::milliseconds(100);
  SetTtsCloudWaits(waits);
  g_held_audio.store(&held);
  SetKivDeliveryHook(&HoldAudio);
  Seen seen;
  std::atomic<int> state{3};
  const TtsParams params = CloudParams(2, true, true);
  CorvTts::Synthesizer synthesizer;
  ASSERT_EQ(synthesizer.Init(1, Seen::Callback, &params, &seen, &state), 0);
  const int threads = orv::test::CountThreads();
  synthesizer.Prepare();
  // The synthesis's thread stays until the end, so that what its call left
  // on its stack is still the stack's.
  orv::test::Latch returned, done;
  std::thread synthesis([&] {
    synthesizer.Synthetise(nullptr, 2, "task", "some text", params);
    returned.Set();
    done.Wait(std::chrono::seconds(20));
  });
  const bool entered = held.entered.Wait();
  EXPECT_TRUE(entered) << "no audio event held";
  EXPECT_TRUE(synthesizer.Cancel());
  EXPECT_TRUE(returned.Wait(std::chrono::seconds(15)));
  size_t seen_at_return = 0;
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen_at_return = seen.events.size();
  }
  if (entered) {
    EXPECT_TRUE(capture.Contains("receive thread did not end in 100 ms, left to end on its own"));
  }
  held.release.Set();
  if (entered) {
    EXPECT_TRUE(held.returned.Wait());
  }
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads + 1));  // the left thread ends on its own
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.events.size(), seen_at_return);  // the held audio went nowhere
  }
  done.Set();
  synthesis.join();
  SetKivDeliveryHook(nullptr);
  g_held_audio.store(nullptr);
  SetTtsCloudWaits(saved);
  synthesizer.Release();
}

TEST(SynthesizerTest, ServiceStatusTable) {
  const std::pair<int, int> rows[] = {
      {40000001, 144001}, {40000005, 144005}, {40000006, 0},      {40010001, 144100}, {40010002, 144101},
      {40010003, 144103}, {40020105, 144200}, {41020001, 144300}, {51020001, 144400}, {-1, 0},
      {10000017, 0},      {20000000, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(TtsServiceStatusCode(row.first), row.second) << row.first;
}

TEST(SynthesizerTest, MetaInfoText) {
  const std::pair<const char*, const char*> rows[] = {
      {"not json", ""},
      {"{\"header\":{}}", ""},
      {"{\"payload\":null}", ""},
      {"[1,2]", ""},
      {"{\"payload\":{\"b\":1,\"a\":\"x\"}}", "{\"a\":\"x\",\"b\":1}\n"},
      {"{\"payload\":[1]}", "[1]\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(TtsMetaInfoText(row.first), row.second) << row.first;
}

}  // namespace

// No local synthesizer: the fixed report, then a line with the real cause
// (the parameter file's mode_type) and the fix.
TEST(SynthesizerTest, LocalInitNamesTheModeType) {
  for (int mode : {0, 1}) {
    orv::test::LogCapture capture;
    Seen seen;
    std::atomic<int> state{3};
    TtsParams params = CloudParams(mode, true, true);
    CorvTts::Synthesizer synthesizer;
    EXPECT_EQ(synthesizer.Init(7, Seen::Callback, &params, &seen, &state), CorvTts::kTtsErrLocalUnavailable);
    const auto entries = capture.Entries();
    auto fixed = std::find_if(entries.begin(), entries.end(),
                              [](const orv::test::LogEntry& e) { return e.text == "(7)do not using TTS_LOCAL_ENGINE"; });
    ASSERT_NE(fixed, entries.end()) << mode;
    ASSERT_NE(fixed + 1, entries.end()) << mode;
    EXPECT_NE((fixed + 1)->text.find("tts/parameter.cfg with \"mode_type\": 2 (mode_type is " + std::to_string(mode)),
              std::string::npos)
        << (fixed + 1)->text;
    synthesizer.Release();
  }
}
