/*
 * Turns the configuration, the dialog and the context into text parameters that go to the local
 * engine one by one through AsrCeiIf. WriteInitKeys sends identity, log and debug settings;
 * WriteUploadKeys asks for or turns off each kind of recording upload whose counter is still below
 * 1. OnUpload closes the loop: a state 1 notice is answered with text in the caller's buffer, and
 * a state 2 notice switches the upload's keys off and raises the counter that WriteUploadKeys
 * tests. No method here sets a counter back, so an upload once counted stays out of later starts
 * of the same object.
 */
#include "engine/local_engine_keys.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/orv_config.h"
#include "core/text_utils.h"
#include "engine/asr_cei_if.h"
#include "engine/dialog_config.h"
#include "engine/vad_modes.h"
#include "tts/ttssdk_itf.h"

namespace orv {
namespace {

constexpr const char* kTag = "AsrEngine";
constexpr const char* kHandlerTag = "AsrEngineHandler";

// The two scales order their levels differently, so the number cannot be passed through: 0 becomes
// 3, 1 becomes 0, 2 stays 2 and 3 becomes 1. A level outside 0 to 3 is sent as 0, the same as
// level 1.
int32_t MapLogLevel(int32_t level) {
  switch (level) {
    case 0: return 3;
    case 1: return 0;
    case 2: return 2;
    case 3: return 1;
    default: return 0;
  }
}

}  // namespace

// strtol stops at the first character it cannot use, and `end` tells the cases apart: "12" ends on
// the terminator and is accepted, "12a" stops at the letter and "abc" never moves, so both are
// refused. `*value` is written only on success, so a caller's default survives a failure.
bool LocalEngineKeys::ParseDecimal(const char* text, int32_t* value) {
  if (text == nullptr || text[0] == '\0') return false;
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  // Where long has 64 bits, "3000000000" parses but lies above INT32_MAX; it is refused here
  // instead of being cut by the cast below.
  if (end == text || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// The bridge is told `length`, not the size of the buffer, which grows only so that copying a
// longer value stays inside it. "true" with a length of 16 travels as four characters and twelve
// zeros. `length` must not be negative, since the cast to size_t would make it huge.
int32_t LocalEngineKeys::WriteKey(const char* name, const std::string& value, int32_t length) {
  // The value travels in a zeroed buffer of `length` bytes (at least its
  // own length and terminator).
  const size_t size = std::max<size_t>(static_cast<size_t>(length), value.size() + 1);
  std::vector<char> buffer(size, '\0');
  std::memcpy(buffer.data(), value.data(), value.size());
  return AsrCeiIf::GetInstance().SetParam(name, buffer.data(), length);
}

// The buffer starts zeroed, so a call that succeeds without writing anything reads as an empty
// text, which ParseDecimal refuses. On false, `*value` is left as it was.
bool LocalEngineKeys::ReadIntKey(const char* name, int32_t* value) {
  char buffer[kKeyBytes] = {};
  if (AsrCeiIf::GetInstance().GetParam(name, buffer, sizeof(buffer)) != 0) return false;
  return ParseDecimal(buffer, value);
}

// An empty field is left out together with its label, so a context without device fields gives an
// empty text and WriteInitKeys skips the key. Each part ends in a space, the last one too: a model
// "X1" alone gives "device_mode: X1 ".
std::string LocalEngineKeys::DeviceText(const Context& context) {
  std::string text;
  if (!context.device_model.empty()) text += "device_mode: " + context.device_model + " ";
  if (!context.system_name.empty()) text += "system_name: " + context.system_name + " ";
  if (!context.system_version.empty()) text += "system_version: " + context.system_version + " ";
  return text;
}

void LocalEngineKeys::WriteInitKeys(const std::string& cloud_key, const Context& context, const OrvConfig& config,
                                    const std::string& save_path, bool log_enabled) {
  AsrCeiIf& cei = AsrCeiIf::GetInstance();
  if (!cloud_key.empty()) cei.SetZubAppkey(cloud_key);
  cei.SetZubModelId(TextUtils::GetBranchName());
  cei.SetZubSdkVersion(TextUtils::GetVersion());
  std::string device = DeviceText(context);
  if (!device.empty()) {
    // The engine's buffer holds 127 bytes and the terminator.
    if (device.size() >= static_cast<size_t>(kDeviceInfoBytes)) device.resize(kDeviceInfoBytes - 1);
    // A text of 200 bytes arrives here cut to its first 127, so WriteKey's buffer stays at 128
    // bytes and still ends in a zero.
    WriteKey("zub_upload_param_device_info", device, kDeviceInfoBytes);
  }
  const char* device_id = config.GetDeviceId();
  cei.SetZubUserId(device_id != nullptr ? device_id : "");
  const int32_t level = MapLogLevel(config.GetLogLevel());
  LogI(kHandlerTag, "set debug level to %d", level);
  WriteKey("cei_param_log_level", IntToString(level), kKeyBytes);
  WriteKey("cei_param_debug_path", save_path, kPathBytes);
  // The debug keys are only turned on here: with log_enabled false nothing is written, not even
  // "false", and IsSaveWaves has no effect on its own.
  if (log_enabled) {
    WriteKey("cei_param_is_log2file_enable", "true", kKeyBytes);
    if (config.IsSaveWaves()) {
      for (const char* name :
           {"cei_param_is_debug_enable", "asp_param_is_input_debug_enable", "asp_param_is_output_debug_enable",
            "vad_param_is_input_debug_enable", "vad_param_is_output_debug_enable", "kws_param_is_input_debug_enable",
            "kws_param_is_output_debug_enable", "sr_param_is_input_debug_enable", "sr_param_is_output_debug_enable"}) {
        WriteKey(name, "true", kKeyBytes);
      }
    }
  }
}

// The three blocks are independent, and in each one either the configuration or the dialog is
// enough to ask for the upload. They share zub_upload_param_is_enable, so a block that turns its
// own upload off leaves that key alone; writing "false" to it could undo what another block has
// just asked for.
void LocalEngineKeys::WriteUploadKeys(const DialogConfig& dialog, const OrvConfig& config) {
  const std::string req_id = dialog.GetTaskId();
  // In a VAD mode other than kVadModeWuwFirst neither branch runs, so the keyword keys keep what
  // was last written to them.
  if (kws_upload_count_.load() < 1 && dialog.GetVadMode() == kVadModeWuwFirst) {
    if (config.IsKwsZubUpload() || dialog.IsKwsZubUpload()) {
      LogI(kHandlerTag, "enable kws zubupload  with %s", req_id.c_str());
      for (const char* name :
           {"zub_upload_param_is_enable", "zub_upload_param_kws_in", "zub_upload_param_kws_susp_in"}) {
        WriteKey(name, "true", kUploadKeyBytes);
      }
      WriteKey("cei_param_zub_req_id", req_id, kReqIdBytes);
    } else {
      LogI(kHandlerTag, "disable kws zubupload");
      WriteKey("zub_upload_param_kws_in", "false", kUploadKeyBytes);
      WriteKey("zub_upload_param_kws_susp_in", "false", kUploadKeyBytes);
    }
  }
  // Once the upload is counted, the "false" branch is skipped as well; OnUpload wrote "false" to
  // this key when it counted the upload.
  if (vad_upload_count_.load() < 1) {
    if (config.IsVadZubUpload() || dialog.IsVadInZubUpload()) {
      LogI(kHandlerTag, "enable vad zubupload with %s", req_id.c_str());
      WriteKey("zub_upload_param_is_enable", "true", kUploadKeyBytes);
      WriteKey("zub_upload_param_vad_in", "true", kUploadKeyBytes);
      WriteKey("cei_param_zub_req_id", req_id, kReqIdBytes);
    } else {
      LogI(kHandlerTag, "disable vad zubupload");
      WriteKey("zub_upload_param_vad_in", "false", kUploadKeyBytes);
    }
  }
  if (aec_upload_count_.load() < 1) {
    if (config.IsAecZubUpload() || dialog.IsAecKwsZubUpload()) {
      LogI(kHandlerTag, "enable aec kws zubupload with %s", req_id.c_str());
      WriteKey("zub_upload_param_is_enable", "true", kUploadKeyBytes);
      WriteKey("zub_upload_param_is_aec_upload", "true", kUploadKeyBytes);
      WriteKey("cei_param_zub_req_id", req_id, kReqIdBytes);
    } else {
      LogI(kHandlerTag, "disable aec kws zubupload");
      WriteKey("zub_upload_param_is_aec_upload", "false", kUploadKeyBytes);
    }
  }
}

std::string LocalEngineKeys::UploadInfoText(const Context& context) const {
  std::string text;
  if (aec_delay_.load() != 0) text += "aec_delay: " + std::to_string(aec_delay_.load()) + " ";
  if (!context.system_media_volume.empty()) text += "system_media_volume: " + context.system_media_volume + " ";
  // Both TTS values are read when the notice arrives. A null is left out with its label, while an
  // empty string would still add the label.
  const char* volume = ttssdk_get_param("volume");
  if (volume != nullptr) text += std::string("tts_volume: ") + volume + " ";
  const char* font = ttssdk_get_param("font_name");
  if (font != nullptr) text += std::string("tts_package_name: ") + font + " ";
  return text;
}

void LocalEngineKeys::OnUpload(const char* tag, char* buffer, int32_t length, int32_t state, const Context& context) {
  LogI(kTag, "NotifyOnZubUpload module tag %s state %d", tag != nullptr ? tag : "(null)", state);
  if (state == 1) {
    if (tag == nullptr || std::strcmp(tag, "rawkws_in_aec_on") != 0) return;
    const std::string text = UploadInfoText(context);
    // A length of 0 or less copies nothing; no terminating zero is written.
    if (buffer == nullptr || length <= 0 || text.empty()) return;
    // The smaller size wins, so a text of 90 bytes fills a 64-byte buffer with its first 64 bytes
    // and the rest is dropped.
    std::memcpy(buffer, text.data(), std::min(text.size(), static_cast<size_t>(length)));
    return;
  }
  if (state != 2) return;
  // This test has to precede the std::string below, which must not be built from a null pointer.
  if (tag == nullptr) {
    LogW(kTag, "null module_tag, oops");
    return;
  }
  auto write_false = [this](const char* name) { WriteKey(name, "false", kUploadKeyBytes); };
  const std::string module = tag;
  if (module == "rawvad_in") {
    LogI(kTag, "vad input uploaded.");
    write_false("zub_upload_param_vad_in");
    ++vad_upload_count_;
  } else if (module == "rawkws_in" || module == "rawkws_in_susp") {
    // Both keyword tags share one counter and switch both keys off, so whichever is reported first
    // also ends the other: after one "rawkws_in" notice WriteUploadKeys skips the whole keyword
    // block.
    LogI(kTag, "kws/kws_susp input uploaded.");
    write_false("zub_upload_param_kws_in");
    write_false("zub_upload_param_kws_susp_in");
    ++kws_upload_count_;
  } else if (module == "rawkws_in_aec_on") {
    LogI(kTag, "%s uploaded.", tag);
    write_false("zub_upload_param_is_aec_upload");
    ++aec_upload_count_;
  }
}

int32_t LocalEngineKeys::UploadCount(Upload upload) const {
  // Without a default case a compiler can warn when a new enumerator is not handled; the return
  // after the switch covers values outside the enumeration.
  switch (upload) {
    case Upload::kKws: return kws_upload_count_.load();
    case Upload::kVad: return vad_upload_count_.load();
    case Upload::kAec: return aec_upload_count_.load();
  }
  return 0;
}

}  // namespace orv
