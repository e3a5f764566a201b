// The start and control parameters of one cloud virtual-assistant request.
//
// The speech engine, the cloud-wrapper facade and the keyword-spotting
// actors fill one; the virtual-assistant request reads it to build its start
// and control commands. It is passed by value: every holder works on its own
// copy (the request context is copied under its source's lock).
//
// Thread-safety: a plain value with one owner at a time.
#ifndef ORV_CLOUD_VA_PARAM_H_
#define ORV_CLOUD_VA_PARAM_H_

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "core/context.h"

// Task mask bits: the jobs a request starts or a control command stops.
enum VATask : int32_t {
  kVATaskWwv = 1 << 0,
  kVATaskAsr = 1 << 1,
  kVATaskDialog = 1 << 2,
  kVATaskVpr = 1 << 3,
  kVATaskAttr = 1 << 4,
  kVATaskTts = 1 << 5,
  kVATaskAsrDialog = 1 << 6,
  kVATaskAsrDialogTts = 1 << 7,
};

// The job name of mask bit `bit` ("wwv" for 0 ... "asr|dialog|tts" for 7);
// "" for a bit without a job.
const char* VATaskName(int bit);

struct VAParam {
  static constexpr int32_t kDefaultFrontSilenceMs = 10000;
  static constexpr int32_t kDefaultEndSilenceMs = 800;
  static constexpr int32_t kDefaultVolume = 50;
  static constexpr int32_t kDefaultTtsSampleRate = 16000;

  using NamedValues = std::list<std::pair<std::string, std::string>>;

  // One line of label=value items for log lines.
  std::string Describe() const;

  std::string wuw;
  std::string wuw_model;
  std::string vpr_service_id;
  std::string vpr_group_id;
  std::string voice;
  std::string domain;
  std::string tts_format;
  std::string host;  // used only with enable_direct_host
  bool enable_cloud_vad = false;
  bool enable_direct_host = false;
  int32_t cloud_vad_front_sil = kDefaultFrontSilenceMs;
  int32_t cloud_vad_end_sil = kDefaultEndSilenceMs;
  int32_t volume = kDefaultVolume;
  int32_t speech_rate = 0;
  int32_t pitch_rate = 0;
  int32_t method = 0;
  int32_t tts_sample_rate = kDefaultTtsSampleRate;
  std::string speech_model;
  std::string speech_custom_id;
  std::map<std::string, int32_t> vocabulary;  // hot word -> weight
  std::string dialog_id;
  std::list<NamedValues> dialog_params;  // one JSON object per inner list
  std::string dialog_context;
  orv::Context context;
  int32_t start_tasks = 0;  // VATask bits; 0 makes the start fail
  int32_t stop_tasks = 0;
};

#endif  // ORV_CLOUD_VA_PARAM_H_
