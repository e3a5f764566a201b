// One libsox effect driven by hand: option parsing, start, flow, drain, stop.
//
// libsox keeps process-wide state that its effect handlers touch without a
// lock of their own (the message subsystem pointer written before every
// message, handler tables rebuilt by the lookup, the FFT cache of the rate
// changer). So every call into a handler runs under one process-wide mutex,
// and the handlers are looked up once per process. SoX's messages reach the
// SDK log under the tag "SoX".
//
// Thread-safety: one SoxEffect is used by one thread at a time; different
// SoxEffects may be used from different threads at once.
#ifndef ORV_TTS_EFFECTOR_SOX_EFFECT_H_
#define ORV_TTS_EFFECTOR_SOX_EFFECT_H_

#include <sox.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corv_effector {

class SoxEffect {
 public:
  enum class State {
    kCreated,      // options may be parsed, not started yet
    kRunning,      // started; flow and drain go to the handler
    kPassThrough,  // the handler said it has nothing to do: blocks pass unchanged
    kFailed,       // start failed: nothing comes out
  };

  // Null when libsox has no effect of that name.
  static std::unique_ptr<SoxEffect> Create(const char* name);
  ~SoxEffect();
  SoxEffect(const SoxEffect&) = delete;
  SoxEffect& operator=(const SoxEffect&) = delete;

  // Signal of the stream; call before Start. Lengths are unknown.
  void SetSignal(double in_rate, unsigned in_channels, double out_rate, unsigned out_channels);
  // Gives this effect a buffer size of its own (libsox's global one is left
  // alone); the reverberator sizes its output buffers from it.
  void SetBufferSize(size_t samples);

  // Hands the words (the first is the effect name) to the handler's option
  // parser; each call gets fresh mutable copies. True when accepted.
  bool ParseOptions(const std::vector<std::string>& words);
  State Start();
  State state() const { return state_; }

  // Runs `count` interleaved input samples through the effect and appends
  // every output sample that is ready. All input is consumed: the flow is
  // called again until the handler has taken everything and has no ready
  // output left, so the result does not depend on how a stream is cut.
  // `max_in_per_call` limits one handler call (0: no limit).
  void Flow(const sox_sample_t* in, size_t count, std::vector<sox_sample_t>* out, size_t max_in_per_call = 0);
  // The same, writing the output straight into `buffer` from `*filled` on
  // (the buffer grows when a call needs more room; its size is not the
  // output's length) and advancing `*filled`. A buffer kept from block to
  // block costs neither a copy nor an allocation.
  void FlowInto(const sox_sample_t* in, size_t count, std::vector<sox_sample_t>* buffer, size_t* filled,
                size_t max_in_per_call = 0);
  // The effect's tail, at most `capacity` samples, appended to `out`.
  void Drain(size_t capacity, std::vector<sox_sample_t>* out);

  double in_rate() const;
  double out_rate() const;
  unsigned out_channels() const;

 private:
  explicit SoxEffect(sox_effect_t* effect);

  sox_effect_t* effect_;
  State state_ = State::kCreated;
  sox_effects_globals_t own_effects_globals_{};
  sox_globals_t own_globals_{};
};

// Brings libsox up once per process (thread-safe); every SoxEffect does it.
void EnsureSoxReady();

}  // namespace corv_effector

#endif  // ORV_TTS_EFFECTOR_SOX_EFFECT_H_
