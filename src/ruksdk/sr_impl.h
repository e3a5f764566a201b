// The recognizer of the local engine (`Sr`), its configuration and its two
// worker threads.
//
// Threads, per turn (parallel mode), each run on a TurnThread:
//   - the encode thread (types "opus"/"opu" with voice needed): started by
//     Start, takes one frame at a time from the raw queue, encodes it into the
//     encoded queue, finishes the encoder on a drain; Stop waits for it.
//   - the callback thread: started by Start, reports voice start, voice data
//     in batches, voice end and the closing result to the listener; Stop
//     waits for it.
// A thread whose turn has ended waits kWorkerKeepAlive for the next turn's
// Start, which hands it the new turn instead of starting a thread, and then
// ends by itself; Release and destruction end and join both at once. So
// close turns start no thread, and no thread outlives the recognizer but
// one left in a listener call (below).
// Both wait at most 10 ms between polls; the encode thread also wakes when a
// block arrives and both wake when Stop changes their run state, so a stop
// never waits for a poll tick. The threads read only the turn's snapshot of
// the configuration taken at Start, and Stop joins exactly the threads that
// Start started, so a parameter change during a turn never affects it.
// Stop's waits for a turn's end take at most the join time-out (3 s; SetJoinTimeoutMs). A
// callback thread still inside a listener call by then is logged and left to
// end on its own: when the call returns it ends at once, touching nothing of
// the recognizer (only its own shared end state). The encode thread never
// calls out; past the time-out it is logged and waited for.
//
// Payloads: UpdateAudioData copies each block into the raw queue; the
// encoder's output callback copies its bytes into the encoded queue; the
// callback thread takes them out, hands them to the listener for the length
// of the call and frees them.
#ifndef ORV_RUKSDK_SR_IMPL_H_
#define ORV_RUKSDK_SR_IMPL_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/thread.h"
#include "core/thread_safety.h"
#include "pemb/data_queue.h"
#include "pemb/debug_dump.h"
#include "pemb/rtf_stat.h"
#include "ruksdk/data_encoder.h"
#include "ruksdk/sr.h"
#include "ruksdk/turn_thread.h"

namespace ruksdk {

// The values of the "sr" parameter family. Not locked: SrImpl guards it.
class SrImplCfg {
 public:
  enum Key : int {
    kStart = 0,
    kIsInputDebugEnable,
    kIsOutputDebugEnable,
    kDebugPath,
    kIsProcessParallel,
    kIsItnEnable,
    kIsNeedResult,
    kIsNeedVoice,
    kIsResultNeedRecheck,
    kIsDoConfFilter,
    kNgramConfThres,
    kJsgfConfThres,
    kBpInfo,
    kStartFrame,
    kEndFrame,
    kEncoderType,
    kEncoderTypeStr,
    kEncoderBitrate,
    kEncoderComplexity,
    kCallbackPeriodMs,
    kCallbackPeriodFrames,
    kMaxFramesPerCallback,
    kMaxBytesPerCallback,
    kKeyCount,
  };
  enum class Type { kInt, kBool, kFloat, kText };

  SrImplCfg();

  // The key of a name, or -1 for a name outside the 23 keys.
  static int KeyOf(const char* name);
  static Type TypeOf(int key);

  // Logs and answers 103 on refusal, else 0.
  int Set(const char* name, const char* value);
  // Answers 0 (buffer untouched when the text does not fit) or 103.
  int Get(const char* name, char* buffer, int length) const;
  // Fills from the "sr" object of the file at `path`.
  void Load(const std::string& path);

  int Int(int key) const { return values_[static_cast<size_t>(key)].i; }
  bool Bool(int key) const { return values_[static_cast<size_t>(key)].b; }
  const std::string& Text(int key) const { return values_[static_cast<size_t>(key)].s; }
  void SetInt(int key, int v) { values_[static_cast<size_t>(key)].i = v; }
  void SetText(int key, const std::string& v) { values_[static_cast<size_t>(key)].s = v; }
  std::string Render(int key) const;

 private:
  struct Value {
    int32_t i = 0;
    bool b = false;
    float f = 0;
    std::string s;
  };
  std::array<Value, kKeyCount> values_;
};

// A wake-up with a generation count: a waiter that read the generation before
// checking its condition never misses a Notify that follows the check.
class Wake {
 public:
  uint64_t Generation();
  void Notify();
  void WaitFor(uint64_t seen, std::chrono::milliseconds timeout);

 private:
  orv::Mutex mutex_;
  orv::CondVar changed_;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
};

class SrImpl : public Sr {
 public:
  // Poll period of both worker threads.
  static constexpr std::chrono::milliseconds kPollPeriod{10};
  // How long a worker thread waits for the next turn before it ends.
  static constexpr std::chrono::milliseconds kWorkerKeepAlive{500};

  explicit SrImpl(const char* config_path);
  ~SrImpl() override;

  int GetState() override { return state_.load(); }
  int SetParam(const char* name, const char* value, int length) override;
  int GetParam(const char* name, char* buffer, int length) override;
  int SetAudioMode(int mode) override;
  void SetListener(SrListener* listener) override { listener_.store(listener); }
  int Init(const char* name, const char* dir) override;
  int Start(const char* grammar, int flag, const char* dump_name) override;
  int UpdateAudioData(const short* samples, int count) override;
  int GetResult() override;
  int Stop(int mode) override;
  int Release() override;

  // Test seam: the next `successful_starts` worker threads start normally and
  // the one after them fails to start; -1 (the default) turns it off.
  static void InjectThreadStartFailure(int successful_starts);
  // How long Stop waits for each worker thread (process-wide; tests shorten it).
  static constexpr int kDefaultJoinTimeoutMs = orv::NThread::kCallOutJoinWaitMs;
  static void SetJoinTimeoutMs(int timeout_ms);

 private:
  // What the worker threads of one turn use, fixed at Start.
  struct Turn {
    bool need_result = false;
    bool need_voice = true;
    bool recheck = false;
    bool output_debug = false;
    int type = kEncoderTypeOpu;
    int period = 5;
    int max_bytes = 1000;
    int frame_size = 320;
    int sample_rate = 16000;
    std::string debug_path;
    std::string dump_name;
    std::string input_dump_path;
    bool encode_thread = false;
    bool callback_thread = false;
  };

  // Run states of a worker thread (encode_run_, callback_run_): Start sets
  // running, Stop sets drain or stopped, the thread sets stopped as it ends.
  static constexpr int kRunStopped = 0;
  static constexpr int kRunRunning = 2;
  static constexpr int kRunDrain = 3;

  // What a worker thread shares with Stop, which joins it with a deadline.
  // It outlives the recognizer when a thread is left to end on its own.
  // The SDK's marks, waits and give-ups are mapped in docs/threads.md.
  struct WorkerEnd {
    orv::Mutex mutex;
    orv::CondVar changed;
    bool calling GUARDED_BY(mutex) = false;    // inside a listener call: the recognizer is not touched
    bool abandoned GUARDED_BY(mutex) = false;  // Stop left the thread: it ends as soon as the call returns
    bool finished GUARDED_BY(mutex) = false;   // the thread's last act
  };
  // Runs one listener call as a call from which the thread may be left;
  // false when it was, and the thread must end without touching anything.
  template <typename Call>
  static bool Listen(WorkerEnd& end, Call call);
  static void MarkFinished(WorkerEnd* end);
  // Waits within the join time-out for the turn on `worker` to end, or
  // leaves the thread (see above); true when the turn ended.
  bool JoinWorker(TurnThread* worker, const std::shared_ptr<WorkerEnd>& end, const char* name);

  static int OnEncodedData(const unsigned char* data, int length, void* user);
  void EncodeThreadMain();
  void CallbackThreadMain();
  // The callback thread's work; false when the thread was left mid-call.
  bool RunCallbackThread(WorkerEnd& end);
  void EncodeSamples(const short* samples, int count);
  int VoiceReason();
  // One data-phase delivery: 1 when the data phase is over, 0 when not, -1
  // when the thread was left during the call.
  int DeliverVoice(SrListener* listener, int run, WorkerEnd& end);
  void CloseTurnLocked(int mode);
  // Runs `body` on `worker` (throws std::system_error when a needed thread
  // cannot start).
  void StartWorker(TurnThread* worker, void (SrImpl::*body)());
  // Sets one member of the tracking record (a JSON object text).
  void UpdateBpInfo(const char* key, const Json::Value& value);

  int audio_mode_ = 4;
  int frame_size_ = 320;
  int sample_rate_ = 16000;
  std::atomic<int> state_{kSrStateUninitialised};
  orv::Mutex state_mutex_;
  std::string dump_name_;
  pemb::WaveDebug input_dump_;
  pemb::DebugDataFile callback_dump_{true, true};
  pemb::RtfStat rtf_;
  std::unique_ptr<DataEncoder> encoder_;
  std::atomic<SrListener*> listener_{nullptr};
  pemb::DataBase<short> raw_queue_;
  pemb::DataBase<unsigned char> encoded_queue_;
  std::atomic<int> voice_state_{0};
  std::atomic<int> encode_run_{0};
  std::atomic<int> callback_run_{0};
  std::atomic<int> stop_mode_{0};
  TurnThread encode_worker_{kWorkerKeepAlive};
  TurnThread callback_worker_{kWorkerKeepAlive};
  std::shared_ptr<WorkerEnd> encode_end_;    // made by Start for each thread it starts
  std::shared_ptr<WorkerEnd> callback_end_;
  Wake encode_wake_;
  Wake callback_wake_;
  Turn turn_;
  std::vector<unsigned char> frame_bytes_;  // the encode thread's frame, as bytes
  mutable orv::Mutex cfg_mutex_;
  SrImplCfg cfg_ GUARDED_BY(cfg_mutex_);
};

}  // namespace ruksdk

#endif  // ORV_RUKSDK_SR_IMPL_H_
