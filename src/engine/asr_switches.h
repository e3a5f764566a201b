// AsrSwitches: the speech engine's switches and voice-activity values, read
// by its operations, its command thread and its event handlers alike.
//
// Thread-safety: the plain members are the configuration Initialize copies
// in: written before "asr_thread" starts (and, for debug_sr, before
// Initialize returns) and only read afterwards. The others are atomic and
// stand alone: no rule ties one of them to another or to a lock.
#ifndef ORV_ENGINE_ASR_SWITCHES_H_
#define ORV_ENGINE_ASR_SWITCHES_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/vad_modes.h"

namespace orv {

struct AsrSwitches {
  // Configuration copied in by Initialize.
  int32_t language = 0;
  std::string workspace;
  std::string grammar_tag;
  std::string save_path;
  bool enable_recorder_by_user = false;
  bool enable_callback_recording = true;
  bool do_bp = false;
  bool use_reference = false;
  bool save_waves = false;
  bool debug_sr = false;
  int32_t connection_timeout = 5000;
  std::atomic<bool> enable_local_sr{false};
  std::atomic<bool> enable_recorder_to_user{false};
  std::atomic<int32_t> package_bytes{6400};
  std::atomic<bool> do_wwv{false};
  std::atomic<bool> enable_dialog{false};
  std::atomic<bool> do_si_out{false};
  std::atomic<bool> update_audio_to_cei{true};
  std::atomic<int32_t> service_mode{4};
  std::atomic<int32_t> vad_mode{kVadModeWuwFirst};
  std::atomic<int32_t> service_type{3};
  std::atomic<int32_t> partial_asr_timeout{0};
  std::atomic<int32_t> asr_timeout{5000};
  std::atomic<int32_t> dialog_timeout{5000};

  // Voice-activity and session values.
  std::atomic<bool> asr_start{false};
  std::atomic<bool> cloud_vad{false};
  std::atomic<int32_t> vad_front_timeout{3000};
  std::atomic<int32_t> vad_back_timeout{800};
  std::atomic<int32_t> cfg_vad_front_timeout{3000};
  std::atomic<int32_t> cfg_vad_back_timeout{800};
  std::atomic<int32_t> hint_duration{0};
  std::atomic<int32_t> recorder_rate{16000};
  std::atomic<bool> wuw_hint_issued{false};
  std::atomic<bool> wwv_accepted{false};
  std::atomic<bool> wwv_double_check{false};
  std::atomic<bool> aec_state{false};
  std::atomic<bool> aec_aligned{false};
  std::atomic<bool> ref_data_end{false};
  std::atomic<bool> init_ok{false};
  // Session values of the dialog operations.
  std::atomic<bool> gender_detect{false};
  std::atomic<double> voice_end_time{0.0};
  std::atomic<bool> kws_decision_reported{false};
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_SWITCHES_H_
