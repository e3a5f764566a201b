// The voice-activity modes of a dialog, as the dialog configuration carries
// them and the speech engine's SetVadMode takes them. The dialog's state
// machine and the speech engine read the same numbers; both name them here.
//
// Thread-safety: constants only.
#ifndef ORV_ENGINE_VAD_MODES_H_
#define ORV_ENGINE_VAD_MODES_H_

#include <cstdint>

namespace orv {

// Speech start found by the local engine; the cloud request starts with the
// session ("auto").
constexpr int32_t kVadModeAuto = 0;
// Push to talk ("p2t").
constexpr int32_t kVadModePushToTalk = 1;
// A wake word must precede speech start ("kws").
constexpr int32_t kVadModeWuwFirst = 2;
// Parallel mode: a wake word may come with the speech ("auto" and "kws").
constexpr int32_t kVadModeParallelAuto = 3;
constexpr int32_t kVadModeParallelWuw = 4;
// Continual recognition: results stay partial while a session runs.
constexpr int32_t kVadModeContinual = 5;
// Wake-word events accepted in any state.
constexpr int32_t kVadModeAnyStateWuw = 6;

constexpr bool IsParallelVadMode(int32_t mode) { return mode == kVadModeParallelAuto || mode == kVadModeParallelWuw; }

}  // namespace orv

#endif  // ORV_ENGINE_VAD_MODES_H_
