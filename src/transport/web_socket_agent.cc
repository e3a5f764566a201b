#include "transport/web_socket_agent.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/thread_safety.h"

namespace transport::engine {
namespace {

constexpr const char* kAgentTag = "WebSocketAgent";
constexpr const char* kBaseTag = "AsyncBase";
constexpr const char* kGuardTag = "ErrorHandleUtility";
// A failure message always carries a text: the session drops empty ones.
constexpr const char* kUnknownFailure = "receive thread failed";

}  // namespace

AsyncBase::AsyncBase(std::string name) : name_(std::move(name)) {}

AsyncBase::~AsyncBase() {
  try {
    stop();
  } catch (...) {
    LogD(kGuardTag, "Exception Catched: %s\n", "MuteAllExceptions!");
  }
  // A subclass joins in its own destructor, while run() can still use it.
  // Reaching here with a live thread is a bug of the owner; joining is still
  // better than the std::terminate of destroying a joinable std::thread.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      LogE(kBaseTag, "%s destroyed on its own thread", name_.c_str());
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool AsyncBase::start() {
  orv::MutexLock lock(mutex_);
  if (state_ != kStateIdle) return true;
  state_ = kStateRunning;
  try {
    thread_ = std::thread(&AsyncBase::threadEntry, this);
  } catch (const std::system_error& e) {
    LogE(kBaseTag, "%s: cannot start thread: %s", name_.c_str(), e.what());
    state_ = kStateStopped;
    return false;
  }
  return true;
}

void AsyncBase::stop() {
  orv::MutexLock lock(mutex_);
  if (state_ == kStateRunning) state_ = kStateStopped;
  if (state_ == kStateIdle) state_ = kStateStopped;
}

bool AsyncBase::isRunning() {
  orv::MutexLock lock(mutex_);
  return state_ == kStateRunning;
}

void AsyncBase::join() {
  orv::MutexLock joinLock(joinMutex_);
  std::thread::id self = std::this_thread::get_id();
  std::thread thread;
  {
    orv::MutexLock lock(mutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == self) {
      LogE(kBaseTag, "%s: join on its own thread refused", name_.c_str());
      return;
    }
    // Taken out under the lock: the waits and leaveRunning read the thread
    // object while this join runs. A second join waits on joinMutex_.
    thread = std::move(thread_);
    joining_ = true;
  }
  thread.join();
  orv::MutexLock lock(mutex_);
  joining_ = false;
}

bool AsyncBase::joinFor(std::chrono::milliseconds limit) {
  {
    orv::UniqueLock lock(mutex_);
    const auto ended = [this]() REQUIRES(mutex_) { return finished_ || (!thread_.joinable() && !joining_); };
    if (!finishedCv_.wait_for(lock, limit, ended)) return false;
  }
  join();
  return true;
}

bool AsyncBase::leaveRunning(std::shared_ptr<AsyncBase> self) {
  orv::MutexLock lock(mutex_);
  if (finished_ || !thread_.joinable()) return false;
  self_ = std::move(self);
  thread_.detach();
  return true;
}

void AsyncBase::threadEntry() {
  Work();
  std::shared_ptr<AsyncBase> self;
  {
    orv::MutexLock lock(mutex_);
    finished_ = true;
    self = std::move(self_);
    finishedCv_.notify_all();
  }
  // A left thread may hold the last reference: the object may go here, and
  // nothing of it is touched afterwards.
  self.reset();
}

void AsyncBase::Work() {
  std::string failure;
  try {
    run();
    return;
  } catch (const util::ExceptionWithString& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = kUnknownFailure;
  }
  if (failure.empty()) failure = kUnknownFailure;
  LogD(kBaseTag, "%s: %s\n", name_.c_str(), failure.c_str());
  {
    orv::MutexLock lock(mutex_);
    state_ = kStateStopped;
  }
  try {
    onError(failure);
  } catch (...) {
    LogE(kBaseTag, "%s: receiver failed while handling a failure", name_.c_str());
  }
}

webSocketAgent::webSocketAgent(std::unique_ptr<WebSocketTcp> connection)
    : AsyncBase("webSocketAgent"), connection_(std::move(connection)) {}

webSocketAgent::~webSocketAgent() {
  AsyncBase::stop();
  ShutdownConnection();
  join();
}

void webSocketAgent::setSession(FrameReceiver* session) { session_.store(session, std::memory_order_release); }

int webSocketAgent::sendText(const std::string& text) { return connection_->SendFrame(kOpText, text); }

int webSocketAgent::sendBinary(const std::vector<uint8_t>& bytes) { return sendBinary(bytes.data(), bytes.size()); }

int webSocketAgent::sendBinary(const uint8_t* bytes, size_t length) {
  int r = connection_->SendFrame(kOpBinary, bytes, length);
  LogD(kAgentTag, "send %d", r);
  return r;
}

int webSocketAgent::sendClose() {
  const uint8_t payload[2] = {static_cast<uint8_t>(kCloseNormal >> 8), static_cast<uint8_t>(kCloseNormal & 0xff)};
  int r = connection_->SendFrame(kOpClose, payload, sizeof(payload));
  LogD(kAgentTag, "send close with %d", r);
  return r;
}

int webSocketAgent::ping() {
  LogD(kAgentTag, "do ping");
  return connection_->SendPing();
}

bool webSocketAgent::startReceive() { return start(); }

void webSocketAgent::stop() {
  AsyncBase::stop();
  if (!connection_->broken() && !connection_->closeSent()) sendClose();
  ShutdownConnection();
}

void webSocketAgent::closeSocket() {
  LogW(kAgentTag, "just close socket");
  ShutdownConnection();
}

void webSocketAgent::ShutdownConnection() {
  connection_->markBroken();
  connection_->ShutdownMbedTls();
  connection_->shutdownBoth();
}

void webSocketAgent::run() {
  MessageAssembly assembly;
  util::WebsocketFrame close;
  while (isRunning()) {
    WsFrameHeader header;
    FrameOutcome outcome = FrameOutcome::kNothing;
    if (connection_->RecvFrame(header, assembly, close, outcome) != 0) {
      AsyncBase::stop();
      onError(kRecvFailedText);
      return;
    }
    // A message read after stop() is not delivered: the loop has ended.
    if (!isRunning()) break;
    FrameReceiver* session = session_.load(std::memory_order_acquire);
    if (outcome == FrameOutcome::kDataMessage) {
      // The receiver gets the message; the assembly starts over.
      util::WebsocketFrame message = std::move(assembly.message);
      assembly.message = util::WebsocketFrame();
      if (session != nullptr) session->Handle(message);
    } else if (outcome == FrameOutcome::kCloseMessage) {
      util::WebsocketFrame message = close;
      if (session != nullptr) session->Handle(message);
    }
  }
  // Stopped between two reads: the session still learns, once, that the
  // loop has ended.
  onError(kRecvFailedText);
}

int webSocketAgent::onError(const std::string& text) {
  // The connection is of no further use: let the peer see its end now rather
  // than when the owner releases the descriptor.
  ShutdownConnection();
  FrameReceiver* session = session_.load(std::memory_order_acquire);
  if (session == nullptr) return 0;
  util::WebsocketFrame failure;
  failure.opcode = kOpClose;
  const std::string& shown = text.empty() ? std::string(kUnknownFailure) : text;
  failure.payload.assign(shown.begin(), shown.end());
  failure.closeStatus = -1;
  session->Handle(failure);
  return 0;
}

}  // namespace transport::engine
