// The set-up the end-to-end dialog tests share: a product configuration and
// a dialog engine over the SDK's speech engine, with the waits short.
#ifndef ORV_TESTS_INTEGRATION_DIALOG_SETUP_H_
#define ORV_TESTS_INTEGRATION_DIALOG_SETUP_H_

#include <memory>
#include <string>

#include "cloud/kiv_wrapper_waits.h"
#include "core/orv_config.h"
#include "dialog/dialog_engine_impl.h"
#include "engine/asr_engine.h"

namespace orv::test {

// Recognition and dialog time-outs of 2 s.
inline std::unique_ptr<OrvConfig> MakeProduct(const std::string& workspace, int32_t mode, int32_t type,
                                              bool dialog, bool cloud_vad) {
  auto product = std::make_unique<OrvConfig>();
  product->SetWorkspace(workspace.c_str());
  product->SetServiceMode(mode);
  product->SetServiceType(type);
  product->SetEnableDialog(dialog);
  product->SetForceCloudVad(cloud_vad);
  product->SetTimeout(OrvConfig::kTimeoutRecognition, 2000);
  product->SetTimeout(OrvConfig::kTimeoutDialog, 2000);
  return product;
}

// Speech-engine commands wait 3 s, a stop 5 s for the dialog's end.
inline std::unique_ptr<DialogEngineImpl> MakeDialogEngine(OrvConfig* product, const KivWrapperWaits& waits) {
  AsrEngineOptions options;
  options.kiv_waits = waits;
  options.waits.command_ms = 3000;
  auto engine = std::make_unique<DialogEngineImpl>(product, MakeAsrEngineFactory(options));
  engine->SetStopWaitMs(5000);
  return engine;
}

}  // namespace orv::test

#endif  // ORV_TESTS_INTEGRATION_DIALOG_SETUP_H_
