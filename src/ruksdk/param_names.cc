/*
 * Holds the parameter names in one flat table and answers in both directions, position to name and
 * name to position. The position is the identity: families are plain index ranges, and callers do
 * arithmetic on them, as the recognizer does when it subtracts its family's first index to get its
 * own key. A lookup is bounded by the caller's range, so one table serves callers that must accept
 * their own family's names and refuse the others. Nothing here changes at run time, so no lock is
 * needed.
 */
#include "ruksdk/param_names.h"

#include <cstring>

namespace ruksdk {
namespace {

// Names must keep this order and number. A name inserted in the middle shifts those behind it, so
// the family constants in the header and the recognizer's key table would have to move with it.
// Too many entries do not compile, but too few do: the slots at the end become null pointers,
// which FindParam would pass to strcmp. A forgotten comma has the same effect, since adjacent
// string literals join into one. The start, end and count entries occupy positions like other
// names.
const char* const kNames[kParamNameCount] = {
    // 0..29: the engine's own family.
    "cei_param_start", "cei_param_version", "cei_param_device_type", "cei_param_is_aec_bf_active",
    "cei_param_is_agc_active", "cei_param_is_vad_active", "cei_param_is_kws_active", "cei_param_is_sr_active",
    "cei_param_audio_format_str", "cei_param_audio_format", "cei_param_valid_input_sample_num",
    "cei_param_valid_input_sample_bits", "cei_param_valid_input_channel_num", "cei_param_reco_mode",
    "cei_param_log_level", "cei_param_debug_path", "cei_param_is_debug_enable", "cei_param_is_log2file_enable",
    "cei_param_resource_path", "cei_param_resource_is_multi_language", "cei_param_max_cache_frames",
    "cei_param_max_retransmit_frames", "cei_param_mcs_mode", "cei_param_work_mode", "cei_param_active_mode",
    "cei_param_active_angle", "cei_param_detail_results", "cei_param_bp_info", "cei_param_zub_req_id",
    "cei_param_end",
    // 30..66: sound processor.
    "asp_param_start", "asp_param_is_process_parallel", "asp_param_is_vad_enable", "asp_param_is_input_debug_enable",
    "asp_param_is_output_debug_enable", "asp_param_debug_path", "asp_param_is_callback_enable",
    "asp_param_callback_period_frames", "asp_param_engine_type", "asp_param_input_channel_num",
    "asp_param_input_sample_rate", "asp_param_input_sample_bits", "asp_param_input_sample_bytes",
    "asp_param_input_block_bytes", "asp_param_input_block_sample_num", "asp_param_input_bytes_per_channel",
    "asp_param_input_sample_num_per_channel", "asp_param_output_channel_num", "asp_param_output_sample_rate",
    "asp_param_output_sample_bits", "asp_param_output_sample_bytes", "asp_param_output_block_bytes",
    "asp_param_output_block_sample_num", "asp_param_output_bytes_per_channel",
    "asp_param_output_sample_num_per_channel", "asp_param_input_mic_channel_num", "asp_param_input_ref_channel_num",
    "asp_param_output_mic_channel_num", "asp_param_output_ref_channel_num", "asp_param_video_format",
    "asp_param_video_height", "asp_param_video_width", "asp_param_video_rotate_angle", "asp_param_sensor_format",
    "asp_param_sensor_state", "asp_param_end", "asp_param_count",
    // 67..90: voice activity detection.
    "vad_param_start", "vad_param_is_input_debug_enable", "vad_param_is_output_debug_enable", "vad_param_debug_path",
    "vad_param_work_stage", "vad_param_asleep_speech_noise_thres", "vad_param_awake_speech_noise_thres",
    "vad_param_asleep_start_point_speech_noise_thres", "vad_param_awake_start_point_speech_noise_thres",
    "vad_param_asleep_max_speech_segment_time", "vad_param_awake_max_speech_segment_time",
    "vad_param_asleep_front_lookback_time", "vad_param_asleep_tail_lookahead_time",
    "vad_param_awake_front_lookback_time", "vad_param_awake_tail_lookahead_time", "vad_param_asleep_block_size",
    "vad_param_awake_block_size", "vad_param_front_timeout_interval", "vad_param_tail_timeout_interval",
    "vad_param_is_detect_start", "vad_param_is_detect_end", "vad_param_is_dictation_mode", "vad_param_end",
    "vad_param_count",
    // 91..120: keyword spotting.
    "kws_param_start", "kws_param_is_input_debug_enable", "kws_param_is_output_debug_enable", "kws_param_debug_path",
    "kws_param_is_process_parallel", "kws_param_is_dynamic_thresh", "kws_param_front_extend_frames",
    "kws_param_tail_extend_frames", "kws_param_max_cache_frames", "kws_param_is_callback_enable",
    "kws_param_audio_format", "kws_param_audio_list_base_index", "kws_param_bp_info", "kws_param_is_cache_inside",
    "kws_param_engine_version", "kws_param_model_version", "kws_param_use_main_grammar",
    "kws_param_use_isolated_grammar", "kws_param_use_custom_main_grammar", "kws_param_use_custom_action_grammar",
    "kws_param_encoder_type", "kws_param_encoder_type_str", "kws_param_encoder_bitrate",
    "kws_param_encoder_complexity", "kws_param_callback_period_ms", "kws_param_callback_period_frames",
    "kws_param_max_frames_per_callback", "kws_param_max_bytes_per_callback", "kws_param_end", "kws_param_count",
    // 121..145: recognizer.
    "sr_param_start", "sr_param_is_input_debug_enable", "sr_param_is_output_debug_enable", "sr_param_debug_path",
    "sr_param_is_process_parallel", "sr_param_is_itn_enable", "sr_param_is_need_result", "sr_param_is_need_voice",
    "sr_param_is_result_need_recheck", "sr_param_is_do_conf_filter", "sr_param_ngram_conf_thres",
    "sr_param_jsgf_conf_thres", "sr_param_bp_info", "sr_param_start_frame", "sr_param_end_frame",
    "sr_param_encoder_type", "sr_param_encoder_type_str", "sr_param_encoder_bitrate", "sr_param_encoder_complexity",
    "sr_param_callback_period_ms", "sr_param_callback_period_frames", "sr_param_max_frames_per_callback",
    "sr_param_max_bytes_per_callback", "sr_param_end", "sr_param_count",
    // 146..165: object-storage upload hook.
    "zub_upload_param_start", "zub_upload_param_is_enable", "zub_upload_param_asp_in", "zub_upload_param_asp_out",
    "zub_upload_param_vad_in", "zub_upload_param_vad_out", "zub_upload_param_kws_in", "zub_upload_param_kws_susp_in",
    "zub_upload_param_kws_out", "zub_upload_param_kws_susp_out", "zub_upload_param_sr_in",
    "zub_upload_param_asp_req_id", "zub_upload_param_vad_req_id", "zub_upload_param_kws_req_id",
    "zub_upload_param_sr_req_id", "zub_upload_param_is_aec_state", "zub_upload_param_is_aec_upload",
    "zub_upload_param_device_info", "zub_upload_param_end", "zub_upload_param_count",
    // 166.
    "cei_param_count",
};

}  // namespace

// Both bounds are tested before the table is touched: 166 gives the last name, "cei_param_count",
// while -1 and 167 give null. Callers that use the result without a check, as LoadParamFile does,
// must keep their range inside the table.
const char* ParamName(int index) { return index >= 0 && index < kParamNameCount ? kNames[index] : nullptr; }

// Scans the range in order and returns the position in the whole table, not an offset into the
// range. "sr_param_bp_info" searched in 121..143 gives 133; searched in 0..29 it gives -1,
// although the table holds it.
int FindParam(const char* name, int first, int last) {
  // strcmp must not be given a null pointer.
  if (name == nullptr) return -1;
  // A range reaching past the table is cut to it, so 160..500 is searched as 160..166. An empty
  // range, with `first` above `last`, skips the loop and gives -1.
  if (first < 0) first = 0;
  if (last >= kParamNameCount) last = kParamNameCount - 1;
  for (int i = first; i <= last; ++i) {
    if (std::strcmp(name, kNames[i]) == 0) return i;
  }
  return -1;
}

}  // namespace ruksdk
