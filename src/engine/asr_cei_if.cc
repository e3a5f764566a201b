/*
 * Moves the local engine's callbacks onto a callback thread and wraps the engine's operations with
 * logging and mostly fixed error codes. A callback becomes an EasyMessage, with copied bytes or
 * keyword data where it has any; Post stamps it with the current turn, and Deliver hands it to the
 * listener at the front of the list or frees it. Upload notices skip the queue and reach the
 * listener directly. The listener list and the delivery under way share one lock, while two atomic
 * turn counters decide which events are stale. Initialize must have started the thread before
 * events can be delivered, and Start opens a new turn.
 */
#include "engine/asr_cei_if.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <json/value.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/thread_safety.h"

namespace orv {
namespace {

constexpr const char* kTag = "AsrCeiIf";
constexpr int32_t kAudioFormatBytes = 32;

// Shared by the whole process and read once at the start of each removal, so a change does not
// affect a removal already waiting.
std::atomic<int> g_listener_wait_ms{AsrCeiIf::kListenerWaitMs};

// True for a life that was never given (no owner behind it).
bool IsEmpty(const std::weak_ptr<const void>& life) {
  // Two weak pointers that order neither before nor after each other share the same ownership, so
  // only a life without an owner matches `none`. An expired life still differs from it, a
  // distinction that expired() alone could not make.
  const std::weak_ptr<const void> none;
  return !life.owner_before(none) && !none.owner_before(life);
}

// Lets a null from the engine be assigned to a std::string or printed with %s, both of which need
// a valid pointer.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

// The caller owns the vector. Null data or a length of zero or less gives an empty vector instead
// of null, so Deliver can dereference the payload without a check.
std::vector<uint8_t>* CopyBytes(const unsigned char* data, int32_t length) {
  if (data == nullptr || length <= 0) return new std::vector<uint8_t>();
  return new std::vector<uint8_t>(data, data + length);
}

// The keyword text of the engine's record, bounded by its array.
std::string KeywordText(const rukcei::CeiKeywordInfo& info) {
  return std::string(info.keyword, strnlen(info.keyword, sizeof(info.keyword)));
}

// The slots are not copied in order: values[1], [2], [0], [3] and [4] fill third to seventh. The
// voice length is copied as raw bits, not converted: the bits 0x3F800000 arrive as 1.0f. The
// caller owns the returned record.
KwsEventInfo* SpottedInfo(const rukcei::CeiKeywordInfo& info) {
  auto* out = new KwsEventInfo();
  out->type = info.type;
  out->credibility = info.credibility;
  out->third = info.values[1];
  out->keyword = KeywordText(info);
  out->fourth = info.values[2];
  out->fifth = info.values[0];
  out->sixth = info.values[3];
  out->seventh = info.values[4];
  // The sixth slot of the engine's record carries the voice length.
  std::memcpy(&out->voice_length, &info.values[5], sizeof(float));
  out->dynamic_threshold = info.is_dynamic_threshold != 0;
  return out;
}

// Reads only values[1] and values[2] of the slots. The remaining fields get fixed values, so a
// listener cannot take anything from sixth (-1) or voice_length (0) in a trusted event.
KwsEventInfo* TrustedInfo(const rukcei::CeiKeywordInfo& info) {
  auto* out = new KwsEventInfo();
  out->type = info.type;
  out->credibility = info.credibility;
  out->third = info.values[1];
  out->keyword = KeywordText(info);
  out->fourth = info.values[2];
  out->fifth = 0;
  out->sixth = -1;
  out->seventh = 0;
  out->voice_length = 0.0f;
  out->dynamic_threshold = info.is_dynamic_threshold != 0;
  return out;
}

}  // namespace

// --- the engine's callbacks --------------------------------------------------

namespace {

EasyMessage Event(int32_t what, const char* text = nullptr, int32_t param1 = 0) {
  EasyMessage message;
  message.what = what;
  message.param1 = param1;
  message.text = Text(text);
  return message;
}

// An event carrying a copy of the engine's bytes, their count in param1.
EasyMessage BytesEvent(int32_t what, const unsigned char* data, int32_t length) {
  EasyMessage message;
  message.what = what;
  auto* bytes = CopyBytes(data, length);
  // Taken from the copy and not from `length`, so the count always matches the payload: a length
  // of -1, or null data with length 320, is posted as 0.
  message.param1 = static_cast<int32_t>(bytes->size());
  message.obj = bytes;
  return message;
}

}  // namespace

bool AsrCeiListenerImpl::HasBridge() const {
  if (bridge_ != nullptr) return true;
  LogW(kTag, "asr_cei is null");
  return false;
}

// A null `text` only changes the log line; the event then carries an empty string. The keyword
// callbacks pass their text through Text first, so they always log the "with" form.
void AsrCeiListenerImpl::PostNamed(const char* name, const char* text, int32_t what) {
  if (text != nullptr) {
    LogD(kTag, "%s with %s", name, text);
  } else {
    LogD(kTag, "%s", name);
  }
  if (!HasBridge()) return;
  LogI(kTag, "cei %s", name);
  bridge_->Post(Event(what, text));
}

void AsrCeiListenerImpl::OnTextNote(const char* text) {
  if (!HasBridge()) return;
  bridge_->Post(Event(AsrCeiIf::MSG_ON_TEXT, text));
}

void AsrCeiListenerImpl::OnVoiceStart() { PostNamed("OnVoiceStart", nullptr, AsrCeiIf::MSG_VOICE_START); }

void AsrCeiListenerImpl::OnVoiceData(const unsigned char* data, int32_t length) {
  LogD(kTag, "OnVoiceData");
  if (!HasBridge()) return;
  LogI(kTag, "cei OnVoiceData with %d", length);
  bridge_->Post(BytesEvent(AsrCeiIf::MSG_VOICE_DATA, data, length));
}

void AsrCeiListenerImpl::OnVoiceEnd() { PostNamed("OnVoiceEnd", nullptr, AsrCeiIf::MSG_VOICE_END); }

void AsrCeiListenerImpl::OnSrResult(const char* text, int32_t state) {
  LogD(kTag, "OnSrResult");
  if (!HasBridge()) return;
  LogI(kTag, "cei OnSrResult result_state=%d", state);
  bridge_->Post(Event(AsrCeiIf::MSG_SR_RESULT, text, state));
}

// `copy` selects which slots of the engine's record are kept. The copy is made before posting, so
// the queued event does not depend on the engine's record after the callback returns. The message
// carries the copy as a bare pointer, which Deliver or ReleasePendingPayload later frees.
void AsrCeiListenerImpl::PostKeyword(const char* name, int32_t what, const rukcei::CeiKeywordInfo* info,
                                     KwsEventInfo* (*copy)(const rukcei::CeiKeywordInfo&)) {
  LogD(kTag, "%s", name);
  if (!HasBridge() || info == nullptr) return;
  LogI(kTag, "cei %s", name);
  EasyMessage message = Event(what);
  message.obj = copy(*info);
  bridge_->Post(message);
}

void AsrCeiListenerImpl::OnKeywordSpotted(rukcei::CeiKeywordInfo* info) {
  PostKeyword("OnKeywordSpotted", AsrCeiIf::MSG_KWS_SPOTTED, info, &SpottedInfo);
}

void AsrCeiListenerImpl::OnKeywordStart(const char* text) {
  PostNamed("OnKeywordStart", Text(text), AsrCeiIf::MSG_KWS_START);
}

void AsrCeiListenerImpl::OnKeywordData(const unsigned char* data, int32_t length) {
  LogD(kTag, "OnKeywordData");
  if (!HasBridge()) return;
  LogI(kTag, "cei OnKeywordData");
  bridge_->Post(BytesEvent(AsrCeiIf::MSG_KWS_DATA, data, length));
}

void AsrCeiListenerImpl::OnKeywordTrusted(rukcei::CeiKeywordInfo* info) {
  PostKeyword("OnKeywordTrusted", AsrCeiIf::MSG_KWS_TRUSTED, info, &TrustedInfo);
}

void AsrCeiListenerImpl::OnKeywordEnd(const char* text) {
  PostNamed("OnKeywordEnd", Text(text), AsrCeiIf::MSG_KWS_END);
}

void AsrCeiListenerImpl::OnCancelled() { PostNamed("OnCancelled", nullptr, AsrCeiIf::MSG_ON_CANCELLED); }

// Not queued: the listener runs on the engine's calling thread and gets `buffer` itself, not a
// copy. The turn check in Deliver therefore does not apply to uploads.
void AsrCeiListenerImpl::OnZubUpload(int64_t a, const char* module, int64_t b, char* buffer, int32_t length,
                                     int32_t state) {
  LogD(kTag, "OnZubUpload");
  if (!HasBridge()) return;
  LogI(kTag, "cei OnZubUpload");
  bridge_->NotifyZubUpload(a, module, b, buffer, length, state);
}

// A null path is dropped here, whereas the text callbacks turn a null into an empty string and
// still post their event.
void AsrCeiListenerImpl::OnDebugWavPath(int32_t type, const char* path) {
  LogD(kTag, "OnDebugWavPath");
  if (bridge_ == nullptr || path == nullptr) {
    LogW(kTag, "asr_cei or debug wav path is null");
    return;
  }
  LogI(kTag, "debug path type=%d, path=%s", type, path);
  bridge_->Post(Event(AsrCeiIf::MSG_ON_DEBUG_PATH, path, type));
  LogI(kTag, "OnDebugWavPath done");
}

// --- the bridge --------------------------------------------------------------

AsrCeiIf& AsrCeiIf::GetInstance() {
  static AsrCeiIf instance;
  return instance;
}

// The object is both the engine's listener and the bridge that listener posts to, so it passes
// itself to its base. The thread gets ReleasePendingPayload because a message holds its payload as
// a bare pointer, which would leak if the message were discarded unhandled.
AsrCeiIf::AsrCeiIf()
    : AsrCeiListenerImpl(this),
      handler_(std::make_shared<AsrCeiCallbackHandler>(this)),
      thread_(kThreadName, &AsrCeiIf::ReleasePendingPayload) {
  cei_.Create();
}

AsrCeiIf::~AsrCeiIf() {
  // Stopped first, because the handler calls back into this object and a delivery uses the
  // listener list and its lock.
  thread_.Stop();
  {
    orv::MutexLock lock(listener_mutex_);
    listeners_.clear();
  }
  cei_.Destroy();
}

int32_t AsrCeiIf::Initialize() {
  LogI(kTag, "Initialize");
  return thread_.Start(handler_) == ThreadOwner::kStartOk ? 0 : kOrvErrThreadCreate;
}

// The list is emptied first, so an event still handled afterwards finds no listener and only has
// its payload freed. The exit event is posted after the Remove call, which might otherwise take it
// out of the queue; Deliver answers it by asking the thread to exit.
void AsrCeiIf::Uninitialize() {
  LogI(kTag, "Uninitialize");
  {
    orv::MutexLock lock(listener_mutex_);
    listeners_.clear();
  }
  thread_.Remove(-1);
  EasyMessage exit;
  exit.what = MSG_CEI_EXIT;
  thread_.Post(exit);
  LogI(kTag, "wait cei callback thread exit");
  thread_.StopAfterQueued();
  LogI(kTag, "cei callback thread exit");
}

// A negative value restores the default. Zero is kept and makes a removal check once for a running
// delivery without waiting.
void AsrCeiIf::SetListenerWaitMs(int wait_ms) { g_listener_wait_ms.store(wait_ms >= 0 ? wait_ms : kListenerWaitMs); }

// The newest listener goes to the front, and only the front one receives events. Those added
// earlier stay in the list and take over when it is removed.
void AsrCeiIf::AddAsrEventListener(AsrEventListener* listener, std::weak_ptr<const void> life) {
  if (listener == nullptr) {
    LogE(kTag, "listener is nullptr");
    return;
  }
  // Must be computed before `life` is moved into the list entry, since a moved-from weak pointer
  // looks like one that was never given.
  const bool owned = !IsEmpty(life);
  orv::MutexLock lock(listener_mutex_);
  listeners_.push_front(Registered{listener, std::move(life), owned});
}

// Removes every entry of this listener, then waits until no queued event is being delivered to it.
// Taking the entries out first means no new delivery to it can begin during the wait.
void AsrCeiIf::RemoveAsrEventListener(AsrEventListener* listener) {
  const int wait_ms = g_listener_wait_ms.load();
  orv::UniqueLock lock(listener_mutex_);
  listeners_.remove_if([listener](const Registered& entry) { return entry.listener == listener; });
  // A listener may remove itself from inside a delivery. The wait would then be for the very call
  // it is running in, which cannot end before this returns.
  if (thread_.IsOnThread()) return;
  // Past the bound the delivery goes on in a listener its life keeps.
  if (!delivery_cond_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                               [&]() REQUIRES(listener_mutex_) { return delivering_ != listener; })) {
    LogE(kTag, "delivery to a removed listener still runs after %d ms", wait_ms);
  }
}

void AsrCeiIf::Post(EasyMessage message) {
  // The turn is recorded when the event is posted, not when it is handled, so Deliver can tell how
  // old it is. Any value a caller put in param2 is overwritten.
  message.param2 = turn_.load();
  // A callback while the thread does not run is dropped; the owner frees it.
  if (!thread_.Post(message)) LogW(kTag, "cei callback thread not running, event %d dropped", message.what);
}

// Picks the front listener and marks it as being delivered to, in one locked step, so a removal
// either comes first and hides it or sees the mark and waits. With an owner given, `*alive` keeps
// the listener alive during the unlocked call. Returns null when the list is empty or the owner
// has gone; it does not fall back to the next entry.
AsrEventListener* AsrCeiIf::BeginDelivery(std::shared_ptr<const void>* alive) {
  orv::MutexLock lock(listener_mutex_);
  delivering_ = nullptr;
  if (listeners_.empty()) return nullptr;
  const Registered& first = listeners_.front();
  if (first.owned) {
    // `*alive` is empty: nothing is freed under the lock.
    *alive = first.life.lock();
    if (!*alive) return nullptr;  // its owner is going; its removal follows
  }
  delivering_ = first.listener;
  return delivering_;
}

// Clears the mark and wakes all waiting removals, each of which checks again for its own listener.
void AsrCeiIf::EndDelivery() {
  orv::MutexLock lock(listener_mutex_);
  delivering_ = nullptr;
  delivery_cond_.notify_all();
}

void AsrCeiIf::NotifyZubUpload(int64_t a, const char* module, int64_t b, char* buffer, int32_t length,
                               int32_t state) {
  // Under the lock its removal, and so its owner's end, waits for the call;
  // a listener whose owner is already going is not called.
  orv::MutexLock lock(listener_mutex_);
  // A listener registered without a life is called as it is; the expiry test applies only to owned
  // ones. The lock stays held through the call, so the listener must not add or remove listeners
  // from inside it, and queued deliveries cannot begin meanwhile.
  if (listeners_.empty() || (listeners_.front().owned && listeners_.front().life.expired())) {
    LogE(kTag, "asr event listner is null");
    return;
  }
  listeners_.front().listener->NotifyOnZubUpload(a, module, b, buffer, length, state);
}

void AsrCeiIf::AsrCeiCallbackHandler::HandleMessage(EasyMessage& message) { bridge_->Deliver(message); }

// Runs on the callback thread for each queued event. Exit and ignored events are sorted out first,
// then stale turns, and only then is a listener looked up. The call to the listener is made
// without the listener lock, so the listener may add or remove listeners from it.
void AsrCeiIf::Deliver(EasyMessage& message) {
  // Indexed by the event number, so the order must follow the MSG_ constants. A null entry logs
  // nothing here; the two data events have their own lines with the length.
  static const char* const kLines[] = {
      "cei callback MSG_SR_RESULT",   "cei callback MSG_VOICE_START", nullptr,
      "cei callback MSG_VOICE_END",   "cei callback MSG_KWS_START",   nullptr,
      "cei callback MSG_KWS_END",     "cei callback MSG_KWS_SPOTTED", "cei callback MSG_KWS_TRUSTED",
      nullptr,                        "cei callback MSG_ON_CANCELLED", "cei callback MSG_ON_DEBUG_PATH",
      nullptr,                        "cei callback MSG_ZUB_UPLOAD",  nullptr,
  };
  const int32_t what = message.what;
  // Has to come before the table lookup below, which would otherwise read outside kLines.
  if (what < 0 || what > MSG_CEI_EXIT) {
    LogW(kTag, "occur unknown msg[%d]", what);
    FreePayload(message);
    return;
  }
  if (what == MSG_VOICE_DATA) LogI(kTag, "cei callback MSG_VOICE_DATA len = %d", message.param1);
  if (what == MSG_KWS_DATA) LogI(kTag, "cei callback MSG_KWS_DATA len=%d", message.param1);
  if (kLines[what] != nullptr) LogI(kTag, "%s", kLines[what]);
  // Handled before the turn check: the exit event is stamped like any other and would be dropped
  // as stale after EndTurn, leaving the thread without its exit request.
  if (what == MSG_CEI_EXIT) {
    thread_.RequestExit();
    return;
  }
  if (what == 9 || what == MSG_ZUB_UPLOAD) return;
  if (message.param2 != turn_.load() || message.param2 <= ended_turn_.load()) {
    // The turn that made it has ended (a new session has started, or the
    // next turn too): its voice start, end or result would be taken for the
    // new session's.
    LogI(kTag, "event %d of an ended turn dropped", what);
    FreePayload(message);
    return;
  }

  std::shared_ptr<const void> alive;  // the listener's owner, until the delivery's end
  AsrEventListener* listener = BeginDelivery(&alive);
  if (listener == nullptr) {
    LogE(kTag, what == MSG_ON_DEBUG_PATH ? "asr event listner is null" : "asr event listener is null");
    FreePayload(message);
    EndDelivery();
    return;
  }
  switch (what) {
    case MSG_SR_RESULT: {
      const std::string text = message.text;
      // States 0 and 3 both end as a voice timeout and ignore the text. States 1 and 2 pass the
      // text on and differ only in the flag. An unknown state is logged without calling the
      // listener.
      switch (message.param1) {
        case 0: listener->OnVoiceTimeout(); break;
        case 1: listener->NotifyOnLocalRecognitionResult(text, true); break;
        case 2: listener->NotifyOnLocalRecognitionResult(text, false); break;
        case 3:
          LogI(kTag, "use oneshot timeout as vad timeout");
          listener->OnVoiceTimeout();
          break;
        default: LogW(kTag, "OnSrResult with unknown result_state[%d]", message.param1); break;
      }
      break;
    }
    case MSG_VOICE_START: listener->OnVoiceStart(); break;
    case MSG_VOICE_DATA: {
      auto* bytes = static_cast<std::vector<uint8_t>*>(message.obj);
      // The bytes still belong to the message and are freed after the call, so the listener must
      // copy what it wants to keep.
      listener->NotifyOnVoiceData(bytes->data(), message.param1);
      break;
    }
    case MSG_VOICE_END: listener->OnVoiceEnd(); break;
    case MSG_KWS_START: listener->OnKwsStart(message.text); break;
    case MSG_KWS_DATA: {
      auto* bytes = static_cast<std::vector<uint8_t>*>(message.obj);
      listener->OnKwsData(bytes->data(), message.param1);
      break;
    }
    case MSG_KWS_END: listener->OnKwsEnd(message.text); break;
    case MSG_KWS_SPOTTED:
    case MSG_KWS_TRUSTED: {
      // Takes the record out of the message and clears `obj`, so the FreePayload at the end has
      // nothing left to delete. The listener then works on a stack copy and the heap record is
      // already gone when it is called.
      std::unique_ptr<KwsEventInfo> heap(static_cast<KwsEventInfo*>(message.obj));
      message.obj = nullptr;
      const KwsEventInfo local = *heap;
      heap.reset();
      if (what == MSG_KWS_SPOTTED) {
        listener->OnKwsSpotted(local);
      } else {
        listener->OnKwsTrusted(local);
      }
      break;
    }
    case MSG_ON_CANCELLED: listener->OnCeiCancelled(); break;
    case MSG_ON_DEBUG_PATH: listener->OnDebugWavPath(message.param1, message.text); break;
    case MSG_ON_TEXT: listener->OnTextNote(message.text.c_str()); break;
    default: break;
  }
  EndDelivery();
  FreePayload(message);
  // An owner let go of during the delivery goes here, on this thread,
  // outside the listener lock.
  alive.reset();
}

// The event number is the only record of the payload's type, so an event that starts to carry one
// needs a case here with the type it was created as. Clearing `obj` makes a second call harmless,
// as deleting null does nothing.
void AsrCeiIf::FreePayload(EasyMessage& message) {
  switch (message.what) {
    case MSG_VOICE_DATA:
    case MSG_KWS_DATA: delete static_cast<std::vector<uint8_t>*>(message.obj); break;
    case MSG_KWS_SPOTTED:
    case MSG_KWS_TRUSTED: delete static_cast<KwsEventInfo*>(message.obj); break;
    default: break;
  }
  message.obj = nullptr;
}

// The thread's release function for messages that are not delivered. It differs from FreePayload
// only in logging what is released.
void AsrCeiIf::ReleasePendingPayload(EasyMessage& message) {
  if (message.obj != nullptr) {
    if (message.what == MSG_VOICE_DATA) LogI(kTag, "release opus data");
    if (message.what == MSG_KWS_DATA) LogI(kTag, "release kws opus data");
    if (message.what == MSG_KWS_SPOTTED) LogI(kTag, "release kws spotted");
  }
  FreePayload(message);
}

// --- engine operations -------------------------------------------------------

int32_t AsrCeiIf::InitCei(const std::string& file_path, const std::string& save_path,
                          const std::string& packed_file, int32_t language) {
  LogI(kTag, "asr cei init with file_path=%s, save_path=%s, packed_file=%s mode=%d", file_path.c_str(),
       save_path.c_str(), packed_file.empty() ? "null" : packed_file.c_str(), language);
  // Set before the engine initialises, so that a callback made during initialisation already has a
  // receiver.
  cei_.SetListener(this);
  // An empty packed file is passed as null, not as an empty path. Language 3 selects 1 in the
  // engine and every other value selects 0, as in CompileGrammar.
  const int32_t rc = cei_.Initialize(file_path.c_str(), save_path.c_str(),
                                     packed_file.empty() ? nullptr : packed_file.c_str(), language == 3 ? 1 : 0);
  if (rc != 0) {
    LogW(kTag, "cei init failed");
    return kOrvErrInitFailed;
  }
  return 0;
}

int32_t AsrCeiIf::UninitCei() {
  LogI(kTag, "asr cei uninitialize");
  cei_.Uninitialize();
  LogI(kTag, "cei Uninitialize done");
  return 0;
}

int32_t AsrCeiIf::CheckPackedFile(const std::string& path) {
  LogI(kTag, "asr cei CheckPackedFile %s", path.c_str());
  const int32_t rc = cei_.CheckPackedFile(path.c_str());
  if (rc != 0) {
    LogE(kTag, "asr cei CheckPackedFile failed ret %d", rc);
    return kCeiErrPackedFile;
  }
  return 0;
}

int32_t AsrCeiIf::SetParam(const char* name, const char* value, int32_t length) {
  // `shown` is for the log lines only, with LoggableValue choosing what may appear for this name.
  // The engine gets the original value and length.
  const char* shown = name != nullptr ? LoggableValue(name, Text(value)) : Text(value);
  LogI(kTag, "asr cei set param %s, value %s", Text(name), shown);
  const int32_t rc = cei_.SetParam(name, value, length);
  if (rc != 0) {
    LogE(kTag, "asr cei set param %s, value %s, ret %d", Text(name), shown, rc);
    return kCeiErrSetParam;
  }
  return 0;
}

// The buffer is zeroed first, so a call that writes nothing leaves an empty string, and its last
// byte is reset afterwards: with length 8 at most 7 characters remain. Unlike SetParam, it returns
// the engine's own code.
int32_t AsrCeiIf::GetParam(const char* name, char* buffer, int32_t length) {
  if (buffer != nullptr && length > 0) std::memset(buffer, 0, static_cast<size_t>(length));
  const int32_t rc = cei_.GetParam(name, buffer, length);
  if (buffer != nullptr && length > 0) buffer[length - 1] = '\0';
  const char* value = buffer != nullptr && length > 0 ? buffer : "";
  LogI(kTag, "asr cei get param %s, value %s", Text(name), name != nullptr ? LoggableValue(name, value) : value);
  return rc;
}

int32_t AsrCeiIf::SetAudioFormat(int32_t format) {
  LogI(kTag, "asr cei set audio format %d", format);
  // The engine is given the full 32 bytes, not the length of the text, so the array is zeroed:
  // format 16 is sent as "16" followed by 30 zero bytes. The longest int32_t needs 11 characters
  // and fits.
  char value[kAudioFormatBytes] = {};
  std::snprintf(value, sizeof(value), "%d", format);
  return cei_.SetParam("cei_param_audio_format", value, kAudioFormatBytes) == 0 ? 0 : kCeiErrSetParam;
}

// The length leaves out the terminating zero. This and the three setters below return the engine's
// own code instead of kCeiErrSetParam.
int32_t AsrCeiIf::SetZubAppkey(const std::string& text) {
  const int32_t rc = cei_.SetParam("zu_param_appkey", text.c_str(), static_cast<int32_t>(text.size()));
  if (rc != 0) LogE(kTag, "SetZubAppkey %s fail %d", LoggableValue("zu_param_appkey", text.c_str()), rc);
  return rc;
}

int32_t AsrCeiIf::SetZubUserId(const std::string& text) {
  return cei_.SetParam("zu_param_user_id", text.c_str(), static_cast<int32_t>(text.size()));
}

int32_t AsrCeiIf::SetZubModelId(const std::string& text) {
  return cei_.SetParam("zu_param_model_id", text.c_str(), static_cast<int32_t>(text.size()));
}

int32_t AsrCeiIf::SetZubSdkVersion(const std::string& text) {
  return cei_.SetParam("zu_param_sdk_version", text.c_str(), static_cast<int32_t>(text.size()));
}

int32_t AsrCeiIf::CompileGrammar(const std::string& name, const std::string& grammar, const std::string& vocabulary,
                                 bool flag_a, bool flag_b, int32_t language) {
  const int32_t rc =
      cei_.CompileGrammar(name.c_str(), grammar.c_str(), vocabulary.c_str(), flag_a, flag_b, language == 3 ? 1 : 0);
  if (rc != 0) {
    LogI(kTag, "compile grammer failed %d", rc);
    return kCeiErrCompileGrammar;
  }
  return 0;
}

// Marks the current turn as over without opening a new one. If the turn is 5, queued events
// stamped 5 are dropped because 5 <= 5. After the next Start makes it 6, they fail the equality
// test, while events stamped 6 pass.
void AsrCeiIf::EndTurn() { ended_turn_.store(turn_.load()); }

// The turn advances even when the engine then fails to start, so events left from the previous
// turn are dropped in either case.
int32_t AsrCeiIf::Start(const std::string& grammar_tag, bool need_result) {
  LogI(kTag, "asr cei start with grammar_tag=%s is_need_result=%d", grammar_tag.c_str(), need_result ? 1 : 0);
  // Before the engine starts: its first callback belongs to the new turn.
  turn_.fetch_add(1);
  return cei_.Start(grammar_tag.c_str(), need_result ? 1 : 0) == 0 ? 0 : kCeiErrStart;
}

int32_t AsrCeiIf::Stop() {
  LogI(kTag, "asr cei stop");
  return cei_.Stop() == 0 ? 0 : kCeiErrStop;
}

// Leaves the turn counters alone, so the OnCancelled event this may cause still reaches the
// listener unless EndTurn or a new Start comes first. Stop behaves the same way for late results.
int32_t AsrCeiIf::Cancel() {
  LogI(kTag, "asr cei cancel");
  return cei_.Cancel() == 0 ? 0 : kCeiErrCancel;
}

int32_t AsrCeiIf::UpdateAudioData(const int16_t* samples, int32_t count) {
  cei_.UpdateAudioData(samples, count);
  return 0;
}

int32_t AsrCeiIf::CustomizeKeywords(const std::string& keywords, int32_t type) {
  if (type != 0 && type != 1) LogE(kTag, "kws type %d not supported for customize keywords", type);
  // The engine's flag is the reverse of the type: type 0 is passed as 1 and type 1 as 0.
  cei_.CustomizeKeywords(keywords.c_str(), type == 0 ? 1 : 0);
  return 0;
}

int32_t AsrCeiIf::UnloadDynamicKeywords() { return cei_.UnloadDynamicKeywords(0) == 0 ? 0 : kCeiErrUnloadKeywords; }

// Copies the engine's text into `*text`, which must not be null. When the engine has none, `*text`
// is cleared, so no earlier content survives a false return.
bool AsrCeiIf::GetKeywordsParams(std::string* text) {
  const char* params = cei_.GetKeywordsParams();
  if (params == nullptr) {
    text->clear();
    return false;
  }
  *text = params;
  return true;
}

int32_t AsrCeiIf::SetKeywordsParams(const std::string& text) {
  cei_.SetKeywordsParams(text.c_str());
  return 0;
}

// Reads the engine's keyword parameters as JSON, changes them and writes the whole document back,
// so members it does not touch are kept. With level 2, {"word_list":[{"name":"a"},{"x":1}]} gets
// "transmit_level":2 in the first element only. If the text does not parse or has no word_list
// array, nothing is written.
void AsrCeiIf::SetKeywordSuspThres(int32_t level) {
  LogI(kTag, "SetKeywordSuspThres %d", level);
  std::string text;
  GetKeywordsParams(&text);
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kStrict, &root)) {
    LogE(kTag, "json parse failed");
    return;
  }
  const Json::Value* words = JsonMember(root, "word_list");
  if (words == nullptr) {
    LogE(kTag, "read empty word list");
    return;
  }
  if (!words->isArray()) return;
  // `words` is const and serves only for the checks; editing needs this reference into `root`.
  // Non-const operator[] would create a missing member, so the lookup comes after the checks.
  Json::Value& list = root["word_list"];
  for (Json::Value& element : list) {
    if (element.isNull()) continue;
    const Json::Value* name = JsonMember(element, "name");
    if (name != nullptr && name->isString()) {
      // Adds the member or overwrites the level already there.
      element["transmit_level"] = level;
    } else {
      LogE(kTag, "no name found skip");
    }
  }
  const std::string written = WriteJsonLine(root);
  LogI(kTag, "kws param write back %s", written.c_str());
  SetKeywordsParams(written);
}

int32_t AsrCeiIf::GetCallbackDataType(int32_t /*kind*/) const { return 5; }

}  // namespace orv
