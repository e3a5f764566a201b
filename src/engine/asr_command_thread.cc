/*
 * Runs the engine's commands one after another on a single thread. A posted message reaches Run
 * through the thread's handler; Run logs it, hands it to the dispatch under the command lock,
 * frees its payload and then answers whoever waits for it. The session time-outs travel through
 * the same queue as delayed messages.
 */
#include "engine/asr_command_thread.h"

#include <string>

#include "core/log.h"
#include "engine/dialog_config.h"

namespace orv {
namespace {

constexpr const char* kTag = "AsrEngine";
constexpr const char* kHandlerTag = "AsrEngineHandler";

// Indexed by the command number, so the order must follow AsrCommand. The null slots are 12 and
// 13, which have no command, and the time-outs 20 to 23, which are not logged here.
const char* const kCommandLines[] = {
    "HandleMessage[ASR INIT]",
    "HandleMessage[ASR_DESTROY]",
    "HandleMessage[ASR_START]",
    "HandleMessage[ASR_CANCEL]",
    "HandleMessage[ASR_STOP]",
    "HandleMessage[SET_VAD]",
    "HandleMessage[SET_VAD_TIMEOUT]",
    "HandleMessage[GET_VAD_TIMEOUT]",
    "HandleMessage[SET_ASR_CMD_SELECT_RECORDER]",
    "HandleMessage[MSG_ASR_CMD_SET_PARAMETER]",
    "HandleMessage[MSG_ASR_CMD_CHECK_ASSET]",
    "HandleMessage[CLOUD_VAD_END]",
    nullptr,
    nullptr,
    "HandleMessage[GET_WUW]",
    "HandleMessage[SET_WUW_ACTIVATION]",
    "HandleMessage[ADD_DYNAMIC_WUW]",
    "HandleMessage[UNLOAD_DYNAMIC_WUW]",
    "HandleMessage[WUW_RESTORE]",
    "HandleMessage[MSG_EVENT_UPDATE_CONTEXT_TIMEOUT]",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "HandleMessage[RELEASE_TASK]",
};

}  // namespace

AsrCommandThread::AsrCommandThread(AsrCommandHandler* handler)
    : handler_(handler),
      thread_handler_(std::make_shared<Handler>(this)),
      thread_(kThreadName, &AsrCommandThread::FreeCommandPayload) {}

int AsrCommandThread::Start(ThreadOwner::KeepAliveFn keep_alive) {
  return thread_.Start(thread_handler_, std::move(keep_alive));
}

void AsrCommandThread::Handler::HandleMessage(EasyMessage& message) { thread_->Run(message); }

void AsrCommandThread::Run(EasyMessage& message) {
  on_thread_.Assert();
  const int32_t what = message.what;
  if (what >= 0 && what <= RELEASE_TASK && kCommandLines[what] != nullptr) LogI(kHandlerTag, "%s", kCommandLines[what]);
  int32_t result = 0;
  {
    orv::MutexLock lock(cmd_mutex_);
    result = handler_->HandleCommand(message);
  }
  // Freed before the answer goes out, so a poster that has its result must not touch the payload
  // again.
  FreeCommandPayload(message);
  thread_.Answer(message, result);
}

int32_t AsrCommandThread::PostCommand(const EasyMessage& command, int wait_ms, int32_t timeout_code) {
  // Both wait codes are the same, so the caller cannot tell a passed deadline from a command that
  // was never handled.
  return thread_.PostAndWait(command, wait_ms, ThreadOwner::WaitCodes{timeout_code, timeout_code});
}

void AsrCommandThread::PostAsync(int32_t what, int32_t param1, int32_t param2, int32_t param3) {
  EasyMessage command;
  command.what = what;
  command.param1 = param1;
  command.param2 = param2;
  command.param3 = param3;
  thread_.Post(command);
}

// The payload pointers are untyped, so each case must name the type its poster allocated; a new
// command with a heap payload needs its own case or it leaks. Clearing both pointers turns a
// second call into a delete of null, which does nothing.
void AsrCommandThread::FreeCommandPayload(EasyMessage& message) {
  switch (message.what) {
    case MSG_ASR_CMD_SET_PARAMETER:
      delete static_cast<std::string*>(message.obj);
      delete static_cast<std::string*>(message.data);
      break;
    case MSG_ASR_CMD_CHECK_ASSET: delete static_cast<std::string*>(message.obj); break;
    case ADD_DYNAMIC_WUW: delete static_cast<List<Wuw>*>(message.obj); break;
    default: break;
  }
  message.obj = nullptr;
  message.data = nullptr;
}

void AsrCommandThread::RemoveSessionTimeouts() {
  thread_.Remove(MSG_EVENT_UPDATE_CONTEXT_TIMEOUT);
  RemoveConnectionTimeout();
  RemoveRecognitionTimeouts();
}

void AsrCommandThread::RemoveRecognitionTimeouts() {
  thread_.Remove(PARTIAL_ASR_TIMEOUT);
  thread_.Remove(ASR_TIMEOUT);
  thread_.Remove(DIALOG_TIMEOUT);
}

bool AsrCommandThread::ArmTimeout(int32_t what, int32_t delay_ms, int32_t session) {
  // ASR_TIMEOUT for session 7 with 999 ms queues nothing and returns false; with 1000 ms a message
  // carrying param1 7 is queued.
  if (what == CONNECTION_TIMEOUT || delay_ms < kMinTimeoutDelayMs) return false;
  if (what != MSG_EVENT_UPDATE_CONTEXT_TIMEOUT && (what < PARTIAL_ASR_TIMEOUT || what > DIALOG_TIMEOUT)) return false;
  EasyMessage timeout;
  timeout.what = what;
  timeout.param1 = session;
  LogD(kTag, "arm time-out %d after %d ms", what, delay_ms);
  return thread_.PostDelayed(delay_ms, timeout);
}

}  // namespace orv
