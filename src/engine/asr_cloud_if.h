// The speech engine's way to the cloud requests of a dialog.
//
// The engine calls one object of this interface where a voice dialog's cloud
// request is set up, started, fed, ended, cancelled and released, and where
// a text dialog is started, cancelled and finished. The selection of the
// cloud service (recognition, transcription or the virtual assistant) by
// service mode and service type lives behind it. The engine's default is its
// real cloud side (engine/kiv_cloud.h); NullAsrCloud does what the selection
// does in the local-only service modes: nothing.
//
// Thread-safety: the engine calls it from "asr_thread", "cei_callback_thread"
// and the threads of its operations, never with its state lock held while a
// call may wait for a cloud receive thread; an implementation locks what it
// shares.
#ifndef ORV_ENGINE_ASR_CLOUD_IF_H_
#define ORV_ENGINE_ASR_CLOUD_IF_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"

class KivConfig;
struct VAParam;

namespace orv {

// One text query of a text dialog.
struct TextDialogRequest {
  std::string query;
  std::string query_context;  // the dialog's user data
  std::string dialog_id;      // the dialog's uuid
  std::vector<std::string> query_params;
  Context context;
  std::string task_id;
};

class AsrCloudIf {
 public:
  virtual ~AsrCloudIf() = default;

  // Sets up the cloud wrappers with the engine's configuration (on
  // "asr_thread", during the engine's initialisation). `enable_wwv`: the
  // wake-word verification wrapper is set up too. 0, or 240200 when a
  // wrapper's thread could not start (Release ends those that did).
  virtual int32_t SetUp(const KivConfig& config, bool enable_wwv) = 0;
  // Releases the wrappers (on "asr_thread", at the engine's destruction).
  virtual void Release() = 0;
  // The engine's configuration changed (credentials, model, "kiv_config").
  virtual void UpdateConfig(const KivConfig& config) = 0;
  // The dialog's request is running.
  virtual bool IsRunning() = 0;
  // Ends the wait of an assistant start for the service (on the thread that
  // started it) as if it had run out; false when no start waits.
  virtual bool ExpireStart() { return false; }
  virtual void Cancel() = 0;
  // Voice end of the running request, with the request context.
  virtual void End(const Context& context) = 0;
  // Stops the virtual-assistant request (the assistant's end of a turn).
  virtual void StopAssistant(const VAParam& param) = 0;
  // Ends at once the wait of that stop for the service's answer, also of a
  // stop that has yet to begin for the request held now (the connection is
  // shut down: its results are in); false when there is no such request.
  virtual bool EndAssistantStop() { return false; }

  // The voice dialog's request: start (blocks for the assistant until it
  // has started), voice bytes, and the end with the context (a trusted
  // keyword in parallel mode).
  virtual void Start() {}
  virtual void SendAudio(const uint8_t*, int32_t) {}
  virtual void EndWithContext(const Context&) {}

  // Text dialogs: false when the query was not started or not cancelled.
  virtual bool StartTextDialog(const TextDialogRequest&) { return false; }
  virtual bool CancelTextDialog() { return false; }
  // The text dialog's outcome was handed on: a new query may start.
  virtual void FinishTextDialog() {}
  virtual void UpdateTextDialogConfig(const KivConfig&) {}
  // The dialog service's largest acknowledgement latency (ms).
  virtual int32_t GetMaxLatency() { return 0; }
};

// The cloud side of the local-only service modes: every call does nothing.
class NullAsrCloud : public AsrCloudIf {
 public:
  int32_t SetUp(const KivConfig&, bool) override { return 0; }
  void Release() override {}
  void UpdateConfig(const KivConfig&) override {}
  bool IsRunning() override { return false; }
  void Cancel() override {}
  void End(const Context&) override {}
  void StopAssistant(const VAParam&) override {}
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_CLOUD_IF_H_
