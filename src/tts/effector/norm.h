// The one-pass peak normaliser of the effect chain, with its four exported
// C operations.
//
// The gain follows the running peak from the start of the stream: the
// loudest sample so far sits at full scale, times a fixed factor given in dB.
// The gain never rises during a stream.
//
// The exported names are kept for outside callers. Our own code calls the
// internal functions of norm.cc directly, so another library's symbol of the
// same name (`stop` is a common one) can never capture our calls.
//
// Thread-safety: a state is used by one thread at a time.
#ifndef ORV_TTS_EFFECTOR_NORM_H_
#define ORV_TTS_EFFECTOR_NORM_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NormState {
  double fixed_factor;  // 10 to the power of the fixed gain in dB / 20
  double maximum;       // running peaks since norm_start
  double minimum;
  double gain;          // the gain of the last block
} NormState;

// argv: [name, level in dB]. 0, or -1 when the level is refused or followed
// by further words.
int norm_create(NormState* state, int argc, char** argv);
int norm_start(NormState* state);
// Output count := input count; each output sample is the input times the
// gain, rounded half away from zero and clipped to 32 bits.
int norm_flow(NormState* state, const int32_t* ibuf, int32_t* obuf, size_t* isamp, size_t* osamp);
int stop(void);

#ifdef __cplusplus
}  // extern "C"

namespace corv_effector {
// The implementations behind the exported names, for our own callers. Hidden,
// so that the calls bind inside our library whatever else the process loads.
#define ORV_NORM_INTERNAL __attribute__((visibility("hidden")))
ORV_NORM_INTERNAL int NormCreate(NormState* state, int argc, char** argv);
ORV_NORM_INTERNAL int NormStart(NormState* state);
ORV_NORM_INTERNAL int NormFlow(NormState* state, const int32_t* ibuf, int32_t* obuf, size_t* isamp, size_t* osamp);
ORV_NORM_INTERNAL int NormStop();
#undef ORV_NORM_INTERNAL
}  // namespace corv_effector
#endif

#endif  // ORV_TTS_EFFECTOR_NORM_H_
