/*
 * Runs recognition turns: it loads the configuration, creates a recognizer, feeds it audio blocks
 * and gathers timing figures and JSON details for each turn. The control and audio calls ask the
 * state table whether they are allowed, do their work under mutex_ and then move state_ on.
 * Initialize settles paths, audio format and recognizer; Start opens the debug output and starts
 * the recognizer; Stop closes the turn and returns to the initialised state. cfg_ carries the
 * settings and results shared by these steps, and SetParam and GetParam reach it, the recognizer
 * or the upload module depending on the parameter's index.
 */
#include "rukcei/asr_cei_impl.h"

#include <json/value.h>

#include <cstring>
#include <exception>

#include "core/json_writer.h"
#include "core/private_file.h"
#include "core/secrets.h"
#include "core/thread_safety.h"
#include "pemb/logger.h"
#include "pemb/utils.h"
#include "ruksdk/param_names.h"

namespace rukcei {
namespace {

constexpr const char* kMainTag = "RukCei::AsrCeiImpl, Main";
constexpr const char* kParamsTag = "RukCei::AsrCeiImpl, Params";
constexpr const char* kSrTag = "RukCei::AsrCeiImpl, Sr";
constexpr const char* kAspTag = "RukCei::AsrCeiImpl, Asp";
constexpr const char* kProfileTag = "RukCei::AsrCeiImpl, Profile";
constexpr const char* kConfigFile = "cei.json";
constexpr const char* kResourceFile = "api.cfg";
constexpr int32_t kFlagBufferBytes = 256;
constexpr int32_t kBpInfoBufferBytes = 1024;
constexpr int32_t kNeedResultValueBytes = 32;
constexpr double kBlockMilliseconds = 20.0;
constexpr int32_t kStateUninitialised = 0;
constexpr int32_t kStateInitialised = 1;
constexpr int32_t kStateStarted = 2;

// A null pointer must not reach a %s in a log format, so a readable text takes its place.
const char* Safe(const char* text) { return text != nullptr ? text : "(null)"; }

// Engine log level -> logger level: 0 errors only, 1 warnings and errors,
// 2 info and above, anything else everything.
int LoggerLevel(int32_t log_level) {
  switch (log_level) {
    case 0:
      return pemb::kLogPositionError;
    case 1:
      return pemb::kLogPositionWarning;
    case 2:
      return pemb::kLogPositionInfo;
    default:
      return pemb::kLogPositionVerbose;
  }
}

// The recognizer is used unchecked, so callers test it first. The buffer is zeroed and the flag
// starts as false, so both are defined even if a call writes nothing.
bool ReadFlag(ruksdk::Sr* sr, const char* name) {
  char buffer[kFlagBufferBytes] = {};
  sr->GetParam(name, buffer, kFlagBufferBytes);
  bool value = false;
  pemb::LexicalConvert(buffer, &value);
  return value;
}

}  // namespace

AsrCeiImpl::AsrCeiImpl() { rtf_.Reset(); }

// Each row lists the operations legal in one state and the state each leads to. UpdateAudioData,
// for example, appears only under started and stays there, so a block sent before Start is
// refused. A new operation that is checked with Allowed needs an entry here.
AsrCeiImpl::StateTable AsrCeiImpl::MakeStateTable() {
  StateTable table;
  table[kStateUninitialised] = {{"Initialize", kStateInitialised}};
  table[kStateInitialised] = {{"Start", kStateStarted}, {"Uninitialize", kStateUninitialised}};
  table[kStateStarted] = {{"Stop", kStateInitialised}, {"Cancel", kStateInitialised},
                          {"UpdateAudioData", kStateStarted}};
  return table;
}

AsrCeiImpl::~AsrCeiImpl() { ReleaseAtDestruction(); }

// An engine destroyed without Uninitialize still stops and frees its recognizer here.
void AsrCeiImpl::ReleaseAtDestruction() {
  orv::MutexLock lock(mutex_);
  ReleaseRecognizer();
}

// Callers hold mutex_. A started recognizer is aborted before it is released, and the adapter goes
// last because StartRecognizer gave the recognizer a raw pointer to it.
void AsrCeiImpl::ReleaseRecognizer() {
  if (sr_ != nullptr) {
    if (sr_->GetState() == ruksdk::kSrStateStarted) sr_->Stop(ruksdk::kSrStopAbort);
    sr_->Release();
    ruksdk::Sr::Destroy(&sr_);
  }
  adapter_.reset();
  input_dump_.reset();
}

bool AsrCeiImpl::Allowed(const std::string& operation) const {
  const auto it = state_table_.find(state_.load());
  if (it == state_table_.end()) return false;
  for (const auto& entry : it->second) {
    if (entry.first == operation) return true;
  }
  return false;
}

// An operation that the current state does not list leaves the state as it is; UpdateAudioData
// relies on this after a forced stop.
void AsrCeiImpl::Advance(const std::string& operation) {
  const auto it = state_table_.find(state_.load());
  if (it == state_table_.end()) return;
  for (const auto& entry : it->second) {
    if (entry.first == operation) {
      state_.store(entry.second);
      return;
    }
  }
}

// In any other recognition mode a missing recognizer passes this test, which is why callers still
// check sr_ before they use it.
bool AsrCeiImpl::NoRecognizerInRecoMode() const { return cfg_.Int(CeiImplCfg::kRecoMode) == 1 && sr_ == nullptr; }

// Keeps the format index and the sizes derived from it in step. UpdateAudioData compares each
// block with kValidInputSampleNum, so a format changed without this call would be checked against
// the old block size.
void AsrCeiImpl::DeriveFormat(int32_t index) {
  cfg_.SetInt(CeiImplCfg::kAudioFormat, index);
  cfg_.SetInt(CeiImplCfg::kValidInputSampleNum, FormatSamplesPerBlock(index));
  cfg_.SetInt(CeiImplCfg::kValidInputSampleBits, FormatBits(index));
  cfg_.SetInt(CeiImplCfg::kValidInputChannelNum, FormatChannels(index));
}

// Reads the JSON text from cfg_, sets one key and writes the text back; a key that is already
// there is replaced. If the stored text is not a JSON object, the value is logged as failed and
// dropped.
void AsrCeiImpl::AddBpInfo(const char* key, const Json::Value& value) {
  Json::Value root;
  const std::string current = cfg_.Text(CeiImplCfg::kBpInfo);
  if (!orv::ParseJson(current, orv::JsonParseMode::kLenient, &root) || !root.isObject()) {
    pemb::LogInfo(kMainTag, "failed parsing current bp info, %s", current.c_str());
    return;
  }
  root[key] = value;
  cfg_.SetText(CeiImplCfg::kBpInfo, orv::WriteJson(root));
}

int32_t AsrCeiImpl::Initialize(const char* sys_path, const char* save_path, int32_t language) {
  orv::MutexLock lock(mutex_);
  cfg_.SetText(CeiImplCfg::kVersion, kVersion);
  pemb::LogInfo(kMainTag, "version is %s.", kVersion);
  pemb::LogInfo(kMainTag, "initialize [begin]");
  if (!Allowed("Initialize")) {
    // A repeated Initialize counts as success but changes nothing: the new paths and language are
    // not taken over. From the started state the call is refused instead.
    if (state_.load() == kStateInitialised) {
      pemb::LogInfo(kMainTag, "re-call %s, ignoring", "Initialize");
      return kCeiOk;
    }
    pemb::LogInfo(kMainTag, "call %s from invalid state", "Initialize");
    return kCeiInvalidState;
  }
  if (sys_path == nullptr || save_path == nullptr) {
    pemb::LogInfo(kMainTag, "empty sys path or save path, skipped");
    return kCeiOk;
  }
  // First values only: CheckPath settles both paths again once the configuration is loaded, since
  // that may name another resource folder.
  resolved_sys_path_ = sys_path;
  cache_path_ = save_path[0] != '\0' ? save_path : resolved_sys_path_;
  const std::string config_path = std::string(sys_path) + "/" + kConfigFile;
  cfg_.Load(config_path);
  // Runs after Load, so the format name found in the configuration decides the index and block
  // size.
  DeriveFormat(FormatIndexOf(cfg_.Text(CeiImplCfg::kAudioFormatStr).c_str()));
  // Written again after Load, so kVersion stands whatever the file holds.
  cfg_.SetText(CeiImplCfg::kVersion, kVersion);
  // Set before CheckPath, so the debug path keeps this first choice even when CheckPath moves the
  // cache elsewhere.
  cfg_.SetText(CeiImplCfg::kDebugPath, cache_path_);
  const int32_t checked = CheckPath(sys_path, save_path, language);
  if (checked != 0) {
    pemb::LogError(kMainTag, "check path failed, return %d", checked);
    return checked;
  }
  if (!input_dump_) input_dump_ = std::make_unique<pemb::WaveDebug>();
  asp_output_channels_ = 1;
  if (sr_ == nullptr) {
    ruksdk::Sr* sr = ruksdk::Sr::Create(config_path.c_str());
    const int result = sr != nullptr ? sr->Init(kResourceFile, lang_sys_path_.c_str()) : -1;
    if (result != 0) {
      // A recognizer that failed to initialise is not kept: the next
      // Initialize makes and initialises a fresh one.
      if (sr != nullptr) ruksdk::Sr::Destroy(&sr);
      pemb::LogError(kMainTag, "init sr failed, return %d", kCeiRecognizerInitFailed);
      return kCeiRecognizerInitFailed;
    }
    // Stored only after Init answered 0, so the other methods see either null or an initialised
    // recognizer.
    sr_ = sr;
  }
  if (!adapter_) adapter_ = std::make_unique<SdkSrListener>();
  // Takes over the recognizer's own setting for now; StartRecognizer replaces it with the caller's
  // need_result.
  cfg_.SetSwitch(CeiImplCfg::kSrIsNeedResult, ReadFlag(sr_, "sr_param_is_need_result"));
  rtf_.Reset();
  language_ = language;
  // The state moves on last, so each failure above leaves the engine uninitialised and Initialize
  // can be called again.
  Advance("Initialize");
  pemb::LogInfo(kMainTag, "initialize [done]");
  return kCeiOk;
}

// Settles the resource, cache, language and grammar cache paths, in that order because each builds
// on the one before. With multi-language resources under /res and language 1, the language path
// becomes /res/cantonese. save_path must not be null, which Initialize has checked.
int32_t AsrCeiImpl::CheckPath(const char* sys_path, const char* save_path, int32_t language) {
  if (pemb::IsReadable(sys_path)) {
    resolved_sys_path_ = sys_path;
    pemb::LogInfo(kMainTag, "use input sys path %s", sys_path);
  } else {
    // The configured resource path is only a fallback for a caller's path that cannot be read.
    const std::string resource = cfg_.Text(CeiImplCfg::kResourcePath);
    if (!pemb::IsReadable(resource.c_str())) {
      pemb::LogError(kMainTag, "input sys path %s and cfg resource path %s both not exist", Safe(sys_path),
                     resource.c_str());
      return kCeiNoResource;
    }
    resolved_sys_path_ = resource;
    pemb::LogInfo(kMainTag, "use cfg resource path %s", resource.c_str());
  }
  // An empty save path means the sys path, as in step 5 of Initialize.
  cache_path_ = save_path[0] != '\0' ? save_path : resolved_sys_path_;
  // The cache must be writable only when results are needed; otherwise the path is kept untested.
  // The resource folder is the second choice, and the call fails if neither can be written.
  if (cfg_.GetSwitch(CeiImplCfg::kSrIsNeedResult) && !pemb::IsWritable(cache_path_.c_str())) {
    pemb::LogError(kMainTag, "cache path %s not writable", cache_path_.c_str());
    if (!pemb::IsWritable(resolved_sys_path_.c_str())) {
      pemb::LogError(kMainTag, "sys path %s also not writable, return", resolved_sys_path_.c_str());
      return kCeiNoResource;
    }
    pemb::LogInfo(kMainTag, "sys path %s is writable, use it to cache", resolved_sys_path_.c_str());
    cache_path_ = resolved_sys_path_;
  }
  // Without multi-language resources the language number is not checked at all, so a value such as
  // 7 passes here but is refused in the branches below.
  if (!cfg_.Flag(CeiImplCfg::kResourceIsMultiLanguage)) {
    lang_sys_path_ = resolved_sys_path_;
    lang_cache_path_ = cache_path_;
  } else if (language == 0 || language == 1) {
    const char* folder = language == 1 ? "cantonese" : "mandarin";
    lang_sys_path_ = resolved_sys_path_ + "/" + folder;
    lang_cache_path_ = cache_path_ + "/" + folder;
  } else {
    pemb::LogError(kMainTag, "unsupported language type: %d", language);
    return kCeiInvalidArgument;
  }
  // Only the resource side is tested; the language's cache folder may not exist yet.
  if (!pemb::IsReadable(lang_sys_path_.c_str())) {
    pemb::LogInfo(kMainTag, "language sys path %s not exist", lang_sys_path_.c_str());
    return kCeiNoResource;
  }
  grammar_cache_path_ = pemb::PathJoin(lang_cache_path_, "grammar_cache");
  pemb::LogInfo(kMainTag, "combine lm cache save path to: %s", grammar_cache_path_.c_str());
  return kCeiOk;
}

// Allowed only from the initialised state, so a running turn must be stopped or cancelled first.
// The recognizer is freed too, and the next Initialize creates a new one.
int32_t AsrCeiImpl::Uninitialize() {
  orv::MutexLock lock(mutex_);
  if (!Allowed("Uninitialize")) {
    pemb::LogInfo(kMainTag, "call %s from invalid state", "Uninitialize");
    return kCeiInvalidState;
  }
  pemb::LogInfo(kMainTag, "uninitialize [begin]");
  ReleaseRecognizer();
  dump_folder_.reset();
  Advance("Uninitialize");
  pemb::LogInfo(kMainTag, "uninitialize [done]");
  return kCeiOk;
}

// Prepares the log level, dump folder, log file and input dump for one turn. Must run before
// StartRecognizer, which passes dump_name_ to the recognizer.
void AsrCeiImpl::SetUpDebugOutput() {
  if (NoRecognizerInRecoMode()) {
    pemb::LogError(kMainTag, "asr engine does not exist");
    return;
  }
  const int32_t log_level = cfg_.Int(CeiImplCfg::kLogLevel);
  pemb::LogInfo(kProfileTag, "set log level to %d", log_level);
  pemb::Logger::SetLevel(LoggerLevel(log_level));
  const std::string debug_path = cfg_.Text(CeiImplCfg::kDebugPath);
  // One enabled switch is enough to create the dump folder, including the recognizer's switches
  // that Start has just copied into cfg_.
  const bool any_debug =
      cfg_.Flag(CeiImplCfg::kIsDebugEnable) || cfg_.Flag(CeiImplCfg::kIsLog2FileEnable) ||
      cfg_.GetSwitch(CeiImplCfg::kAspIsInputDebugEnable) || cfg_.GetSwitch(CeiImplCfg::kAspIsOutputDebugEnable) ||
      cfg_.GetSwitch(CeiImplCfg::kVadIsInputDebugEnable) || cfg_.GetSwitch(CeiImplCfg::kVadIsOutputDebugEnable) ||
      cfg_.GetSwitch(CeiImplCfg::kKwsIsInputDebugEnable) || cfg_.GetSwitch(CeiImplCfg::kKwsIsOutputDebugEnable) ||
      cfg_.GetSwitch(CeiImplCfg::kSrIsInputDebugEnable) || cfg_.GetSwitch(CeiImplCfg::kSrIsOutputDebugEnable);
  if (any_debug) {
    dump_name_ = pemb::TimeString(1);
    pemb::MakeDirs(pemb::PathJoin(debug_path, dump_name_ + "/tmp"));
    // A link or a file planted under the dump folder's name is not written
    // through: the engine's files then go into the debug folder itself.
    // The folder is held: the engine's files, the recognizer's dumps and its
    // callback dump later on are opened through its descriptor.
    dump_folder_ = orv::MakePrivateDir(pemb::PathJoin(debug_path, dump_name_), kProfileTag);
    if (dump_folder_ == nullptr) dump_name_.clear();
  }
  // Set anew at each start from cfg_, so a changed flag takes effect with the next turn.
  pemb::Logger::SetFileSwitch(cfg_.Flag(CeiImplCfg::kIsLog2FileEnable));
  pemb::Logger::OpenFile(pemb::PathJoin(pemb::PathJoin(debug_path, dump_name_), "cei.log"));
  if (cfg_.Flag(CeiImplCfg::kIsDebugEnable) && input_dump_) {
    const int32_t format = cfg_.Int(CeiImplCfg::kAudioFormat);
    input_dump_->Configure(true, debug_path, "origin");
    input_dump_->Open(dump_name_.c_str(), FormatSampleRate(format), FormatBits(format), FormatChannels(format));
  }
}

// Needs sr_ and adapter_: Start tests the first, and Initialize creates the second. The adapter is
// given the listener as it is now, so one set after Initialize is picked up.
bool AsrCeiImpl::StartRecognizer(const char* grammar_tag, int32_t need_result) {
  const char* grammar = grammar_tag != nullptr ? grammar_tag : "";
  pemb::LogInfo(kSrTag, "start sr with grammar %s [begin]", grammar);
  adapter_->SetListener(listener_.load());
  sr_->SetListener(adapter_.get());
  const bool need = (need_result & 1) != 0;
  cfg_.SetSwitch(CeiImplCfg::kSrIsNeedResult, need);
  sr_->SetParam("sr_param_is_need_result", need ? "true" : "false", kNeedResultValueBytes);
  const int32_t rate = FormatSampleRate(cfg_.Int(CeiImplCfg::kAudioFormat));
  // Any rate other than 8000 is run in the 16k mode.
  sr_->SetAudioMode(rate == 8000 ? ruksdk::kSrAudioMode8k : ruksdk::kSrAudioMode16k);
  if (sr_->Start(grammar, 0, dump_name_.c_str()) != 0) {
    pemb::LogError(kSrTag, "fail to start sr");
    return false;
  }
  pemb::LogInfo(kSrTag, "start sr with grammar %s [done]", grammar);
  return true;
}

// The checks run from engine to listener to state, so when several fail the first one decides the
// code. The state advances only once the recognizer runs; after a failed start it is still
// initialised and Start may be called again.
int32_t AsrCeiImpl::Start(const char* grammar_tag, int32_t need_result) {
  orv::MutexLock lock(mutex_);
  if (NoRecognizerInRecoMode()) {
    pemb::LogError(kMainTag, "asr engine does not exist");
    pemb::LogWarning(kMainTag, "call %s from invalid state", "Start");
    return kCeiNoEngine;
  }
  if (listener_.load() == nullptr) {
    pemb::LogError(kMainTag, "asrcei listener does not exist");
    return kCeiNoListener;
  }
  if (!Allowed("Start")) {
    pemb::LogWarning(kMainTag, "call start from invalid state");
    return kCeiInvalidState;
  }
  // Starts from an empty object so that no key of the previous turn remains; the AddBpInfo calls
  // need an object to add to.
  cfg_.SetText(CeiImplCfg::kBpInfo, "{}");
  AddBpInfo("start_time", Json::Value(pemb::TimeString(0)));
  pemb::LogInfo(kMainTag, "version is %s.", cfg_.Text(CeiImplCfg::kVersion).c_str());
  rtf_.BeginUtterance();
  // GenModuleDetails later checks prior_channel_ against this count.
  channels_ = cfg_.Int(CeiImplCfg::kAudioFormat) == kFormat16K16BitMono ? 1 : asp_output_channels_;
  cfg_.SetText(CeiImplCfg::kDetailResults, "{}");
  if (sr_ != nullptr) {
    sr_->SetParam("sr_param_debug_path", cfg_.Text(CeiImplCfg::kDebugPath).c_str(), kFlagBufferBytes);
    // The recognizer's own debug switches are copied into cfg_ before SetUpDebugOutput, which
    // reads them there.
    cfg_.SetSwitch(CeiImplCfg::kSrIsInputDebugEnable, ReadFlag(sr_, "sr_param_is_input_debug_enable"));
    cfg_.SetSwitch(CeiImplCfg::kSrIsOutputDebugEnable, ReadFlag(sr_, "sr_param_is_output_debug_enable"));
  }
  SetUpDebugOutput();
  // A missing recognizer gets this far only when the recognition mode is not 1.
  if (sr_ == nullptr || !StartRecognizer(grammar_tag, need_result)) {
    pemb::LogError(kMainTag, "fail to start sr.");
    return kCeiRecognizerStartFailed;
  }
  Advance("Start");
  return kCeiOk;
}

// Serves both Stop and Cancel. Asking the table for "Stop" covers both, because it lists them
// under the same state. The work sits in StopLocked, since UpdateAudioData also ends a turn while
// it already holds the lock, and taking this mutex twice on one thread would deadlock.
int32_t AsrCeiImpl::Stop(bool cancel) {
  orv::MutexLock lock(mutex_);
  if (NoRecognizerInRecoMode()) {
    pemb::LogError(kMainTag, "asr engine does not exist");
    return kCeiNoEngine;
  }
  if (!Allowed("Stop")) {
    pemb::LogWarning(kMainTag, "call %s from invalid state", cancel ? "cancel" : "stop");
    return kCeiInvalidState;
  }
  return StopLocked(cancel);
}

// Callers hold mutex_ and have checked the state. A recognizer that fails to stop is only logged:
// the turn still ends and the answer is kCeiOk.
int32_t AsrCeiImpl::StopLocked(bool cancel) {
  const char* what = cancel ? "cancel" : "stop";
  if (sr_ != nullptr) {
    pemb::LogInfo(kSrTag, "%s sr [begin]", what);
    const int result = sr_->Stop(cancel ? ruksdk::kSrStopAbort : ruksdk::kSrStopDrain);
    pemb::LogInfo(kSrTag, result != 0 ? "%s sr [failed]" : "%s sr [done]", what);
  }
  if (cancel) {
    // Called with mutex_ held, so the listener must not call Start, Stop or another locking method
    // from OnCancelled.
    if (AsrCeiListener* listener = listener_.load()) listener->OnCancelled();
  }
  // Ends the measurement first, because the round and average figures below are read from it.
  rtf_.EndUtterance(kMainTag);
  AddBpInfo("round_rtf", Json::Value(rtf_.UtteranceRtf()));
  AddBpInfo("avg_rtf", Json::Value(rtf_.AverageRtf()));
  AddBpInfo("round_resp", Json::Value(rtf_.UtteranceResponse()));
  AddBpInfo("avg_resp", Json::Value(rtf_.AverageResponse()));
  AddBpInfo("end_time", Json::Value(pemb::TimeString(0)));
  if (cfg_.Flag(CeiImplCfg::kIsDebugEnable) && input_dump_) input_dump_->Close();
  pemb::Logger::CloseFile();
  dump_folder_.reset();  // the turn's files are closed
  // Must follow the last AddBpInfo, because it copies the stored text; called earlier, the details
  // would lack the figures and the end time.
  GenModuleDetails();
  // Stored directly rather than through Advance, as stop and cancel both lead to this state.
  state_.store(kStateInitialised);
  return kCeiOk;
}

// Joins the engine's and the recognizer's information into one object with the keys "cei" and
// "sr", stored as the detail results. A part that does not parse is logged and left out, and the
// other is still written.
void AsrCeiImpl::GenModuleDetails() {
  if (NoRecognizerInRecoMode()) {
    pemb::LogError(kMainTag, "asr engine does not exist");
    pemb::LogError(kMainTag, "check engine failed in %s", "GenModuleDetails");
    return;
  }
  Json::Value details(Json::objectValue);
  Json::Value cei;
  if (orv::ParseJson(cfg_.Text(CeiImplCfg::kBpInfo), orv::JsonParseMode::kLenient, &cei)) {
    details["cei"] = cei;
  } else {
    pemb::LogInfo(kMainTag, "failed parsing cei bp info json");
  }
  if (sr_ != nullptr) {
    char buffer[kBpInfoBufferBytes] = {};
    sr_->GetParam("sr_param_bp_info", buffer, kBpInfoBufferBytes);
    Json::Value sr;
    if (orv::ParseJson(buffer, orv::JsonParseMode::kLenient, &sr)) {
      details["sr"] = sr;
    } else {
      pemb::LogInfo(kMainTag, "failed parsing sr bp info json");
    }
  }
  // Channel numbers start at 0, so with one channel only 0 passes; otherwise the details are
  // replaced by an empty object.
  if (prior_channel_ < channels_) {
    cfg_.SetText(CeiImplCfg::kDetailResults, orv::WriteJson(details));
  } else {
    pemb::LogError(kMainTag, "prior channel %d illegal, please check", prior_channel_);
    cfg_.SetText(CeiImplCfg::kDetailResults, "{}");
  }
}

// Takes one block through dump, framing, recognizer and timing, all under mutex_, so a stop from
// another thread waits until the block is done.
int32_t AsrCeiImpl::UpdateAudioData(const int16_t* samples, int32_t count) {
  orv::MutexLock lock(mutex_);
  if (NoRecognizerInRecoMode()) {
    pemb::LogError(kMainTag, "asr engine does not exist");
    pemb::LogError(kMainTag, "check engine failed in %s", "UpdateAudioData");
    return kCeiNoEngine;
  }
  if (!Allowed("UpdateAudioData")) {
    pemb::LogError(kMainTag, "call %s in wrong state", "UpdateAudioData");
    return kCeiInvalidState;
  }
  // The count must match exactly; a shorter or longer block is refused whole, before anything is
  // copied or timed.
  const int32_t expected = cfg_.Int(CeiImplCfg::kValidInputSampleNum);
  if (count != expected || samples == nullptr) {
    pemb::LogError(kMainTag, "ignoring input sample num %d, expecting %d", count, expected);
    return kCeiInvalidArgument;
  }
  rtf_.BeginFrame();
  const int32_t format = cfg_.Int(CeiImplCfg::kAudioFormat);
  if (cfg_.Flag(CeiImplCfg::kIsDebugEnable) && input_dump_) {
    if (FormatBits(format) == 32) {
      // 32-bit blocks arrive through the 16-bit pointer: dump only the bytes
      // the caller handed in.
      std::vector<int32_t> wide(static_cast<size_t>(count / 2));
      // count is in 16-bit units: 640 of them make 320 wide samples, or 1280 bytes, which is all
      // the caller's data. Copying also avoids reading 32-bit values through a pointer aligned for
      // 16 bits.
      std::memcpy(wide.data(), samples, wide.size() * sizeof(int32_t));
      input_dump_->WriteRaw32(wide.data(), static_cast<int>(wide.size()));
    } else {
      input_dump_->Write(samples, count);
    }
  }
  AudioFrameList frames;
  // Only the two 16-bit mono formats become a frame. For others the list stays empty and the
  // recognizer gets nothing, though the block is still timed and answered with kCeiOk.
  if (format == kFormat8K16BitMono || format == kFormat16K16BitMono) {
    auto frame = std::make_unique<AudioFrame>(count, 16, 1);
    std::memcpy(frame->samples.data(), samples, static_cast<size_t>(count) * sizeof(int16_t));
    frames.frames.push_back(std::move(frame));
  } else {
    pemb::LogError(kAspTag, "sample number is %d, but asp does not exist", count);
  }
  // In another work mode blocks are still checked, dumped and timed, but not passed to the
  // recognizer.
  const bool feed = cfg_.Int(CeiImplCfg::kWorkMode) == 1;
  for (const auto& frame : frames.frames) {
    if (!feed) continue;
    if (frame->channels == 1) prior_channel_ = 0;
    if (sr_ != nullptr) {
      // Channels lie one after another in a frame. A mono frame of 320 samples gives offset 0 and
      // length 320; in a two-channel frame of 640, channel 1 would start at 320.
      const int32_t per_channel = frame->sample_count / frame->channels;
      sr_->UpdateAudioData(frame->samples.data() + prior_channel_ * per_channel, per_channel);
    }
  }
  // Read before Free gives up the list's contents.
  const bool speech_end = frames.speech_end;
  frames.Free();
  // Each accepted block counts as 20 ms whatever the format, so 50 blocks make one second of
  // audio.
  rtf_.AddAudio(kBlockMilliseconds);
  rtf_.EndFrame(kMainTag);
  if (speech_end && cfg_.GetSwitch(CeiImplCfg::kAspIsVadEnable) && feed) {
    pemb::LogWarning(kMainTag, "force to stop cei for asp vad enable");
    // The lock is already held, so this must be StopLocked and not Stop.
    StopLocked(false);
  }
  // After a forced stop the state is initialised, which has no UpdateAudioData entry, so this call
  // leaves it there.
  Advance("UpdateAudioData");
  return kCeiOk;
}

// Finds the parameter's index and routes it by family. The ranges are tested in rising order, and
// each test relies on the earlier ones having returned. Values are logged here only through
// LoggableValue, which new log lines should use as well.
int32_t AsrCeiImpl::SetParam(const char* name, const char* value, int32_t length) {
  if (name == nullptr) return cfg_.SetParam(name, value, length);
  const int index = ruksdk::FindParam(name, 0, ruksdk::kZubFamilyLast);
  if (index < 0 || (index >= ruksdk::kVadFamilyFirst && index <= ruksdk::kKwsFamilyLast)) {
    pemb::LogWarning(kParamsTag, "unsupported setting param %s:%s", name, orv::LoggableValue(name, Safe(value)));
    return kCeiInvalidArgument;
  }
  if (index <= ruksdk::kCeiFamilyLast) {
    if (value == nullptr) return cfg_.SetParam(name, value, length);
    // The format has two forms, a name and an index. Setting the name derives the index and block
    // sizes; setting the index, below, also writes the name, so the two stay in step.
    if (index == CeiImplCfg::kAudioFormatStr) {
      const int32_t result = cfg_.SetParam(name, value, length);
      if (result != 0) return result;
      DeriveFormat(FormatIndexOf(value));
      return cfg_.SetParam(name, value, length);
    }
    if (index == CeiImplCfg::kAudioFormat) {
      // The starting value is itself out of range, so a text that converts to nothing is refused
      // like a number below 0 or from kAudioFormatCount up.
      int32_t format = -1;
      pemb::LexicalConvert(value, &format);
      if (format < 0 || format >= kAudioFormatCount) {
        pemb::LogWarning(kParamsTag, "unsupported setting param %s:%s", name, orv::LoggableValue(name, value));
        return kCeiInvalidArgument;
      }
      const int32_t result = cfg_.SetParam(name, value, length);
      // A refusal by cfg_ returns before the name and sizes change, so they still match the old
      // format.
      if (result != 0) return result;
      cfg_.SetText(CeiImplCfg::kAudioFormatStr, FormatName(format));
      DeriveFormat(format);
      return cfg_.SetParam(name, value, length);
    }
    if (index == CeiImplCfg::kZubReqId) {
      const int32_t result = cfg_.SetParam(name, value, length);
      if (result != 0) return result;
      ruksdk::Zu* zu = ruksdk::Zu::GetInstance();
      // The request id is passed on to the upload module under four names. Their results are not
      // checked; only cfg_ decides the answer.
      for (const char* hook : {"zub_upload_param_asp_req_id", "zub_upload_param_vad_req_id",
                               "zub_upload_param_kws_req_id", "zub_upload_param_sr_req_id"}) {
        zu->SetParam(hook, value, length);
      }
      return cfg_.SetParam(name, value, length);
    }
    return cfg_.SetParam(name, value, length);
  }
  if (index <= ruksdk::kAspFamilyLast) return kCeiInvalidArgument;  // no sound processor
  if (index <= ruksdk::kSrFamilyLast) {
    // The lock keeps Uninitialize from freeing the recognizer during the call. The other families
    // do not take it, so only recognizer parameters wait for a running block.
    orv::MutexLock lock(mutex_);
    if (sr_ == nullptr || sr_->SetParam(name, value, length) != 0) return kCeiInvalidArgument;
    return kCeiOk;
  }
  if (ruksdk::Zu::GetInstance()->SetParam(name, value, length) != 0) {
    pemb::LogWarning(kParamsTag, "zu set param %s, value %s failed", name, orv::LoggableValue(name, Safe(value)));
    return kCeiUploadRefused;
  }
  return kCeiOk;
}

// Routes names as SetParam does. Engine parameters come from cfg_ and need no recognizer, while
// recognizer parameters are refused until Initialize has created one.
int32_t AsrCeiImpl::GetParam(const char* name, char* buffer, int32_t length) {
  if (name == nullptr) return cfg_.GetParam(name, buffer, length);
  const int index = ruksdk::FindParam(name, 0, ruksdk::kZubFamilyLast);
  if (index < 0 || (index >= ruksdk::kVadFamilyFirst && index <= ruksdk::kKwsFamilyLast)) {
    pemb::LogWarning(kParamsTag, "unsupported getting param %s", name);
    return kCeiInvalidArgument;
  }
  if (index <= ruksdk::kCeiFamilyLast) return cfg_.GetParam(name, buffer, length);
  if (index <= ruksdk::kAspFamilyLast) return kCeiInvalidArgument;
  if (index <= ruksdk::kSrFamilyLast) {
    orv::MutexLock lock(mutex_);
    // A missing recognizer and a refused name give the same code, so the caller cannot tell them
    // apart.
    if (sr_ == nullptr || sr_->GetParam(name, buffer, length) != 0) return kCeiInvalidArgument;
    return kCeiOk;
  }
  // What remains belongs to the upload module, whose refusal has its own code.
  if (ruksdk::Zu::GetInstance()->GetParam(name, buffer, length) != 0) {
    pemb::LogWarning(kParamsTag, "zu get param %s failed", name);
    return kCeiUploadRefused;
  }
  return kCeiOk;
}

}  // namespace rukcei
