/*
 * Edits the local engine's wake-word list as JSON text and holds the record from which cloud
 * requests take their dialog values. Adding and switching words both read the engine's current
 * text, parse it, change "word_list" and hand the whole text back. The record's readers get
 * copies, so they work on them without the lock. FillForDialog keeps the voiceprint group id from
 * which FillForKeyword later builds each keyword's, and ResetInfo joins the two halves by copying
 * the dynamic words' names into the record.
 */
#include "engine/wake_words.h"

#include <json/value.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"

namespace orv {
namespace {

constexpr const char* kTag = "AsrEngine";
constexpr const char* kHandlerTag = "AsrEngineHandler";

const char* const kDialectModels[] = {"tv-sorvik", "tv-henan", "tv-sichuan", "tv-yueyu"};

// Removes the space character only; tabs and other white space stay.
std::string WithoutSpaces(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

// --- the lists -----------------------------------------------------------------

void WakeWords::SaveInitialList() {
  std::string params;
  Keywords().GetKeywordsParams(&params);
  orv::MutexLock lock(list_mutex_);
  saved_keyword_params_ = params;
}

// When the engine gives no list, the text of the last successful read stays in keyword_params_.
int32_t WakeWords::HandleGetWuw() {
  std::string params;
  if (!Keywords().GetKeywordsParams(&params)) {
    LogE(kHandlerTag, "GetKeywordsParams null");
    return kCeiErrNoKeywordParams;
  }
  orv::MutexLock lock(list_mutex_);
  keyword_params_ = params;
  LogI(kHandlerTag, "get wuw %s", params.c_str());
  return 0;
}

// Spaces are removed from the listed name but not from `word`, so a listed "ab cd" is matched by
// "abcd" and not by "ab cd". Only the first match is switched. A result of 0 does not prove a
// change: it also comes back when the text does not parse, has no list or holds no such word.
int32_t WakeWords::HandleSetWuwActivation(bool activation, const std::string& word) {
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
  // Walks root itself, as `list` is a const view and the element found must be changed in place.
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
  orv::MutexLock lock(list_mutex_);
  // The switched list also becomes the restore text, so a later HandleWuwRestore keeps the switch.
  saved_keyword_params_ = written;
  return 0;
}

int32_t WakeWords::HandleAddDynamicWuw(List<Wuw>* wuws) {
  if (wuws == nullptr) {
    LogE(kHandlerTag, "wuw is nullptr");
    return kOrvErrNullArgument;
  }
  std::string params;
  Keywords().GetKeywordsParams(&params);
  {
    // The text before the first dynamic word is what WUW_RESTORE gives back.
    orv::MutexLock lock(list_mutex_);
    // Saved for the first word only, since later texts may already hold added words. The flag
    // falls in HandleWuwRestore, not in HandleUnloadDynamicWuw, so an add after an unload keeps
    // the older saved text.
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
    // Ends the command, unlike the skip above for type -1; words earlier in `wuws` have already
    // gone to the engine and stay there.
    if (wuw.GetType() != 0 && wuw.GetType() != 1) {
      LogE(kHandlerTag, "type not supported %d", wuw.GetType());
      return kOrvErrInvalidParam;
    }
    Json::Value word(Json::objectValue);
    word["name"] = name;
    // Type 0 gives a main word of type "wakeup", type 1 a non-main word of type "action".
    word["is_main"] = wuw.GetType() == 0;
    word["type"] = wuw.GetType() == 0 ? "wakeup" : "action";
    word["activation"] = true;
    word["threshold1"] = -0.15;
    word["threshold2"] = 10;
    // root grows with each pass, so the engine gets the whole list every time: for new words A and
    // B, the first call carries A and the second both A and B.
    root["word_list"].append(word);
    {
      orv::MutexLock lock(list_mutex_);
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

int32_t WakeWords::HandleUnloadDynamicWuw() {
  orv::MutexLock lock(list_mutex_);
  Keywords().UnloadDynamicKeywords();
  dynamic_wuws_.Clear();
  return 0;
}

int32_t WakeWords::HandleWuwRestore() {
  orv::MutexLock lock(list_mutex_);
  // With the flag down, the next dynamic word saves a fresh restore text.
  dynamic_kws_loaded_ = false;
  LogI(kHandlerTag, "restore %s", saved_keyword_params_.c_str());
  Keywords().SetKeywordsParams(saved_keyword_params_);
  std::string now;
  Keywords().GetKeywordsParams(&now);
  LogI(kHandlerTag, "now dynamic kws %s", now.c_str());
  return 0;
}

std::string WakeWords::GetKeywordParams() const {
  orv::MutexLock lock(list_mutex_);
  return keyword_params_;
}

std::string WakeWords::GetSavedKeywordParams() const {
  orv::MutexLock lock(list_mutex_);
  return saved_keyword_params_;
}

size_t WakeWords::GetDynamicWuwCount() const {
  orv::MutexLock lock(list_mutex_);
  return dynamic_wuws_.size();
}

// --- the keyword record ------------------------------------------------------------

KwsInfo WakeWords::GetInfo() const {
  orv::MutexLock lock(info_mutex_);
  return info_;
}

// `edit` runs with info_mutex_ held, so it must not call this class's record methods, which take
// the same lock.
KwsInfo WakeWords::EditInfo(const std::function<void(KwsInfo&)>& edit) {
  orv::MutexLock lock(info_mutex_);
  edit(info_);
  return info_;
}

void WakeWords::FillForDialog(const DialogConfig& config, const KivConfig& kiv, const KeywordDialogValues& values) {
  orv::MutexLock lock(info_mutex_);
  KwsInfo& info = info_;
  info.wuw_hint = config.IsEnableHint();
  LogI(kTag, "enable wuw hint(%d)", info.wuw_hint ? 1 : 0);
  const std::string model = config.GetModel();
  // The first source that has a value wins: the dialog's model, then a dialect from 0 to 3 as
  // index into kDialectModels (2 gives "tv-sichuan"), then the cloud configuration's model. If all
  // fail, the record's model stays.
  if (!model.empty()) {
    LogI(kTag, "use custom sr model %s", model.c_str());
    info.sr_model = model;
  } else if (config.GetDialect() >= 0 && config.GetDialect() <= 3) {
    info.sr_model = kDialectModels[config.GetDialect()];
    LogI(kTag, "asr model use %s", info.sr_model.c_str());
  } else {
    LogI(kTag, "keeps use kiv config asr model [%s]", kiv.GetSrModel().c_str());
    if (!kiv.GetSrModel().empty()) info.sr_model = kiv.GetSrModel();
  }
  for (const Hotword& hotword : config.GetHotwords()) info.hot_words.push_back(hotword.GetName());
  if (kiv.GetEnableDirectHost() == "true" && !kiv.GetHost().empty()) {
    LogI(kTag, "enable direct host: %s", kiv.GetHost().c_str());
    info.direct_host_on = true;
    info.direct_host = kiv.GetHost();
  }
  info.enable_dialog = values.enable_dialog;
  info.si_out = config.IsDoSiOut();
  info.service_mode = values.service_mode;
  info.service_type = values.service_type;
  info.vad_mode = values.vad_mode;
  info.gender_detection = config.IsEnableGenderDetection();
  LogI(kTag, "gender detect=%d", info.gender_detection ? 1 : 0);
  info.task_id = config.GetTaskId();
  const std::string wuw_model = config.GetWuwModel();
  if (!wuw_model.empty()) {
    LogI(kTag, "use dialog config wuw model[%s]", wuw_model.c_str());
    info.wuw_model = wuw_model;
  } else if (!kiv.GetWuwModel().empty()) {
    LogI(kTag, "use kiv config wuw model[%s]", kiv.GetWuwModel().c_str());
    info.wuw_model = kiv.GetWuwModel();
  }
  const std::string uuid = config.GetUuid();
  if (!uuid.empty()) info.dialog_uuid = uuid;
  if (config.GetUserData() != nullptr && config.GetUserData()[0] != '\0') {
    info.user_data = config.GetUserData();
  }
  const std::string group = config.GetVprGroupId();
  if (!group.empty()) {
    info.vpr_group_id = group;
    // Kept apart from the record because FillForKeyword overwrites info_.vpr_group_id; building on
    // that field would pile up suffixes, "g_0" becoming "g_0_0" at the next keyword.
    vpr_group_base_ = group;
  }
  const std::string service = config.GetVprServiceId();
  if (!service.empty()) info.vpr_service_id = service;
}

// `edit` runs first, so a group id it sets lasts only while no dialog group id is kept. Otherwise
// the id is rebuilt: base "g" and a keyword without an entry in keyword_index_ give "g_0".
KwsInfo WakeWords::FillForKeyword(const std::string& keyword, const std::function<void(KwsInfo&)>& edit) {
  orv::MutexLock lock(info_mutex_);
  edit(info_);
  // Built afresh from the dialog's id at every keyword.
  if (!vpr_group_base_.empty()) {
    const auto index = keyword_index_.find(keyword);
    info_.vpr_group_id = vpr_group_base_ + "_" + std::to_string(index != keyword_index_.end() ? index->second : 0);
  }
  return info_;
}

// Takes both locks in the declared order, lists first; the reverse could deadlock. The list's lock
// is held through the loop so that no command changes the words while they are copied. The names
// are added after the reset, as part of the new record.
void WakeWords::ResetInfo() {
  orv::MutexLock lists(list_mutex_);
  orv::MutexLock info(info_mutex_);
  info_.Reset();
  for (const Wuw& wuw : dynamic_wuws_) info_.dynamic_words.push_back(wuw.GetName());
}

// The custom id comes from the caller; the other values are copied under one lock hold, so they
// all belong to the same state of the record.
KivDialogParams WakeWords::DialogParams(const std::string& speech_custom_id) const {
  KivDialogParams params;
  params.speech_custom_id = speech_custom_id;
  orv::MutexLock lock(info_mutex_);
  params.dialog_id = info_.dialog_uuid;
  params.task_id = info_.task_id;
  params.user_data = info_.user_data;
  params.speech_model = info_.sr_model;
  params.vpr_service_id = info_.vpr_service_id;
  params.vpr_group_id = info_.vpr_group_id;
  params.hot_words.assign(info_.hot_words.begin(), info_.hot_words.end());
  params.direct_host = info_.direct_host_on;
  params.direct_host_address = info_.direct_host;
  return params;
}

// Taking the lock is the whole effect: it waits for the current holder, but does not keep out a
// report that starts afterwards.
void WakeWords::SyncInfo() { orv::MutexLock lock(info_mutex_); }

}  // namespace orv
