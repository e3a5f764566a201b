/*
 * Turns a JSON configuration file into the fields of one OrvConfig object and later answers
 * whether that object can be used. LoadJson reads the file, parses it, and passes the "orv_config"
 * and "audio_config" sections through KeyReader, which hides absent sections and unusable values
 * behind a false return. The caller of KeyReader then decides between a fallback and the value
 * already held, and this differs from key to key. Setters called before LoadJson can therefore be
 * overwritten by it, so values that must win are set afterwards. IsValid uses the path remembered
 * by a successful parse, or builds one from the workspace and environment number.
 */
#include "core/orv_config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/json_writer.h"

namespace {

constexpr const char* kTag = "OrvConfig";
constexpr int32_t kDefaultInitTimeoutS = 20;
// Must equal the number of ServiceMode values, which run from 0 without gaps; IsValid uses it as
// the upper bound.
constexpr uint32_t kServiceModeCount = 6;

// The array reference lets the compiler supply N, so the bound cannot disagree with the field. At
// most N - 1 bytes are copied and a terminator always follows: a 70-byte device id in the 64-byte
// field keeps its first 63 bytes. The text must not be null and must not overlap the field,
// because memcpy is used.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  const size_t n = std::min(std::strlen(text), N - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Where a key of the file is read from and how absent or unusable values are
// reported.
class KeyReader {
 public:
  // The section is borrowed, so the parsed root must outlive the reader. Null is allowed and makes
  // each key count as absent, which is how a missing section ends up with the defaults.
  explicit KeyReader(const Json::Value* section) : section_(section) {}

  // The present value of `key`, or null; a value of a kind that cannot be
  // read as `kind` is reported and counts as absent.
  bool Bool(const char* key, bool* out) const { return Read(key, out, orv::JsonAsBool); }
  bool Int(const char* key, int32_t* out) const { return Read(key, out, orv::JsonAsInt); }
  bool Text(const char* key, std::string* out) const { return Read(key, out, orv::JsonAsString); }

 private:
  // The type of `out` picks the matching converter signature, so the three readers share one path.
  // Absent and unconvertible both return false; the log line here tells them apart.
  template <typename T>
  bool Read(const char* key, T* out, bool (*convert)(const Json::Value&, T*)) const {
    const Json::Value* value = section_ == nullptr ? nullptr : orv::JsonMember(*section_, key);
    if (value == nullptr) return false;
    if (convert(*value, out)) return true;
    LogW(kTag, "%s has a wrong json type, ignored", key);
    return false;
  }

  const Json::Value* section_;
};

// Returns null both for an absent section and for one that is not an object, so callers can hand
// the result straight to KeyReader.
const Json::Value* Section(const Json::Value& root, const char* name) {
  const Json::Value* section = orv::JsonMember(root, name);
  if (section != nullptr && !section->isObject()) {
    LogW(kTag, "%s has a wrong json type, ignored", name);
    return nullptr;
  }
  return section;
}

// The value whose name matches `text` without regard to case, or -1.
int32_t FindName(const std::string& text, const char* const* names, int32_t count) {
  // The returned position is used directly as an enum value, so the order of the name table
  // matters. With the service modes, "KMODEASRMIX" matches the fourth name and gives 3, which is
  // kModeAsrMix.
  const std::string lower = Lower(text);
  for (int32_t i = 0; i < count; ++i) {
    if (lower == Lower(names[i])) return i;
  }
  return -1;
}

}  // namespace

OrvConfig::OrvConfig() = default;

// The constructor cannot report a failed load: the object is then left with defaults, and IsValid
// or IsJsonOpenFailed has to be asked.
OrvConfig::OrvConfig(const char* json_path, const char* workspace) : OrvConfig() { LoadJson(json_path, workspace); }

// The value is stored as given, negative or zero included.
void OrvConfig::SetTimeout(int type, int32_t ms) {
  switch (type) {
    case kTimeoutPartialResult: partial_result_timeout_ = ms; break;
    case kTimeoutRecognition: recognition_timeout_ = ms; break;
    case kTimeoutDialog: dialog_timeout_ = ms; break;
    case kTimeoutConnection: connection_timeout_ = ms; break;
    default: break;
  }
}

int32_t OrvConfig::GetTimeout(int type) const {
  switch (type) {
    case kTimeoutPartialResult: return partial_result_timeout_;
    case kTimeoutRecognition: return recognition_timeout_;
    case kTimeoutDialog: return dialog_timeout_;
    case kTimeoutConnection: return connection_timeout_;
    // A 0 does not prove that the type is unknown, since the partial-result time-out is 0 by
    // default.
    default: return 0;
  }
}

// An empty text cannot be used to clear the URL; the value held stays. The same holds for the
// other text setters below.
void OrvConfig::SetUrl(const char* url) {
  if (TextUtils::IsEmpty(url)) {
    LogW(kTag, "set empty url");
    return;
  }
  url_ = url;
}

void OrvConfig::SetToken(const char* token) {
  if (TextUtils::IsEmpty(token)) {
    LogW(kTag, "set empty token");
    return;
  }
  token_ = token;
}

void OrvConfig::SetKey(const char* key) {
  if (TextUtils::IsEmpty(key)) {
    LogW(kTag, "set empty key");
    return;
  }
  key_ = key;
}

void OrvConfig::SetDeviceId(const char* device_id) {
  if (TextUtils::IsEmpty(device_id)) {
    LogW(kTag, "set empty device");
    return;
  }
  CopyText(device_id_, device_id);
}

void OrvConfig::SetUpgradeFile(const char* upgrade_file) {
  if (TextUtils::IsEmpty(upgrade_file)) {
    LogW(kTag, "set empty upgrade file");
    return;
  }
  CopyText(upgrade_file_, upgrade_file);
}

void OrvConfig::SetWorkspace(const char* workspace) {
  if (TextUtils::IsEmpty(workspace)) {
    LogW(kTag, "set empty workspace");
    return;
  }
  CopyText(workspace_, workspace);
}

// Works in stages, and each early return keeps what was stored before it: read the file, take the
// given workspace, parse, remember the path, then read the keys.
void OrvConfig::LoadJson(const char* json_path, const char* workspace) {
  if (json_path == nullptr) return;
  std::string text;
  int open_error = 0;
  // Reset before the first check so that the flag describes this load and not an earlier one.
  json_open_failed_ = false;
  if (access(json_path, R_OK) != 0) {
    LogE(kTag, "%s cannot read or not exists", json_path);
    return;
  }
  if (!orv::ReadTextFile(json_path, &text, orv::kMaxConfigFileBytes, &open_error)) {
    LogE(kTag, "%s cannot read or not exists", json_path);
    // A read that fails without an open error, leaving open_error at 0, does not raise the flag.
    if (open_error != 0) {
      LogE(kTag, "%s cannot be opened: %s", json_path, std::strerror(open_error));
      json_open_failed_ = true;
    }
    return;
  }
  LogI(kTag, "Json path is %s", json_path);
  if (!TextUtils::IsEmpty(workspace)) {
    LogI(kTag, "workspace is %s", workspace);
    // Stored before parsing, so the workspace survives a malformed file. A non-empty "workspace"
    // key in the file replaces it further down.
    CopyText(workspace_, workspace);
  }
  Json::Value root;
  if (!orv::ParseJson(text, orv::JsonParseMode::kLenient, &root)) {
    LogE(kTag, "wrong json format in %s.", json_path);
    return;
  }
  // Set only once parsing has succeeded; after a parse failure IsValid does not check the rejected
  // file on account of this load.
  json_path_.SetTo(json_path);

  std::string assets;
  const Json::Value* assets_value = orv::JsonMember(root, "assets_version");
  if (assets_value == nullptr || !assets_value->isString()) {
    LogW(kTag, "no assets_version !!!");
  } else {
    assets = assets_value->asString();
    LogI(kTag, "assets version is %s", assets.c_str());
    TextUtils::SetAssetsVersion(assets);
  }

  const KeyReader keys(Section(root, "orv_config"));

  // An absent key leaves the held time-out alone, unlike the switches below, which are reset to
  // their fallback.
  if (!keys.Int("wwv_timeout_main", &wwv_timeout_main_)) LogW(kTag, "no wwv_timeout_main config");
  if (!keys.Int("wwv_timeout_oneshot", &wwv_timeout_oneshot_)) LogW(kTag, "no wwv_timeout_oneshot config");

  struct Switch {
    const char* key;
    bool OrvConfig::*field;
    bool fallback;
    const char* absent;
  };
  // Member pointers belong to the class and not to one object, so a single static table serves all
  // instances.
  static const Switch kFirstSwitches[] = {
      {"enable_save_waves", &OrvConfig::enable_save_waves_, false,
       "cannot find enable_save_waves! use default enable_save_waves false."},
      {"enable_save_logs", &OrvConfig::enable_save_logs_, false,
       "cannot find enable_save_logs! use default enable_save_logs false."},
      {"force_cloud_vad", &OrvConfig::force_cloud_vad_, false,
       "cannot find enable_always_cloud_vad! use default false"},
      {"enable_wwv", &OrvConfig::enable_wwv_, true, "cannot find enable wwv! use default enable_wwv true"},
      {"debug_wwv", &OrvConfig::debug_wwv_, false, "cannot find debug_wwv! use default debug_wwv false"},
      {"enable_dialog", &OrvConfig::enable_dialog_, true, "cannot find enable_dialog! use default enable_dialog true"},
      {"debug_sr", &OrvConfig::debug_sr_, false, "cannot find debug_sr! use default debug_sr false"},
      {"enable_profile", &OrvConfig::enable_profile_, false, "cannot find enable_profile! use default false"},
      {"enable_recorder_by_user", &OrvConfig::enable_recorder_by_user_, true,
       "cannot find enable_recorder_by_user! use default true"},
      {"enable_recorder_to_user", &OrvConfig::enable_recorder_to_user_, false,
       "cannot find enable_recorder_to_user! use default false"},
      {"enable_orv_bp", &OrvConfig::enable_orv_bp_, false, "cannot find enable_orv_bp! use default false"},
      {"enable_player_to_user", &OrvConfig::enable_player_to_user_, true,
       "cannot find enable_player_to_user! use default true"},
      {"enable_callback_recording", &OrvConfig::enable_callback_recording_, true,
       "cannot find enable_callback_recording! use default true"},
  };
  for (const Switch& s : kFirstSwitches) {
    if (!keys.Bool(s.key, &(this->*s.field))) {
      LogW(kTag, "%s", s.absent);
      // Written even if a setter or an earlier load had chosen another value.
      this->*s.field = s.fallback;
    } else if (s.field == &OrvConfig::enable_dialog_) {
      LogW(kTag, "read enable dialog %d", enable_dialog_ ? 1 : 0);
    }
  }

  struct Text {
    const char* key;
    char* field;
    size_t size;
    const char* absent;
    const char* empty;
  };
  // Holds pointers into this object's own buffers, so it must be built on each call; a static
  // table would keep writing into the first object loaded.
  const Text texts[] = {
      {"device", device_id_, sizeof(device_id_), "cannot find device!", "set empty device"},
      {"device_model", device_model_, sizeof(device_model_), "cannot find device_model from config",
       "set empty device_model"},
      {"device_brand", device_brand_, sizeof(device_brand_), "cannot find device_brand from config",
       "set empty device_brand"},
      {"device_type", device_type_, sizeof(device_type_), "cannot find device_type! set empty device_type.",
       "set empty device_type"},
      {"device_imei", device_imei_, sizeof(device_imei_), "cannot find device_imei! set empty device_imei.",
       "set empty device_imei"},
      {"user", user_, sizeof(user_), "cannot find user! set empty location.", "set empty location"},
      {"user_version", user_version_, sizeof(user_version_), "cannot find user_version! set empty user_version.",
       "set empty user version"},
  };
  for (const Text& t : texts) {
    std::string value;
    if (!keys.Text(t.key, &value)) {
      // The field is left as it was, here and for an empty value.
      LogW(kTag, "%s", t.absent);
    } else if (value.empty()) {
      LogW(kTag, "%s", t.empty);
    } else {
      // Same cut as CopyText, done by hand because the field is only a pointer here and its size
      // comes from the table.
      const size_t n = std::min(value.size(), t.size - 1);
      std::memcpy(t.field, value.data(), n);
      t.field[n] = '\0';
    }
  }

  std::string value;
  if (keys.Text("workspace", &value) && !value.empty()) CopyText(workspace_, value.c_str());

  // The order must follow the ServiceMode values, because the index found is stored as the mode.
  static const char* const kServiceModes[] = {"kModeFullMix",  "kModeFullCloud", "kModeFullLocal",
                                              "kModeAsrMix",   "kModeAsrCloud",  "kModeAsrLocal"};
  value.clear();
  if (!keys.Text("service_mode", &value)) {
    LogW(kTag, "cannot find ServiceMode! use default ServiceMode kModeAsrCloud.");
    service_mode_ = kModeAsrCloud;
  } else {
    // A present but empty name matches nothing, gives -1 and ends at the default as well.
    service_mode_ = FindName(value, kServiceModes, static_cast<int32_t>(std::size(kServiceModes)));
    if (service_mode_ < 0) {
      // The refused text is named (cut short) so that a number written where a
      // name belongs is seen at once.
      if (!value.empty()) LogW(kTag, "ServiceMode \"%.32s\" is not a mode name", value.c_str());
      LogW(kTag, "use default ServiceMode kModeAsrCloud.");
      service_mode_ = kModeAsrCloud;
    }
  }

  // Indexed by TtsMode: local 0, mix 1, cloud 2.
  static const char* const kTtsModes[] = {"kModeTtsLocal", "kModeTtsMix", "kModeTtsCloud"};
  value.clear();
  if (!keys.Text("tts_mode", &value)) {
    LogW(kTag, "cannot find TtsMode! use default TtsMode kModeTtsCloud.");
    tts_mode_ = kModeTtsCloud;
  } else {
    tts_mode_ = FindName(value, kTtsModes, static_cast<int32_t>(std::size(kTtsModes)));
    if (tts_mode_ < 0) {
      LogW(kTag, "use default TtsMode kModeTtsCloud.");
      tts_mode_ = kModeTtsCloud;
    }
  }

  static const char* const kLogLevels[] = {"kLogLevelVerbose", "kLogLevelDebug", "kLogLevelInfo",
                                           "kLogLevelWarning", "kLogLevelError", "kLogLevelNone"};
  value.clear();
  if (!keys.Text("log_level", &value)) {
    LogW(kTag, "cannot find log_level! use default log_level kLogLevelVerbose.");
    log_level_ = kLogLevelVerbose;
  } else if (value.empty()) {
    LogW(kTag, "use default log_level kLogLevelVerbose");
    log_level_ = kLogLevelVerbose;
  } else {
    // The position in kLogLevels becomes the level, so a new name must go in at the place of its
    // value.
    log_level_ = FindName(value, kLogLevels, static_cast<int32_t>(std::size(kLogLevels)));
    if (log_level_ < 0) {
      LogW(kTag, "use default log_level kLogLevelVerbose.");
      log_level_ = kLogLevelVerbose;
    }
  }

  const KeyReader audio(Section(root, "audio_config"));
  value.clear();
  if (!audio.Text("debug", &value)) {
    LogW(kTag, "cannot find [audio_config][debug]! use default false.");
    recorder_save_ = false;
    player_save_ = false;
  } else if (value.empty()) {
    LogW(kTag, "use default recorder_save and speaker_save false.");
    recorder_save_ = false;
    player_save_ = false;
  } else {
    // The value is searched for words, not compared whole, so "Mic,Speaker" turns on both.
    const std::string lower = Lower(value);
    if (lower.find("mic") != std::string::npos) {
      recorder_save_ = true;
      LogW(kTag, "use recorder_save true.");
    }
    if (lower.find("speaker") != std::string::npos) {
      player_save_ = true;
      LogW(kTag, "use player_save true.");
    }
    // Tested last so that "none" wins over the other words: "mic none" ends with both switches
    // off.
    if (lower.find("none") != std::string::npos) {
      recorder_save_ = false;
      player_save_ = false;
      LogW(kTag, "use recorder_save and player_save false.");
    }
  }

  if (!keys.Bool("enable_update_audio", &enable_update_audio_)) {
    LogW(kTag, "cannot find enable_update_audio! use default enable_update_audio true.");
    enable_update_audio_ = true;
  }

  if (!keys.Int("init_timeout", &init_timeout_)) {
    LogW(kTag, "cannot find init_timeout! use default init_timeout 20s.");
    init_timeout_ = kDefaultInitTimeoutS;
  } else if (init_timeout_ < 1) {
    LogW(kTag, "orv_init_timeout(%d) is invalid, use default 20s", init_timeout_);
    init_timeout_ = kDefaultInitTimeoutS;
  }

  // The ring buffers are allocated with these sizes: only a positive size
  // replaces the one held.
  const struct {
    const char* key;
    int32_t* field;
  } ring_buffers[] = {{"mic_ringbuf_size", &mic_ringbuf_size_}, {"ref_ringbuf_size", &ref_ringbuf_size_}};
  for (const auto& ring : ring_buffers) {
    // Read into a local first, so a size of 0 or below never reaches the field.
    int32_t size = 0;
    if (!keys.Int(ring.key, &size)) continue;
    LogI(kTag, "%s %d", ring.key, size);
    if (size > 0) {
      *ring.field = size;
    } else {
      LogW(kTag, "%s %d is invalid, keep %d", ring.key, size, *ring.field);
    }
  }

  // No fallback is written: without the key the current setting stays.
  if (keys.Bool("enable_aec", &enable_aec_)) LogI(kTag, "json_enable_aec %d", enable_aec_ ? 1 : 0);
}

// Checks run from the workspace to the file to the mode and stop at the first failure. The URL,
// key, token and device id are not examined.
bool OrvConfig::IsValid() const {
  if (workspace_[0] == '\0') {
    LogD(kTag, "workspace is empty");
    return false;
  }
  if (access(workspace_, R_OK) != 0) {
    LogE(kTag, "workspace cannot read");
    return false;
  }
  // The file that was loaded is the one that must stay readable; without one
  // the environment's file name is checked.
  std::string json = json_path_.c_str();
  if (json.empty()) {
    json = workspace_;
    // With workspace "/data/ws", environment number 3 gives "/data/ws/orv_3.json", while 0 or a
    // negative number gives "/data/ws/orv.json".
    json += env_number_ <= 0 ? std::string("/orv.json") : "/orv_" + std::to_string(env_number_) + ".json";
  }
  if (access(json.c_str(), R_OK) != 0) {
    LogE(kTag, "json config cannot read %s", json.c_str());
    return false;
  }
  // The unsigned cast covers both ends in one comparison: -1 becomes 4294967295 and is refused
  // like 6. It is needed because SetServiceMode stores what it is given.
  if (static_cast<uint32_t>(service_mode_) >= kServiceModeCount) {
    LogD(kTag, "mode invalid");
    return false;
  }
  return true;
}
