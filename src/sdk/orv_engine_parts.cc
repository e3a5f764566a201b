// The engine parts of this build: the speech engine's factory and the local
// engine bridge's thread ("cei_callback_thread"), started before the speech
// engine exists and ended after it.
#include "engine/asr_cei_if.h"
#include "engine/asr_engine.h"
#include "sdk/orv_impl.h"

OrvEngineParts DefaultEngineParts() {
  OrvEngineParts parts;
  parts.make_speech_engine = orv::MakeAsrEngineFactory();
  parts.init_local_engine = [] { return orv::AsrCeiIf::GetInstance().Initialize(); };
  parts.uninit_local_engine = [] { orv::AsrCeiIf::GetInstance().Uninitialize(); };
  return parts;
}
