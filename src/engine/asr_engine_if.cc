// Out-of-line destructors: the interfaces' vtables live in this library.
#include "engine/asr_engine_if.h"

#include "engine/dialog_event_callback_if.h"

namespace orv {

AsrEngineOwner::~AsrEngineOwner() = default;
AsrEngineIf::~AsrEngineIf() = default;
DialogEventCallbackIf::~DialogEventCallbackIf() = default;

}  // namespace orv
