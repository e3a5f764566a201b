/*
 * Renders a VAParam as one line of label=value text and maps mask bit numbers to job names.
 * Describe appends the fields in a fixed order and passes both task masks to DescribeMask, which
 * asks VATaskName for the name of each set bit. The context field is left out of the text.
 */
#include "cloud/va_param.h"

#include <cstdint>
#include <iterator>

namespace {

// Indexed by bit number, so the order must match the VATask bits: kVATaskDialog is 1 << 2 and its
// name stands at index 2.
constexpr const char* kTaskNames[] = {"wwv", "asr", "dialog", "vpr", "attr", "tts", "asr|dialog", "asr|dialog|tts"};
constexpr int kMaskBits = 32;

std::string DescribeMask(int32_t mask) {
  std::string text = "[";
  // Unsigned, so that the shifts below bring in zeros even when bit 31 is set.
  const uint32_t bits = static_cast<uint32_t>(mask);
  for (int bit = 0; bit < kMaskBits; ++bit) {
    if ((bits >> bit) & 1u) {
      text += " ";
      // A set bit without a job adds only its space: mask 5 gives "[ wwv dialog]", 256 gives "[ ]"
      // and 0 gives "[]".
      text += VATaskName(bit);
    }
  }
  return text + "]";
}

}  // namespace

const char* VATaskName(int bit) {
  if (bit < 0 || bit >= static_cast<int>(std::size(kTaskNames))) return "";
  return kTaskNames[bit];
}

std::string VAParam::Describe() const {
  std::string text = "wuw=" + wuw;
  text += " wuw_model=" + wuw_model;
  text += " vpr_service_id=" + vpr_service_id;
  text += " vpr_group_id= " + vpr_group_id;
  text += " enable_cloud_vad=" + std::to_string(enable_cloud_vad ? 1 : 0);
  // The direct-host switch has carried this label in the log line for long.
  text += " enable_cloud_vad=" + std::to_string(enable_direct_host ? 1 : 0);
  text += " host=" + (enable_direct_host ? host : std::string("null"));
  text += " cloud_vad_front_sil=" + std::to_string(cloud_vad_front_sil);
  text += " cloud_vad_end_sil=" + std::to_string(cloud_vad_end_sil);
  text += " speech_model=" + speech_model;
  text += " speech_custom_id=" + speech_custom_id;
  text += " vocabulary=";
  for (const auto& [word, weight] : vocabulary) text += "[" + word + ", " + std::to_string(weight) + "]";
  text += " dialog_id=" + dialog_id;
  text += " dialog_context=" + dialog_context;
  text += " dialog_params=";
  for (const NamedValues& group : dialog_params) {
    text += "[";
    for (const auto& [name, value] : group) text += "{" + name + ", " + value + "}";
    text += "]";
  }
  text += " tts_format=" + tts_format;
  text += " voice=" + voice;
  text += " domain=" + domain;
  text += " tts_sample_rate=" + std::to_string(tts_sample_rate);
  text += " volume=" + std::to_string(volume);
  text += " speech_rate=" + std::to_string(speech_rate);
  text += " pitch_rate=" + std::to_string(pitch_rate);
  text += " method=" + std::to_string(method);
  text += " start_tasks=" + DescribeMask(start_tasks);
  text += " stop_tasks=" + DescribeMask(stop_tasks);
  return text;
}
