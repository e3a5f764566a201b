/*
 * Fills the synthesis parameter record from text values given by key and from the JSON parameter
 * file, and turns fields back into text. SetParam and ReadParaFromCfg write the same record, so
 * for a field both touch the later call wins. They treat bad numbers differently: SetParam clamps,
 * resets or refuses them, while the file reader falls back to a file default. A debug path from
 * either way passes through HoldDebugFolder, which matches the held folder to the path and the
 * dump switch. GetParam builds its answer in one member, so each call replaces the text of the one
 * before.
 */
#include "tts/tts_params.h"

#include <json/value.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/err_mgr.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/private_file.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "tts/context_mgr.h"
#include "tts/effector/effects.h"
#include "tts/tts_codes.h"
#include "tts/tts_sound_mgr.h"

// The row index is not the id in the last two rows: "lumira" is at index 4 with id 5, "darvik" at
// index 5 with id 4. A lookup must compare the id field.
const TtsNamedId kTtsVoices[6] = {{0, "tembrel"}, {1, "sorwin"}, {2, "pellidor"},
                                  {3, "vyx"},     {5, "lumira"}, {4, "darvik"}};
const TtsNamedId kTtsNetworkStatuses[6] = {{0, "broken"}, {1, "poor"}, {2, "good"}, {0, ""}, {0, ""}, {0, ""}};
const TtsNamedId kTtsSources[5] = {{0, "none"}, {1, "cloud"}, {2, "local"}, {3, "cache"}, {4, "record"}};

namespace {

using CorvTts::kTtsErrBgmValue;
using CorvTts::kTtsErrCacheValue;
using CorvTts::kTtsErrInvalidParam;
using CorvTts::kTtsErrNullValue;
using CorvTts::kTtsErrOpenFile;

const char kTag[] = "TtsParamsMgr";
const char kFileName[] = "parameter.cfg";
const char kLogFileName[] = "/debug_tts.log";
const char kCacheDirSuffix[] = "/ttscache";
const char kCacheListSuffix[] = "/tts_cache_list.json";
// Rows of the network table that carry a name.
constexpr int kNamedNetworkRows = 3;

// atoi's reading: leading digits count, anything else gives 0; out-of-range
// values are clamped instead of being undefined.
int DecimalInt(const char* text) {
  errno = 0;
  // For digits beyond the range of long, strtol itself returns the nearest limit, so the two tests
  // below still clamp: "99999999999" gives INT_MAX.
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Text without a leading number gives 0, and strtod also accepts "nan" and "inf", so callers that
// need a range must test for it in a way that NaN fails.
double DecimalFraction(const char* text) { return std::strtod(text, nullptr); }

bool Flag(const char* text) { return DecimalInt(text) != 0; }


// Helpers for the parameter file: every value is logged, found or not.
bool FileInt(const Json::Value& object, const char* name, int fallback, int* out) {
  const Json::Value* v = orv::JsonMember(object, name);
  // A value of another type, or one too large for an int, counts as missing and gives the
  // fallback.
  if (v != nullptr && v->isInt()) {
    *out = v->asInt();
    LogI(kTag, "set %s = %d", name, *out);
    return true;
  }
  *out = fallback;
  LogW(kTag, "%s use default val %d", name, fallback);
  return false;
}

bool FileText(const Json::Value& object, const char* name, const char* fallback, std::string* out) {
  const Json::Value* v = orv::JsonMember(object, name);
  if (v != nullptr && v->isString()) {
    *out = v->asString();
    LogI(kTag, "set %s = %s", name, out->c_str());
    return true;
  }
  *out = fallback;
  LogW(kTag, "%s use default val %s", name, fallback);
  return false;
}

bool FileFloat(const Json::Value& object, const char* name, float fallback, float* out) {
  const Json::Value* v = orv::JsonMember(object, name);
  // The isBool test keeps a JSON true from being read as 1.0, whatever isNumeric counts as a
  // number.
  if (v != nullptr && v->isNumeric() && !v->isBool()) {
    *out = static_cast<float>(v->asDouble());
    LogI(kTag, "GetValueFloat:set %s:%f", name, *out);
    return true;
  }
  *out = fallback;
  LogW(kTag, "%s use default val %f", name, fallback);
  return false;
}

bool FileOn(const Json::Value& object, const char* name, bool fallback, bool* out) {
  const Json::Value* v = orv::JsonMember(object, name);
  // Only a JSON true or false is taken here; a 1 gives the fallback. FileFlag is the counterpart
  // for switches written as numbers.
  if (v != nullptr && v->isBool()) {
    *out = v->asBool();
    LogI(kTag, "set %s = %d", name, *out ? 1 : 0);
    return true;
  }
  *out = fallback;
  LogW(kTag, "%s use default val %d", name, fallback ? 1 : 0);
  return false;
}

// A file value that reaches the effect chain or the gain must lie in the
// range SetParam applies; otherwise the file default stays.
void FileRangedFloat(const Json::Value& object, const char* name, float fallback, float low, float high, float* out) {
  FileFloat(object, name, fallback, out);
  // Written as a negated range test so that NaN, for which both comparisons are false, is replaced
  // too. A speed_level of 3.0 in the file becomes the default 1.0, whereas SetParam would clamp it
  // to 2.0.
  if (!(*out >= low && *out <= high)) {
    LogW(kTag, "%s=%f out of range [%f, %f]; use default val %f", name, *out, low, high, fallback);
    *out = fallback;
  }
}

void FileFlag(const Json::Value& object, const char* name, bool* out) {
  // Expects an integer, where nonzero means on. A missing entry or a JSON true is not an integer,
  // so it leaves the fallback 0 and the flag ends up false, even if the record had it true before.
  int value = 0;
  FileInt(object, name, 0, &value);
  *out = value != 0;
}

}  // namespace

int TtsParamsMgr::SetParam(const char* key, const char* value) {
  if (key == nullptr) {
    LogW(kTag, "key is nullptr");
    return kTtsErrInvalidParam;
  }
  if (value == nullptr) {
    LogW(kTag, "key:%s.value is nullptr", key);
    return kTtsErrNullValue;
  }
  // The name rules and the hidden copy only for a line that is written.
  if (IsLogWritten(kLogLevelVerbose)) {
    // For a secret name the key alone is logged, so the value never reaches the line.
    if (orv::IsSecretName(key)) {
      LogV(kTag, "set param:key=%s", key);
    } else {
      LogV(kTag, "set param:key=%s,value=%s", key, orv::LoggableParam(key, value).c_str());
    }
  }
  TtsParams& p = params_;
  int result = 0;
  auto is = [key](const char* name) { return std::strcmp(key, name) == 0; };
  if (is("debug_level")) {
    SetLogLevel(DecimalInt(value));
  } else if (is("debug_path")) {
    p.debug_path = value;
    // Must follow the assignment, because the new path is compared with the one held. With
    // save_wav off this call only lets go of a folder held before.
    HoldDebugFolder();
  } else if (is("font_name")) {
    p.font_name = value;
  } else if (is("extend_front_end")) {
    p.extend_front_end = value;
  } else if (is("extend_font_name")) {
    // Splits at the first colon, so the resource part may contain more of them: "anna:/res/a:b"
    // gives the name "anna" and the resource "/res/a:b". The pending flag is raised only for a
    // well-formed value.
    const char* colon = std::strchr(value, ':');
    if (colon == nullptr) {
      LogW(kTag, "font value:%s", value);
      result = kTtsErrNullValue;
    } else {
      p.extend_font_name.assign(value, colon);
      p.extend_font_resource = colon + 1;
      p.extend_font_pending = true;
    }
  } else if (is("sample_rate")) {
    p.sample_rate = DecimalInt(value);
  } else if (is("encode_type")) {
    p.encode_type = value;
  } else if (is("mode_type")) {
    p.mode_type = DecimalInt(value);
  } else if (is("speed_level")) {
    double v = DecimalFraction(value);
    // Clamps to the nearer limit: "3" gives 2.0 and "0.1" gives 0.5. Text that is no number reads
    // as 0 and so becomes 0.5, and NaN fails both comparisons and ends there as well.
    p.speed_level = v > kTtsMaxSpeed ? kTtsMaxSpeed : (v >= kTtsMinSpeed ? static_cast<float>(v) : kTtsMinSpeed);
  } else if (is("pitch_level")) {
    double v = DecimalFraction(value);
    // Unlike speed and volume, a pitch out of range is not clamped but reset to 0: "600" gives 0,
    // not 500.
    p.pitch_level = (v >= kTtsMinPitch && v <= kTtsMaxPitch) ? static_cast<float>(v) : 0.0f;
  } else if (is("volume")) {
    double v = DecimalFraction(value);
    p.volume = v > kTtsMaxVolume ? kTtsMaxVolume : (v >= kTtsMinVolume ? static_cast<float>(v) : kTtsMinVolume);
  } else if (is("highpass")) {
    // The value goes into the effect text: it must be the filter's own
    // values and nothing that could add an effect of its own.
    if (*value == '\0' || corv_effector::IsFilterValue(value, TtsSoundMgr::kEffectRate)) {
      p.highpass = value;
    } else {
      LogW(kTag, "refused %s=%s: not a filter value; the previous value stays", key, LogExcerpt(value).c_str());
      result = kTtsErrInvalidParam;
    }
  } else if (is("play_audio")) {
    p.play_audio = Flag(value);
  } else if (is("is_playing")) {
    p.is_playing = Flag(value);
  } else if (is("is_nus")) {
    p.is_nus = Flag(value);
  } else if (is("wait_time")) {
    p.wait_time = DecimalInt(value);
  } else if (is("agc")) {
    p.agc = Flag(value);
  } else if (is("stream")) {
    p.stream = Flag(value);
  } else if (is("token")) {
    p.token = value;
  } else if (is("url")) {
    p.url = value;
  } else if (is("appkey")) {
    p.appkey = value;
  } else if (is("ticket")) {
    p.ticket = value;
  } else if (is("context")) {
    // The record keeps what NormalizeContext returns for the process-wide context and this value,
    // not the raw text.
    p.context = ContextMgr::NormalizeContext(ContextMgr::GlobalContext(), value);
  } else if (is("system")) {
    p.system = value;
  } else if (is("host")) {
    p.host = value;
  } else if (is("direct_host")) {
    // Only the exact text "true" turns this on; "1" counts as off. Turning it off also clears the
    // host, so a host that is still wanted must be set again afterwards.
    if (std::strcmp(value, "true") == 0) {
      p.direct_host = true;
    } else {
      p.direct_host = false;
      p.host.clear();
    }
  } else if (is("outside_bgm")) {
    p.outside_bgm = Flag(value);
  } else if (is("bgm")) {
    const char* colon = std::strchr(value, ':');
    // "off" clears the switch alone and keeps the last volume and file. Otherwise the text before
    // the first colon is the volume and the rest the file: "0.5:/m/a.wav" gives 0.5 and
    // "/m/a.wav".
    if (std::strcmp(value, "off") == 0) {
      p.bgm.on = false;
    } else if (colon == nullptr) {
      LogW(kTag, "bgm value:%s", value);
      result = kTtsErrBgmValue;
    } else {
      LogW(kTag, "bgm on:%s", value);
      p.bgm.volume = static_cast<float>(DecimalFraction(std::string(value, colon).c_str()));
      p.bgm.file = colon + 1;
      p.bgm.on = true;
    }
  } else if (is("networkstatus")) {
    int match = -1;
    // Stops before the unnamed rows, since an empty value would match their empty names. In the
    // named rows the index equals the id, so the index can be stored as the status: "good" gives
    // 2.
    for (int i = 0; i < kNamedNetworkRows; ++i) {
      if (std::strcmp(value, kTtsNetworkStatuses[i].name) == 0) match = i;
    }
    if (match < 0) {
      ErrMgr::ReportError(kTtsErrInvalidParam, kTag, "check net work value:%s", value);
      result = kTtsErrInvalidParam;
    } else {
      p.network_status = match;
    }
  } else if (is("httpdns_timeout")) {
    p.httpdns_timeout = DecimalInt(value);
  } else if (is("localdns_timeout")) {
    p.localdns_timeout = DecimalInt(value);
  } else if (is("recv_timeout")) {
    p.recv_timeout = DecimalInt(value);
  } else if (is("cache")) {
    const char* colon = std::strchr(value, ':');
    if (std::strcmp(value, "off") == 0) {
      p.cache.on = false;
    } else if (colon == nullptr) {
      LogW(kTag, "cache value:%s", value);
      result = kTtsErrCacheValue;
    } else {
      LogV(kTag, "cache on:%s", value);
      // "200:/var/c" gives size 200, directory "/var/c" and list file
      // "/var/c/tts_cache_list.json". The directory is used as given, without the "/ttscache" that
      // the parameter file's save_path gets.
      p.cache.max_cache_size = DecimalInt(std::string(value, colon).c_str());
      p.cache.directory = colon + 1;
      p.cache.list_file = p.cache.directory + kCacheListSuffix;
      LogV(kTag, "cache size:%d", p.cache.max_cache_size);
    }
    // The leading number is also the switch: "200:/var/c" reads as 200 and turns the cache on,
    // while "0:/var/c" and "off" read as 0 and turn it off.
    p.cache.on = Flag(value);
  } else if (is("ssml_punctuation")) {
    p.ssml_punctuation = Flag(value);
  } else if (is("ssml_personalrecording")) {
    p.ssml_personalrecording = Flag(value);
  } else if (is("ssml_partial_match")) {
    p.ssml_partial_match = Flag(value);
  } else if (is("enable_subtitle")) {
    p.enable_subtitle = Flag(value);
  } else {
    result = kTtsErrInvalidParam;
  }
  // Written for refused values too, so this line in a log does not show that the value was taken;
  // the result does.
  LogW(kTag, "set done");
  return result;
}

const char* TtsParamsMgr::GetParam(const char* key) {
  // Clearing comes first, so even a call with a null key ends the validity of the text returned
  // before. A key not listed below, including some that SetParam accepts such as "bgm", gives an
  // empty text rather than null.
  answer_.clear();
  if (key == nullptr) {
    LogW(kTag, "key is nullptr");
    return nullptr;
  }
  const TtsParams& p = params_;
  auto is = [key](const char* name) { return std::strcmp(key, name) == 0; };
  if (is("font_name")) {
    answer_ = p.font_name;
  } else if (is("encode_type")) {
    answer_ = p.encode_type;
  } else if (is("token")) {
    answer_ = p.token;
  } else if (is("url")) {
    answer_ = p.url;
  } else if (is("appkey")) {
    answer_ = p.appkey;
  } else if (is("ticket")) {
    answer_ = p.ticket;
  } else if (is("mode_type")) {
    answer_ = IntToString(p.mode_type);
  } else if (is("wait_time")) {
    answer_ = IntToString(p.wait_time);
  } else if (is("sample_rate")) {
    answer_ = IntToString(p.sample_rate);
  } else if (is("speed_level")) {
    answer_ = FloatToString(p.speed_level);
  } else if (is("pitch_level")) {
    answer_ = FloatToString(p.pitch_level);
  } else if (is("volume")) {
    answer_ = FloatToString(p.volume);
  } else if (is("is_nus")) {
    answer_ = p.is_nus ? "1" : "0";
  } else if (is("play_audio")) {
    answer_ = p.play_audio ? "1" : "0";
  } else if (is("agc")) {
    answer_ = p.agc ? "1" : "0";
  } else if (is("error_code")) {
    // The two error keys are answered from the error manager, not from this handle's record.
    answer_ = ErrMgr::GetLatestCode();
  } else if (is("error_msg")) {
    answer_ = ErrMgr::GetErrorTrace();
  }
  if (IsLogWritten(kLogLevelInfo) && !orv::IsSecretName(key)) LogI(kTag, "param val=%s", LogExcerpt(answer_).c_str());
  return answer_.c_str();
}

void TtsParamsMgr::HoldDebugFolder(bool for_log) {
  // Neither dumps nor a log need the folder, so a hold left from an earlier setting is dropped.
  if (!params_.save_wav && !for_log) {
    ReleaseDebugFolder();
    return;
  }
  // An unchanged path keeps the folder already held instead of opening the path again, which could
  // by now lead elsewhere.
  if (debug_folder_ && debug_folder_path_ == params_.debug_path) return;
  // Made owner-only when missing, as the dialog side makes its default debug
  // folder, and held: the dumps and the log reach it through its descriptor,
  // never a link put at its path later. A link or a folder not ours, or a
  // folder that cannot be made, is refused and the refusal held: no dump or
  // log below it.
  orv::MakeDebugFolder(params_.debug_path.empty() ? "./" : params_.debug_path, kTag, &debug_folder_);
  // Stores debug_path as set, not the "./" used in place of an empty one; otherwise the comparison
  // above would never match for an empty path.
  debug_folder_path_ = params_.debug_path;
}

void TtsParamsMgr::ReleaseDebugFolder() {
  debug_folder_.reset();
  debug_folder_path_.clear();
}

bool TtsParamsMgr::ReadParaFromCfg(const char* directory, int* error) {
  LogI(kTag, "ReadParaFromCfg[begin]");
  // Set before the first return, so the caller never reads a stale code.
  if (error != nullptr) *error = 0;
  if (directory == nullptr) {
    LogI(kTag, "cfg_path is nullptr; use default value");
    LogI(kTag, "parse json failed; use default value");
    return false;
  }
  std::string path = std::string(directory) + "/" + kFileName;
  std::string text;
  int open_error = 0;
  if (!orv::ReadTextFile(path, &text, orv::kMaxConfigFileBytes, &open_error)) {
    // Tells a file that exists but cannot be opened, which is reported as an error, from one that
    // is missing, for which the defaults are the normal outcome and the error stays 0.
    if (open_error != 0 && access(path.c_str(), F_OK) == 0) {
      ErrMgr::ReportError(CorvTts::kTtsErrOpenFile, kTag, "%s cannot be opened: %s", path.c_str(),
                          std::strerror(open_error));
      if (error != nullptr) *error = CorvTts::kTtsErrOpenFile;
      return false;
    }
    LogW(kTag, "can't access %s , use default value", path.c_str());
    LogW(kTag, "parse json failed; use default value");
    LogI(kTag, "parse json failed; use default value");
    return false;
  }
  LogI(kTag, "read tts parameter from %s", path.c_str());
  Json::Value root;
  // Nothing has been written to the record yet, so malformed JSON, or a root that is not an
  // object, leaves it exactly as it was.
  if (!orv::ParseJson(text, orv::JsonParseMode::kLenient, &root) || !root.isObject()) {
    LogW(kTag, "wrong json format for parameter.cfg , use default value");
    LogI(kTag, "ReadParaFromCfg[done]");
    return true;
  }
  TtsParams& p = params_;
  // Entries tested in place like this one keep the record's value when missing or of the wrong
  // type. Those read through the File helpers are overwritten with the fallback instead.
  if (const Json::Value* v = orv::JsonMember(root, "mode_type")) {
    if (v->isInt()) {
      p.mode_type = v->asInt();
      LogI(kTag, "set mode_type = %d", p.mode_type);
    }
  }
  if (const Json::Value* debug = orv::JsonMember(root, "debug_info")) {
    if (debug->isObject()) {
      int debug_level = 0;
      FileInt(*debug, "debug_level", 0, &debug_level);  // read, not applied
      FileText(*debug, "debug_path", "./", &p.debug_path);
      if (const Json::Value* v = orv::JsonMember(*debug, "save_wav")) {
        if (v->isBool()) p.save_wav = v->asBool();
      }
      const Json::Value* save_log = orv::JsonMember(*debug, "save_log");
      const bool log = save_log != nullptr && save_log->isBool() && save_log->asBool();
      // Comes after debug_path and save_wav are read, since it depends on both, and before the log
      // is opened in that folder. Passing the log switch keeps the folder held even with the dumps
      // off.
      HoldDebugFolder(log);
      if (log) {
        std::string log_path = p.debug_path + kLogFileName;
        int opened = OpenLogFile(log_path.c_str());
        // A log that cannot be opened is reported, but reading goes on and the function still
        // returns true.
        if (opened != 0) {
          ErrMgr::ReportError(kTtsErrOpenFile, kTag, "open %s failed error code %d", log_path.c_str(), opened);
        } else {
          LogV(kTag, "save log to %s", log_path.c_str());
        }
      }
    }
  }
  if (const Json::Value* v = orv::JsonMember(root, "encode_type")) {
    if (v->isString()) {
      p.encode_type = v->asString();
      LogI(kTag, "set encode_type = %s", p.encode_type.c_str());
    }
  }
  if (const Json::Value* v = orv::JsonMember(root, "smart_engine")) {
    if (v->isInt()) {
      p.smart_engine = v->asInt();
      LogI(kTag, "set smart_engine = %d", p.smart_engine);
    }
  }
  if (const Json::Value* common = orv::JsonMember(root, "common_info")) {
    if (common->isObject()) {
      // These fallbacks are the file's own and differ in part from the record's: a "common_info"
      // without "volume" gives 2.0 and without "pitch_level" 1.0, while a file with no
      // "common_info" leaves 1.0 and 0.0 in a fresh record.
      FileRangedFloat(*common, "pitch_level", 1.0f, kTtsMinPitch, kTtsMaxPitch, &p.pitch_level);
      FileRangedFloat(*common, "speed_level", 1.0f, kTtsMinSpeed, kTtsMaxSpeed, &p.speed_level);
      FileInt(*common, "sample_rate", 16000, &p.sample_rate);
      FileFlag(*common, "play_audio", &p.play_audio);
      FileFlag(*common, "callback_raw_data", &p.callback_raw_data);
      FileRangedFloat(*common, "volume", 2.0f, kTtsMinVolume, kTtsMaxVolume, &p.volume);
      FileText(*common, "font_name", "sorwin", &p.font_name);
      FileInt(*common, "wait_time", 2000, &p.wait_time);
      FileFlag(*common, "agc", &p.agc);
      FileFlag(*common, "ssml_personalrecording", &p.ssml_personalrecording);
      FileFlag(*common, "ssml_punctuation", &p.ssml_punctuation);
      FileFlag(*common, "ssml_partial_match", &p.ssml_partial_match);
      FileFlag(*common, "stream", &p.stream);
    }
  }
  const Json::Value* cache = orv::JsonMember(root, "cache");
  if (cache == nullptr || !cache->isObject()) {
    LogW(kTag, "tts cache use default value");
  } else {
    FileOn(*cache, "on", false, &p.cache.on);
    std::string mode;
    FileText(*cache, "mode", "cmd", &mode);
    // Only "auto" changes the field; another mode leaves the earlier value instead of resetting it
    // to 0.
    if (mode == "auto") p.cache.auto_mode = 1;
    FileInt(*cache, "max_cache_size", 0, &p.cache.max_cache_size);
    std::string save_path;
    FileText(*cache, "save_path", "./", &save_path);
    // A save_path of "/data" gives the directory "/data/ttscache" and the list file
    // "/data/ttscache/tts_cache_list.json". The default "./" gives ".//ttscache", where the
    // doubled slash does no harm.
    p.cache.directory = save_path + kCacheDirSuffix;
    p.cache.list_file = p.cache.directory + kCacheListSuffix;
    FileText(*cache, "format", "mp3", &p.cache.format);
  }
  const Json::Value* font = orv::JsonMember(root, "font");
  if (font != nullptr && font->isObject()) {
    FileOn(*font, "on", false, &p.font.on);
    std::string mode;
    FileText(*font, "mode", "cmd", &mode);
    // As with the cache mode, "time" sets the field and no other text clears it.
    if (mode == "time") p.font.time_mode = 1;
    FileText(*font, "save_path", "", &p.font.save_path);
  }
  LogI(kTag, "ReadParaFromCfg[done]");
  return true;
}
