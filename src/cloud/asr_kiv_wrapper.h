// `orv::AsrKivWrapper`: the one place where the speech engine's voice
// dialog picks its cloud service.
//
// Every operation reads the engine's service mode and the dialog's service
// type (through `KivWrapperHost`) and acts on one wrapper:
//
// | service mode      | type 0   | type 4 | other types |
// |-------------------|----------|--------|-------------|
// | 0, 1              | `KivAsr` | `KivSt`| `KivVA`     |
// | 3, 4 (default 4)  | `KivAsr` | none   | none        |
// | 2, 5, 7           | none     | none   | none        |
//
// In modes 3 and 4 the transcriber and the assistant are selected but never
// started: their audio, end and cancel find no request. In modes 2, 5 and 7
// every operation does nothing and answers true; IsRunning is false.
//
// Release releases every wrapper that was initialised, whatever the mode and
// the type, marks the text dialogs' listener invalid and resets the
// assistant's listener (cancelling a request it holds).
//
// Thread-safety: no state of its own; called on the speech engine's
// threads. An assistant Start or End blocks until the request has started
// or the control command was sent.
#ifndef ORV_CLOUD_ASR_KIV_WRAPPER_H_
#define ORV_CLOUD_ASR_KIV_WRAPPER_H_

#include <cstdint>

#include "cloud/kiv_wrapper_host.h"
#include "core/context.h"

namespace orv {

class AsrKivWrapper {
 public:
  // Task masks of the assistant request.
  static constexpr int32_t kTaskAsr = 2;
  static constexpr int32_t kTaskVpr = 8;
  static constexpr int32_t kTaskAttr = 16;
  static constexpr int32_t kTaskAsrDialog = 64;
  static constexpr int32_t kTaskAsrDialogTts = 128;
  // The trace event added before the connection.
  static constexpr int kTraceBeforeConnection = 10;

  // `host` is not owned and outlives the wrapper.
  explicit AsrKivWrapper(KivWrapperHost* host) : host_(host) {}

  bool IsRunning();
  // Ends an assistant start's wait for the service as if it had run out.
  bool ExpireStart();
  bool Start();
  bool SendAudio(const uint8_t* bytes, int length);
  bool End(const Context& context);
  bool EndWithContext(const Context& context);
  bool Cancel();
  bool UpdateConfig();
  bool Release();

 private:
  enum class Selected { kNone, kAsr, kSt, kVa };
  Selected Select();
  void StartAssistant(const KivDialogParams& params);

  KivWrapperHost* const host_;
};

}  // namespace orv

#endif  // ORV_CLOUD_ASR_KIV_WRAPPER_H_
