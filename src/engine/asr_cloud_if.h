// The speech engine's way to the cloud requests of a voice dialog.
//
// The engine calls one object of this interface where a dialog's cloud
// request is set up, updated, ended, cancelled and released. The selection
// of the cloud service (recognition, transcription or the virtual
// assistant) by service mode and service type lives behind it. Until the
// cloud wrappers are joined to the engine the default object does what the
// selection does in the local-only service modes: nothing.
//
// Thread-safety: the engine calls it from its command thread "asr_thread"
// and from the threads of its operations; an implementation locks what it
// shares.
#ifndef ORV_ENGINE_ASR_CLOUD_IF_H_
#define ORV_ENGINE_ASR_CLOUD_IF_H_

#include <memory>

class KivConfig;
struct VAParam;

namespace orv {

class Context;

class AsrCloudIf {
 public:
  virtual ~AsrCloudIf() = default;

  // Sets up the cloud wrappers with the engine's configuration (on
  // "asr_thread", during the engine's initialisation). `enable_wwv`: the
  // wake-word verification wrapper is set up too.
  virtual void SetUp(const KivConfig& config, bool enable_wwv) = 0;
  // Releases the wrappers (on "asr_thread", at the engine's destruction).
  virtual void Release() = 0;
  // The engine's configuration changed (credentials, model, "kiv_config").
  virtual void UpdateConfig(const KivConfig& config) = 0;
  // The dialog's request is running.
  virtual bool IsRunning() = 0;
  virtual void Cancel() = 0;
  // Voice end of the running request, with the request context.
  virtual void End(const Context& context) = 0;
  // Stops the virtual-assistant request (the assistant's end of a turn).
  virtual void StopAssistant(const VAParam& param) = 0;
};

// The cloud side of the local-only service modes: every call does nothing.
class NullAsrCloud : public AsrCloudIf {
 public:
  void SetUp(const KivConfig&, bool) override {}
  void Release() override {}
  void UpdateConfig(const KivConfig&) override {}
  bool IsRunning() override { return false; }
  void Cancel() override {}
  void End(const Context&) override {}
  void StopAssistant(const VAParam&) override {}
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_CLOUD_IF_H_
