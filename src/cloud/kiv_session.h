// One WebSocket conversation with the cloud service for one request: the
// protocol session.
//
// The request object (`Kiv`) creates one session per start, choosing the
// class by the request's service mode (`CreateKivSession`). The constructor
// connects; start sends the start command, starts the receive thread and
// waits (bounded) for the first event, which settles the start (1 started,
// 2 failed); a cancel of the request's connect limits ends that wait, and
// the start then fails without reporting a failure; their expiry ends it as
// its own time-out does (the connection is shut down, and the receive
// failure is reported). A text dialog's execute then waits for the task's
// end until its answer wait (from the command on) has run out; a cancel of
// the connect limits ends that wait at once too, and either shuts the
// connection down, so that the receive failure ends the task. The virtual
// assistant's shutdown waits for the task's end after its stop command only
// so long (`KivSessionWaits::stopAnswer`), and a cancel of the connect
// limits ends that wait at once: the connection is then shut down and
// nothing more of the task is delivered (its results are in).
// Audio goes out as binary messages from the caller's thread. Every received
// message becomes a `KivEvent` that is handed, as a copy, to the owner on the
// receive thread; after an event that ends the service's task (the class's
// close-after set) the session stops itself and delivers nothing more.
//
// Threads: the receive thread belongs to the session's `webSocketAgent`; it
// is started by start / executeCommand / the voiceprint delete and joined by
// shutdown, cancel, waitExit, a failed start, or at the latest by
// `Release` before the session is destroyed. It runs HandlerFrame (and with
// it the owner's callbacks). A callback must not call an operation of its
// own session that joins the receive thread: such a join is refused with an
// error line instead of waiting for itself.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Thread-safety: the sending operations come from one caller thread at a
// time (the owner serialises them); the start state, the voiceprint and
// wake-word waits are guarded by their mutexes; the owner may be replaced at
// any time. Each delivery holds the owner it took until the owner returns, so
// that a receive thread a release leaves (see JoinReceive) still holds what
// it calls once the release has returned and the session is gone.
#ifndef ORV_CLOUD_KIV_SESSION_H_
#define ORV_CLOUD_KIV_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cloud/kiv_event.h"
#include "cloud/kiv_request_param.h"
#include "cloud/result_converter.h"
#include "core/thread.h"
#include "core/thread_safety.h"
#include "transport/connect_setup.h"
#include "transport/exception.h"
#include "transport/web_socket_agent.h"
#include "transport/ws_frame.h"

using KivEventReceiver = HandleBaseOneParamWithReturnVoid<KivEvent>;

// The long waits of the sessions; tests shorten them.
struct KivSessionWaits {
  // How long the version-3 assistant waits for the wake-word verdict after
  // its stop-verification command.
  std::chrono::milliseconds wakeWordVerification{3000};
  // How long the voiceprint delete waits for its first event.
  std::chrono::milliseconds voiceprintDelete{10000};
  // How long a start (or a text dialog's execute) waits for the server's
  // first event before it shuts the connection down and fails; as long as
  // the cloud wrappers' start wait (KivWrapperWaits checks it). A cancel through the request's connect
  // limits ends the wait at once.
  std::chrono::milliseconds firstEvent{8000};
  // How long a text dialog's execute waits, from its command on, for the
  // task's end (the service's answer): then the connection is shut down,
  // so that the receive failure ends the query. A cancel through the
  // request's connect limits ends the wait at once the same way.
  std::chrono::milliseconds answer{8000};
  // How long the virtual assistant's shutdown waits, from its stop command
  // on, for the service to end the task: then the connection is shut down
  // and the task's end is not waited for (its results are in by then). As
  // long as a connection's set-up may take, so that a speech-engine command
  // queued behind the stop (its command wait, 8 s, which the speech engine
  // checks against this one) is still answered. A cancel through the
  // request's connect limits ends the wait at once the same way.
  std::chrono::milliseconds stopAnswer{transport::kDefaultSetupDeadlineMs};
  // A last bound on waits the server's answer ends (the first event, the
  // final event): after it the connection is shut down, so that the
  // receive failure ends the wait. The receive time-out normally comes first.
  std::chrono::milliseconds serverBackstop{60000};
  // How long a release waits for the receive thread once the connection is
  // shut down. A thread still inside a call into the owner by then is logged
  // and left to end on its own (see kivSessionBase::JoinReceive).
  std::chrono::milliseconds receiveJoin{orv::NThread::kCallOutJoinWaitMs};
};

class kivSessionBase : public HandleBaseOneParamWithReturnVoid<util::WebsocketFrame> {
 public:
  static constexpr int kStateNotSettled = 0;
  static constexpr int kStateStarted = 1;
  static constexpr int kStateFailed = 2;

  // Connects; throws util::ExceptionWithString (connection, URL, mode).
  kivSessionBase(const std::string& url, IKivRequestParam* params);
  ~kivSessionBase() override;
  kivSessionBase(const kivSessionBase&) = delete;
  kivSessionBase& operator=(const kivSessionBase&) = delete;

  // The agent's entry for every received message (receive thread).
  void Handle(util::WebsocketFrame& frame) final;

  virtual void HandlerFrame(util::WebsocketFrame& frame);
  virtual int sendAudio(const uint8_t* bytes, size_t length);
  // The receiver of the events from now on (null: none); see the file comment.
  virtual void setOwner(std::shared_ptr<KivEventReceiver> owner);
  virtual bool start();
  virtual bool shutdown();
  virtual bool startUpdate();
  virtual bool stopUpdate();
  virtual bool stop();
  virtual bool cancel();
  virtual bool executeCommand();
  virtual bool closeSocket();
  virtual bool ping();
  virtual int stopWakeWordVerification();
  virtual bool controlJob();
  virtual void waitExit();

  // Ends a receive thread that is still running (shut down, then join), so
  // that the session can be destroyed. The request object calls it before
  // deleting the session; a no-op once the thread has been joined.
  void Release();

  void setWaits(const KivSessionWaits& waits) { waits_ = waits; }
  int startState();
  const std::string& url() const { return url_; }

 protected:
  // How a class's HandlerFrame logs; the algorithm is shared.
  struct FrameStyle {
    const char* tag;
    bool logEmptyFrame;          // "HandleFrame occur 0 size frame"
    const char* beforeLine;      // logged before the empty check, or null
    const char* enterLine;       // logged after the empty check, or null
    bool logTaskType;            // "task type => %d" after the conversion
    const char* handledLine;     // logged before the settlement, or null
    const char* closeLine;       // warning before the self-stop, or null
  };
  // How a start-like operation logs and which command it sends.
  struct StartStyle {
    const char* tag;
    const char* enterLine;         // info, or null
    const char* illegalName;       // "%s start with illegal state[%d]"; null: no check
    const char* commandPrefix;     // the command's log line, or null
    bool commandAtInfo;            // that line at info rather than debug
    bool strictJson;               // refuse a command that is not strict JSON
    const char* emptyCommandLine;  // error for an empty command
    const char* badJsonLine;       // error for a command that is not strict JSON
    const char* sendFailedText;    // the failure event's text
    const char* afterStartLine;    // info after the receive thread started, or null
    bool logResult;                // "start result %d"
  };
  // StartWith's answer when the command was refused before sending.
  static constexpr int kStartRefused = -1;

  static const FrameStyle kBaseFrameStyle;
  static const StartStyle kBaseStartStyle;

  // The algorithm of every HandlerFrame.
  void ProcessFrame(util::WebsocketFrame& frame, const FrameStyle& style);
  // Whether the session stops itself after an event of this type.
  virtual bool closesAfter(int type) const;
  // Runs on the receive thread after the owner got the event.
  virtual void afterDelivered(const KivEvent& event);

  // Sends the command, starts the receive thread and waits for the first
  // event: the start state afterwards, or kStartRefused.
  int StartWith(const std::function<std::string()>& command_of, const StartStyle& style);
  // Waits (bounded) until the state is settled.
  int WaitStartState();
  // Waits at most `limit` for the state to be settled; true when it is.
  bool WaitSettledFor(std::chrono::milliseconds limit);
  // How a wait for the end of the task ended.
  enum class TaskEnd { kEnded, kCalledOff, kTimedOut };
  // Waits until the receive loop can deliver nothing more, at most until
  // `deadline`; a cancel of the request's connect limits ends the wait at
  // once (also one raised before the wait began). The connection is left
  // as it is: the caller shuts it down when the loop has not ended.
  TaskEnd WaitTaskEnd(std::chrono::steady_clock::time_point deadline);
  // Joins the receive thread after its loop has ended; refused on the
  // receive thread itself. Bounded: see KivSessionWaits::serverBackstop.
  void JoinReceive(const char* tag);
  bool OnReceiveThread() const;
  // Delivers an event to the owner (if any) on the calling thread; an
  // exception out of the owner is logged and swallowed.
  void Deliver(KivEvent& event, const char* tag);
  bool StartReceiveThread();

  IKivRequestParam* params() const { return params_; }
  transport::engine::webSocketAgent& agent() { return *agent_; }
  const KivSessionWaits& waits() const { return waits_; }

 private:
  void MarkLoopEnded();

  IKivRequestParam* params_;  // not owned: the request object owns it
  // Shared only with a receive thread that a release left running.
  std::shared_ptr<transport::engine::webSocketAgent> agent_;
  // Shared by the receive thread's calls into the owner and a release that
  // gives up waiting: a thread left inside such a call touches neither the
  // session nor the agent's owner when it returns.
  struct OwnerCallGate {
    orv::Mutex mutex;
    std::shared_ptr<KivEventReceiver> owner GUARDED_BY(mutex);
    bool calling GUARDED_BY(mutex) = false;
    bool abandoned GUARDED_BY(mutex) = false;
  };
  const std::shared_ptr<OwnerCallGate> gate_ = std::make_shared<OwnerCallGate>();
  // Leaves the receive thread, which is inside a call into the owner, or
  // joins it when it ends first.
  void LeaveReceiveThread(const char* tag);
  std::string url_;
  orv::Mutex startMutex_;
  orv::CondVar startCondition_;
  int startState_ GUARDED_BY(startMutex_) = kStateNotSettled;
  bool startWoken_ GUARDED_BY(startMutex_) = false;
  bool endWoken_ GUARDED_BY(startMutex_) = false;
  std::unique_ptr<IWebSocketFrameResultConverter> converter_;
  KivSessionWaits waits_;

  // Set once the receive loop can deliver nothing more (self-stop, or the
  // agent's final failure message).
  bool loopEnded_ GUARDED_BY(startMutex_) = false;
  bool receiveStarted_ = false;  // caller's thread only
  bool joined_ = false;          // caller's thread only
  // After the self-stop nothing more is delivered (receive thread only).
  bool selfStopped_ = false;
  std::atomic<std::thread::id> receiveThread_{};
};

// Mode 2: the synthesis ends with its last audio; shutdown only waits.
class kivSessionSynthesis : public kivSessionBase {
 public:
  using kivSessionBase::kivSessionBase;
  bool shutdown() override;
};

// Mode 3: the version-3 assistant; its stop of the wake-word verification
// waits for the verdict.
class kivSessionSorvikAssistant : public kivSessionBase {
 public:
  using kivSessionBase::kivSessionBase;
  void HandlerFrame(util::WebsocketFrame& frame) override;
  int stopWakeWordVerification() override;

 protected:
  bool closesAfter(int type) const override;
  void afterDelivered(const KivEvent& event) override;

 private:
  orv::Mutex wwvMutex_;
  orv::CondVar wwvCondition_;
  bool wwvWaiting_ GUARDED_BY(wwvMutex_) = false;
  bool wwvArrived_ GUARDED_BY(wwvMutex_) = false;
};

// Mode 4: voiceprint recognition behaves as the base session.
class kivSessionVpr : public kivSessionBase {
 public:
  using kivSessionBase::kivSessionBase;
};

// Mode 5: voiceprint registration, update and deletion.
class kivSessionVpm : public kivSessionBase {
 public:
  using kivSessionBase::kivSessionBase;
  void HandlerFrame(util::WebsocketFrame& frame) override;
  bool startUpdate() override;
  bool stopUpdate() override;
  // The delete operation.
  int stopWakeWordVerification() override;

 protected:
  bool closesAfter(int type) const override;
};

// Mode 6: the dialog assistant (text dialogs through executeCommand).
class kivSessionDialogAssistant : public kivSessionBase {
 public:
  using kivSessionBase::kivSessionBase;
  void HandlerFrame(util::WebsocketFrame& frame) override;
  int stopWakeWordVerification() override;

 protected:
  bool closesAfter(int type) const override;
};

// Mode 7: the virtual assistant; a task of jobs ended by TaskCompleted.
class kivSessionSorvikAssistantV4 : public kivSessionBase {
 public:
  using kivSessionBase::kivSessionBase;
  void HandlerFrame(util::WebsocketFrame& frame) override;
  int sendAudio(const uint8_t* bytes, size_t length) override;
  bool start() override;
  bool shutdown() override;
  bool cancel() override;
  bool controlJob() override;
  void waitExit() override;

 protected:
  bool closesAfter(int type) const override;
};

// Mode 8: continuous transcription.
class kivSessionSpeechTranscriber : public kivSessionBase {
 public:
  using kivSessionBase::kivSessionBase;
  void waitExit() override;
};

// A seam for tests that need a delivery held at one moment: called on the
// delivering thread once the session has taken the owner an event goes to,
// right before the owner is called. It may wait; the delivery goes on once
// it returns. Without a hook (the default) nothing is called. Set and read
// atomically.
using KivDeliveryHook = void (*)(const KivEvent& event);
void SetKivDeliveryHook(KivDeliveryHook hook);

// The session of the parameters' mode (any mode without a class of its own
// gets the base session; a mode above 8 throws 10000010).
std::unique_ptr<kivSessionBase> CreateKivSession(const std::string& url, IKivRequestParam* params);

// Logs a command after `prefix` at `level` (info; otherwise debug) with its
// credentials hidden, as the sessions do: commands carry the application
// key. The hidden copy is made only when the line is written, from the value
// the command was written from when `params` (which built it) still holds it
// (IKivRequestParam::CommandValue), else from the text.
void LogKivCommand(int level, const char* tag, const char* prefix, const std::string& command,
                   const IKivRequestParam* params = nullptr);

#endif  // ORV_CLOUD_KIV_SESSION_H_
