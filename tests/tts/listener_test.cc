// The listener forwards every report to the installed callbacks; event
// numbers and result codes are fixed.
#include "tts/tts_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tts/tts_codes.h"

namespace CorvTts {
namespace {

// Three free callbacks write what they receive as text lines into one shared record, and a fourth
// does so without its user data, so a listener's forwarding can be compared as a list of strings
// in call order. The first test drives a listener with no callbacks, then a full set, then a
// partial one. The second pins the numeric values of the events and result codes.
struct Seen {
  std::vector<std::string> calls;
  // Starts non-null, so a null found later was written by a callback and is not just the initial
  // value.
  void* user_data = reinterpret_cast<void*>(1);
};
// The callbacks find the record through this pointer, as the user data they get is expected to be
// null. It must be set before a report reaches them.
Seen* seen = nullptr;

void OnEventCb(void* ud, int event, const char* task_id, int code) {
  seen->user_data = ud;
  seen->calls.push_back("event " + std::to_string(event) + " " + task_id + " " + std::to_string(code));
}
// Info and audio are built from pointer and length, so binary audio needs no terminator; the task
// id does.
void OnDataCb(void* ud, const char* info, int info_len, const char* audio, int audio_len, const char* task_id) {
  seen->user_data = ud;
  seen->calls.push_back("data " + std::string(info, info_len) + " " + std::string(audio, audio_len) + " " + task_id);
}
void OnVolumeCb(void* ud, int volume, int reserved) {
  seen->user_data = ud;
  seen->calls.push_back("volume " + std::to_string(volume) + " " + std::to_string(reserved));
}
// Leaves user_data alone and records the handle with the first and last values: 9, 1, 2, 3, 4
// gives "extra 9 1 4".
void OnExtraCb(void*, int64_t handle, intptr_t a, intptr_t, intptr_t, intptr_t d) {
  seen->calls.push_back("extra " + std::to_string(handle) + " " + std::to_string(a) + " " + std::to_string(d));
}

TEST(TtsListener, ForwardsToInstalledCallbacksWithNullUserData) {
  Seen record;
  seen = &record;
  TextToSpeechListenerImpl listener;
  // Nothing installed: every report is dropped.
  listener.OnEvent(7, kTtsEventStart, "t0", 0);
  listener.OnData(7, "i", 1, "a", 1, "t0");
  listener.OnVolume(7, 50, 0);
  EXPECT_TRUE(record.calls.empty());

  // Its address is a non-null user data, so the null check below shows that the listener does not
  // pass it on.
  int caller_data = 0;
  TtsCallbacks callbacks{OnEventCb, OnDataCb, OnVolumeCb, OnExtraCb, &caller_data};
  listener.SetCallbacks(&callbacks);
  listener.OnEvent(7, kTtsEventError, "task-1", kTtsErrNetworkBroken);
  listener.OnData(7, "{\"m\":1}", 7, "\x01\x02", 2, "task-1");
  listener.OnVolume(7, 64, 0);
  listener.OnExtra(9, 1, 2, 3, 4);
  EXPECT_EQ(record.calls, (std::vector<std::string>{"event 5 task-1 141007", "data {\"m\":1} \x01\x02 task-1",
                                                    "volume 64 0", "extra 9 1 4"}));
  EXPECT_EQ(record.user_data, nullptr);

  // Replaces the full set: data and volume must now be dropped, not sent to the earlier callbacks,
  // while the event still arrives.
  TtsCallbacks partial{OnEventCb, nullptr, nullptr, nullptr, nullptr};
  listener.SetCallbacks(&partial);
  record.calls.clear();
  listener.OnData(7, "i", 1, "a", 1, "t");
  listener.OnVolume(7, 1, 0);
  listener.OnEvent(7, kTtsEventEnd, "t", 0);
  EXPECT_EQ(record.calls, (std::vector<std::string>{"event 1 t 0"}));
  // The record is local to this test, so the pointer must not outlive it.
  seen = nullptr;
}

TEST(TtsCodes, EventNumbersAndResultCodes) {
  const std::pair<int, int> table[] = {
      {kTtsEventStart, 0},
      {kTtsEventEnd, 1},
      {kTtsEventCancel, 2},
      {kTtsEventPause, 3},
      {kTtsEventResume, 4},
      {kTtsEventError, 5},
      {kTtsErrCreateInstance, 140000},
      {kTtsErrNoInstance, 140001},
      {kTtsErrTextEmpty, 140002},
      {kTtsErrCreatePlayer, 140003},
      {kTtsErrAssetsPath, 140005},
      {kTtsErrHandleNotRegistered, 140006},
      {kTtsErrRegisterExecutor, 140007},
      {kTtsErrPlayerNotReady, 140011},
      {kTtsErrOpenFile, 140012},
      {kTtsErrInvalidState, 140013},
      {kTtsErrReleaseSynthesizer, 140015},
      {kTtsErrPrepareTask, 140016},
      {kTtsErrInvalidParam, 140100},
      {kTtsErrNullValue, 140101},
      {kTtsErrAudioPlayerInit, 140220},
      {kTtsErrAudioPlayerStart, 140221},
      {kTtsErrBgmValue, 140237},
      {kTtsErrCacheValue, 140312},
      {kTtsErrPlayerInitTolerated, 140900},
      {kTtsErrLocalUnavailable, 140901},
      {kTtsErrCloudCreate, 141000},
      {kTtsErrCloudStart, 141004},
      {kTtsErrNetworkBroken, 141007},
  };
  for (const auto& row : table) EXPECT_EQ(row.first, row.second);
  // Compares the whole list, so an added, missing or reordered code fails too.
  EXPECT_EQ(std::vector<int>(std::begin(kTtsServiceStatusCodes), std::end(kTtsServiceStatusCodes)),
            (std::vector<int>{144001, 144002, 144003, 144004, 144005, 144100, 144101, 144103, 144200, 144300,
                              144400}));
}

}  // namespace
}  // namespace CorvTts
