#include "tts/effector/sox_effect.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/thread_safety.h"

namespace corv_effector {
namespace {

const char kSoxTag[] = "SoX";
// Longest SoX message kept for the log.
constexpr size_t kMessageSize = 1024;
// Spare output room handed to each flow call beyond the input it is given.
constexpr size_t kFlowSlack = 4096;
// One flow call never gets a larger output block than this.
constexpr size_t kMaxFlowBlock = 1u << 20;
// A flow that neither takes input nor gives output this many times in a row
// has stalled; the rest of the block is dropped rather than looping forever.
constexpr int kMaxIdleFlows = 2;

orv::Mutex& SoxMutex() {
  static orv::Mutex mutex;
  return mutex;
}

void ForwardSoxMessage(unsigned level, const char* filename, const char* fmt, va_list ap) {
  // SoX levels: 1 failure, 2 warning, 3 information, 4 and up debugging.
  int log_level = level <= 1 ? kLogLevelError : level == 2 ? kLogLevelWarning : level == 3 ? kLogLevelDebug
                                                                                          : kLogLevelVerbose;
  if (log_level < GetLogLevel()) return;
  char text[kMessageSize];
  vsnprintf(text, sizeof(text), fmt, ap);
  const char* where = filename != nullptr ? filename : "";
  switch (log_level) {
    case kLogLevelError: LogE(kSoxTag, "%s: %s", where, text); break;
    case kLogLevelWarning: LogW(kSoxTag, "%s: %s", where, text); break;
    case kLogLevelDebug: LogD(kSoxTag, "%s: %s", where, text); break;
    default: LogV(kSoxTag, "%s: %s", where, text); break;
  }
}

// Handler copies, looked up once: the lookup rebuilds some handler records
// in place, so it must not run while another thread reads them.
struct HandlerTable {
  std::vector<sox_effect_handler_t> handlers;
};

HandlerTable& Table() {
  static HandlerTable table;
  return table;
}

int NoStop(sox_effect_t*) { return SOX_SUCCESS; }

}  // namespace

void EnsureSoxReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    orv::MutexLock lock(SoxMutex());
    sox_globals_t* globals = sox_get_globals();
    globals->output_message_handler = ForwardSoxMessage;
    if (sox_init() != SOX_SUCCESS) LogE(kSoxTag, "sox_init failed");
    static const char* const kNames[] = {"reverb", "compand", "highpass", "lowpass", "flanger", "echo",
                                         "pitch",  "equalizer", "tempo", "rate", "channels"};
    for (const char* name : kNames) {
      const sox_effect_handler_t* handler = sox_find_effect(name);
      if (handler != nullptr) Table().handlers.push_back(*handler);
    }
  });
}

std::unique_ptr<SoxEffect> SoxEffect::Create(const char* name) {
  EnsureSoxReady();
  for (const sox_effect_handler_t& handler : Table().handlers) {
    if (std::strcmp(handler.name, name) != 0) continue;
    orv::MutexLock lock(SoxMutex());
    sox_effect_t* effect = sox_create_effect(&handler);
    if (effect == nullptr) return nullptr;
    effect->flows = 1;
    return std::unique_ptr<SoxEffect>(new SoxEffect(effect));
  }
  return nullptr;
}

SoxEffect::SoxEffect(sox_effect_t* effect) : effect_(effect) {
  SetSignal(0, 1, 0, 1);
}

SoxEffect::~SoxEffect() {
  orv::MutexLock lock(SoxMutex());
  // Only a started effect has anything to stop; some handlers' stop stages
  // dereference state that only their start creates.
  if (state_ == State::kRunning) effect_->handler.stop(effect_);
  effect_->handler.stop = NoStop;
  effect_->handler.kill(effect_);
  std::free(effect_->priv);
  std::free(effect_->obuf);
  std::free(effect_);
}

void SoxEffect::SetSignal(double in_rate, unsigned in_channels, double out_rate, unsigned out_channels) {
  // The precision the command-line tool hands along a 16-bit stream.
  constexpr unsigned kPrecision = 16;
  effect_->in_signal = sox_signalinfo_t{in_rate, in_channels, kPrecision, SOX_UNKNOWN_LEN, nullptr};
  effect_->out_signal = sox_signalinfo_t{out_rate, out_channels, kPrecision, SOX_UNKNOWN_LEN, nullptr};
}

void SoxEffect::SetBufferSize(size_t samples) {
  own_globals_ = *sox_get_globals();
  own_globals_.bufsiz = samples;
  own_effects_globals_ = *effect_->global_info;
  own_effects_globals_.global_info = &own_globals_;
  effect_->global_info = &own_effects_globals_;
}

bool SoxEffect::ParseOptions(const std::vector<std::string>& words) {
  // The parsers may write into the words and keep pointers to them only for
  // the call; fresh copies keep our own texts intact.
  std::vector<std::vector<char>> copies;
  copies.reserve(words.size());
  std::vector<char*> argv;
  for (const std::string& word : words) {
    copies.emplace_back(word.begin(), word.end());
    copies.back().push_back('\0');
    argv.push_back(copies.back().data());
  }
  argv.push_back(nullptr);
  orv::MutexLock lock(SoxMutex());
  return effect_->handler.getopts(effect_, static_cast<int>(words.size()), argv.data()) == SOX_SUCCESS;
}

SoxEffect::State SoxEffect::Start() {
  if (state_ != State::kCreated) return state_;
  orv::MutexLock lock(SoxMutex());
  int result = effect_->handler.start(effect_);
  if (result == SOX_SUCCESS) {
    state_ = State::kRunning;
  } else if (result == SOX_EFF_NULL) {
    state_ = State::kPassThrough;
  } else {
    state_ = State::kFailed;
  }
  return state_;
}

void SoxEffect::Flow(const sox_sample_t* in, size_t count, std::vector<sox_sample_t>* out, size_t max_in_per_call) {
  size_t filled = out->size();
  FlowInto(in, count, out, &filled, max_in_per_call);
  out->resize(filled);
}

void SoxEffect::FlowInto(const sox_sample_t* in, size_t count, std::vector<sox_sample_t>* buffer, size_t* filled,
                         size_t max_in_per_call) {
  if (state_ == State::kPassThrough) {
    if (buffer->size() < *filled + count) buffer->resize(*filled + count);
    std::copy(in, in + count, buffer->begin() + static_cast<std::ptrdiff_t>(*filled));
    *filled += count;
    return;
  }
  if (state_ != State::kRunning) return;
  const size_t in_channels = std::max(1u, effect_->in_signal.channels);
  const size_t out_channels = std::max(1u, effect_->out_signal.channels);
  size_t remaining = count;
  int idle = 0;
  orv::MutexLock lock(SoxMutex());
  for (;;) {
    size_t offered = remaining;
    if (max_in_per_call != 0) offered = std::min(offered, max_in_per_call);
    size_t capacity = std::min(offered / in_channels * out_channels + kFlowSlack, kMaxFlowBlock);
    capacity -= capacity % out_channels;
    if (buffer->size() < *filled + capacity) buffer->resize(*filled + capacity);
    size_t taken = offered;
    size_t given = capacity;
    int result = effect_->handler.flow(effect_, in, buffer->data() + *filled, &taken, &given);
    taken = std::min(taken, offered);
    given = std::min(given, capacity);
    *filled += given;
    in += taken;
    remaining -= taken;
    if (result != SOX_SUCCESS) break;
    bool full = given == capacity;
    // Done when all input is in and the last call neither took input (which
    // may have made new output ready) nor filled its block.
    if (remaining == 0 && taken == 0 && !full) break;
    if (taken == 0 && given == 0) {
      if (++idle >= kMaxIdleFlows) break;
    } else {
      idle = 0;
    }
  }
}

void SoxEffect::Drain(size_t capacity, std::vector<sox_sample_t>* out) {
  if (state_ != State::kRunning) return;
  size_t start = out->size();
  out->resize(start + capacity, 0);
  size_t filled = 0;
  orv::MutexLock lock(SoxMutex());
  // Some handlers hand out only part of their tail per call (the echo gives
  // half of what is left); call again until the tail ends or the block is
  // full, as a SoX chain does.
  while (filled < capacity) {
    size_t given = capacity - filled;
    int result = effect_->handler.drain(effect_, out->data() + start + filled, &given);
    filled += std::min(given, capacity - filled);
    if (result != SOX_SUCCESS || given == 0) break;
  }
  out->resize(start + filled);
}

double SoxEffect::in_rate() const { return effect_->in_signal.rate; }
double SoxEffect::out_rate() const { return effect_->out_signal.rate; }
unsigned SoxEffect::out_channels() const { return effect_->out_signal.channels; }

}  // namespace corv_effector
