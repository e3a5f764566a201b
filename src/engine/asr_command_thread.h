// AsrCommandThread: the speech engine's command thread ("asr_thread") and
// its session time-outs. It runs the commands of AsrCommand one at a time
// under its command lock, each through the engine's dispatch
// (AsrCommandHandler). A poster waits for its own command's answer (each
// command carries its own sequence number) at most its own deadline and
// gets its own time-out code otherwise; a late answer is dropped; a command
// removed unhandled is answered at once with that code and its payload
// freed. Session time-outs (19, 21 to 23) carry the session they were armed
// for; the dispatch drops those of a session that has ended.
//
// Thread-safety: posting and removing may be done from any thread; the
// dispatch runs on "asr_thread" only (its thread role, which the thread's
// handler asserts). The command lock is taken before the engine's state
// lock (AsrSessionRecord), never under it (ACQUIRED_BEFORE).
#ifndef ORV_ENGINE_ASR_COMMAND_THREAD_H_
#define ORV_ENGINE_ASR_COMMAND_THREAD_H_

#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/audio_process_handler.h"
#include "cloud/kiv_wrapper_waits.h"
#include "core/looper.h"
#include "core/thread_owner.h"
#include "core/thread_safety.h"
#include "engine/asr_session_record.h"
#include "transport/connect_setup.h"

namespace orv {

// Commands of "asr_thread" (the `what` of their messages).
enum AsrCommand : int32_t {
  MSG_ASR_CMD_INIT = 0,
  ASR_DESTROY = 1,
  MSG_ASR_CMD_START = 2,
  MSG_ASR_CMD_CANCEL = 3,        // param1 state before, param2 cloud vad, param3 ended voice session + 1 (0: a cancel)
  MSG_ASR_CMD_STOP = 4,          // param1 state before
  MSG_ASR_CMD_SET_VAD = 5,       // param1 vad mode
  MSG_ASR_CMD_SET_VAD_TIMEOUT = 6,  // param1 0 front / 1 back, param2 ms, param3 1 to read back
  GET_VAD_TIMEOUT = 7,           // param1 0 front / 1 back
  SET_ASR_CMD_SELECT_RECORDER = 8,  // param1 configuration id
  MSG_ASR_CMD_SET_PARAMETER = 9,    // obj name, data value (std::string)
  MSG_ASR_CMD_CHECK_ASSET = 10,     // obj path (std::string)
  // The cloud ended the speech first: recorder, audio process and local
  // engine are stopped here, off the thread that delivered the result.
  MSG_ASR_CMD_CLOUD_VAD_END = 11,
  GET_WUW = 14,
  SET_WUW_ACTIVATION = 15,       // param1 activation, text wake word
  ADD_DYNAMIC_WUW = 16,          // obj List<Wuw>
  UNLOAD_DYNAMIC_WUW = 17,
  WUW_RESTORE = 18,
  MSG_EVENT_UPDATE_CONTEXT_TIMEOUT = 19,  // param1 session
  CONNECTION_TIMEOUT = 20,
  PARTIAL_ASR_TIMEOUT = 21,      // param1 session
  ASR_TIMEOUT = 22,              // param1 session
  DIALOG_TIMEOUT = 23,           // param1 session
  RELEASE_TASK = 24,
};

// The shortest delay a session time-out is armed with: ArmTimeout arms
// nothing shorter, and a configured time-out below it is off.
constexpr int32_t kMinTimeoutDelayMs = 1000;
// The shortest delay of the context-update time-out: a shorter one is raised
// to it.
constexpr int32_t kMinUpdateContextTimeoutMs = 5000;

// The engine's waits, the defaults those of the product.
struct AsrEngineWaits {
  int init_ms = -1;             // MSG_ASR_CMD_INIT; -1: the product's init_timeout seconds
  int start_ms = 3000;          // MSG_ASR_CMD_START
  int command_ms = 8000;        // stop, cancel, VAD, recorder and wake-word commands
  int set_parameter_ms = 3000;  // MSG_ASR_CMD_SET_PARAMETER
  int audio_process_ms = AudioProcessThread::kDefaultCommandWaitMs;
  int join_ms = ThreadOwner::kJoinWaitMs;
};

// A command queued behind a cloud connection's set-up, or behind the
// assistant's stop, is still answered within the command wait.
static_assert(transport::kDefaultSetupDeadlineMs < AsrEngineWaits{}.command_ms,
              "a connection's set-up ends within the engine's command wait");
static_assert(KivSessionWaits{}.stopAnswer < std::chrono::milliseconds(AsrEngineWaits{}.command_ms),
              "the assistant's stop ends within the engine's command wait");

// The engine's dispatch of one command, on "asr_thread" under the command
// lock: the command's result. The payload is freed after it.
class AsrCommandHandler {
 public:
  virtual ~AsrCommandHandler() = default;
  virtual int32_t HandleCommand(EasyMessage& message) = 0;
};

class AsrCommandThread {
 public:
  static constexpr const char* kThreadName = "asr_thread";

  // `handler` (not owned) outlives the thread.
  explicit AsrCommandThread(AsrCommandHandler* handler);
  AsrCommandThread(const AsrCommandThread&) = delete;
  AsrCommandThread& operator=(const AsrCommandThread&) = delete;

  // ThreadOwner::kStartOk or its failure. `keep_alive`: what a command
  // holds while it runs (ThreadOwner::Start), so a thread left behind by a
  // bounded join finishes its command on live objects.
  // The SDK's marks, waits and give-ups are mapped in docs/threads.md.
  int Start(ThreadOwner::KeepAliveFn keep_alive = nullptr);
  bool IsOnThread() const { return thread_.IsOnThread(); }
  // States to the analysis that the caller runs on "asr_thread" (the
  // dispatch, which only the thread's handler calls).
  void AssertOnThread() const ASSERT_CAPABILITY(on_thread_) { on_thread_.Assert(); }
  const ThreadRole& OnThread() const RETURN_CAPABILITY(on_thread_) { return on_thread_; }
  // Held by each command while it runs.
  orv::Mutex& CommandMutex() RETURN_CAPABILITY(cmd_mutex_) { return cmd_mutex_; }

  // Posts one command and waits at most `wait_ms` for its answer: the
  // command's result, or `timeout_code` when the deadline passed first, the
  // thread does not run, or the command was removed unhandled. The thread
  // owns the payload from the call on.
  int32_t PostCommand(const EasyMessage& command, int wait_ms, int32_t timeout_code);
  // Posts a command without waiting for it.
  void PostAsync(int32_t what, int32_t param1 = 0, int32_t param2 = 0, int32_t param3 = 0);
  bool Post(const EasyMessage& message) { return thread_.Post(message); }
  // Removes the queued commands `what` (-1: all).
  void Remove(int32_t what) { thread_.Remove(what); }
  // Arms a session time-out (19, 21, 22, 23) for `session` after
  // `delay_ms`; only delays of at least kMinTimeoutDelayMs are armed, and the
  // connection time-out never. True when armed.
  bool ArmTimeout(int32_t what, int32_t delay_ms, int32_t session);
  // Removes the queued session time-outs: all of them (19 to 23), or those
  // of the session's recognition (20 to 23).
  void RemoveSessionTimeouts();
  void RemoveRecognitionTimeouts();
  void RemoveConnectionTimeout() { thread_.Remove(CONNECTION_TIMEOUT); }
  // Ends the thread once the current command returns (ASR_DESTROY).
  void RequestExit() { thread_.RequestExit(); }
  int StopAfterQueued(int join_ms) { return thread_.StopAfterQueued(join_ms); }
  int Stop(int join_ms) { return thread_.Stop(join_ms); }

  // Frees the payload of a command that was not handled.
  static void FreeCommandPayload(EasyMessage& message);

 private:
  class Handler : public EasyHandler {
   public:
    explicit Handler(AsrCommandThread* thread) : thread_(thread) {}
    void HandleMessage(EasyMessage& message) override;

   private:
    AsrCommandThread* const thread_;
  };

  void Run(EasyMessage& message);

  AsrCommandHandler* const handler_;
  // The commands' thread, whose handler asserts it.
  ThreadRole on_thread_;
  orv::Mutex cmd_mutex_ ACQUIRED_BEFORE(AsrSessionRecord::mutex_);
  std::shared_ptr<Handler> thread_handler_;
  // Last: destroyed first, so a command still running ends before the
  // fields it uses go.
  ThreadOwner thread_;
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_COMMAND_THREAD_H_
