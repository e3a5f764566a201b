#include "engine_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/json_writer.h"
#include "core/log.h"
#include "platform/android_log.h"
#include "tts/tts_codes.h"
#include "tts/tts_synthesizer.h"
#include "tts/tts_thread_mgr.h"
#include "tts/ttssdk_itf.h"

namespace orv::test {

const char kTtsToken[] = "tts-token-3f9a-never-logged";
const char kTtsAppKey[] = "tts-appkey-77";

namespace {

Standin::Options TtsStandinOptions() {
  Standin::Options options;
  options.script = "standin/kiv_cloud_standin.py";
  options.scenario = "cloud";
  options.checkToken = true;
  options.token = kTtsToken;
  return options;
}

// The initialiser runs before main, which registers the environment before the tests start.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new StandinEnvironment(TtsStandinOptions(), nullptr));

// Used by both the C callbacks and the listener, so the two routes give identical reports. A null
// task id is stored as an empty string, because a std::string cannot be built from null.
void RecordEvent(TtsRecorder& recorder, int event, const char* task_id, int code) {
  TtsReport report;
  report.kind = TtsReport::kEvent;
  report.event = event;
  report.code = code;
  report.task_id = task_id != nullptr ? task_id : "";
  recorder.Add(std::move(report));
}

// The lengths are passed on explicitly because audio may contain zero bytes. A null pointer or a
// length of zero or less leaves the field empty.
void RecordData(TtsRecorder& recorder, const char* info, int info_len, const char* audio, int audio_len,
                const char* task_id) {
  TtsReport report;
  report.kind = TtsReport::kData;
  if (info != nullptr && info_len > 0) report.info.assign(info, static_cast<size_t>(info_len));
  if (audio != nullptr && audio_len > 0) report.audio.assign(audio, static_cast<size_t>(audio_len));
  report.task_id = task_id != nullptr ? task_id : "";
  recorder.Add(std::move(report));
}

// The level is kept in the code field. No task id comes with it, so lookups by task never match a
// volume report.
void RecordVolume(TtsRecorder& recorder, int volume) {
  TtsReport report;
  report.kind = TtsReport::kVolume;
  report.code = volume;
  recorder.Add(std::move(report));
}

void AppEvent(void*, int event, const char* task_id, int code) { RecordEvent(AppRecorder(), event, task_id, code); }

void AppData(void*, const char* info, int info_len, const char* audio, int audio_len, const char* task_id) {
  RecordData(AppRecorder(), info, info_len, audio, audio_len, task_id);
}

void AppVolume(void*, int volume, int) { RecordVolume(AppRecorder(), volume); }

void AppExtra(void*, int64_t, intptr_t, intptr_t, intptr_t, intptr_t) {}

const CorvTts::TtsCallbacks kAppCallbacks = {AppEvent, AppData, AppVolume, AppExtra, nullptr};

// Shared by WaitEnd and ExpectNothingAfterEnd, so both agree on which events close a task.
bool IsEnd(int event) { return event == 1 || event == 2 || event == 5; }

}  // namespace

// ---- TtsRecorder ----------------------------------------------------------

void TtsRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.clear();
}

// Stores the report first and then runs the hooks, so reports caused by a hook come after the one
// that triggered it. Events reach both hooks, data and volume only on_report_.
void TtsRecorder::Add(TtsReport report) {
  report.thread = std::this_thread::get_id();
  std::function<void(const TtsReport&)> on_event;
  std::function<void(const TtsReport&)> on_report;
  {
    // The hooks are copied under the lock and called after it is released. A hook may call engine
    // controls whose events re-enter Add on the same thread, which would deadlock on this mutex if
    // it were still held.
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report);
    if (report.kind == TtsReport::kEvent) on_event = on_event_;
    on_report = on_report_;
  }
  changed_.notify_all();
  if (on_event) on_event(report);
  if (on_report) on_report(report);
}

// A copy taken by Add may still be running when this returns, even after clearing with nullptr, so
// what a hook captures has to outlive that call.
void TtsRecorder::SetOnEvent(std::function<void(const TtsReport&)> on_event) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_event_ = std::move(on_event);
}

void TtsRecorder::SetOnReport(std::function<void(const TtsReport&)> on_report) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_report_ = std::move(on_report);
}

// Returns a copy, so the lookups below can walk a consistent list without holding the lock while
// the engine goes on reporting.
std::vector<TtsReport> TtsRecorder::Reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

std::vector<int> TtsRecorder::EventsOf(const std::string& task_id) {
  std::vector<int> out;
  for (const TtsReport& r : Reports()) {
    if (r.kind == TtsReport::kEvent && r.task_id == task_id) out.push_back(r.event);
  }
  return out;
}

// Gives the code of the first matching event, or -1 if there is none.
int TtsRecorder::CodeOf(const std::string& task_id, int event) {
  for (const TtsReport& r : Reports()) {
    if (r.kind == TtsReport::kEvent && r.task_id == task_id && r.event == event) return r.code;
  }
  return -1;
}

std::string TtsRecorder::AudioOf(const std::string& task_id) {
  std::string out;
  for (const TtsReport& r : Reports()) {
    if (r.kind == TtsReport::kData && r.task_id == task_id) out += r.audio;
  }
  return out;
}

std::vector<std::string> TtsRecorder::InfosOf(const std::string& task_id) {
  std::vector<std::string> out;
  for (const TtsReport& r : Reports()) {
    if (r.kind == TtsReport::kData && r.task_id == task_id && !r.info.empty()) out.push_back(r.info);
  }
  return out;
}

// The condition is tested before waiting, so reports that have already arrived count. It runs with
// the mutex held and must use only the list it is given; calling a method of the recorder from it
// would deadlock. On timeout the result is that of a last test.
bool TtsRecorder::WaitFor(const std::function<bool(const std::vector<TtsReport>&)>& done,
                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(reports_); });
}

bool TtsRecorder::WaitEvent(const std::string& task_id, int event, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<TtsReport>& all) {
        return std::any_of(all.begin(), all.end(), [&](const TtsReport& r) {
          return r.kind == TtsReport::kEvent && r.task_id == task_id && r.event == event;
        });
      },
      timeout);
}

// Looks through everything since the last Clear, so reusing a task id within a test would match
// the earlier end at once.
bool TtsRecorder::WaitEnd(const std::string& task_id, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<TtsReport>& all) {
        return std::any_of(all.begin(), all.end(), [&](const TtsReport& r) {
          return r.kind == TtsReport::kEvent && r.task_id == task_id && IsEnd(r.event);
        });
      },
      timeout);
}

// Never deleted, so a callback that arrives while the process is exiting still finds a live
// recorder.
TtsRecorder& AppRecorder() {
  static TtsRecorder* const recorder = new TtsRecorder();
  return *recorder;
}

const CorvTts::TtsCallbacks* AppCallbacks() { return &kAppCallbacks; }

void RecordingTtsListener::OnEvent(int64_t, int event, const char* task_id, int code) {
  RecordEvent(recorder, event, task_id, code);
}

void RecordingTtsListener::OnData(int64_t, const char* info, int info_len, const char* audio, int audio_len,
                                  const char* task_id) {
  RecordData(recorder, info, info_len, audio, audio_len, task_id);
}

void RecordingTtsListener::OnVolume(int64_t, int volume, int) { RecordVolume(recorder, volume); }

// ---- what the tests check -------------------------------------------------

std::string TestChunk(int index) {
  std::string out(kChunk, '\0');
  for (int i = 0; i < kChunk; ++i) out[static_cast<size_t>(i)] = static_cast<char>((index + i) % 256);
  return out;
}

std::string TestAudio(int chunks) {
  std::string out;
  for (int i = 0; i < chunks; ++i) out += TestChunk(i);
  return out;
}

// Tests compare whole sequences with these, so an extra, missing or reordered event fails as well.
const std::vector<int> kSpoken = {CorvTts::kTtsEventStart, CorvTts::kTtsEventEnd};
const std::vector<int> kCancelled = {CorvTts::kTtsEventStart, CorvTts::kTtsEventCancel};
const std::vector<int> kFailed = {CorvTts::kTtsEventStart, CorvTts::kTtsEventError};

// Adds up the task's audio over all data reports, so it does not matter how the engine splits it.
bool WaitAudio(const std::string& task_id, size_t bytes) {
  return AppRecorder().WaitFor([&](const std::vector<TtsReport>& all) {
    size_t got = 0;
    for (const TtsReport& r : all) {
      if (r.kind == TtsReport::kData && r.task_id == task_id) got += r.audio.size();
    }
    return got >= bytes;
  });
}

// Looks only at the reports so far and does not wait for late ones. The first closing event counts
// as the end, so a second one fails too.
void ExpectNothingAfterEnd(const std::string& task_id) {
  const std::vector<TtsReport> all = AppRecorder().Reports();
  int end = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind == TtsReport::kEvent && all[i].task_id == task_id && IsEnd(all[i].event)) {
      end = static_cast<int>(i);
      break;
    }
  }
  ASSERT_GE(end, 0);
  for (size_t i = static_cast<size_t>(end) + 1; i < all.size(); ++i) {
    EXPECT_FALSE(all[i].task_id == task_id) << "report " << i << " after the end";
  }
}

// ---- stand-in --------------------------------------------------------------

Standin& TtsStandin() { return StandinEnvironment::standin(); }

// The options become further path segments: "chunks=30/gap=40" gives /cloud/chunks=30/gap=40, and
// empty options give /cloud.
std::string SynthesisUrl(const std::string& options) {
  return "ws://127.0.0.1:" + std::to_string(TtsStandin().wsPort()) + "/cloud" +
         (options.empty() ? "" : "/" + options);
}

// Waits for a text message whose header carries the task id, skipping text that is not a JSON
// object. If none comes, the result is a null value, which callers detect with isObject(), and
// conn is left untouched.
Json::Value StartSynthesisOf(const std::string& task_id, int* conn) {
  Json::Value found;
  TtsStandin().WaitFor([&](const Json::Value& r) {
    if (r["event"].asString() != "message" || r["type"].asString() != "text") return false;
    Json::Value command;
    if (!ParseJson(r["text"].asString(), JsonParseMode::kLenient, &command) || !command.isObject()) return false;
    if (command["header"]["task_id"].asString() != task_id) return false;
    found = command;
    if (conn != nullptr) *conn = r["conn"].asInt();
    return true;
  });
  return found;
}

std::string ParameterFile(const std::string& debug_path, const Json::Value& extra) {
  Json::Value root;
  root["mode_type"] = 2;
  root["encode_type"] = "pcm";
  root["smart_engine"] = 1;
  Json::Value common;
  common["pitch_level"] = 0.0;
  common["speed_level"] = 1.0;
  common["volume"] = 1.0;
  common["sample_rate"] = 16000;
  common["play_audio"] = 1;
  common["callback_raw_data"] = 0;
  common["agc"] = 0;
  common["font_name"] = "sorwin";
  root["common_info"] = common;
  Json::Value debug;
  debug["debug_path"] = debug_path;
  debug["save_wav"] = false;
  root["debug_info"] = debug;
  // Merges one level deep: an extra of {"common_info": {"agc": 1}} changes agc and keeps the other
  // common settings. Anything else replaces the whole entry, including objects nested deeper.
  if (extra.isObject()) {
    for (const std::string& name : extra.getMemberNames()) {
      if (extra[name].isObject() && root[name].isObject()) {
        for (const std::string& inner : extra[name].getMemberNames()) root[name][inner] = extra[name][inner];
      } else {
        root[name] = extra[name];
      }
    }
  }
  return WriteJson(root);
}

// ---- fixture ------------------------------------------------------------------

void TtsEngineTest::SetUp() {
  // The engine's own lines stay out of the test output unless asked for.
  orv::platform::SetLogToStderr(std::getenv("ORV_TEST_LOG") != nullptr);
  SetLogLevel(kLogLevelWarning);
  // The recorder outlives each test, so hooks and reports of the previous one have to go before
  // this one starts.
  AppRecorder().SetOnEvent(nullptr);
  AppRecorder().SetOnReport(nullptr);
  AppRecorder().Clear();
  TtsCloudWaits waits;
  waits.cancel_wait_ms = kCancelWaitMs;
  waits.session.serverBackstop = std::chrono::milliseconds(10000);
  SetTtsCloudWaits(waits);
  // Puts back the normal waits, which a test may have changed for the whole process.
  TtsThreadMgr::GetInstance().SetWaits(TtsThreadMgr::kIdleWaitMs, ttsutil::ThreadMgr::kJoinWaitMs);
  // Init writes parameter.cfg into this directory, so it has to exist first.
  mkdir(workspace_.File("tts").c_str(), 0700);
  mkdir(DebugPath().c_str(), 0700);
}

void TtsEngineTest::TearDown() {
  // Some tests have released the engine themselves by now, so the result is not checked.
  ttssdk_release();
  AppRecorder().SetOnEvent(nullptr);
  AppRecorder().SetOnReport(nullptr);
  SetLogLevel(kLogLevelVerbose);
}

int TtsEngineTest::Init(const std::string& options, const Json::Value& extra, bool write_config) {
  // Written before the engine is initialised with this workspace. With write_config false, the
  // workspace is used as the test left it.
  if (write_config) WriteFile(workspace_.File("tts/parameter.cfg"), ParameterFile(DebugPath(), extra));
  return ttssdk_initialize("127.0.0.1", SynthesisUrl(options).c_str(), kTtsAppKey, kTtsToken,
                           workspace_.path().c_str(), nullptr, AppCallbacks(), 0, true, false, nullptr, nullptr);
}

}  // namespace orv::test
