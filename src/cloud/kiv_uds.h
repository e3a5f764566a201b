// `KivUds`: the cloud dialog service (DialogAssistant) that combines
// recognition, wake-word verification, voiceprint recognition and the
// dialog result in one conversation, behind its looper thread
// "kiv_uds_thread" (the pattern is in cloud/kiv_looper_wrapper.h).
//
// The speech engine creates it but does not bring it into service: its
// thread starts only with Init, which nothing in the product calls; until
// then every operation logs and frees what it carries, and IsInService
// answers false (the keyword actors route by it). The engine reads
// GetMaxLatency (0 until a dialog result arrives).
//
// Messages of its thread: 0 start (a start record), 1 voice, 2 end
// (arguments: wake-word end, cancel, from cloud; payload: an optional
// context), 3 release, 4 text query (text: the query; payload: an optional
// context; posted by ExecuteQuery, which nothing in the product calls).
//
// Thread-safety: as `KivAsr`.
#ifndef ORV_CLOUD_KIV_UDS_H_
#define ORV_CLOUD_KIV_UDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/kiv_config.h"
#include "cloud/kiv_listeners.h"
#include "cloud/kiv_service.h"
#include "core/context.h"

class KivUds : public KivService {
 public:
  KivUds();

  // Brings the wrapper into service: keeps the record and the configuration
  // and starts "kiv_uds_thread".
  void Init(const KivUdsListener& listener, const KivConfig& config);
  bool IsInService() const;
  bool Start(const std::string& speech_model, const std::vector<std::string>& vocabulary,
             const std::string& wake_word, const std::string& wake_word_model, bool wakeup_free,
             const std::string& dialog_data, const std::string& dialog_id, const std::string& vpr_group_id,
             const std::string& vpr_service_id, const std::string& task_id, bool gender_detection,
             const orv::Context* context, bool cloud_vad, int front_silence, int back_silence);
  void TriggerStart();
  bool SendAudio(const uint8_t* bytes, int length);
  // Waits (at most the end wait) only for a plain end without a context.
  bool End(bool cancel, bool wwv_end, const orv::Context* context, bool from_cloud);
  int GetMaxLatency() const;
  // Queues a text query for the request an earlier start created, with a
  // copy of the context when given; the request is forgotten after it.
  // Without a request nothing is sent.
  void ExecuteQuery(const std::string& query, const orv::Context* context);

  bool IsRunning() const;

 private:
  class Core;
  Core& core() const;
};

#endif  // ORV_CLOUD_KIV_UDS_H_
