/*
 * Drives the SDK as an application would: it writes the configuration into a temporary workspace,
 * initialises the dialog and synthesis sides, and runs dialogs and tasks to their end. The SDK's
 * callbacks record what they see in one process-wide App. The session's methods start an
 * operation, then poll App until it has ended or the time is up. A caller constructs a session,
 * passes InitText to the Init methods, runs its operations, and calls Release before it reads the
 * files left behind.
 */
#include "api/writing_session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "api/orv_api.h"
#include "core/json_writer.h"
#include "support/speech_like.h"
#include "support/standin.h"
#include "support/wait.h"

namespace orv::test {

namespace {

Standin::Options CloudOptions() {
  Standin::Options options;
  options.script = "standin/kiv_cloud_standin.py";
  options.scenario = "cloud";
  return options;
}

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the environment and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandinEnvironment(CloudOptions(), nullptr));

// What the application's callbacks saw; one per process, as the SDK's own
// callbacks carry no object.
struct App {
  std::mutex mutex;
  std::string speech;  // what is still to be served; then silence
  bool dialog_finished = false;
  // Not cleared between sessions, so each synthesis needs a task id new to the process; a reused
  // one would make Synthesis return true at once.
  std::set<std::string> ended_tasks;
  AppTexts texts;

  static App& Get() {
    static App* app = new App;
    return *app;
  }

  // The texts are stored before the finish flag is set, so whoever sees Finished() can already
  // read the texts of that last callback. AppTexts has a lock of its own.
  static void OnDialogEvent(void*, int32_t, int64_t, const char* kws, const char* asr, bool finish, int32_t) {
    App& app = Get();
    if (kws != nullptr) app.texts.Add(kws);
    if (asr != nullptr) app.texts.Add(asr);
    std::lock_guard<std::mutex> lock(app.mutex);
    if (finish) app.dialog_finished = true;
  }
  // Fills the whole buffer on each request: with 100 bytes of speech left and 640 asked for, it
  // gives those 100 and 540 zero bytes. Once the speech is used up it goes on serving silence.
  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) {
    if (length <= 0) return 0;
    App& app = Get();
    std::lock_guard<std::mutex> lock(app.mutex);
    const std::string frame = app.speech.substr(0, static_cast<size_t>(length));
    app.speech.erase(0, frame.size());
    std::copy(frame.begin(), frame.end(), buffer);
    std::fill(buffer + frame.size(), buffer + length, '\0');
    return length;
  }
  static void OnAudioState(void*, int32_t) {}
  static void OnTtsEvent(void*, int event, const char* task_id, int) {
    App& app = Get();
    std::lock_guard<std::mutex> lock(app.mutex);
    // Any of these three events counts as the end, so Synthesis returning true does not tell which
    // one came.
    if (task_id != nullptr && (event == 1 || event == 2 || event == 5)) app.ended_tasks.insert(task_id);
  }
  static void OnTtsData(void*, const char* info, int info_len, const char*, int, const char*) {
    if (info != nullptr && info_len > 0) Get().texts.Add(std::string(info, static_cast<size_t>(info_len)));
  }

  bool Finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return dialog_finished;
  }
  bool SpeechServed() {
    std::lock_guard<std::mutex> lock(mutex);
    return speech.empty();
  }
  bool Ended(const std::string& task_id) {
    std::lock_guard<std::mutex> lock(mutex);
    return ended_tasks.count(task_id) != 0;
  }
  // Has to run before the start call. A finish flag left from the dialog before would end the wait
  // for the new one immediately.
  void NewDialog(std::string pcm) {
    std::lock_guard<std::mutex> lock(mutex);
    dialog_finished = false;
    speech = std::move(pcm);
  }
};

const char kAudioConfig[] = R"({"module_type":"internal","push_frame_time_len":100,
    "mic":{"name":"builtin","sample_rate":16000,"bits_per_sample":16,"channels":1,"cei_frame_time_len":20,
           "recording_interval":10},
    "speaker":{"name":"spk","sample_rate":16000,"bits_per_sample":16,"channels":1,"volume":80}})";

std::string SpeechPcm() {
  const std::vector<int16_t> samples = SpeechLike(16000 * 3);
  std::string pcm(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(int16_t));
  // Cuts the audio to whole 640-byte blocks, 20 ms each at 16 kHz, 16 bits, mono; 1000 bytes would
  // become 640.
  pcm.resize(pcm.size() / 640 * 640);
  return pcm;
}

// Merges the top level only: a member that is itself an object replaces the existing one whole.
// The default null value changes nothing.
void Merge(const Json::Value& extra, Json::Value* into) {
  if (!extra.isObject()) return;
  for (const std::string& name : extra.getMemberNames()) (*into)[name] = extra[name];
}

}  // namespace

// Options "fail=1" with query "a=b" give a URL ending in "/cloud/fail=1?a=b".
std::string CloudUrl(const std::string& query, const std::string& options) {
  return "ws://127.0.0.1:" + std::to_string(StandinEnvironment::standin().wsPort()) + "/cloud" +
         (options.empty() ? "" : "/" + options) + (query.empty() ? "" : "?" + query);
}

void AppTexts::Add(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.push_back(text);
}

// Returns a copy, so the caller can walk it while callbacks still add texts.
std::vector<std::string> AppTexts::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

WritingSession::WritingSession(const Json::Value& kiv_config) {
  mkdir(dir_.File("tts").c_str(), 0700);
  mkdir(dir_.File("mandarin").c_str(), 0700);
  Json::Value root;
  Json::Value& orv = root["orv_config"];
  orv["service_mode"] = "kModeFullCloud";
  for (const char* key : {"enable_save_waves", "enable_save_logs", "debug_sr", "debug_wwv"}) orv[key] = true;
  ParseJson(kAudioConfig, JsonParseMode::kStrict, &root["audio_config"]["a16k"]);
  root["audio_config"]["debug"] = "mic speaker";  // recorder and player dumps
  Json::Value& kiv = root["kiv_config"];
  kiv["url"] = CloudUrl();
  kiv["key"] = "writing-app-key";
  kiv["token"] = "writing-token";
  // Merged after the defaults, so the caller's url, key or token wins.
  Merge(kiv_config, &kiv);
  WriteFile(dir_.File("orv.json"), WriteJson(root));

  // Cloud synthesis of 16 kHz PCM (the rest as the engine's defaults), dumped.
  Json::Value tts;
  tts["mode_type"] = 2;
  tts["encode_type"] = "pcm";
  tts["common_info"]["sample_rate"] = 16000;
  tts["debug_info"]["debug_path"] = DebugDir();
  tts["debug_info"]["save_wav"] = true;
  WriteFile(dir_.File("tts/parameter.cfg"), WriteJson(tts));
}

// The body runs before dir_ is destroyed, so both sides are released while their workspace is
// still there.
WritingSession::~WritingSession() { Release(); }

std::vector<std::string> WritingSession::OwnFiles() const {
  return {dir_.File("orv.json"), dir_.File("tts/parameter.cfg")};
}

// Shared by the sessions of the process and not emptied, so texts of an earlier session are still
// in it.
AppTexts& WritingSession::Texts() { return App::Get().texts; }

std::string WritingSession::InitText(const Json::Value& extra) const {
  Json::Value root;
  root["workspace"] = dir_.path();
  root["device_id"] = "dev-writing";
  root["url"] = CloudUrl();
  root["save_wav"] = "true";
  Merge(extra, &root);
  return WriteJson(root);
}

int WritingSession::InitDialog(const std::string& init_text, int log_level) {
  OrvDialogCallbacks callbacks{&App::OnDialogEvent, nullptr, &App::OnNeedAudio, &App::OnAudioState,
                               nullptr,             nullptr, nullptr};
  return orv_initialize(init_text.c_str(), &callbacks, nullptr, log_level, true);
}

int WritingSession::InitSynthesis(const std::string& init_text, int log_level) {
  OrvTtsCallbacks callbacks{&App::OnTtsEvent, &App::OnTtsData, nullptr, nullptr, nullptr};
  return orv_tts_initialize(init_text.c_str(), &callbacks, nullptr, log_level, true);
}

// Waits in three steps: up to 10 s for the speech to be served, 1.5 s for the dialog to finish by
// itself, and after a cancel up to 10 s more.
bool WritingSession::VoiceDialog(const char* dialog_params) {
  App& app = App::Get();
  app.NewDialog(SpeechPcm());
  if (orv_dialog_start(2, dialog_params, nullptr) != 0) return false;
  WaitUntil([&] { return app.SpeechServed() || app.Finished(); }, std::chrono::seconds(10));
  // Nothing in the speech ends the dialog: once it is out, it is stopped
  // (a dialog that finished meanwhile refuses the stop).
  if (!WaitUntil([&] { return app.Finished(); }, std::chrono::milliseconds(1500))) orv_dialog_cancel(false, nullptr);
  return WaitUntil([&] { return app.Finished(); }, std::chrono::seconds(10));
}

bool WritingSession::TextDialog(const char* text, const char* context, const char* dialog_params) {
  App& app = App::Get();
  // Empty speech, so audio requested during a text dialog is silence.
  app.NewDialog("");
  if (orv_text_dialog_start(text, context, true, dialog_params, nullptr) != 0) return false;
  return WaitUntil([&] { return app.Finished(); }, std::chrono::seconds(10));
}

bool WritingSession::Synthesis(const std::string& task_id, const std::string& text) {
  if (orv_tts_play("1", task_id.c_str(), text.c_str(), nullptr) != 0) return false;
  return WaitUntil([&] { return App::Get().Ended(task_id); }, std::chrono::seconds(10));
}

// Both answers are ignored, which lets the destructor call this again after an explicit release.
void WritingSession::Release() {
  orv_tts_release(nullptr);
  orv_release(nullptr);
}

// Lists a folder before its contents, in the order readdir gives. A folder that cannot be opened
// adds nothing.
std::vector<std::string> TreeUnder(const std::string& root) {
  std::vector<std::string> out;
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = root + "/" + name;
    out.push_back(path);
    struct stat info {};
    // lstat does not follow links, so a link to a folder is listed but not entered, and a link
    // cycle cannot cause endless recursion.
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      for (std::string& inner : TreeUnder(path)) out.push_back(std::move(inner));
    }
  }
  closedir(dir);
  return out;
}

}  // namespace orv::test
