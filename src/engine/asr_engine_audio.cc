// The speech engine's audio input (the recorder's callbacks), the one-time
// grammar compilation and the wake-word commands of "asr_thread".
#include <atomic>
#include <string>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/thread_safety.h"
#include "engine/asr_engine.h"
#include "engine/dialog_event_callback_if.h"

namespace orv {
namespace {

constexpr const char* kHandlerTag = "AsrEngineHandler";

// A grammar compilation has been started in this process (never cleared).
std::atomic<bool> g_grammar_compiled{false};

std::string WithoutSpaces(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

// --- recorder callbacks ------------------------------------------------------

void AsrEngine::OnRecorderFrame(void* user, const int16_t* samples, int32_t sample_count, int32_t byte_count) {
  if (user == nullptr) {
    LogW(kHandlerTag, "user data is null");
    return;
  }
  if (samples == nullptr || sample_count < 1 || byte_count < 1) {
    LogE(kHandlerTag, "frame illegal with %d, len is %d", sample_count, byte_count);
    return;
  }
  auto* engine = static_cast<AsrEngine*>(user);
  AsrCeiIf& cei = AsrCeiIf::GetInstance();
  if (engine->asr_start_.load()) {
    if (engine->update_audio_to_cei_.load()) cei.UpdateAudioData(samples, sample_count);
  } else {
    LogI(kHandlerTag, "on hint state, send zero to cei");
    engine->on_recorder_thread_.Assert();
    std::vector<int16_t>& zeros = engine->zero_samples_;
    if (zeros.size() < static_cast<size_t>(sample_count)) zeros.assign(static_cast<size_t>(sample_count), 0);
    cei.UpdateAudioData(zeros.data(), sample_count);
    const int32_t rate = engine->recorder_rate_.load();
    if (rate > 0) {
      engine->hint_duration_.fetch_add(static_cast<int32_t>(static_cast<int64_t>(sample_count) * 1000 / rate));
    }
  }
  if (engine->enable_recorder_to_user_.load() && engine->event_callback_ != nullptr) {
    engine->event_callback_->SendRecorderData(samples, static_cast<size_t>(sample_count), engine->package_bytes_.load());
  }
}

void AsrEngine::OnRecorderPacket(void* user, const uint8_t* data, int32_t length) {
  if (user == nullptr) {
    LogW(kHandlerTag, "user data is null");
    return;
  }
  if (data == nullptr || length < 1) {
    LogE(kHandlerTag, "length illegal with %d", length);
    return;
  }
  auto* engine = static_cast<AsrEngine*>(user);
  if (engine->asr_start_.load()) {
    engine->NotifyOnVoiceData(data, length);
    return;
  }
  LogI(kHandlerTag, "on hint state, send zero to cei");
  engine->on_recorder_thread_.Assert();
  std::vector<uint8_t>& zeros = engine->zero_bytes_;
  if (zeros.size() < static_cast<size_t>(length)) zeros.assign(static_cast<size_t>(length), 0);
  engine->NotifyOnVoiceData(zeros.data(), length);
}

void AsrEngine::OnRecorderError(void* user, int32_t code) {
  if (user == nullptr) {
    LogW(kHandlerTag, "user data is null");
    return;
  }
  LogI(kHandlerTag, "audio received occur err[%d]", code);
  static_cast<AsrEngine*>(user)->NotifyOnMicError(code);
}

int32_t AsrEngine::UpdateAudioData(const int16_t* samples, int32_t count) {
  return AsrCeiIf::GetInstance().UpdateAudioData(samples, count);
}

AudioConfig AsrEngine::GetRecorderConfig() { return Recorder().GetCurrentConfig(); }

// --- grammar -----------------------------------------------------------------

bool AsrEngine::StartGrammarThread() {
  // Claimed here, so two engines initialised together compile once.
  if (g_grammar_compiled.exchange(true)) return true;
  if (grammar_thread_.joinable()) grammar_thread_.join();
  try {
    grammar_thread_ = std::thread(&AsrEngine::CompileGrammarThread, this);
  } catch (const std::exception& e) {
    LogE(kHandlerTag, "grammar thread not started: %s", e.what());
    g_grammar_compiled.store(false);
    return false;
  }
  return true;
}

void AsrEngine::CompileGrammarThread(AsrEngine* engine) {
  const std::string directory =
      engine->workspace_ + (engine->language_ == 3 ? "/cantonese/" : "/mandarin/") + "/grammar/";
  const std::string jsgf = directory + "ASRGrammar.jsgf";
  const std::string vocab = directory + "DefaultASRModel.vocab";
  LogE(kHandlerTag, "start compile grammar jsgf_path %s vocab_path %s", jsgf.c_str(), vocab.c_str());
  std::string grammar;
  std::string vocabulary;
  ReadTextFile(jsgf, &grammar);
  ReadTextFile(vocab, &vocabulary);
  const int32_t rc = AsrCeiIf::GetInstance().CompileGrammar(engine->grammar_tag_, grammar, vocabulary, false, false,
                                                            engine->language_);
  if (rc == 0) {
    LogE(kHandlerTag, "compile grammar success jsgf_path %s vocab_path %s", jsgf.c_str(), vocab.c_str());
  } else {
    LogE(kHandlerTag, "compile grammar failed jsgf_path %s vocab_path %s", jsgf.c_str(), vocab.c_str());
  }
}

// --- wake-word commands ------------------------------------------------------

int32_t AsrEngine::HandleGetWuw() {
  std::string params;
  if (!Keywords().GetKeywordsParams(&params)) {
    LogE(kHandlerTag, "GetKeywordsParams null");
    return kCeiErrNoKeywordParams;
  }
  orv::MutexLock lock(keyword_mutex_);
  keyword_params_ = params;
  LogI(kHandlerTag, "get wuw %s", params.c_str());
  return 0;
}

int32_t AsrEngine::HandleSetWuwActivation(bool activation, const std::string& word) {
  std::string params;
  Keywords().GetKeywordsParams(&params);
  Json::Value root;
  if (!ParseJson(params, JsonParseMode::kStrict, &root)) {
    LogE(kHandlerTag, "json parse failed");
    return 0;
  }
  const Json::Value* list = JsonMember(root, "word_list");
  if (list == nullptr) {
    LogE(kHandlerTag, "read empty word list");
    return 0;
  }
  if (!list->isArray()) return kOrvErrInvalidParam;
  for (Json::Value& element : root["word_list"]) {
    if (element.isNull()) continue;
    const Json::Value* name = JsonMember(element, "name");
    if (name == nullptr || !name->isString()) {
      LogE(kHandlerTag, "no name found skip");
      continue;
    }
    if (WithoutSpaces(name->asString()) == word) {
      element["activation"] = activation;
      LogI(kHandlerTag, "find set activation word[%d]", activation ? 1 : 0);
      break;
    }
  }
  const std::string written = WriteJsonLine(root);
  LogI(kHandlerTag, "write back %s", written.c_str());
  Keywords().SetKeywordsParams(written);
  orv::MutexLock lock(keyword_mutex_);
  saved_keyword_params_ = written;
  return 0;
}

int32_t AsrEngine::HandleAddDynamicWuw(List<Wuw>* wuws) {
  if (wuws == nullptr) {
    LogE(kHandlerTag, "wuw is nullptr");
    return kOrvErrNullArgument;
  }
  std::string params;
  Keywords().GetKeywordsParams(&params);
  {
    // The text before the first dynamic word is what WUW_RESTORE gives back.
    orv::MutexLock lock(keyword_mutex_);
    if (!dynamic_kws_loaded_) saved_keyword_params_ = params;
  }
  Json::Value root;
  if (!ParseJson(params, JsonParseMode::kStrict, &root)) {
    LogE(kHandlerTag, "parse kws failed");
    return kOrvErrKeywordFormat;
  }
  const Json::Value* list = JsonMember(root, "word_list");
  if (list == nullptr || !list->isArray()) {
    LogE(kHandlerTag, "kws format error");
    return kOrvErrKeywordFormat;
  }
  for (const Wuw& wuw : *wuws) {
    const char* name = wuw.GetName();
    if (name == nullptr || name[0] == '\0' || wuw.GetType() == -1) {
      LogE(kHandlerTag, "invalid kws skip");
      continue;
    }
    if (wuw.GetType() != 0 && wuw.GetType() != 1) {
      LogE(kHandlerTag, "type not supported %d", wuw.GetType());
      return kOrvErrInvalidParam;
    }
    Json::Value word(Json::objectValue);
    word["name"] = name;
    word["is_main"] = wuw.GetType() == 0;
    word["type"] = wuw.GetType() == 0 ? "wakeup" : "action";
    word["activation"] = true;
    word["threshold1"] = -0.15;
    word["threshold2"] = 10;
    root["word_list"].append(word);
    {
      orv::MutexLock lock(keyword_mutex_);
      dynamic_wuws_.PushBack(wuw);
      dynamic_kws_loaded_ = true;
    }
    const std::string written = WriteJsonLine(root);
    LogI(kHandlerTag, "set dynamic kws %s", written.c_str());
    Keywords().CustomizeKeywords(written, wuw.GetType());
    std::string now;
    Keywords().GetKeywordsParams(&now);
    LogI(kHandlerTag, "now dynamic kws %s", now.c_str());
  }
  return 0;
}

int32_t AsrEngine::HandleUnloadDynamicWuw() {
  orv::MutexLock lock(keyword_mutex_);
  Keywords().UnloadDynamicKeywords();
  dynamic_wuws_.Clear();
  return 0;
}

int32_t AsrEngine::HandleWuwRestore() {
  orv::MutexLock lock(keyword_mutex_);
  dynamic_kws_loaded_ = false;
  LogI(kHandlerTag, "restore %s", saved_keyword_params_.c_str());
  Keywords().SetKeywordsParams(saved_keyword_params_);
  std::string now;
  Keywords().GetKeywordsParams(&now);
  LogI(kHandlerTag, "now dynamic kws %s", now.c_str());
  return 0;
}

int32_t AsrEngine::AddDynamicWuw(const List<Wuw>& wuws) {
  if (wuws.empty()) {
    LogE("AsrEngine", "empty wuws");
    return kOrvErrInvalidParam;
  }
  EasyMessage command;
  command.what = ADD_DYNAMIC_WUW;
  command.obj = new List<Wuw>(wuws);
  const int32_t rc = PostCommand(command, waits_.command_ms, kAsrErrAddWuwTimeout);
  if (rc == kAsrErrAddWuwTimeout) LogW("AsrEngine", "add dynamic wuw failed");
  return rc;
}

int32_t AsrEngine::UnloadDynamicWuw() {
  EasyMessage command;
  command.what = UNLOAD_DYNAMIC_WUW;
  const int32_t rc = PostCommand(command, waits_.command_ms, kAsrErrUnloadWuwTimeout);
  if (rc == kAsrErrUnloadWuwTimeout) {
    LogW("AsrEngine", "set unload dynamic wuw failed");
    return rc;
  }
  return 0;
}

int32_t AsrEngine::SelectRecorder(int32_t id) {
  EasyMessage command;
  command.what = SET_ASR_CMD_SELECT_RECORDER;
  command.param1 = id;
  const int32_t rc = PostCommand(command, waits_.command_ms, kAsrErrSelectRecorderTimeout);
  if (rc == kAsrErrSelectRecorderTimeout) {
    LogW("AsrEngine", "select current recorder timeout failed");
    return rc;
  }
  return 0;
}

}  // namespace orv
