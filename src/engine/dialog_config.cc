/*
 * Fills, normalises and copies the parameter record of one dialog. Text setters test for empty
 * input first, then store through CopyText, RefString or std::string, so what a caller passed in
 * need not outlive the call. Copy construction and assignment both run through CopyFrom, which
 * also rewrites small time-outs. Wuw and Hotword are the list elements that travel inside the
 * record. No method here takes a lock, so a record must have one owner while it is being changed.
 */
#include "engine/dialog_config.h"

#include <algorithm>
#include <cstring>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/uuid.h"

namespace {

constexpr const char* kTag = "DialogConfig";
constexpr const char* kWuwTag = "Wuw";
constexpr const char* kDefaultVoice = "sorwin";
constexpr const char* kDefaultFormat = "pcm";

// N is deduced from the array, so this works only on real char arrays, not on pointers. Longer
// text is cut and always terminated: 40 bytes into a 32-byte field keep 31, with the terminator at
// index 31. Text must not be null, because strlen reads it.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  const size_t n = std::min(std::strlen(text), N - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// Folds 0 into the unset value: a time-out set to 0 reads 0 in the original but -1 in its copy,
// while 700 stays 700.
int32_t CopiedTimeout(int32_t ms) { return ms < 1 ? -1 : ms; }

}  // namespace

namespace orv {

void Wuw::SetName(const char* name) {
  if (TextUtils::IsEmpty(name)) {
    LogW(kWuwTag, "set empty name");
    return;
  }
  CopyText(name_, name);
}

bool Wuw::ParseJson(const char* text) {
  if (text == nullptr) {
    LogE(kWuwTag, "json is null");
    return false;
  }
  Json::Value root;
  // The orv:: qualifier is needed, since the member of the same name would otherwise hide the free
  // function.
  if (!orv::ParseJson(text, JsonParseMode::kLenient, &root)) {
    LogE(kWuwTag, "json parse failed");
    return false;
  }
  int32_t type = kTypeUnset;
  const Json::Value* type_value = JsonMember(root, "type");
  // A value that does not convert counts as unset, whatever the failed conversion left in the
  // local variable.
  if (type_value != nullptr && !JsonAsInt(*type_value, &type)) type = kTypeUnset;
  type_ = type;
  // Cleared first so that a missing or non-string word leaves an empty name instead of the
  // previous one.
  std::memset(name_, 0, sizeof(name_));
  const Json::Value* word = JsonMember(root, "word");
  if (word != nullptr && word->isString()) CopyText(name_, word->asCString());
  enabled_ = false;
  return true;
}

bool Hotword::SetName(const char* word) {
  if (word == nullptr) {
    LogE(kTag, "hotword nullptr");
    return false;
  }
  word_.SetTo(word);
  return !word_.empty();
}

// The class has no setter for voice or format, so these defaults stay and are passed on by
// copying.
DialogConfig::DialogConfig() : voice_(kDefaultVoice), format_(kDefaultFormat) {}

DialogConfig::DialogConfig(const DialogConfig& other) { CopyFrom(other); }

DialogConfig& DialogConfig::operator=(const DialogConfig& other) {
  // Copying onto itself would not be harmless: a stored time-out of 0 would turn into -1, and
  // memcpy must not be given overlapping ranges.
  if (this != &other) CopyFrom(other);
  return *this;
}

// The copy is written out by hand, so a field added to the class must be added here too, or copies
// silently keep its default or former value.
void DialogConfig::CopyFrom(const DialogConfig& other) {
  vad_front_timeout_ = CopiedTimeout(other.vad_front_timeout_);
  vad_back_timeout_ = CopiedTimeout(other.vad_back_timeout_);
  vad_mode_ = other.vad_mode_;
  enable_cloud_vad_ = other.enable_cloud_vad_;
  enable_gender_detection_ = other.enable_gender_detection_;
  do_si_out_ = other.do_si_out_;
  enable_dialog_ = other.enable_dialog_;
  enable_hint_ = other.enable_hint_;
  kws_zubupload_ = other.kws_zubupload_;
  aec_kws_zubupload_ = other.aec_kws_zubupload_;
  vad_in_zubupload_ = other.vad_in_zubupload_;
  awake_tail_ = other.awake_tail_;
  performance_mode_ = other.performance_mode_;
  wuw_susp_thres_ = other.wuw_susp_thres_;
  dialect_ = other.dialect_;
  network_type_ = other.network_type_;
  field_mode_ = other.field_mode_;
  hotwords_ = other.hotwords_;
  wuws_ = other.wuws_;
  std::copy(std::begin(other.carried_), std::end(other.carried_), std::begin(carried_));
  voice_ = other.voice_;
  format_ = other.format_;
  app_key_ = other.app_key_;
  token_ = other.token_;
  std::memcpy(uuid_, other.uuid_, sizeof(uuid_));
  std::memcpy(wuw_model_, other.wuw_model_, sizeof(wuw_model_));
  std::memcpy(model_, other.model_, sizeof(model_));
  std::memcpy(location_levels_, other.location_levels_, sizeof(location_levels_));
  std::memcpy(vpr_service_id_, other.vpr_service_id_, sizeof(vpr_service_id_));
  std::memcpy(vpr_group_id_, other.vpr_group_id_, sizeof(vpr_group_id_));
  std::memcpy(task_id_, other.task_id_, sizeof(task_id_));
  std::memcpy(action_type_, other.action_type_, sizeof(action_type_));
  std::memcpy(performance_file_, other.performance_file_, sizeof(performance_file_));
  has_user_data_ = other.has_user_data_;
  user_data_ = other.user_data_;
  text2action_ex_info_ = other.text2action_ex_info_;
}

void DialogConfig::SetVadFrontTimeout(int32_t ms) {
  if (ms < 0) {
    LogE(kTag, "cannot set front timeout to %d", ms);
    return;
  }
  vad_front_timeout_ = ms;
}

void DialogConfig::SetVadBackTimeout(int32_t ms) {
  if (ms < 0) {
    LogE(kTag, "cannot set back timeout to %d", ms);
    return;
  }
  vad_back_timeout_ = ms;
}

void DialogConfig::SetUuid(const char* uuid) {
  if (TextUtils::IsEmpty(uuid)) {
    LogW(kTag, "uuid is empty");
    return;
  }
  CopyText(uuid_, uuid);
}

void DialogConfig::CheckUuid() {
  if (uuid_[0] != '\0') return;
  GenerateUuid();
  LogI(kTag, "dialog without uuid use %s", uuid_);
}

void DialogConfig::GenerateUuid() {
  const std::string uuid = generateUuid();
  LogI(kTag, "random uuid=%s", uuid.c_str());
  CopyText(uuid_, uuid.c_str());
}

void DialogConfig::SetActionType(const char* type) {
  if (TextUtils::IsEmpty(type)) {
    LogW(kTag, "action type is empty");
    return;
  }
  CopyText(action_type_, type);
}

void DialogConfig::SetModel(const char* model) {
  if (TextUtils::IsEmpty(model)) {
    LogW(kTag, "model is empty");
    return;
  }
  CopyText(model_, model);
}

void DialogConfig::SetText2ActionExInfo(const char* info) {
  if (TextUtils::IsEmpty(info)) {
    LogW(kTag, "text2action ex info is empty");
    return;
  }
  const std::string text = info;
  const size_t newline = text.find('\n');
  LogI(kTag, "lenth %d pos %d", static_cast<int>(text.size()),
       newline == std::string::npos ? -1 : static_cast<int>(newline));
  // Only the first line feed is examined. "a\n" has size 2 and a feed at 1, so "a" is stored;
  // "a\nb\n" has its first feed at 1 but size 4, so it is kept whole, final feed included.
  if (newline != std::string::npos && newline + 1 == text.size()) {
    text2action_ex_info_ = text.substr(0, newline);
  } else {
    text2action_ex_info_ = text;
  }
}

void DialogConfig::SetUserData(const char* user_data) {
  if (TextUtils::IsEmpty(user_data)) {
    LogW(kTag, "ignore empty user_data");
    // Unlike the other text setters, empty input erases the old value; the flag makes GetUserData
    // answer null.
    has_user_data_ = false;
    user_data_.clear();
    return;
  }
  has_user_data_ = true;
  user_data_ = user_data;
}

void DialogConfig::SetAppKey(const char* key) {
  if (TextUtils::IsEmpty(key)) {
    LogW(kTag, "key is empty");
    return;
  }
  app_key_.SetTo(key);
}

void DialogConfig::SetToken(const char* token) {
  if (TextUtils::IsEmpty(token)) {
    LogW(kTag, "token is empty");
    return;
  }
  token_.SetTo(token);
}

int32_t DialogConfig::GetCarriedValue(int index) const {
  // An index outside 0 to 5 yields 0, which is also the default at indexes 2 to 4, so 0 does not
  // reveal a bad index.
  return index >= 0 && index < kCarriedValueCount ? carried_[index] : 0;
}

const char* DialogConfig::GetLocationLevel(int level) const {
  if (level < 0 || level >= kLocationLevels) {
    LogE(kTag, "illegal location level [0,3) but %d", level);
    return nullptr;
  }
  return location_levels_[level];
}

void DialogConfig::SetPerformanceMode(bool on, const char* list_path) {
  performance_mode_ = on;
  // A null path becomes empty text, so the former path is dropped; the path is stored even when
  // the mode is off.
  CopyText(performance_file_, list_path != nullptr ? list_path : "");
}

const char* DialogConfig::GetPerformanceFile() const {
  LogD(kTag, "GetPerformanceFile: %s", performance_file_);
  return performance_file_;
}

}  // namespace orv
