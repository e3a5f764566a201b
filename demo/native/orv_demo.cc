// orv_demo: shows the pieces of the SDK that exist today, end to end, against
// the local stand-in of the cloud service that demo/run.sh starts:
//   1. a voice turn: speech in 20 ms blocks through the local engine bridge,
//      which encodes it as Ogg Opus; the voice is streamed to the cloud's
//      recognition service and its events are printed;
//   2. a synthesis through the synthesis interface (ttssdk_*): the engine
//      has the cloud synthesise a text, runs the audio through its audio path
//      (tempo effect, volume levels) and hands it to the application's
//      callbacks, which write it into a WAV file.
// It links liborv.so as an application does, but drives the voice turn's
// layers directly.
// Once the Java binding exists, the Java dialog flow replaces this program.
//
//   orv_demo <stand-in ws URL> <speech: 16 kHz mono s16le raw> <text of the speech> <output dir>
//
// Exit status 0 when every step worked. The SDK's own log goes to
// <output dir>/orv.log, never to the terminal.
//
// Threads: main runs the steps; during the voice turn the recognizer's
// callback thread hands the encoded voice to the cloud request (main leaves
// the request alone from its start until the engine's Stop has joined that
// thread); the cloud receive thread delivers the events. During the
// synthesis the engine's routine thread reports the task's events and the
// cloud receive thread its audio and volume levels. State shared with those
// threads lives in `Events` and `SynthesisOutput`, under their mutexes.
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "cloud/kiv_client.h"
#include "core/build_info.h"
#include "core/log.h"
#include "platform/android_log.h"
#include "rukcei/asr_cei.h"
#include "tts/tts_codes.h"
#include "tts/ttssdk_itf.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlockSamples = kRate / 50;  // 20 ms
constexpr auto kBlockTime = std::chrono::milliseconds(20);
constexpr auto kEventWait = std::chrono::seconds(10);
constexpr auto kSynthesisWait = std::chrono::seconds(30);  // the stand-in speaks with espeak-ng
constexpr float kTempo = 1.25f;  // the synthesis is played 25 % faster
const char kAppKey[] = "demo-appkey";
const char kSynthesisText[] = "Your battery is charged. The route to the office takes twelve minutes.";
const char kSynthesisTask[] = "demo-synthesis";

std::mutex g_print_mutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Seconds(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(bytes) / (2.0 * kRate));
  return text;
}

// "<name>" or "<name>: "<result>"" of a server event's JSON text.
std::string Describe(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return text;
  const Json::Value& header = root["header"];
  const Json::Value& payload = root["payload"];
  std::string out = header.isObject() && header["name"].isString() ? header["name"].asString() : "(no name)";
  for (const char* key : {"result", "answer"}) {
    if (payload.isObject() && payload[key].isString()) out += ": \"" + payload[key].asString() + "\"";
  }
  return out;
}

// What the cloud callbacks saw, and the wait for the end of a request.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool completed = false;
  bool failed = false;

  void Note(bool completes, bool fails) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
      completed = completed || completes;
      failed = failed || fails;
    }
    changed.notify_all();
  }
  bool WaitEnd() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kEventWait, [this] { return completed || failed; }) && !failed;
  }
};

void OnTextEvent(KivEvent* event, void* user) {
  Say("    cloud event " + Describe(event->getResponse()));
  static_cast<Events*>(user)->Note(false, false);
}

void OnCompleted(KivEvent* event, void* user) {
  Say("    cloud event " + Describe(event->getResponse()));
  static_cast<Events*>(user)->Note(true, false);
}

void OnFailed(KivEvent* event, void* user) {
  Say("    cloud failure " + std::to_string(event->getStatusCode()) + ": " + event->getErrorMessage());
  static_cast<Events*>(user)->Note(false, true);
}

std::unique_ptr<KivRequest> Connect(KivRequest* request, const std::string& url) {
  std::unique_ptr<KivRequest> owned(request);
  if (owned) {
    owned->setParam("Url", url.c_str());
    owned->setParam("Host", "127.0.0.1");  // the stand-in's address, no name lookup
    owned->setParam("appkey", kAppKey);
  }
  return owned;
}

// The local engine's reports; the encoded voice goes on to the cloud request.
class VoiceForwarder : public rukcei::AsrCeiListener {
 public:
  explicit VoiceForwarder(KivRequest* request) : request_(request) {}
  void OnVoiceStart() override { ++starts; }
  void OnVoiceData(const unsigned char* data, int32_t length) override {
    ++batches;
    voice.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    if (request_->sendAudio(data, static_cast<size_t>(length)) < 0) send_failures++;
  }
  void OnVoiceEnd() override { ++ends; }
  void OnSrResult(const char*, int32_t state) override { result_state = state; }
  void OnTextNote(const char*) override {}
  void OnReserved() override {}
  void OnKeywordSpotted(rukcei::CeiKeywordInfo*) override {}
  void OnKeywordStart(const char*) override {}
  void OnKeywordData(const unsigned char*, int32_t) override {}
  void OnKeywordTrusted(rukcei::CeiKeywordInfo*) override {}
  void OnKeywordEnd(const char*) override {}
  void OnCancelled() override {}
  void OnZubUpload(int64_t, const char*, int64_t, char*, int32_t, int32_t) override {}
  void OnDebugWavPath(int32_t, const char*) override {}

  std::atomic<int> starts{0}, ends{0}, batches{0}, send_failures{0}, result_state{-1};
  std::string voice;  // the Ogg Opus stream; read once the engine has stopped

 private:
  KivRequest* const request_;
};

bool SetEngine(rukcei::AsrCei& cei, const char* name, const char* value) {
  if (cei.SetParam(name, value, static_cast<int32_t>(std::strlen(value) + 1)) == rukcei::kCeiOk) return true;
  Say("voice turn: FAILED, the engine refused " + std::string(name));
  return false;
}

bool VoiceTurn(const std::string& url, const std::vector<int16_t>& speech, const std::string& spoken,
               const std::string& out) {
  const size_t blocks = speech.size() / kBlockSamples;
  Say("voice turn: \"" + spoken + "\", " + Seconds(blocks * kBlockSamples * 2) + " in " + std::to_string(blocks) +
      " blocks of 20 ms -> local engine (Ogg Opus) -> cloud recognition (the stand-in answers fixed texts)");
  Events events;
  KivSpeechCallback callbacks;
  callbacks.setOnTaskFailed(OnFailed, &events);
  callbacks.setOnRecognitionStarted(OnTextEvent, &events);
  callbacks.setOnRecognitionResultChanged(OnTextEvent, &events);
  callbacks.setOnRecognitionCompleted(OnCompleted, &events);
  KivClient client;
  std::unique_ptr<KivRequest> request = Connect(client.createRecognizerRequest(&callbacks, nullptr), url);
  if (!request || request->setParam("format", "opus") != 0 || request->start() != 0) {
    Say("voice turn: FAILED, the recognition request did not start");
    return false;
  }

  // The engine's workspace: a resource folder (with its language folder) and
  // a save folder.
  const std::string sys = out + "/engine", save = out + "/engine-save";
  for (const std::string& dir : {sys, sys + "/mandarin", save}) mkdir(dir.c_str(), 0700);
  VoiceForwarder forwarder(request.get());
  rukcei::AsrCei cei;
  cei.Create();
  cei.SetListener(&forwarder);
  bool ok = cei.Initialize(sys.c_str(), save.c_str(), nullptr, 0) == rukcei::kCeiOk &&
            SetEngine(cei, "cei_param_work_mode", "1") && SetEngine(cei, "cei_param_audio_format", "1") &&
            SetEngine(cei, "sr_param_encoder_type_str", "opus");
  if (ok && cei.Start("demo", 0) != rukcei::kCeiOk) {
    Say("voice turn: FAILED, the engine did not start");
    ok = false;
  }
  if (ok) {
    // Paced like a microphone: one block every 20 ms.
    auto next = std::chrono::steady_clock::now();
    for (size_t b = 0; b < blocks && ok; ++b) {
      ok = cei.UpdateAudioData(speech.data() + b * kBlockSamples, kBlockSamples) == rukcei::kCeiOk;
      next += kBlockTime;
      std::this_thread::sleep_until(next);
    }
    // Stop drains the encoder: every packet has been handed on when it returns.
    if (cei.Stop() != rukcei::kCeiOk) ok = false;
    if (!ok) Say("voice turn: FAILED, the engine refused the audio");
  }
  cei.Uninitialize();
  cei.Destroy();
  const bool stopped = request->stop() == 0;
  ok = ok && stopped && events.WaitEnd() && forwarder.send_failures == 0 && forwarder.starts == 1 &&
       forwarder.ends == 1;
  request.reset();
  std::ofstream(out + "/voice.opus", std::ios::binary) << forwarder.voice;
  Say(std::string("voice turn: ") + (ok ? "ok" : "FAILED") + ", local engine: voice start, " +
      std::to_string(forwarder.voice.size()) + " bytes of Ogg Opus in " + std::to_string(forwarder.batches) +
      " batches sent (kept as voice.opus), voice end, closing result (state " +
      std::to_string(forwarder.result_state) + "); " + std::to_string(events.count) + " cloud events");
  return ok;
}

void PutLe(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool WriteWav(const std::string& path, const std::string& pcm) {
  std::string wav = "RIFF";
  PutLe(&wav, static_cast<uint32_t>(36 + pcm.size()), 4);
  wav += "WAVEfmt ";
  PutLe(&wav, 16, 4);
  PutLe(&wav, 1, 2);  // PCM
  PutLe(&wav, 1, 2);  // mono
  PutLe(&wav, kRate, 4);
  PutLe(&wav, kRate * 2, 4);
  PutLe(&wav, 2, 2);
  PutLe(&wav, 16, 2);
  wav += "data";
  PutLe(&wav, static_cast<uint32_t>(pcm.size()), 4);
  wav += pcm;
  std::ofstream file(path, std::ios::binary);
  file.write(wav.data(), static_cast<std::streamsize>(wav.size()));
  return static_cast<bool>(file);
}

// soxi's duration of the file, or "" when soxi is missing or fails.
std::string SoxiDuration(const std::string& path) {
  FILE* pipe = popen(("soxi -D '" + path + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return "";
  char line[64] = {0};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (pclose(pipe) != 0 || !read) return "";
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The synthesis as the application receives it through its callbacks.
struct SynthesisOutput {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> events;
  int code = 0;
  size_t infos = 0;
  std::string pcm;
  std::vector<int> levels;

  bool WaitEnd() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kSynthesisWait, [this] {
      return !events.empty() && (events.back() == CorvTts::kTtsEventEnd || events.back() == CorvTts::kTtsEventCancel ||
                                 events.back() == CorvTts::kTtsEventError);
    });
  }
};

SynthesisOutput g_synthesis;

void OnTtsEvent(void*, int event, const char*, int code) {
  {
    std::lock_guard<std::mutex> lock(g_synthesis.mutex);
    g_synthesis.events.push_back(event);
    if (code != 0) g_synthesis.code = code;
  }
  g_synthesis.changed.notify_all();
}

void OnTtsData(void*, const char*, int info_len, const char* audio, int audio_len, const char*) {
  std::lock_guard<std::mutex> lock(g_synthesis.mutex);
  if (info_len > 0) ++g_synthesis.infos;
  if (audio != nullptr && audio_len > 0) g_synthesis.pcm.append(audio, static_cast<size_t>(audio_len));
}

void OnTtsVolume(void*, int volume, int) {
  std::lock_guard<std::mutex> lock(g_synthesis.mutex);
  g_synthesis.levels.push_back(volume);
}

const CorvTts::TtsCallbacks kTtsCallbacks = {OnTtsEvent, OnTtsData, OnTtsVolume, nullptr, nullptr};

bool Synthesis(const std::string& url, const std::string& out) {
  char tempo[16];
  std::snprintf(tempo, sizeof tempo, "%.2f", static_cast<double>(kTempo));
  Say(std::string("synthesis: \"") + kSynthesisText + "\" -> ttssdk_play -> cloud synthesis -> audio path (tempo " +
      tempo + ") -> the application's callbacks -> WAV file");
  // The engine's work directory: cloud synthesis (mode 2), the tempo, no gain control.
  const std::string work = out + "/tts";
  mkdir(work.c_str(), 0700);
  std::ofstream(work + "/parameter.cfg")
      << "{\"mode_type\": 2, \"encode_type\": \"pcm\", \"common_info\": {\"speed_level\": " << tempo
      << ", \"pitch_level\": 0, \"volume\": 1, \"agc\": 0, \"play_audio\": 1, \"sample_rate\": " << kRate
      << "}}\n";
  // "speak": the stand-in speaks the text instead of sending test chunks;
  // the stand-in's address as the direct host, no name lookup.
  const std::string speak_url = url + "/speak";
  int code = ttssdk_initialize("127.0.0.1", speak_url.c_str(), kAppKey, nullptr, out.c_str(), nullptr, &kTtsCallbacks,
                               0, true, false, nullptr, nullptr);
  if (code != 0) {
    Say("synthesis: FAILED, ttssdk_initialize answered " + std::to_string(code));
    return false;
  }
  code = ttssdk_play("1", kSynthesisTask, kSynthesisText);
  const bool ended = code == 0 && g_synthesis.WaitEnd();
  const char* volume = ttssdk_get_param("volume");
  const std::string volume_text = volume != nullptr ? volume : "";
  ttssdk_release();  // no callback after this
  std::vector<int> events;
  std::string pcm;
  std::vector<int> levels;
  size_t infos = 0;
  {
    std::lock_guard<std::mutex> lock(g_synthesis.mutex);
    events = g_synthesis.events;
    pcm = g_synthesis.pcm;
    levels = g_synthesis.levels;
    infos = g_synthesis.infos;
    code = code != 0 ? code : g_synthesis.code;
  }
  std::string sequence;
  for (int event : events) sequence += " " + std::to_string(event);
  if (!ended || events.empty() || events.back() != CorvTts::kTtsEventEnd) {
    Say("synthesis: FAILED, task events" + sequence + " (code " + std::to_string(code) + ")");
    return false;
  }
  Say("    task events" + sequence + " (0 start, 1 end), " + std::to_string(infos) + " information texts, " +
      std::to_string(pcm.size()) + " bytes of audio, volume parameter " + volume_text);

  const std::string wav = out + "/synthesis.wav";
  if (pcm.empty() || !WriteWav(wav, pcm)) {
    Say("synthesis: FAILED, no audio to write to " + wav);
    return false;
  }
  struct stat info {};
  stat(wav.c_str(), &info);
  std::string level_text;
  for (int level : levels) level_text += " " + std::to_string(level);
  if (level_text.empty()) level_text = " (none: under 10000 samples)";
  const std::string soxi = SoxiDuration(wav);
  Say("synthesis: ok, " + wav + ", " + std::to_string(static_cast<long long>(info.st_size)) + " bytes, " +
      (soxi.empty() ? Seconds(pcm.size()) : soxi + " s (soxi)") + ", volume levels" + level_text);
  return true;
}

std::vector<int16_t> ReadSpeech(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(raw.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                                            (static_cast<uint8_t>(raw[2 * i + 1]) << 8)));
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <stand-in ws URL> <speech.raw> <text of the speech> <output dir>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1], out = argv[4];
  // The SDK's log into a file; the terminal shows only the demo's lines.
  orv::platform::SetLogToStderr(false);
  SetLogLevel(kLogLevelInfo);
  if (OpenLogFile((out + "/orv.log").c_str()) == 0) SetFileLogging(true);
  // "[sha1]:<sha1> [author]:..." -> the first 12 digits of the revision.
  const std::string build = OrvBuildDescription();
  const size_t sha = build.find(':');
  Say(std::string("native demo: liborv.so built ") + OrvBuildDate() + " from " +
      (sha == std::string::npos ? build : build.substr(sha + 1, 12)) + ", SDK log in " + out + "/orv.log");

  const std::vector<int16_t> speech = ReadSpeech(argv[2]);
  if (speech.size() < static_cast<size_t>(kRate)) {
    Say("voice turn: FAILED, under a second of speech in " + std::string(argv[2]));
    return 1;
  }
  const bool turn = VoiceTurn(url, speech, argv[3], out);
  const bool synthesis = Synthesis(url, out);
  return turn && synthesis ? 0 : 1;
}
