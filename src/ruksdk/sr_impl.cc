/*
 * Runs the recognizer's life cycle over a typed configuration that is read and written as text.
 * Init makes it idle; Start copies the settings into a Turn and, in parallel mode, starts a
 * callback worker and, where voice is to be encoded, an encode worker before it. UpdateAudioData
 * queues samples and wakes the encode worker; Stop ends and joins the workers, encode before
 * callback, and makes the recognizer idle again for the next Start or for Release. Where both
 * locks are held, state_mutex_ is taken before cfg_mutex_, and new code must keep that order to
 * avoid a deadlock.
 */
#include "ruksdk/sr_impl.h"

#include <json/value.h>

#include <cstring>
#include <ctime>
#include <system_error>

#include "core/json_writer.h"
#include "core/thread_safety.h"
#include "pemb/logger.h"
#include "pemb/utils.h"
#include "ruksdk/param_file.h"
#include "ruksdk/param_names.h"

namespace ruksdk {
namespace {

constexpr const char* kTag = "RukSdk::SrImpl, Main";
constexpr const char* kCfgTag = "SrImplCfg";
constexpr const char* kCostTag = "cost time";
constexpr int kUploadModule = 8;
constexpr const char* kUploadChannel = "mono";
// Codes kept in audio_mode_, apart from the public modes: SetAudioMode(5) stores 4. Start compares
// with the 8 kHz code alone, so a different value counts as 16000 Hz.
constexpr int kAudioMode8k = 1;
constexpr int kAudioMode16k = 4;
// Values from the configuration file are cut to this many bytes before Set sees them.
constexpr int kParamLoadLength = 1024;
// Turns std::clock ticks into seconds; POSIX fixes CLOCKS_PER_SEC at one million.
constexpr double kClockTicksPerSecond = 1000000.0;

// Number of worker starts still to succeed before one is made to fail; negative means no failure
// is due. Shared by all recognizers in the process.
std::atomic<int> g_thread_start_failure{-1};
std::atomic<int> g_join_timeout_ms{SrImpl::kDefaultJoinTimeoutMs};

// One row per key, and the row number is the key: it must match the name's offset from
// sr_param_start. Row 12, "{}", belongs to sr_param_bp_info at table index 133, since 133 - 121 =
// 12. A row out of place would give a key the type and default of another.
struct KeyInfo {
  SrImplCfg::Type type;
  const char* default_text;
};

// Types and defaults of the 23 keys, in key order.
const KeyInfo kKeys[SrImplCfg::kKeyCount] = {
    {SrImplCfg::Type::kInt, "0"},       {SrImplCfg::Type::kBool, "false"}, {SrImplCfg::Type::kBool, "false"},
    {SrImplCfg::Type::kText, ""},       {SrImplCfg::Type::kBool, "true"},  {SrImplCfg::Type::kBool, "false"},
    {SrImplCfg::Type::kBool, "false"},  {SrImplCfg::Type::kBool, "true"},  {SrImplCfg::Type::kBool, "false"},
    {SrImplCfg::Type::kBool, "false"},  {SrImplCfg::Type::kFloat, "65"},   {SrImplCfg::Type::kFloat, "65"},
    {SrImplCfg::Type::kText, "{}"},     {SrImplCfg::Type::kInt, "-1"},     {SrImplCfg::Type::kInt, "-1"},
    {SrImplCfg::Type::kInt, "0"},       {SrImplCfg::Type::kText, "opu"},   {SrImplCfg::Type::kInt, "16000"},
    {SrImplCfg::Type::kInt, "2"},       {SrImplCfg::Type::kInt, "100"},    {SrImplCfg::Type::kInt, "5"},
    {SrImplCfg::Type::kInt, "25"},      {SrImplCfg::Type::kInt, "1000"},
};

const char* StateName(int state) {
  return state == kSrStateIdle ? "idle" : state == kSrStateUninitialised ? "unintialized" : "undefined";
}

}  // namespace

// ---- configuration ----

SrImplCfg::SrImplCfg() {
  // Defaults pass through std::stoi and std::stof, which throw on text that is no number, so a
  // numeric row needs a numeric default. A boolean default is true for exactly "true".
  for (int key = 0; key < kKeyCount; ++key) {
    Value& v = values_[static_cast<size_t>(key)];
    const std::string text = kKeys[key].default_text;
    switch (kKeys[key].type) {
      case Type::kInt:
        v.i = std::stoi(text);
        break;
      case Type::kBool:
        v.b = text == "true";
        break;
      case Type::kFloat:
        v.f = std::stof(text);
        break;
      case Type::kText:
        v.s = text;
        break;
    }
  }
}

// The search covers 121..143, the 23 keys, so the family's two closing names at 144 and 145 give
// -1 although they belong to the family. "sr_param_encoder_type_str" at 137 gives key 16.
int SrImplCfg::KeyOf(const char* name) {
  const int index = FindParam(name, kSrFamilyFirst, kSrFamilyFirst + kKeyCount - 1);
  return index < 0 ? -1 : index - kSrFamilyFirst;
}

SrImplCfg::Type SrImplCfg::TypeOf(int key) { return kKeys[key].type; }

// Takes no lock; SrImpl holds cfg_mutex_ around it once the object is shared. Null arguments and
// unknown names are refused before a value is touched, and then the key's type picks the
// conversion.
int SrImplCfg::Set(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) {
    pemb::LogInfo(kCfgTag, "set input param or value illegal");
    return kSrBadArgument;
  }
  const int key = KeyOf(name);
  if (key < 0) {
    pemb::LogInfo(kCfgTag, "unsupported set param: %s, value %s", name, value);
    return kSrBadArgument;
  }
  Value& v = values_[static_cast<size_t>(key)];
  switch (kKeys[key].type) {
    case Type::kInt:
      pemb::LexicalConvert(value, &v.i);
      break;
    case Type::kBool:
      pemb::LexicalConvert(value, &v.b);
      break;
    case Type::kFloat:
      pemb::LexicalConvert(value, &v.f);
      break;
    case Type::kText:
      v.s = value;
      break;
  }
  pemb::LogInfo(kCfgTag, "set %s:%s success", name, value);
  return 0;
}

std::string SrImplCfg::Render(int key) const {
  const Value& v = values_[static_cast<size_t>(key)];
  switch (kKeys[key].type) {
    case Type::kInt:
      return pemb::ToText(v.i);
    case Type::kBool:
      return pemb::ToText(v.b);
    case Type::kFloat:
      return pemb::ToText(v.f);
    case Type::kText:
      break;
  }
  return v.s;
}

// A result of 0 says that the name is known, not that the buffer was filled: CopyParamText reports
// a text that does not fit in the log alone.
int SrImplCfg::Get(const char* name, char* buffer, int length) const {
  if (name == nullptr || buffer == nullptr) {
    pemb::LogInfo(kCfgTag, "get input param or value illegal");
    return kSrBadArgument;
  }
  const int key = KeyOf(name);
  if (key < 0) {
    pemb::LogInfo(kCfgTag, "unsupported get param: %s", name);
    return kSrBadArgument;
  }
  CopyParamText(kCfgTag, name, Render(key), buffer, length);
  return 0;
}

// The result of Set is not looked at, so one refused member does not keep the following ones from
// loading. The range includes the two closing names of the family, which Set refuses through
// KeyOf.
void SrImplCfg::Load(const std::string& path) {
  LoadParamFile(path, "sr", kSrFamilyFirst, kSrFamilyLast, kCfgTag, [this](const char* name, const std::string& value) {
    Set(name, value.substr(0, kParamLoadLength).c_str());
  });
}

// ---- wake-up ----

uint64_t Wake::Generation() {
  // A waiter reads this number before it looks at the queues and flags, then hands it to WaitFor.
  // If it read 7 and a Notify came in between, the number is 8 and WaitFor(7) returns at once
  // instead of sleeping through the change.
  orv::MutexLock lock(mutex_);
  return generation_;
}

// The caller changes the queue or flag first and notifies afterwards, so a woken thread finds the
// change. Counting under the mutex keeps the step from falling between a waiter's test and its
// sleep.
void Wake::Notify() {
  {
    orv::MutexLock lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

// Returns on a changed generation or on time-out without saying which, so the caller has to look
// at its state again. Several notifications may collapse into one return.
void Wake::WaitFor(uint64_t seen, std::chrono::milliseconds timeout) {
  orv::UniqueLock lock(mutex_);
  changed_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return generation_ != seen; });
}

// ---- recognizer ----

Sr* Sr::Create(const char* config_path) {
  pemb::LogInfo(kTag, "sr create [begin]");
  // The caller owns the object and gives it back through Destroy. Only the configuration is loaded
  // here; the resource check belongs to Init.
  Sr* sr = new SrImpl(config_path);
  pemb::LogInfo(kTag, "sr create [done]");
  return sr;
}

void Sr::Destroy(Sr** sr) {
  pemb::LogInfo(kTag, "sr destroy [begin]");
  if (sr != nullptr) {
    // Deleting a null pointer does nothing, so a second Destroy on the same variable is harmless.
    delete *sr;
    *sr = nullptr;
  }
  pemb::LogInfo(kTag, "sr destroy [done]");
}

// With 1, the encode thread of the next turn starts and the callback thread fails, which exercises
// the clean-up in Start. A negative number switches the failure off.
void SrImpl::InjectThreadStartFailure(int successful_starts) { g_thread_start_failure.store(successful_starts); }

void SrImpl::SetJoinTimeoutMs(int timeout_ms) {
  g_join_timeout_ms.store(timeout_ms >= 0 ? timeout_ms : kDefaultJoinTimeoutMs);
}

// Waits for the worker's end mark instead of the thread itself, so a listener that does not return
// cannot block Stop for good. After the time limit a second wait, without a limit, lasts until the
// worker has finished or is inside a listener call; in the latter case the thread is abandoned and
// the result is false.
bool SrImpl::JoinWorker(TurnThread* worker, const std::shared_ptr<WorkerEnd>& end, const char* name) {
  const int limit_ms = g_join_timeout_ms.load();
  orv::UniqueLock lock(end->mutex);
  const auto finished = [&]() REQUIRES(end->mutex) { return end->finished; };
  if (!end->changed.wait_for(lock, std::chrono::milliseconds(limit_ms), finished)) {
    pemb::LogError(kTag, "%s thread did not end in %d ms", name, limit_ms);
    // Outside a listener call the thread is in our own code and ends soon.
    end->changed.wait(lock, [&]() REQUIRES(end->mutex) { return end->calling || end->finished; });
    // The worker may have finished by now, and then it is joined as usual. The mark is set while
    // the mutex is still held, so the decision and the state it rests on cannot drift apart.
    if (!end->finished) {
      end->abandoned = true;
      lock.unlock();
      pemb::LogError(kTag, "%s thread is held in a listener call, left to end on its own", name);
      worker->Abandon();
      return false;
    }
  }
  lock.unlock();
  worker->Wait();  // the body's last act was to mark its end
  return true;
}

// The encoder's name decides and its id is derived from it, so this runs after Load and overwrites
// an id the file may have given. An unknown name falls back to Ogg Opus, which leaves name and id
// in agreement. No lock is taken, as no other thread can know the object yet.
SrImpl::SrImpl(const char* config_path) {
  if (config_path != nullptr) cfg_.Load(config_path);
  const std::string name = cfg_.Text(SrImplCfg::kEncoderTypeStr);
  int id = DataEncoder::TypeFromName(name.c_str());
  if (id < 0) {
    pemb::LogInfo(kCfgTag, "configured encoder type %s is unsupported, reset to default", name.c_str());
    id = kEncoderTypeOggOpus;
  }
  cfg_.SetInt(SrImplCfg::kEncoderType, id);
  cfg_.SetText(SrImplCfg::kEncoderTypeStr, DataEncoder::NameFromType(id));
  pemb::LogInfo(kTag, "callback audio data every %d frames", cfg_.Int(SrImplCfg::kCallbackPeriodFrames));
}

SrImpl::~SrImpl() {
  // A recognizer dropped mid-turn still ends its threads before its members go.
  if (state_.load() == kSrStateStarted) Stop(kSrStopAbort);
  // Stop does not shut the workers down, and a recognizer may be destroyed without Release.
  encode_worker_.Shutdown();
  callback_worker_.Shutdown();
}

int SrImpl::SetParam(const char* name, const char* value, int /*length*/) {
  orv::MutexLock lock(cfg_mutex_);
  // Two keys describe the encoder: the text, and the id that Start reads. Setting the name must
  // write both, so it is handled here instead of in Set; an unknown name changes neither.
  if (name != nullptr && value != nullptr && std::strcmp(name, ParamName(kSrFamilyFirst + SrImplCfg::kEncoderTypeStr)) == 0) {
    const int id = DataEncoder::TypeFromName(value);
    if (id < 0) {
      pemb::LogInfo(kCfgTag, "unsupported encoder type %s", value);
      return kSrBadArgument;
    }
    cfg_.SetInt(SrImplCfg::kEncoderType, id);
    cfg_.SetText(SrImplCfg::kEncoderTypeStr, DataEncoder::NameFromType(id));
    return 0;
  }
  return cfg_.Set(name, value);
}

int SrImpl::GetParam(const char* name, char* buffer, int length) {
  orv::MutexLock lock(cfg_mutex_);
  return cfg_.Get(name, buffer, length);
}

// Both framings last 20 ms: 160 / 8000 and 320 / 16000 are each 0.02 s. An unknown mode changes
// nothing, and a running turn keeps the values Start copied.
int SrImpl::SetAudioMode(int mode) {
  orv::MutexLock lock(cfg_mutex_);
  if (mode == kSrAudioMode8k) {
    audio_mode_ = kAudioMode8k;
    frame_size_ = 160;
    sample_rate_ = 8000;
  } else if (mode == kSrAudioMode16k) {
    audio_mode_ = kAudioMode16k;
    frame_size_ = 320;
    sample_rate_ = 16000;
  } else {
    return kSrBadAudioMode;
  }
  return 0;
}

int SrImpl::Init(const char* name, const char* dir) {
  const int state = state_.load();
  if (state != kSrStateUninitialised) {
    pemb::LogError(kTag, "call %s in invalid state %d", "Init", state);
    return kSrInvalidState;
  }
  bool need_result;
  {
    orv::MutexLock lock(cfg_mutex_);
    need_result = cfg_.Bool(SrImplCfg::kIsNeedResult);
  }
  // The resource file matters only when results are wanted, which is off by default; otherwise
  // `name` and `dir` are not looked at. A missing file leaves the state as it was, so Init can be
  // tried again.
  if (need_result) {
    const std::string path = pemb::PathJoin(dir ? dir : "", name ? name : "");
    if (!pemb::IsReadable(path.c_str())) {
      pemb::LogError(kTag, "%s does not exist, please check.", path.c_str());
      return kSrResourceMissing;
    }
    orv::MutexLock lock(state_mutex_);
    const std::clock_t begin = std::clock();
    rtf_.Reset();
    pemb::LogInfo(kCostTag, "%s spend time %fs.", "asr initialization",
                  static_cast<double>(std::clock() - begin) / kClockTicksPerSecond);
  }
  state_.store(kSrStateIdle);
  return 0;
}

// Adds or replaces one member in the JSON text kept under kBpInfo, reading and writing under a
// single lock so that no other change is lost in between. The text can also be set through
// SetParam; if it is no JSON object, it stays as it is. Takes cfg_mutex_ itself, so callers must
// have released it.
void SrImpl::UpdateBpInfo(const char* key, const Json::Value& value) {
  orv::MutexLock lock(cfg_mutex_);
  Json::Value root;
  const std::string current = cfg_.Text(SrImplCfg::kBpInfo);
  if (!orv::ParseJson(current, orv::JsonParseMode::kLenient, &root) || !root.isObject()) {
    pemb::LogInfo(kTag, "failed parsing current bp info, %s", current.c_str());
    return;
  }
  root[key] = value;
  cfg_.SetText(SrImplCfg::kBpInfo, orv::WriteJson(root));
}

void SrImpl::StartWorker(TurnThread* worker, void (SrImpl::*body)()) {
  worker->Begin([this, body] { (this->*body)(); },
                [] {
                  // With a budget of 1, the first start lowers it to 0 and passes, the second
                  // lowers it to -1 and throws, and later ones skip the loop. A failed exchange
                  // reloads `budget` and tries again, so two recognizers cannot use up the same
                  // count. The exception is of the type std::thread throws when it cannot start.
                  int budget = g_thread_start_failure.load();
                  while (budget >= 0) {
                    if (g_thread_start_failure.compare_exchange_weak(budget, budget - 1)) {
                      if (budget == 0) {
                        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                      }
                      break;
                    }
                  }
                });
}

// Settings are copied once, so a change during the turn waits for the next one. If a thread cannot
// be started, the state stays idle and Start may be called again.
int SrImpl::Start(const char* /*grammar*/, int /*flag*/, const char* dump_name) {
  orv::MutexLock lock(state_mutex_);
  if (state_.load() != kSrStateIdle) {
    pemb::LogWarning(kTag, "call sr start in invalid state");
    return kSrInvalidState;
  }
  Turn turn;
  bool input_debug;
  bool parallel;
  int bitrate;
  int complexity;
  {
    orv::MutexLock cfg_lock(cfg_mutex_);
    // Each turn's record starts empty; the UpdateBpInfo calls here and in Stop fill it.
    cfg_.SetText(SrImplCfg::kBpInfo, "{}");
    turn.need_result = cfg_.Bool(SrImplCfg::kIsNeedResult);
    turn.need_voice = cfg_.Bool(SrImplCfg::kIsNeedVoice);
    turn.recheck = cfg_.Bool(SrImplCfg::kIsResultNeedRecheck);
    turn.output_debug = cfg_.Bool(SrImplCfg::kIsOutputDebugEnable);
    turn.type = cfg_.Int(SrImplCfg::kEncoderType);
    turn.period = cfg_.Int(SrImplCfg::kCallbackPeriodFrames);
    turn.max_bytes = cfg_.Int(SrImplCfg::kMaxBytesPerCallback);
    turn.debug_path = cfg_.Text(SrImplCfg::kDebugPath);
    turn.frame_size = frame_size_;
    turn.sample_rate = audio_mode_ == kAudioMode8k ? 8000 : 16000;
    input_debug = cfg_.Bool(SrImplCfg::kIsInputDebugEnable);
    parallel = cfg_.Bool(SrImplCfg::kIsProcessParallel);
    bitrate = cfg_.Int(SrImplCfg::kEncoderBitrate);
    complexity = cfg_.Int(SrImplCfg::kEncoderComplexity);
  }
  UpdateBpInfo("start_time", Json::Value(pemb::TimeString(0)));
  const char* type_name = DataEncoder::NameFromType(turn.type);
  UpdateBpInfo("encode_type", Json::Value(type_name != nullptr ? type_name : "unknown"));
  rtf_.BeginUtterance();
  dump_name_ = dump_name != nullptr ? dump_name : "";
  turn.dump_name = dump_name_;
  input_dump_.Configure(input_debug, turn.debug_path, "sr");
  input_dump_.Open(dump_name, turn.sample_rate, 16, 1);
  turn.input_dump_path = input_debug ? input_dump_.CurrentPath() : std::string();
  Zu::GetInstance()->OnModuleStart(kUploadModule, kUploadChannel);

  // Raw PCM and the no-encoder type need no codec, and so no encode thread either.
  const bool encoded = turn.type == kEncoderTypeOggOpus || turn.type == kEncoderTypeOpu;
  // The encoder of an earlier turn of the same type is used again (its codec
  // starts every stream afresh); the settings apply to it at every turn.
  if (turn.need_voice && encoded) {
    if (!encoder_ || encoder_->Type() != turn.type) encoder_.reset(DataEncoder::Create(turn.type));
    if (encoder_) {
      encoder_->SetSampleRate(turn.sample_rate);
      encoder_->SetBitrate(bitrate);
      encoder_->SetComplexity(complexity);
    }
  }
  if (parallel) {
    raw_queue_.Clear();
    encoded_queue_.Clear();
    voice_state_.store(0);
    turn_ = turn;
    // Two bytes per 16-bit sample: a frame of 320 samples takes 640 bytes.
    frame_bytes_.assign(static_cast<size_t>(turn.frame_size) * 2, 0);
    if (turn.need_voice && encoder_ && encoded) {
      // Set before the thread exists, because the last Stop left kRunStopped here and a new thread
      // could take that for its own order to end.
      encode_run_.store(kRunRunning);
      pemb::LogInfo(kTag, "create encode thread [begin]");
      try {
        // A fresh end record per turn keeps the mark of a thread abandoned earlier from being
        // taken for this one's.
        encode_end_ = std::make_shared<WorkerEnd>();
        StartWorker(&encode_worker_, &SrImpl::EncodeThreadMain);
      } catch (const std::exception&) {
        encode_run_.store(kRunStopped);
        callback_run_.store(kRunStopped);
        encoder_.reset();
        pemb::LogError(kTag, "create encode thread [failed]");
        return kSrThreadFailed;
      }
      // Set only once the start has succeeded: UpdateAudioData queues samples and Stop joins the
      // thread on the strength of this mark.
      turn_.encode_thread = true;
      pemb::LogInfo(kTag, "create encode thread [done]");
    }
    callback_run_.store(kRunRunning);
    pemb::LogInfo(kTag, "create callback thread [begin]");
    try {
      callback_end_ = std::make_shared<WorkerEnd>();
      StartWorker(&callback_worker_, &SrImpl::CallbackThreadMain);
    } catch (const std::exception&) {
      // The encode thread already runs: end it and wait for it before failing.
      encode_run_.store(kRunStopped);
      encode_wake_.Notify();
      JoinWorker(&encode_worker_, encode_end_, "encode");
      encode_worker_.Shutdown();
      callback_run_.store(kRunStopped);
      turn_.encode_thread = false;
      encoder_.reset();
      pemb::LogError(kTag, "create callback thread [failed]");
      return kSrThreadFailed;
    }
    turn_.callback_thread = true;
    pemb::LogInfo(kTag, "create callback thread [done]");
  } else {
    turn_ = turn;
  }
  stop_mode_.store(kSrStopDrain);
  // Set last, so that audio and Stop are refused until the turn is fully prepared.
  state_.store(kSrStateStarted);
  return 0;
}

int SrImpl::UpdateAudioData(const short* samples, int count) {
  if (state_.load() != kSrStateStarted) {
    pemb::LogError(kTag, "invalid state");
    return kSrInvalidState;
  }
  if (samples == nullptr || count <= 0) return kSrBadArgument;
  orv::MutexLock lock(state_mutex_);
  // Asked again under the lock, since a Stop may have ended the turn after the first test.
  if (state_.load() != kSrStateStarted) return kSrInvalidState;
  input_dump_.Write(samples, count);
  Zu::GetInstance()->OnModuleData(kUploadModule, kUploadChannel, samples, count);
  // Queue only what a thread of this turn will take out again.
  const bool consumed = turn_.encode_thread ||
                        (turn_.callback_thread && turn_.need_voice && turn_.type == kEncoderTypePcm);
  // With voice switched off, samples reach just the dump and the upload hook; queued, they would
  // pile up until Stop.
  if (consumed) {
    raw_queue_.Push(samples, count);
    encode_wake_.Notify();
  }
  return 0;
}

int SrImpl::GetResult() {
  bool parallel;
  {
    orv::MutexLock lock(cfg_mutex_);
    parallel = cfg_.Bool(SrImplCfg::kIsProcessParallel);
  }
  if (parallel) {
    pemb::LogInfo(kTag, "parallel mode, just wait for the result callback");
    return kSrInvalidState;
  }
  return 0;
}

int SrImpl::Stop(int mode) {
  orv::MutexLock lock(state_mutex_);
  const int state = state_.load();
  if (state != kSrStateStarted) {
    pemb::LogInfo(kTag, "sr state: %s", StateName(state));
    pemb::LogError(kTag, "inner stop [failed]");
    return kSrInvalidState;
  }
  pemb::LogInfo(kTag, "stop %d", mode);
  input_dump_.Close();
  Zu::GetInstance()->OnModuleStop(kUploadModule, kUploadChannel);
  // Stored before the run flags change, so a thread that sees its order to end can already find
  // the mode.
  stop_mode_.store(mode);
  // Any mode but 1 drains, including values without a constant: 2 and 7 both give kRunDrain.
  const int target = mode == kSrStopAbort ? kRunStopped : kRunDrain;
  if (turn_.encode_thread) {
    encode_run_.store(target);
    encode_wake_.Notify();
    pemb::LogInfo(kTag, "join encode thread [begin]");
    JoinWorker(&encode_worker_, encode_end_, "encode");
    pemb::LogInfo(kTag, "join encode thread [done]");
  }
  // Given its order only after the encode thread has been joined, so the last packets are already
  // queued when draining starts. The other way round, packets could arrive after the callback
  // thread had gone.
  if (turn_.callback_thread) {
    callback_run_.store(target);
    callback_wake_.Notify();
    pemb::LogInfo(kTag, "join callback thread [begin]");
    if (JoinWorker(&callback_worker_, callback_end_, "callback")) pemb::LogInfo(kTag, "join callback thread [done]");
  }
  encode_run_.store(kRunStopped);
  callback_run_.store(kRunStopped);
  turn_.encode_thread = false;
  turn_.callback_thread = false;
  // An abort can leave frames and packets behind, which must not reach the next turn.
  raw_queue_.Clear();
  encoded_queue_.Clear();
  rtf_.EndUtterance(kTag);
  int start_frame, end_frame;
  {
    // Both values are copied out first because UpdateBpInfo takes cfg_mutex_ itself.
    orv::MutexLock cfg_lock(cfg_mutex_);
    start_frame = cfg_.Int(SrImplCfg::kStartFrame);
    end_frame = cfg_.Int(SrImplCfg::kEndFrame);
  }
  UpdateBpInfo("round_rtf", Json::Value(rtf_.UtteranceRtf()));
  UpdateBpInfo("avg_rtf", Json::Value(rtf_.AverageRtf()));
  UpdateBpInfo("start_frame", Json::Value(start_frame));
  UpdateBpInfo("end_frame", Json::Value(end_frame));
  UpdateBpInfo("end_time", Json::Value(pemb::TimeString(0)));
  // Set after the turn's record is complete, so whoever sees the idle state can read all of it.
  state_.store(kSrStateIdle);
  return 0;
}

int SrImpl::Release() {
  orv::MutexLock lock(state_mutex_);
  pemb::LogInfo(kTag, "release [begin]");
  const int state = state_.load();
  // A running turn must be stopped first: in a state other than idle the call does nothing and
  // still returns 0. The encoder goes after the workers, since the encode thread may use it until
  // then. Afterwards Init is needed before the next Start.
  if (state == kSrStateIdle) {
    encode_worker_.Shutdown();
    callback_worker_.Shutdown();
    encoder_.reset();
    state_.store(kSrStateUninitialised);
    pemb::LogInfo(kTag, "release [done]");
  } else {
    pemb::LogInfo(kTag, "release in state %d, ignored", state);
  }
  return 0;
}

}  // namespace ruksdk
