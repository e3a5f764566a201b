// The receive thread of one protocol session and the agent that owns the
// session's connection.
//
// AsyncBase: a named worker with one thread. start() runs run() on a new
// thread at most once (state 0 idle -> 2 running -> 1 stopped, never back);
// stop() only sets the state; join() waits for the thread, is idempotent and
// refuses (logs) when called from the thread itself. Nothing escapes the
// thread: an exception out of run() becomes one onError() call. joinFor()
// bounds the wait; leaveRunning() lets the thread keep the object alive (a
// reference of its own) until it ends, whoever else lets go of it.
//
// webSocketAgent: owns the WebSocketTcp. Who: the session constructs it on
// its own thread, sets itself as receiver, sends its start command and calls
// startReceive(), which starts the receive thread; the receive thread reads
// frames and hands every complete message (a copy) to the receiver, and ends
// after a read failure (one failure message, status -1) or stop(). stop() and
// closeSocket() may come from any thread, also from the receive thread
// itself, and wake a blocked read by shutting the connection down. The owner
// joins (or destroys the agent, which stops and joins) from a thread other
// than the receive thread; only then is the descriptor released.
//
// Thread-safety: sends may come from any one thread at a time besides the
// receive thread's own pongs (the connection serialises whole frames);
// setSession may be called at any time.
#ifndef ORV_TRANSPORT_WEB_SOCKET_AGENT_H_
#define ORV_TRANSPORT_WEB_SOCKET_AGENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_safety.h"
#include "transport/exception.h"
#include "transport/websocket_tcp.h"
#include "transport/ws_frame.h"

namespace transport::engine {

class AsyncBase {
 public:
  static constexpr int kStateIdle = 0;
  static constexpr int kStateStopped = 1;
  static constexpr int kStateRunning = 2;

  explicit AsyncBase(std::string name);
  virtual ~AsyncBase();
  AsyncBase(const AsyncBase&) = delete;
  AsyncBase& operator=(const AsyncBase&) = delete;

  virtual void run() = 0;
  virtual int onError(const std::string& text) = 0;
  virtual void join();
  // Joins when the thread ends within `limit`; false (still running) otherwise.
  bool joinFor(std::chrono::milliseconds limit);
  // When the thread still runs, detaches it and gives it `self` (a reference
  // to this object), dropped as the thread ends: true. False when the thread
  // has ended: join it.
  // The SDK's marks, waits and give-ups are mapped in docs/threads.md.
  bool leaveRunning(std::shared_ptr<AsyncBase> self);
  virtual bool isRunning();

  // Answers false when the thread could not be started (state then 1).
  bool start();
  void stop();
  const std::string& name() const { return name_; }

 private:
  void threadEntry();
  void Work();

  orv::Mutex joinMutex_;  // serialises the joins
  orv::Mutex mutex_ ACQUIRED_AFTER(joinMutex_);
  int state_ GUARDED_BY(mutex_) = kStateIdle;
  bool finished_ GUARDED_BY(mutex_) = false;  // the thread's last act
  std::shared_ptr<AsyncBase> self_ GUARDED_BY(mutex_);  // the left thread's reference
  orv::CondVar finishedCv_;
  // Started by start(); a join takes it out before it waits for the thread,
  // and marks that it waits.
  std::thread thread_ GUARDED_BY(mutex_);
  bool joining_ GUARDED_BY(mutex_) = false;
  std::string name_;
};

using FrameReceiver = HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>;

class webSocketAgent : public AsyncBase {
 public:
  static constexpr const char* kRecvFailedText = "recv websocket frame failed socket may closed";

  explicit webSocketAgent(std::unique_ptr<WebSocketTcp> connection);
  // Stops and joins the receive thread, then releases the connection.
  ~webSocketAgent() override;

  void setSession(FrameReceiver* session);

  int sendText(const std::string& text);
  int sendBinary(const std::vector<uint8_t>& bytes);
  int sendBinary(const uint8_t* bytes, size_t length);
  // A Close with status 1000 and no reason.
  int sendClose();
  int ping();
  bool startReceive();
  // Ends the receive loop: a normal end, so a Close 1000 goes out first when
  // the connection is still up and none was sent; then the shutdown.
  void stop();
  // Shuts the connection down without touching the state (cancel).
  void closeSocket();

  WebSocketTcp& connection() { return *connection_; }

  void run() override;
  int onError(const std::string& text) override;

 private:
  void ShutdownConnection();

  std::unique_ptr<WebSocketTcp> connection_;
  std::atomic<FrameReceiver*> session_{nullptr};
};

}  // namespace transport::engine

#endif  // ORV_TRANSPORT_WEB_SOCKET_AGENT_H_
