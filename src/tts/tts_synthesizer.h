// The synthesizers of one synthesis handle: `CorvTts::Synthesizer` turns one
// task (task id and text) into audio by the handle's mode_type, through the
// cloud synthesizer `TtsSynthesizerCloud` (one request of the cloud's
// SpeechSynthesizer service per task) or the local synthesizer
// `TtsSynthesizerLocal`, whose engine is not part of this system (every
// local operation fails with 140901). Audio, information texts, completion
// and failure reach the player through one data callback.
//
// Modes: 2 or more cloud only; 1 cloud first, the local synthesizer as the
// fallback, and no cloud at all while the network status is "broken"; 0 or
// below local only.
//
// A cloud synthesis succeeds only when the service reports
// SynthesisCompleted: a failure status outside the table, a close, a broken
// connection or a client code after the start all end it with 141004
// (unless it was cancelled). The cancel flag belongs to the task: Prepare
// clears it before the task starts, so a cancel that comes before the
// request starts is kept and the start is skipped.
//
// Each cloud synthesis has a serial number (1, 2, ... in the order they
// begin). Cancel answers the serial of the synthesis it cancelled (0 when
// none ran), and WaitEnded waits for that synthesis alone: a cancel never
// waits for the task that the routine thread speaks after the cancelled one.
//
// Threads: Init, Prepare, Synthetise and SwitchFont run on the handle's
// routine thread; the cloud event handlers and the data callback run on the
// request's receive thread; Cancel and WaitEnded run on the cancelling
// thread while Synthetise is blocked in the request (a caller on the receive
// thread itself does not wait). Each request has a callback table of its
// own, which holds the synthesizer's owner (the player, given to Init, which
// owns the synthesizer): the request keeps the table weakly and each
// delivery holds it for its call, so a receive thread that a release leaves
// anywhere in a delivery (inside the application's callback, or right after
// it took the table) runs in a live synthesizer and player, and one that
// comes to the table once the synthesis has returned delivers nothing. A
// delivery left holding the owner's last reference ends the owner on the
// receive thread once it returns. The request lock is not held while the
// request starts: a cancel reaches a start that waits for the service
// through the start's abort, at once. Locks, in this order: the request
// lock, then the serial lock; no callback is made under either. Log tags
// "Synthesizer", "TtsSynthesizerCloud", "TtsSynthesizerLocal".
#ifndef ORV_TTS_TTS_SYNTHESIZER_H_
#define ORV_TTS_TTS_SYNTHESIZER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "cloud/kiv_session.h"
#include "core/thread_safety.h"

namespace transport {
class ConnectAbort;
}

class KivEvent;
class KivRequest;
class KivSpeechCallback;
class TtsParams;

// The events of the synthesizers' data callback.
enum TtsDataEvent {
  kTtsDataEventData = 2,       // information text, or audio bytes (never both)
  kTtsDataEventCompleted = 3,  // no arguments
  kTtsDataEventFailed = 4,     // the code
};

// (user data, event, information, its length, audio, its length in bytes,
// code). The pointers are valid during the call only.
typedef void (*TtsDataCallback)(void* user_data, int event, const char* info, int info_len, const char* audio,
                                int audio_len, int code);

// The waits of cloud synthesis, process-wide; tests shorten them.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
struct TtsCloudWaits {
  int poll_ms = 5;  // the pause poll
  // How long a cancel waits for the running synthesis to end; after it the
  // cancel returns and the synthesis ends by itself (the request is closed).
  int cancel_wait_ms = 60000;
  KivSessionWaits session;  // handed to every synthesis request
};
TtsCloudWaits GetTtsCloudWaits();
void SetTtsCloudWaits(const TtsCloudWaits& waits);

// The information text of a MetaInfo message: its "payload" written as
// compact JSON with a line feed, or empty when the text is not JSON or has no
// (or a null) payload.
std::string TtsMetaInfoText(const std::string& message);
// The synthesis code of a cloud failure status (144001 ... 144400), 0 for a
// status outside the table.
int TtsServiceStatusCode(int status);

class TtsSynthesizerCloud {
 public:
  // `owner` (may be empty): what owns this synthesizer and the data
  // callback's user data, held by each request's table (see the file
  // comment). Without one nothing is held: both must outlive every delivery.
  TtsSynthesizerCloud(int64_t handle, TtsDataCallback callback, void* user_data, std::weak_ptr<void> owner = {});
  ~TtsSynthesizerCloud();
  TtsSynthesizerCloud(const TtsSynthesizerCloud&) = delete;
  TtsSynthesizerCloud& operator=(const TtsSynthesizerCloud&) = delete;

  // Keeps the pointer to the player's state (4: paused). Always 0.
  int Init(int sample_rate, const std::string& encode_type, const std::atomic<int>* player_state);
  // A new task: clears the cancel flag.
  void Prepare();
  // Runs one request to its end; 0, 141004, or the mapped service code. A
  // failure is also delivered as kTtsDataEventFailed.
  int Synthetise(const std::string& task_id, const std::string& text, const TtsParams& params);
  // Drops every further event of the task, ends a start in progress (its
  // wait for the connection or for the service's first event) and closes a
  // started request's connection; answers the serial of the synthesis
  // running (or starting), 0 when none runs. Does not wait.
  uint64_t Cancel();
  // Waits (at most the cancel wait) until the synthesis `serial` has ended;
  // true when it has.
  bool WaitEnded(uint64_t serial);
  bool Release();

  bool cancelled() const { return cancel_.load(); }
  bool finished() const { return finished_.load(); }
  int latency_ms() const { return latency_ms_.load(); }

 private:
  std::unique_ptr<KivRequest> SetRequest(const std::shared_ptr<KivSpeechCallback>& callbacks,
                                         const std::string& task_id, const std::string& text,
                                         const TtsParams& params);
  void Produce2CallBack(int event, const char* info, int info_len, const char* audio, int audio_len, int code);

  static void OnOperationFailed(KivEvent* event, void* user);
  static void OnChannelClosed(KivEvent* event, void* user);
  static void OnBinaryDataRecved(KivEvent* event, void* user);
  static void OnMetaInfoRecved(KivEvent* event, void* user);
  static void OnCompleted(KivEvent* event, void* user);

  const int64_t handle_;
  const TtsDataCallback callback_;
  void* const user_data_;
  const std::weak_ptr<void> owner_;
  const std::atomic<int>* player_state_ = nullptr;

  orv::Mutex request_mutex_;
  KivRequest* request_ GUARDED_BY(request_mutex_) = nullptr;  // owned by Synthetise, set once it has started
  // The abort of the start in progress (null when none runs).
  std::shared_ptr<transport::ConnectAbort> start_abort_ GUARDED_BY(request_mutex_);

  // The syntheses begun and the last one ended.
  orv::Mutex serial_mutex_ ACQUIRED_AFTER(request_mutex_);
  orv::CondVar serial_ended_;
  uint64_t begun_ GUARDED_BY(serial_mutex_) = 0;
  uint64_t ended_ GUARDED_BY(serial_mutex_) = 0;

  std::atomic<bool> cancel_{false};
  std::atomic<bool> finished_{true};
  std::atomic<bool> completed_{false};  // SynthesisCompleted seen
  std::atomic<int> error_code_{0};
  std::atomic<bool> first_data_{false};
  std::atomic<int64_t> start_ns_{0};
  std::atomic<int> latency_ms_{0};
};

class TtsSynthesizerLocal {
 public:
  static constexpr int kCancelWaitMs = 2000;

  TtsSynthesizerLocal(int64_t handle, TtsDataCallback callback, void* user_data);
  ~TtsSynthesizerLocal();
  TtsSynthesizerLocal(const TtsSynthesizerLocal&) = delete;
  TtsSynthesizerLocal& operator=(const TtsSynthesizerLocal&) = delete;

  int Init(const TtsParams& params, const std::atomic<int>* player_state);  // 140901
  int Synthetise(const std::string& text, const TtsParams& params);          // 140901
  void Cancel();
  bool Release();
  int SwitchFont() { return 0; }

 private:
  const int64_t handle_;
  [[maybe_unused]] const TtsDataCallback callback_;  // for a local engine; this build has none
  [[maybe_unused]] void* const user_data_;
  const std::atomic<int>* player_state_ = nullptr;
  orv::Mutex mutex_;
  orv::CondVar done_;
  bool cancel_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = true;
  std::thread worker_;    // never started in this system
  bool released_ = false;
};

namespace CorvTts {

class Synthesizer {
 public:
  static constexpr int kModeLocal = 0;
  static constexpr int kModeCloudFirst = 1;
  static constexpr int kModeCloud = 2;

  Synthesizer();
  virtual ~Synthesizer();
  Synthesizer(const Synthesizer&) = delete;
  Synthesizer& operator=(const Synthesizer&) = delete;

  // Creates the synthesizers the mode needs: 0, 140100 without parameters,
  // 140901 for modes 1 and below (the local synthesizer is not available).
  // `owner`: as for TtsSynthesizerCloud.
  int Init(int64_t handle, ::TtsDataCallback callback, const TtsParams* params, void* user_data,
           const std::atomic<int>* player_state, std::weak_ptr<void> owner = {});
  // Clears the task flags before a task (see the file comment).
  void Prepare();
  // Writes the source of the audio (kTtsDataSourceCloud or
  // kTtsDataSourceLocal) into *source before the synthesis starts; returns
  // when it has ended.
  int Synthetise(std::atomic<int>* source, int mode, const std::string& task_id, const std::string& text,
                 const TtsParams& params);
  // Cancels the running task without waiting for it; false when the task
  // mode has no synthesizer. `*serial` (when given) receives the cloud
  // synthesis to wait for (0: none), for WaitCancelled.
  bool Cancel(uint64_t* serial = nullptr);
  // Waits (at most the cancel wait) until the cancelled cloud synthesis
  // `serial` has ended.
  void WaitCancelled(uint64_t serial);
  // Cancels and releases the synthesizers; the cloud synthesizer itself is
  // freed with this object, as a delivery left running may still be in it.
  bool Release();
  int SwitchFont() { return 0; }

  void set_task_mode(int mode) { task_mode_.store(mode); }
  int task_mode() const { return task_mode_.load(); }
  TtsSynthesizerCloud* cloud() { return cloud_.get(); }
  TtsSynthesizerLocal* local() { return local_.get(); }

 private:
  int64_t handle_ = 0;
  std::unique_ptr<TtsSynthesizerLocal> local_;
  std::unique_ptr<TtsSynthesizerCloud> cloud_;
  int synthesize_mode_ = kModeCloud;
  std::atomic<int> task_mode_{kModeCloud};
};

}  // namespace CorvTts

#endif  // ORV_TTS_TTS_SYNTHESIZER_H_
