/*
 * Runs one cloud task over a WebSocket: the caller's thread sends JSON commands and audio, while a
 * receive thread turns frames into events for the owner. Both threads meet at startMutex_ and
 * startCondition_, which guard the start state, the end of the loop and the wakes of an abort.
 * Calls into the owner pass a separate gate, which lets a release leave behind a thread held up in
 * the owner. The usual order is setOwner, a start, audio or control commands, then a shutdown or
 * cancel that joins the thread. Subclasses choose which events end the task and how its end is
 * awaited.
 */
#include "cloud/kiv_session.h"

#include <json/reader.h>

#include <cerrno>
#include <exception>
#include <sstream>
#include <utility>

#include "cloud/cloud_codes.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "transport/kiv_codes.h"
#include "transport/websocket_tcp.h"

namespace {

constexpr const char* kBaseTag = "KivSessionBase";
constexpr const char* kSynthesisTag = "kivSessionSynthesis";
constexpr const char* kAssistantTag = "KivSessionSvAssitant";
constexpr const char* kVpmTag = "KivSessionVpm";
constexpr const char* kDialogTag = "KivSessionDialogAssistant";
constexpr const char* kAssistantV4Tag = "KivSessionSvAssistantV4";
constexpr const char* kTranscriberTag = "KivSessionSpeechTranscriber";

// The constructor refuses modes above this, so it has to follow the last enumerator of
// KivServiceMode.
constexpr int kHighestMode = kKivModeTranscriber;
// After the backstop shut the connection down, the receive failure follows
// at once; this bounds the wait for it.
constexpr std::chrono::milliseconds kShutdownGrace{5000};
// What the wake-word and delete waits log when they time out.
constexpr int kWaitTimedOut = ETIMEDOUT;

constexpr const char* kSendStartFailed = "send start request failed";
constexpr const char* kSendExecuteFailed = "send execute cmd request failed";
constexpr const char* kReceiveStartFailed = "start receive thread failed";

// Atomic because it may be set while receive threads are reading it.
std::atomic<KivDeliveryHook> g_delivery_hook{nullptr};

// Strict mode accepts only an object or an array at the root and allows no comments. The default
// command "{}" therefore passes, while an empty text does not.
bool IsStrictJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

std::unique_ptr<KivEvent> TextEvent(const std::string& text, int32_t status, int32_t type) {
  return std::make_unique<KivEvent>(text, status, type);
}

}  // namespace

void LogKivCommand(int level, const char* tag, const char* prefix, const std::string& command,
                   const IKivRequestParam* params) {
  if (!IsLogWritten(level)) return;
  // The kept value spares a second parse, but exists only for the last command built. For an older
  // command, or with null params, the loggable form is made from the text itself.
  const Json::Value* value = params != nullptr ? params->CommandValue(command) : nullptr;
  // One text, which the log takes as it is.
  std::string line = prefix;
  line += value != nullptr ? orv::LoggableWrittenJson(*value, command) : orv::LoggableJson(command);
  if (level == kLogLevelInfo) {
    LogI(tag, "%s", line.c_str());
  } else {
    LogD(tag, "%s", line.c_str());
  }
}

// The values are positional and must keep the member order of FrameStyle. A null line is one that
// is not logged.
const kivSessionBase::FrameStyle kivSessionBase::kBaseFrameStyle = {
    kBaseTag, true, nullptr, nullptr, false, "kivSessionBase::HandlerFrame", "kivSessionBase will close"};

// Also positional. The name in third place switches on the check against a second start, and the
// two null texts are not needed because the strict JSON check is off.
const kivSessionBase::StartStyle kivSessionBase::kBaseStartStyle = {
    kBaseTag, "kivSessionBase start", "kivSessionBase", "Header: ", false, false,
    nullptr, nullptr, kSendStartFailed, "wait start result", true};

// Connects before anything else, so building a session can take as long as the connection set-up.
// The params are only borrowed and are read again for later commands and waits, so they must
// outlive the session.
kivSessionBase::kivSessionBase(const std::string& url, IKivRequestParam* params) : params_(params) {
  transport::WebSocketUrl parsed = transport::parseWebSocketUrl(url);
  agent_ = std::make_shared<transport::engine::webSocketAgent>(transport::WebSocketTcp::Connect(
      parsed, params_->timeoutSeconds(), params_->token(), params_->dnsTimeoutMs(),
      params_->sendTimeoutOnHttpDnsMs(), params_->sendTimeoutOnLocalDnsMs(), params_->recvTimeoutMs(),
      params_->directAddress(), params_->connectLimits()));
  url_ = url;
  agent_->setSession(this);
  if (params_->mode() > kHighestMode || params_->mode() < 0) {
    // The destructor does not run when a constructor throws, so the agent has to be told here to
    // forget the half-built session.
    agent_->setSession(nullptr);
    throw util::ExceptionWithString("not support mode", kKivErrUnsupportedMode);
  }
  converter_ = std::make_unique<IWebSocketFrameResultConverter>(params_->outputFormat());
}

kivSessionBase::~kivSessionBase() {
  converter_.reset();
  if (agent_ != nullptr) {
    // A thread left running may still hold the agent after this object is gone, so the agent must
    // drop its session pointer before the reference is given up.
    agent_->setSession(nullptr);
    // The agent stops and joins a thread its owner left running.
    agent_.reset();
  }
}

// Entry point of the receive thread. It notes the thread's id for OnReceiveThread and stops
// exceptions here, so that one bad message does not unwind into the agent's loop.
void kivSessionBase::Handle(util::WebsocketFrame& frame) {
  receiveThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  try {
    HandlerFrame(frame);
  } catch (const std::exception& e) {
    LogE(kBaseTag, "handling a message failed: %s", e.what());
  } catch (...) {
    LogE(kBaseTag, "handling a message failed");
  }
}

void kivSessionBase::HandlerFrame(util::WebsocketFrame& frame) { ProcessFrame(frame, kBaseFrameStyle); }

// Takes a frame through conversion, the settling of the start, delivery to the owner, the subclass
// hook and, after a final event, the stop. The start is settled before the delivery, so the
// starting thread may return while the owner is still handling the first event.
void kivSessionBase::ProcessFrame(util::WebsocketFrame& frame, const FrameStyle& style) {
  // The task has ended: the loop's own end report is not news.
  if (selfStopped_) return;
  if (style.beforeLine != nullptr) LogI(style.tag, "%s", style.beforeLine);
  // A frame without payload makes no event, so it can't settle a pending start.
  if (frame.payload.empty()) {
    if (style.logEmptyFrame) LogE(style.tag, "HandleFrame occur 0 size frame");
    return;
  }
  if (style.enterLine != nullptr) LogI(style.tag, "%s", style.enterLine);

  std::unique_ptr<KivEvent> event;
  if (frame.opcode == transport::kOpClose) {
    std::string text(frame.payload.begin(), frame.payload.end());
    if (frame.closeStatus == -1) {
      event = TextEvent(text, -1, kKivEventTaskFailed);
      // The agent's failure report is the last message of its loop.
      MarkLoopEnded();
    } else {
      // The server's close reason, shown escaped.
      event = TextEvent(PeerExcerpt(text), frame.closeStatus, kKivEventChannelClosed);
    }
  } else {
    try {
      event = converter_->convertResult(frame);
    } catch (const util::ExceptionWithString& e) {
      // A frame that can't be converted is reported as a failed task instead of being dropped, so
      // a start that waits for its first event fails at once rather than running into its time
      // limit.
      event = TextEvent(e.what(), e.code(), kKivEventTaskFailed);
    } catch (const std::exception& e) {
      event = TextEvent(std::string("convert result failed: ") + e.what(), kKivErrInvalidResponse,
                        kKivEventTaskFailed);
    }
    if (event == nullptr) {
      LogE(style.tag, "should never happen.. event null");
      return;
    }
  }
  const int type = event->getMsgType();
  if (style.logTaskType) LogI(style.tag, "task type => %d", type);
  if (style.handledLine != nullptr) LogI(style.tag, "%s", style.handledLine);

  {
    orv::MutexLock lock(startMutex_);
    // Only the first event settles the start. Any type other than a failed task or a closed
    // channel counts as started, even one that already completes the task.
    if (startState_ == kStateNotSettled) {
      startState_ = (type == kKivEventTaskFailed || type == kKivEventChannelClosed) ? kStateFailed : kStateStarted;
      startCondition_.notify_all();
    }
  }
  // A copy: when a release left this thread during the delivery, the session
  // may be gone by the time the owner returns.
  const std::shared_ptr<OwnerCallGate> gate = gate_;
  Deliver(*event, style.tag);
  {
    orv::MutexLock lock(gate->mutex);
    // The releasing thread has given this one up, so no member may be touched from here on; even
    // the gate is reached through the local copy.
    if (gate->abandoned) return;
  }
  afterDelivered(*event);

  if (closesAfter(type)) {
    if (style.closeLine != nullptr) LogW(style.tag, "%s", style.closeLine);
    // Set before the stop, so that a report the loop makes while it ends is dropped at the top of
    // this method. Marking the loop as ended first also wakes waiters without waiting for the
    // agent.
    selfStopped_ = true;
    MarkLoopEnded();
    stop();
  }
}

// Lists the events that end a task. An override replaces the whole list, so it has to name the
// closed channel and the failed task again; otherwise the session would stay open after them.
bool kivSessionBase::closesAfter(int type) const {
  switch (type) {
    case kKivEventChannelClosed:
    case kKivEventTaskFailed:
    case kKivEventRecognitionCompleted:
    case kKivEventVerificationCompleted:
    case kKivEventSynthesisCompleted:
    case kKivEventTranscriptionCompleted:
      return true;
    default:
      return false;
  }
}

void kivSessionBase::afterDelivered(const KivEvent&) {}

// Calls the owner without holding a lock, so the owner may call setOwner from its handler. It runs
// on the receive thread, or on the starting thread when StartWith reports a failed send. Without
// an owner the event is dropped.
void kivSessionBase::Deliver(KivEvent& event, const char* tag) {
  const std::shared_ptr<OwnerCallGate> gate = gate_;
  std::shared_ptr<KivEventReceiver> owner;
  {
    // Taken and marked in one step: a release that leaves this thread from
    // here on leaves it holding the owner it calls, whatever the session's
    // owner frees once the release returns.
    orv::MutexLock lock(gate->mutex);
    if (gate->owner == nullptr) return;
    owner = gate->owner;
    gate->calling = true;
  }
  // The owner gets a copy, so that afterDelivered still sees the event as it was converted.
  KivEvent copy = event;
  if (KivDeliveryHook hook = g_delivery_hook.load()) hook(copy);
  try {
    owner->Handle(copy);
  } catch (const std::exception& e) {
    LogE(tag, "owner failed on event type %d: %s", copy.getMsgType(), e.what());
  } catch (...) {
    LogE(tag, "owner failed on event type %d", copy.getMsgType());
  }
  // Reached after a throwing owner too. If the mark stayed set, a release would take this thread
  // to be still inside the owner and leave it running.
  orv::MutexLock lock(gate->mutex);
  gate->calling = false;
}

void SetKivDeliveryHook(KivDeliveryHook hook) { g_delivery_hook.store(hook); }

// Says that no further event is to come, not that the thread has exited; a join is still needed
// after it.
void kivSessionBase::MarkLoopEnded() {
  orv::MutexLock lock(startMutex_);
  loopEnded_ = true;
  startCondition_.notify_all();
}

int kivSessionBase::startState() {
  orv::MutexLock lock(startMutex_);
  return startState_;
}

// Passing null silences later events. A delivery already under way holds its own reference and
// finishes with the old owner.
void kivSessionBase::setOwner(std::shared_ptr<KivEventReceiver> owner) {
  orv::MutexLock lock(gate_->mutex);
  gate_->owner = std::move(owner);
}

int kivSessionBase::sendAudio(const uint8_t* bytes, size_t length) {
  // Null is accepted with length 0, which sends an empty binary message.
  if (bytes == nullptr && length > 0) return -1;
  return agent_->sendBinary(bytes, length);
}

bool kivSessionBase::StartReceiveThread() {
  if (!agent_->startReceive()) return false;
  // Set only on success: the joins and the wait for the task's end return at once while it is
  // false.
  receiveStarted_ = true;
  return true;
}

// Waits for the first event, a wake from the abort or the time limit, whichever comes first. The
// last two shut the connection down, and the state is settled when this returns.
int kivSessionBase::WaitStartState() {
  const std::shared_ptr<transport::ConnectAbort> abort = params_->connectLimits().abort;
  auto settled = [this]() REQUIRES(startMutex_) { return startState_ != kStateNotSettled; };
  bool timedOut = false;
  {
    // The wake takes startMutex_ under the abort's own lock: it is
    // registered and removed without holding startMutex_.
    const transport::AbortWakeScope wake(abort, [this] {
      orv::MutexLock lock(startMutex_);
      startWoken_ = true;
      startCondition_.notify_all();
    });
    orv::UniqueLock lock(startMutex_);
    const auto done = [&]() REQUIRES(startMutex_) { return settled() || startWoken_; };
    // wait_for gives back the last answer of `done`, so this is true only when neither an event
    // nor a wake came in time.
    timedOut = !startCondition_.wait_for(lock, waits_.firstEvent, done);
  }
  orv::UniqueLock lock(startMutex_);
  // Tested before the abort, so an event that arrived between the two locks wins over a cancel.
  if (settled()) return startState_;
  if (abort != nullptr && abort->aborted()) {
    // Called off: the start fails at once, and reports no failure.
    LogW(kBaseTag, "start cancelled while waiting for the first event");
    startState_ = kStateFailed;
    startCondition_.notify_all();
    lock.unlock();
    // The owner is removed before the socket is closed; the other way round, the failure caused by
    // the close could still be delivered to it.
    setOwner(nullptr);
    agent_->closeSocket();
    return kStateFailed;
  }
  if (timedOut) {
    LogE(kBaseTag, "no first event after %lld ms, shutting the connection down",
         static_cast<long long>(waits_.firstEvent.count()));
  } else {
    LogE(kBaseTag, "the wait for the first event given up, shutting the connection down");
  }
  // The receive thread needs this mutex to settle the state, so it must be free while the
  // connection goes down. A good first event that slips in during the grace time still counts, and
  // the result is then kStateStarted.
  lock.unlock();
  agent_->closeSocket();
  lock.lock();
  if (!startCondition_.wait_for(lock, kShutdownGrace, settled)) startState_ = kStateFailed;
  return startState_;
}

// Waits until the loop is marked as ended, the abort fires or the deadline passes. It closes
// nothing itself; the caller decides what to do about an unfinished task. Without a running
// receive thread there is nothing to wait for.
kivSessionBase::TaskEnd kivSessionBase::WaitTaskEnd(std::chrono::steady_clock::time_point deadline) {
  if (!receiveStarted_ || joined_) return TaskEnd::kEnded;
  const std::shared_ptr<transport::ConnectAbort> abort = params_->connectLimits().abort;
  {
    orv::MutexLock lock(startMutex_);
    // Cleared before the wake is registered, since clearing it afterwards could wipe out a wake
    // that had just come.
    endWoken_ = false;
  }
  bool ended = false;
  {
    const transport::AbortWakeScope wake(abort, [this] {
      orv::MutexLock lock(startMutex_);
      endWoken_ = true;
      startCondition_.notify_all();
    });
    orv::UniqueLock lock(startMutex_);
    const auto done = [this]() REQUIRES(startMutex_) { return loopEnded_ || endWoken_; };
    // The wait also succeeds on a mere wake, so the loop's own mark is needed to tell a real end
    // from a cancel.
    ended = startCondition_.wait_until(lock, deadline, done) && loopEnded_;
  }
  if (ended) return TaskEnd::kEnded;
  return abort != nullptr && abort->aborted() ? TaskEnd::kCalledOff : TaskEnd::kTimedOut;
}

// Unlike WaitStartState, this leaves the connection and the state as they are when the time runs
// out.
bool kivSessionBase::WaitSettledFor(std::chrono::milliseconds limit) {
  orv::UniqueLock lock(startMutex_);
  const auto settled = [this]() REQUIRES(startMutex_) { return startState_ != kStateNotSettled; };
  return startCondition_.wait_for(lock, limit, settled);
}

// Common path of the start variants. kStartRefused means that nothing was sent and no thread was
// started by this call, so callers don't join. kStateFailed means that the start was tried, and
// callers then join whatever thread exists.
int kivSessionBase::StartWith(const std::function<std::string()>& command_of, const StartStyle& style) {
  if (style.enterLine != nullptr) LogI(style.tag, "%s", style.enterLine);
  // A style without this name skips the check, as executeCommand does.
  if (style.illegalName != nullptr) {
    orv::MutexLock lock(startMutex_);
    if (startState_ != kStateNotSettled) {
      LogE(style.tag, "%s start with illegal state[%d]", style.illegalName, startState_);
      return kStartRefused;
    }
  }
  // Built only after the state check, because building a command replaces the name and message id
  // in the params.
  const std::string command = command_of();
  if (style.commandPrefix != nullptr) {
    LogKivCommand(style.commandAtInfo ? kLogLevelInfo : kLogLevelDebug, style.tag, style.commandPrefix, command,
                  params_);
  }
  if (style.strictJson) {
    if (command.empty()) {
      LogE(style.tag, "%s", style.emptyCommandLine);
      return kStartRefused;
    }
    if (!IsStrictJson(command)) {
      LogE(style.tag, "%s", style.badJsonLine);
      return kStartRefused;
    }
  }
  const char* failure = nullptr;
  // The thread is started only once the command is out. After a failed send there is therefore no
  // thread, and the caller's join returns at once.
  if (agent_->sendText(command) < 1) {
    failure = style.sendFailedText;
  } else if (!StartReceiveThread()) {
    failure = kReceiveStartFailed;
  }
  if (failure != nullptr) {
    {
      orv::MutexLock lock(startMutex_);
      // Settled before the delivery, so that an owner asking for the state from its handler
      // already finds the failure.
      startState_ = kStateFailed;
      startCondition_.notify_all();
    }
    KivEvent event(failure, transport::kKivErrConnect, kKivEventTaskFailed);
    Deliver(event, style.tag);
    return kStateFailed;
  }
  if (style.afterStartLine != nullptr) LogI(style.tag, "%s", style.afterStartLine);
  const int state = WaitStartState();
  if (style.logResult) LogI(style.tag, "start result %d", state);
  return state;
}

bool kivSessionBase::start() {
  const int state = StartWith([this] { return params_->getStartCommand(); }, kBaseStartStyle);
  if (state == kStateStarted) return true;
  // A refused start must not wait here: the thread of the earlier, accepted start may still be at
  // work.
  if (state == kStateFailed) waitExit();
  return false;
}

// Runs a whole query in one call: it sends the command, waits for the first event and then for the
// end of the task. True means that the task was started, also when it was cut short by the time
// limit or a cancel.
bool kivSessionBase::executeCommand() {
  static const StartStyle kStyle = {kBaseTag, "execute command", nullptr, "req: ", true, true,
                                    "start comand is empty", "parse json failed", kSendExecuteFailed,
                                    "wait start result", true};
  // Taken before the start, so the wait for the first event uses up part of it. With a limit of 10
  // s and a first event after 4 s, 6 s are left for the rest.
  const auto deadline = std::chrono::steady_clock::now() + waits_.answer;
  const int state = StartWith([this] { return params_->getExecuteDialogCommand(); }, kStyle);
  if (state == kStateStarted) {
    LogI(kBaseTag, "wait da wsa finish");
    const TaskEnd end = WaitTaskEnd(deadline);
    if (end != TaskEnd::kEnded) {
      if (end == TaskEnd::kCalledOff) {
        LogW(kBaseTag, "cancelled while waiting for the end of the task, shutting the connection down");
      } else {
        LogE(kBaseTag, "no answer after %lld ms, shutting the connection down",
             static_cast<long long>(waits_.answer.count()));
      }
      // The receive failure ends the query.
      agent_->closeSocket();
    }
    waitExit();
    LogI(kBaseTag, "da wsa finished");
    return true;
  }
  if (state == kStateFailed) waitExit();
  return false;
}

// The result of the send is not used. If the service does not end the task, the backstop in
// JoinReceive closes the connection.
bool kivSessionBase::shutdown() {
  const std::string command = params_->getStopCommand();
  LogKivCommand(kLogLevelDebug, kBaseTag, "shutdown: ", command, params_);
  agent_->sendText(command);
  waitExit();
  return true;
}

bool kivSessionBase::startUpdate() { return true; }
bool kivSessionBase::stopUpdate() { return true; }
int kivSessionBase::stopWakeWordVerification() { return 0; }

// Does not join, because ProcessFrame calls it on the receive thread itself.
bool kivSessionBase::stop() {
  agent_->stop();
  return true;
}

// Shuts the connection down without a stop command, which makes the receive loop end, and then
// joins it.
bool kivSessionBase::cancel() {
  LogW(kBaseTag, "cancel start");
  agent_->closeSocket();
  LogW(kBaseTag, "Send cancel");
  waitExit();
  return true;
}

bool kivSessionBase::closeSocket() {
  agent_->closeSocket();
  LogW(kBaseTag, "close Socket");
  return true;
}

// The result is only logged; callers get true even when the ping could not be sent.
bool kivSessionBase::ping() {
  const int result = agent_->ping();
  LogW(kBaseTag, "PING result %d", result);
  return true;
}

// The send counts as done when it reports at least 1, the same test the start uses.
bool kivSessionBase::controlJob() {
  LogI(kBaseTag, "kivSessionBase controlJob");
  const std::string command = params_->getControlCommand();
  LogKivCommand(kLogLevelDebug, kBaseTag, "", command, params_);
  const int written = agent_->sendText(command);
  LogI(kBaseTag, "control job done");
  return written >= 1;
}

void kivSessionBase::waitExit() {
  LogI(kBaseTag, "kivSessionBase ready exit");
  LogI(kBaseTag, "kivSessionBase start waiting exit");
  JoinReceive(kBaseTag);
  LogI(kBaseTag, "kivSessionBase waiting exit done");
  LogI(kBaseTag, "waitExit done");
}

bool kivSessionBase::OnReceiveThread() const {
  // Relaxed order is enough: a thread surely sees the id it stored itself, and any other thread
  // compares unequal whichever value it reads.
  return receiveThread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// Ends the receive thread in steps, each with a limit: wait for the loop's end, close the
// connection if it does not come, join, and finally leave the thread behind. It does its work
// once, and joined_ is set even when the thread was left running.
void kivSessionBase::JoinReceive(const char* tag) {
  if (!receiveStarted_ || joined_) return;
  // A thread can't join itself, so a call from the owner's handler is turned away. joined_ stays
  // false, which lets another thread do the join later.
  if (OnReceiveThread()) {
    LogE(tag, "waiting for the receive thread on itself refused");
    return;
  }
  {
    orv::UniqueLock lock(startMutex_);
    if (!startCondition_.wait_for(lock, waits_.serverBackstop, [this]() REQUIRES(startMutex_) { return loopEnded_; })) {
      LogE(tag, "no end of the task after %lld ms, shutting the connection down",
           static_cast<long long>(waits_.serverBackstop.count()));
      // Released before the close, since the receive thread takes this mutex to mark the loop as
      // ended.
      lock.unlock();
      agent_->closeSocket();
    }
  }
  if (!agent_->joinFor(waits_.receiveJoin)) LeaveReceiveThread(tag);
  joined_ = true;
}

// Called when the join ran out of time. It returns once the thread has ended or has been given up
// inside a call into the owner.
void kivSessionBase::LeaveReceiveThread(const char* tag) {
  // Outside a call into the owner the thread is in our own code and, with the
  // connection shut down, ends at once; inside one it may stay any time.
  agent_->closeSocket();
  constexpr std::chrono::milliseconds kRecheck{10};
  for (;;) {
    {
      // The mark is read and the thread abandoned under one lock. Either the delivery has already
      // cleared `calling`, and the loop tries the join again, or ProcessFrame finds `abandoned`
      // when the owner returns and leaves the session alone.
      orv::MutexLock lock(gate_->mutex);
      if (gate_->calling) {
        gate_->abandoned = true;
        break;
      }
    }
    if (agent_->joinFor(kRecheck)) return;
  }
  // Later frames must not reach this session, which may be destroyed while the thread still runs.
  agent_->setSession(nullptr);
  // The agent gets a shared reference to itself, so it can stay alive for its thread. If it
  // declines, the thread is joined without a time limit.
  if (agent_->leaveRunning(agent_)) {
    LogE(tag, "receive thread did not end in %lld ms, left to end on its own",
         static_cast<long long>(waits_.receiveJoin.count()));
  } else {
    agent_->join();
  }
}

void kivSessionBase::Release() {
  // On the receive thread this does nothing, not even close the connection, because the join that
  // has to follow would be refused.
  if (!receiveStarted_ || joined_ || OnReceiveThread()) return;
  agent_->closeSocket();
  JoinReceive(kBaseTag);
}

// ---- mode 2 ------------------------------------------------------------------

bool kivSessionSynthesis::shutdown() {
  // Sends no stop command: the call waits for the synthesis to end by itself, up to the backstop
  // in JoinReceive.
  LogI(kSynthesisTag, "tts shutdown");
  JoinReceive(kSynthesisTag);
  LogI(kSynthesisTag, "wait tts shutdown done");
  return true;
}

// ---- mode 3 ------------------------------------------------------------------

void kivSessionSorvikAssistant::HandlerFrame(util::WebsocketFrame& frame) {
  static const FrameStyle kStyle = {kAssistantTag, false, nullptr, "kivSessionSorvikAssistant::HandlerFrame enter",
                                    false, nullptr, "sorvikSessionBase will close"};
  ProcessFrame(frame, kStyle);
}

// A completed recognition does not end this task, since the dialog result is still to come.
bool kivSessionSorvikAssistant::closesAfter(int type) const {
  return type == kKivEventChannelClosed || type == kKivEventTaskFailed || type == kKivEventDialogResultGenerated;
}

// Runs after the owner has handled the verdict, so a woken stopWakeWordVerification finds that
// work done. A verdict nobody waits for is ignored.
void kivSessionSorvikAssistant::afterDelivered(const KivEvent& event) {
  if (event.getMsgType() != kKivEventWakeWordVerificationCompleted) return;
  orv::MutexLock lock(wwvMutex_);
  if (!wwvWaiting_) return;
  wwvArrived_ = true;
  wwvWaiting_ = false;
  wwvCondition_.notify_all();
}

// Sends the control command and holds the caller until the verdict was delivered or the limit
// passed. The return value is that of the send; a time-out shows only in the log.
int kivSessionSorvikAssistant::stopWakeWordVerification() {
  const std::string command = params()->getControlCommand();
  LogKivCommand(kLogLevelDebug, kAssistantTag, "", command, params());
  // The waiter is announced before the command goes out, so that a verdict
  // arriving at once is not lost.
  {
    orv::MutexLock lock(wwvMutex_);
    wwvWaiting_ = true;
    wwvArrived_ = false;
  }
  const int written = agent().sendText(command);
  orv::UniqueLock lock(wwvMutex_);
  const auto arrived = [this]() REQUIRES(wwvMutex_) { return wwvArrived_; };
  const bool woken = wwvCondition_.wait_for(lock, waits().wakeWordVerification, arrived);
  // Needed after a time-out, where the verdict did not clear it; a late verdict then finds no
  // waiter.
  wwvWaiting_ = false;
  LogD(kAssistantTag, "stopWakeWordVerification wait return %d", woken ? 0 : kWaitTimedOut);
  return written;
}

// ---- mode 5 ------------------------------------------------------------------

void kivSessionVpm::HandlerFrame(util::WebsocketFrame& frame) {
  static const FrameStyle kStyle = {kVpmTag, false, nullptr, nullptr, false, nullptr, nullptr};
  ProcessFrame(frame, kStyle);
}

// Each management answer (deleted, registered or updated) is the whole result of its request, so
// any of them ends the task.
bool kivSessionVpm::closesAfter(int type) const {
  return type == kKivEventChannelClosed || type == kKivEventTaskFailed || type == kKivEventDeleted ||
         type == kKivEventRegistrationCompleted || type == kKivEventUpdateCompleted;
}

// Differs from the base start in its command and log lines. Both check the same state, so once a
// start has settled, a later start or update on this session is refused.
bool kivSessionVpm::startUpdate() {
  static const StartStyle kStyle = {kVpmTag, "kivSessionBase start", "kivSessionBase", "Header: ", false, false,
                                    nullptr, nullptr, kSendStartFailed, nullptr, false};
  const int state = StartWith([this] { return params()->getStartUpdateCommand(); }, kStyle);
  if (state == kStateStarted) return true;
  if (state == kStateFailed) waitExit();
  return false;
}

bool kivSessionVpm::stopUpdate() {
  const std::string command = params()->getStopUpdateCommand();
  LogKivCommand(kLogLevelDebug, kVpmTag, "", command, params());
  agent().sendText(command);
  waitExit();
  return true;
}

// In this mode the control command opens the exchange, so the receive thread is started here,
// after the send. The result tells only whether that thread was started: 1 is returned even when
// no event came in time.
int kivSessionVpm::stopWakeWordVerification() {
  const std::string command = params()->getControlCommand();
  agent().sendText(command);
  LogKivCommand(kLogLevelDebug, kVpmTag, "Header: ", command, params());
  const bool started = StartReceiveThread();
  if (started) {
    const bool settled = WaitSettledFor(waits().voiceprintDelete);
    LogD(kVpmTag, "start wait return %d", settled ? 0 : kWaitTimedOut);
  }
  // Called in either case; without a receive thread the join inside returns at once.
  waitExit();
  return started ? 1 : 0;
}

// ---- mode 6 ------------------------------------------------------------------

void kivSessionDialogAssistant::HandlerFrame(util::WebsocketFrame& frame) {
  static const FrameStyle kStyle = {kDialogTag, false, nullptr, nullptr, false, nullptr, "dialogAssistant will close"};
  ProcessFrame(frame, kStyle);
}

bool kivSessionDialogAssistant::closesAfter(int type) const {
  return type == kKivEventChannelClosed || type == kKivEventTaskFailed || type == kKivEventDialogResultGenerated;
}

// Returns right after the send, without waiting for a verdict, so the 0 in the log line is fixed
// and not a measured result.
int kivSessionDialogAssistant::stopWakeWordVerification() {
  const std::string command = params()->getControlCommand();
  LogKivCommand(kLogLevelDebug, kDialogTag, "", command, params());
  const int written = agent().sendText(command);
  LogD(kDialogTag, "stopWakeWordVerification wait return %d", 0);
  return written;
}

// ---- mode 7 ------------------------------------------------------------------

void kivSessionSorvikAssistantV4::HandlerFrame(util::WebsocketFrame& frame) {
  static const FrameStyle kStyle = {kAssistantV4Tag, false, "kivSessionSorvikAssistantV4 HandlerFrame", nullptr,
                                    true, nullptr, "sorvikSessionBase will close"};
  ProcessFrame(frame, kStyle);
}

// A dialog result leaves this task open; only its completion, a failure or a closed channel ends
// it. That is why shutdown has to wait for the completion separately.
bool kivSessionSorvikAssistantV4::closesAfter(int type) const {
  return type == kKivEventChannelClosed || type == kKivEventTaskFailed || type == kKivEventTaskCompleted;
}

// Takes the common start path with the strict JSON check on, so a command that is empty or not
// valid JSON is refused before anything is sent.
bool kivSessionSorvikAssistantV4::start() {
  static const StartStyle kStyle = {kAssistantV4Tag, "kivSessionSorvikAssistantV4 start",
                                    "kivSessionSorvikAssistantV4", "Header===> ", true, true,
                                    "start comand is empty", "start comand is empty", kSendStartFailed,
                                    "worker start done", true};
  const int state = StartWith([this] { return params()->getStartCommand(); }, kStyle);
  if (state == kStateStarted) return true;
  if (state == kStateFailed) JoinReceive(kAssistantV4Tag);
  return false;
}

bool kivSessionSorvikAssistantV4::shutdown() {
  LogI(kAssistantV4Tag, "shutdown");
  const std::string command = params()->getStopCommand();
  LogKivCommand(kLogLevelDebug, kAssistantV4Tag, "", command, params());
  // Taken before the send, so that a slow send counts against the limit as well.
  const auto deadline = std::chrono::steady_clock::now() + waits().stopAnswer;
  agent().sendText(command);
  // The task's results are in: its end (TaskCompleted) is waited for only
  // so long, so that a service that stops answering now does not hold up the
  // owner's thread, and whoever comes next does not wait for it at all.
  const TaskEnd end = WaitTaskEnd(deadline);
  if (end != TaskEnd::kEnded) {
    if (end == TaskEnd::kCalledOff) {
      LogI(kAssistantV4Tag, "the answer to the stop not waited for, shutting the connection down");
    } else {
      LogW(kAssistantV4Tag, "no answer to the stop after %lld ms, shutting the connection down",
           static_cast<long long>(waits().stopAnswer.count()));
    }
    // What the shut-down connection reports is not news.
    setOwner(nullptr);
    agent().closeSocket();
  }
  // Needed on both paths: the end of the loop was at most announced so far, and the thread itself
  // still has to be joined.
  JoinReceive(kAssistantV4Tag);
  return true;
}

int kivSessionSorvikAssistantV4::sendAudio(const uint8_t* bytes, size_t length) {
  // Stricter than the base: an empty block is refused even with a valid pointer, so no empty
  // binary message is sent in this mode.
  if (bytes == nullptr || length == 0) return -1;
  return agent().sendBinary(bytes, length);
}

bool kivSessionSorvikAssistantV4::cancel() {
  LogI(kAssistantV4Tag, "kivSessionSorvikAssistantV4 cancel");
  // Comes before the socket is shut, as a close message could not go out afterwards. The base
  // cancel sends none.
  agent().sendClose();
  LogW(kAssistantV4Tag, "cancel start");
  agent().closeSocket();
  LogW(kAssistantV4Tag, "Send cancel");
  JoinReceive(kAssistantV4Tag);
  return true;
}

bool kivSessionSorvikAssistantV4::controlJob() {
  LogI(kAssistantV4Tag, "kivSessionSorvikAssistantV4 control job");
  const std::string command = params()->getControlCommand();
  LogKivCommand(kLogLevelDebug, kAssistantV4Tag, "", command, params());
  const int written = agent().sendText(command);
  LogI(kAssistantV4Tag, "control job done");
  return written >= 1;
}

void kivSessionSorvikAssistantV4::waitExit() {
  LogI(kAssistantV4Tag, "kivSessionSorvikAssistantV4 start waiting exit");
  JoinReceive(kAssistantV4Tag);
  LogI(kAssistantV4Tag, "kivSessionSorvikAssistantV4 waiting exit done");
}

// ---- mode 8 ------------------------------------------------------------------

void kivSessionSpeechTranscriber::waitExit() {
  LogI(kTranscriberTag, "kivSessionSpeechTranscriber start waiting exit");
  JoinReceive(kTranscriberTag);
  LogI(kTranscriberTag, "kivSessionSpeechTranscriber waiting exit done");
}

// ---- factory -----------------------------------------------------------------

std::unique_ptr<kivSessionBase> CreateKivSession(const std::string& url, IKivRequestParam* params) {
  // Modes without a class of their own, the recognizer and the wake-word verifier, get the base
  // session. An unknown mode such as 9 also lands there, and the base constructor then throws
  // kKivErrUnsupportedMode once it has connected. The params must not be null.
  switch (params->mode()) {
    case kKivModeSynthesis:
      return std::make_unique<kivSessionSynthesis>(url, params);
    case kKivModeAssistantV3:
      return std::make_unique<kivSessionSorvikAssistant>(url, params);
    case kKivModeVoiceprintRecognizer:
      return std::make_unique<kivSessionVpr>(url, params);
    case kKivModeVoiceprintManager:
      return std::make_unique<kivSessionVpm>(url, params);
    case kKivModeDialogAssistant:
      return std::make_unique<kivSessionDialogAssistant>(url, params);
    case kKivModeVirtualAssistant:
      return std::make_unique<kivSessionSorvikAssistantV4>(url, params);
    case kKivModeTranscriber:
      return std::make_unique<kivSessionSpeechTranscriber>(url, params);
    default:
      return std::make_unique<kivSessionBase>(url, params);
  }
}
