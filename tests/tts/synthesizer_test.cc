// The synthesizers below the player, against the stand-in: which synthesizer
// each mode uses with the network good or broken (mode 1 never initialises a
// handle, so its rows are only reachable here), a mode changed after Init,
// a receive thread that a request's end leaves in a delivery, the service
// status table and the MetaInfo text.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/kiv.h"
#include "cloud/kiv_event.h"
#include "cloud/kiv_session.h"
#include "core/json_writer.h"
#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "tts/tts_codes.h"
#include "tts/tts_params.h"
#include "tts/tts_player_thread.h"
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

// A receive thread held in an audio event's delivery while the text is
// cancelled: the request's end shuts the connection down after the session's
// backstop, leaves the thread after its join time-out, and the synthesis
// returns; the synthesizer is then released and its owner (which owns it, as
// the player does) let go of. Held before it took the request's table, the
// thread delivers nothing once let go: the table went with the synthesis,
// and the owner at once. Held after it took the table, or inside the data
// callback, the table it holds holds the owner: the owner ends on that
// thread once the delivery returns, and nothing more is handed on. The
// player, speaking a text, is held so too: it gives itself as the owner.
enum class HeldAt { kBeforeTheTable, kAfterTheTable, kInTheCallback };

struct HeldAudio {
  HeldAt at = HeldAt::kBeforeTheTable;
  std::atomic<bool> armed{true};
  orv::test::Latch entered, release, returned;
  Seen seen;  // the data callback's
  std::atomic<std::thread::id> owner_ended_on{};
};
std::atomic<HeldAudio*> g_held_audio{nullptr};

void HoldAudio(HeldAudio& held) {
  held.entered.Set();
  held.release.Wait(std::chrono::seconds(10));
  held.returned.Set();
}

template <HeldAt kAt>
void HoldAudioEvent(const KivEvent& event) {
  HeldAudio* held = g_held_audio.load();
  if (held == nullptr || held->at != kAt || event.getMsgType() != kKivEventBinaryData || !held->armed.exchange(false)) {
    return;
  }
  HoldAudio(*held);
}

void HoldingDataCallback(void* user, int event, const char* info, int info_len, const char* audio, int audio_len,
                         int code) {
  auto* held = static_cast<HeldAudio*>(user);
  Seen::Callback(&held->seen, event, info, info_len, audio, audio_len, code);
  if (held->at == HeldAt::kInTheCallback && audio_len > 0 && held->armed.exchange(false)) HoldAudio(*held);
}

// Stands in for the player: owns the synthesizer.
struct SynthesizerOwner {
  explicit SynthesizerOwner(HeldAudio* held) : held(held) {}
  ~SynthesizerOwner() { held->owner_ended_on.store(std::this_thread::get_id()); }
  HeldAudio* const held;
  std::atomic<int> state{3};
  CorvTts::Synthesizer synthesizer;
};

TEST(SynthesizerTest, AReceiveThreadLeftByTheRequestsEndUsesOnlyWhatItHolds) {
  struct Row {
    const char* name;
    HeldAt at;
    bool player = false;  // the owner is the player itself, which speaks the text
  };
  const Row rows[] = {{"before it took the table", HeldAt::kBeforeTheTable},
                      {"right after it took the table", HeldAt::kAfterTheTable},
                      {"inside the data callback", HeldAt::kInTheCallback},
                      {"the player's, right after it took the table", HeldAt::kAfterTheTable, true}};
  // Fresh ones each run, never freed: they outlive the threads they hold.
  static auto* const all = new std::deque<HeldAudio>();
  const TtsCloudWaits saved = GetTtsCloudWaits();
  TtsCloudWaits waits = saved;
  waits.session.serverBackstop = std::chrono::milliseconds(300);
  waits.session.receiveJoin = std::chrono::milliseconds(100);
  SetTtsCloudWaits(waits);
  SetKivDeliveryHook(&HoldAudioEvent<HeldAt::kBeforeTheTable>);
  SetKivTableHook(&HoldAudioEvent<HeldAt::kAfterTheTable>);
  const TtsParams params = CloudParams(2, true, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orv::test::LogCapture capture;
    HeldAudio& held = all->emplace_back();
    held.at = row.at;
    g_held_audio.store(&held);
    std::shared_ptr<void> owner;
    CorvTts::Synthesizer* synthesizer = nullptr;
    std::shared_ptr<CorvTts::TtsPlayerThread> player;
    if (row.player) {
      // Its synthesizer gets the player as the owner from the player itself.
      player = std::make_shared<CorvTts::TtsPlayerThread>(1, nullptr);
      ASSERT_EQ(player->Initialize(params), 0);
      synthesizer = &player->synthesizer();
      owner = player;
    } else {
      auto own = std::make_shared<SynthesizerOwner>(&held);
      ASSERT_EQ(own->synthesizer.Init(1, &HoldingDataCallback, &params, &held, &own->state, own), 0);
      synthesizer = &own->synthesizer;
      owner = std::move(own);
    }
    const int threads = orv::test::CountThreads();
    // The synthesis's thread holds the owner while it synthesises, as the
    // routine thread holds the player, and stays until the end, so that
    // what its call left on its stack is still the stack's.
    orv::test::Latch returned, done;
    CorvTts::TtsPlayerThread* const speaker = player.get();
    std::thread synthesis([&returned, &done, &params, speaker, synthesizer, speaking = owner]() mutable {
      if (speaker != nullptr) {
        TtsParams task = params;
        if (speaker->PreSpeak(2, "task", "some text")) speaker->Speak(task);
      } else {
        synthesizer->Prepare();
        synthesizer->Synthetise(nullptr, 2, "task", "some text", params);
      }
      speaking.reset();
      returned.Set();
      done.Wait(std::chrono::seconds(20));
    });
    const bool entered = held.entered.Wait();
    EXPECT_TRUE(entered) << "no audio event held";
    if (player != nullptr) {
      EXPECT_EQ(player->CancelPlay(), 0);
    } else {
      EXPECT_TRUE(synthesizer->Cancel());
    }
    EXPECT_TRUE(returned.Wait(std::chrono::seconds(15)));
    if (entered) {
      EXPECT_TRUE(capture.Contains("receive thread did not end in 100 ms, left to end on its own"));
    }
    size_t seen_at_return = 0;
    {
      std::lock_guard<std::mutex> lock(held.seen.mutex);
      seen_at_return = held.seen.events.size();
    }
    // Released as the player's release does, then let go of.
    if (player != nullptr) {
      EXPECT_TRUE(player->Release());
      player.reset();
    } else {
      synthesizer->Release();
    }
    const std::weak_ptr<void> watch = owner;
    owner.reset();
    if (row.at == HeldAt::kBeforeTheTable) {
      EXPECT_TRUE(watch.expired());
    } else if (entered) {
      EXPECT_FALSE(watch.expired()) << "the owner went under the delivery";
    }
    held.release.Set();
    if (entered) {
      EXPECT_TRUE(held.returned.Wait());
    }
    EXPECT_TRUE(orv::test::WaitUntil([&] { return watch.expired(); }));
    if (row.at != HeldAt::kBeforeTheTable && !row.player) {
      EXPECT_NE(held.owner_ended_on.load(), std::this_thread::get_id());  // on the receive thread
    }
    EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads + 1));  // the left thread ends on its own
    {
      std::lock_guard<std::mutex> lock(held.seen.mutex);
      EXPECT_EQ(held.seen.events.size(), seen_at_return);  // nothing handed on after the synthesis returned
    }
    done.Set();
    synthesis.join();
  }
  SetKivDeliveryHook(nullptr);
  SetKivTableHook(nullptr);
  g_held_audio.store(nullptr);
  SetTtsCloudWaits(saved);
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
