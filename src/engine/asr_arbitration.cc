/*
 * Decides which of the local and cloud results of a speech session reaches the listener, for the
 * recognition text and the dialog answer separately. In the mix modes, once the session is ready,
 * a final result may wait on a thread of its own for its counterpart; other results go straight
 * on. Decisions are taken under one mutex and handed over after it is released, so the listener
 * runs without that lock. NewSession clears the ready flag, so SetSessionReady(true) has to follow
 * it before results are paired. A generation counter and a stop flag end the waiting threads.
 */
#include "engine/asr_arbitration.h"

#include <json/value.h>

#include <chrono>
#include <utility>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/thread_safety.h"
#include "core/uuid.h"

namespace orv {

namespace {

constexpr char kTag[] = "AsrArbitration";
// The two service modes in which local and cloud results meet.
constexpr int32_t kFullMixMode = 0;
constexpr int32_t kAsrMixMode = 3;
// A hypothesis whose raw confidence is not above this never becomes best.
constexpr float kNoRawConfidence = -10000.0f;
// Does two jobs: the value best_source_ has after a reset, and the source a local hypothesis must
// carry to beat a cloud result that has arrived.
constexpr char kBestSourceDefault[] = "jsgf";
constexpr int kGatewayStatus = 20000000;

// Gives locally built messages the header fields that LogRemoteAsr looks for in the cloud's. The
// message id stays empty.
Json::Value GatewayHeader(const char* name, const std::string& task_id) {
  Json::Value header(Json::objectValue);
  header["namespace"] = "VirtualAssistant";
  header["name"] = name;
  header["status"] = kGatewayStatus;
  header["status_text"] = "Gateway:SUCCESS:Success.";
  header["message_id"] = "";
  header["task_id"] = task_id;
  return header;
}

const char* Source(bool local) { return local ? "local" : "remote"; }

// Shared by all arbitrations of the process; atomic because waiting threads read it while another
// thread may set it.
std::atomic<AsrArbitration::WaiterHook> g_waiter_hook{nullptr};

// Loads the pointer once, so a hook cleared between the test and the call cannot lead to a null
// call.
void CallWaiterHook(AsrArbitration::WaiterStep step) {
  if (AsrArbitration::WaiterHook hook = g_waiter_hook.load()) hook(step);
}

}  // namespace

void AsrArbitration::SetWaiterHook(WaiterHook hook) { g_waiter_hook.store(hook); }

AsrArbitration::AsrArbitration() : AsrArbitration(Options()) {}

// A poll length of 0 falls back to the default, but a poll limit or join timeout of 0 is kept:
// with limit 0 a waiter decides in its first pass without waiting. The longest wait is poll_ms
// times poll_limit, so 100 ms and 3 polls would give 300 ms.
AsrArbitration::AsrArbitration(Options options)
    : poll_ms_(options.poll_ms > 0 ? options.poll_ms : kDefaultPollMs),
      poll_limit_(options.poll_limit >= 0 ? options.poll_limit : kDefaultPollLimit),
      join_timeout_ms_(options.join_timeout_ms >= 0 ? options.join_timeout_ms : kDefaultJoinTimeoutMs),
      make_id_(options.make_id ? std::move(options.make_id) : std::function<std::string()>(generateUuid)) {
  orv::MutexLock lock(mutex_);
  ResetLocked();
}

// Passing false moves the generation on, so waiters still undecided end without a delivery.
AsrArbitration::~AsrArbitration() { EndWaiters(false); }

// A null listener is ignored, so a listener once set can be replaced but not removed. Without a
// life pointer, the caller has to keep the listener alive for as long as results may be handed on.
void AsrArbitration::setListener(AsrArbitrationListener* listener, std::weak_ptr<const void> life) {
  LogI(kTag, "setListener");
  if (listener == nullptr) return;
  const std::weak_ptr<const void> none;
  // Tells a weak pointer that never had an owner from one whose owner is gone; expired() is true
  // for both. Wait checks the life only for an owned listener.
  const bool owned = life.owner_before(none) || none.owner_before(life);
  {
    orv::MutexLock lock(mutex_);
    listener_ = listener;
    listener_life_ = std::move(life);
    listener_owned_ = owned;
  }
  LogI(kTag, "setListener finish");
}

// The mode is read when a result arrives. A waiter already running does not look at it again, so a
// change affects later results only.
void AsrArbitration::SetMode(int32_t mode) {
  orv::MutexLock lock(mutex_);
  mode_ = mode;
}

int32_t AsrArbitration::GetMode() const {
  orv::MutexLock lock(mutex_);
  return mode_;
}

// An id set here survives NewSession, which makes one only when the id is empty. Stop clears it.
void AsrArbitration::SetSessionId(const std::string& id) {
  orv::MutexLock lock(mutex_);
  session_id_ = id;
}

std::string AsrArbitration::GetSessionId() const {
  orv::MutexLock lock(mutex_);
  return session_id_;
}

// Clears what belongs to one session; mode, session id, listener, generation and the list of
// waiters stay. With the ready flag down, results go on directly until it is raised again.
void AsrArbitration::ResetLocked() {
  best_confidence_ = 0.0f;
  session_ready_ = false;
  stopped_ = false;
  asr_turn_ = Turn();
  dialog_waits_for_asr_ = false;
  dialog_turn_ = Turn();
  best_text_.clear();
  local_asr_text_.clear();
  local_dialog_text_.clear();
  local_task_id_.clear();
  remote_asr_text_.clear();
  remote_dialog_text_.clear();
  best_source_ = kBestSourceDefault;
}

void AsrArbitration::NewSession() {
  orv::MutexLock lock(mutex_);
  if (session_id_.empty()) {
    session_id_ = make_id_();
    LogI(kTag, "generate local session id: %s", session_id_.c_str());
  }
  // Waiters of the previous session end without handing anything on.
  ++generation_;
  // The reset shares the lock with the generation change. An old waiter holds a reference to the
  // turn being reset here, and only the generation tells it that the turn is no longer its own.
  ResetLocked();
  local_task_id_ = make_id_();
  changed_.notify_all();
  // Joins just the waiters that have finished; the others stay listed for a later reap or for
  // EndWaiters, so starting a session does not block on them.
  ReapFinishedWaitersLocked();
}

// Ends the waits silently but does not join the threads. Session id, ready flag and cached texts
// stay, and both turns are open again, so a final result arriving later in the session is
// arbitrated afresh.
void AsrArbitration::Cancel() {
  orv::MutexLock lock(mutex_);
  ++generation_;
  asr_turn_ = Turn();
  dialog_waits_for_asr_ = false;
  dialog_turn_ = Turn();
  changed_.notify_all();
}

// Lowering the flag also matters to waiters: they treat it as if the other side had arrived and
// decide at once with what they have, hence the wake-up.
void AsrArbitration::SetSessionReady(bool ready) {
  {
    orv::MutexLock lock(mutex_);
    session_ready_ = ready;
    changed_.notify_all();
  }
  LogI(kTag, "set session ready to %s", ready ? "true" : "false");
}

// Undecided waiters decide with what has arrived, and the call then waits for them, so it can last
// as long as a listener call, up to about the join timeout. The stop flag stays up until the next
// NewSession.
void AsrArbitration::Stop() {
  {
    orv::MutexLock lock(mutex_);
    stopped_ = true;
    session_id_.clear();
  }
  EndWaiters(true);
}

// With hand_on the generation stays, so woken waiters still decide and deliver; without it they
// find their generation outdated and end silently.
void AsrArbitration::EndWaiters(bool hand_on) {
  std::vector<Waiter> waiters;
  {
    orv::MutexLock lock(mutex_);
    stopped_ = true;
    if (!hand_on) ++generation_;
    changed_.notify_all();
    // Takes the list out so that the joins below run without the mutex, which the waiters need in
    // order to finish. It also keeps a concurrent reap from joining the same threads.
    waiters.swap(waiters_);
  }
  for (Waiter& waiter : waiters) {
    if (!waiter.thread.joinable()) continue;
    if (waiter.thread.get_id() == std::this_thread::get_id()) {
      // Called from inside a listener call on this very waiter: it ends on
      // its own right after the call returns.
      waiter.thread.detach();
      continue;
    }
    CallWaiterHook(WaiterStep::kJoining);
    WaiterEnd& end = *waiter.end;
    // std::thread::join has no time limit, so the bounded wait is made on the shared end flag and
    // the join follows once that is set.
    orv::UniqueLock lock(end.mutex);
    auto finished = [&]() REQUIRES(end.mutex) { return end.finished; };
    if (!end.changed.wait_for(lock, std::chrono::milliseconds(join_timeout_ms_), finished)) {
      // Only a listener call keeps a waiter this long. Until it is inside
      // that call it still reads the arbitration; it gets there at once now
      // that every wait has been ended.
      end.changed.wait(lock, [&]() REQUIRES(end.mutex) { return end.released || end.finished; });
      // The second wait ends on either flag, so the waiter may have finished after all and can
      // then still be joined.
      if (!end.finished) {
        LogE(kTag, "waiting thread did not end in %d ms, left to end on its own", join_timeout_ms_);
        lock.unlock();
        waiter.thread.detach();
        continue;
      }
    }
    lock.unlock();
    waiter.thread.join();
  }
}

bool AsrArbitration::IsMixModeLocked() const { return mode_ == kFullMixMode || mode_ == kAsrMixMode; }

// Takes the hypothesis with the highest raw confidence over the n-best lists of all results. With
// raw values -50 and -30, the second wins, and its own confidence and source are stored even if
// the first had the higher confidence. Unreadable text, or text with no usable entry, leaves the
// earlier best in place.
void AsrArbitration::ReadLocalAsrLocked(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root)) {
    LogE(kTag, "wrong json format in asr result");
    return;
  }
  // JsonCpp does not allow a lookup by name on an array or a plain value, hence the object test. A
  // missing field reads as null and is caught by the array test.
  const Json::Value& results = root.isObject() ? root["results"] : Json::Value::nullSingleton();
  if (!results.isArray()) {
    LogE(kTag, "empty json content in asr result");
    return;
  }
  // Starts over on each call, so a newer result replaces the stored best even when its raw
  // confidence is lower.
  float best_raw = kNoRawConfidence;
  for (const Json::Value& element : results) {
    if (!element.isObject()) continue;
    const Json::Value& source_value = element["source"];
    const std::string source = source_value.isString() ? source_value.asString() : std::string();
    const Json::Value& nbest = element["nbest"];
    if (!nbest.isArray()) continue;
    for (const Json::Value& entry : nbest) {
      if (!entry.isObject()) continue;
      const Json::Value& confidence_value = entry["confidence"];
      const Json::Value& raw_value = entry["raw_confidence"];
      const Json::Value& text_value = entry["text"];
      const float confidence = confidence_value.isNumeric() ? confidence_value.asFloat() : 0.0f;
      // Remembered separately because the 0 used for a missing raw value is for the log; compared
      // as a score, it would beat genuine negative ones.
      const bool has_raw = raw_value.isNumeric();
      const float raw = has_raw ? raw_value.asFloat() : 0.0f;
      const std::string hypothesis = text_value.isString() ? text_value.asString() : std::string();
      LogI(kTag, "reveice local %s: %s, confidence: %f, raw confidence: %f", source.c_str(), hypothesis.c_str(),
           static_cast<double>(confidence), static_cast<double>(raw));
      // Ties keep the earlier entry; a raw confidence that is not a number
      // never wins.
      if (has_raw && raw > best_raw) {
        best_text_ = hypothesis;
        best_confidence_ = confidence;
        best_source_ = source;
        best_raw = raw;
      }
    }
  }
  LogI(kTag, "receive local best result: %s, source: %s, confidence: %f", best_text_.c_str(), best_source_.c_str(),
       static_cast<double>(best_confidence_));
}

// Serves the log alone: a message that cannot be parsed or lacks fields is still arbitrated and
// passed on as it came.
void AsrArbitration::LogRemoteAsr(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root) || !root.isObject()) {
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "cannot parse result=%s", orv::LoggablePeerText(text, kLogLevelError).c_str());
    }
    return;
  }
  const Json::Value& header = root["header"];
  if (!header.isObject()) {
    LogW(kTag, "session message not have header");
  } else {
    const Json::Value& task_id = header["task_id"];
    if (!task_id.isString()) {
      LogW(kTag, "header not have task_id");
    } else {
      LogI(kTag, "receive remote asr task_id=%s", task_id.asCString());
    }
    const Json::Value& message_id = header["message_id"];
    if (!message_id.isString()) {
      LogW(kTag, "header not have message_id");
    } else {
      LogI(kTag, "receive remote asr message_id=%s", message_id.asCString());
    }
  }
  const Json::Value& payload = root["payload"];
  if (!payload.isObject()) {
    LogW(kTag, "session message not have payload");
    return;
  }
  const Json::Value& result = payload["result"];
  if (!result.isString()) {
    LogW(kTag, "payload not have text result");
  } else {
    if (IsLogWritten(kLogLevelInfo)) {
      LogI(kTag, "receive remote asr text=%s", orv::LoggablePeerText(result.asString()).c_str());
    }
  }
}

// Puts the text at payload.result, the place LogRemoteAsr reads in cloud messages. The header name
// is what tells a partial result from a final one.
std::string AsrArbitration::WrapLocalAsrResult(const std::string& text, const std::string& task_id, bool partial) {
  Json::Value root(Json::objectValue);
  root["header"] = GatewayHeader(partial ? "RecognitionResultChanged" : "RecognitionCompleted", task_id);
  root["payload"]["result"] = text;
  return WriteJson(root);
}

// Uses the first entry of "results" as the payload and ignores the rest:
// {"results":[{"a":1},{"b":2}]} gives the payload {"a":1}. Empty, unreadable or resultless input
// still yields a complete message, with an empty payload object. The task id is left empty.
std::string AsrArbitration::WrapLocalDialogResult(const std::string& local_dialog_text) {
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "parsing local dialog results from: %s", orv::LoggablePeerText(local_dialog_text).c_str());
  }
  Json::Value payload(Json::objectValue);
  Json::Value root;
  if (local_dialog_text.empty()) {
    LogW(kTag, "local dialog json is empty");
  } else if (!ParseJson(local_dialog_text, JsonParseMode::kLenient, &root)) {
    LogW(kTag, "parse local dialog json failed");
  } else if (!root.isObject() || !root.isMember("results")) {
    LogW(kTag, "local dialog json has no field named: results");
  } else {
    const Json::Value& results = root["results"];
    const Json::Value& first = results.isArray() && !results.empty() ? results[0] : Json::Value::nullSingleton();
    if (first.isNull()) {
      LogW(kTag, "local dialog json has no result");
    } else {
      payload = first;
    }
  }
  Json::Value wrapped(Json::objectValue);
  wrapped["header"] = GatewayHeader("DialogResultGenerated", "");
  wrapped["payload"] = payload;
  return WriteJson(wrapped);
}

// Wraps the best hypothesis, not the text that arrived, so ReadLocalAsrLocked must have run first.
// NewSession normally supplies the task id; one is made here if a result comes without it. Partial
// and final results of a session share it.
std::string AsrArbitration::WrapAsrLocked(bool partial) {
  if (local_task_id_.empty()) {
    local_task_id_ = make_id_();
    LogI(kTag, "generate local asr task id: %s", local_task_id_.c_str());
  }
  return WrapLocalAsrResult(best_text_, local_task_id_, partial);
}

// Leaves the turn undecided, so a result sent this way does not cause a later final one to be
// dropped. For a local result `text` is only logged.
AsrArbitration::Delivery AsrArbitration::DirectAsrLocked(const std::string& text, bool partial, bool local) {
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "send %s %s asr results directly: %s", Source(local), partial ? "middle" : "final",
         orv::LoggablePeerText(text).c_str());
  }
  Delivery delivery;
  delivery.valid = true;
  delivery.kind = Kind::kAsr;
  delivery.partial = partial;
  delivery.local = local;
  delivery.text = local ? WrapAsrLocked(partial) : text;
  return delivery;
}

AsrArbitration::Delivery AsrArbitration::DirectDialogLocked(const std::string& text, bool local) {
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "send %s dialog results directly: %s", Source(local), orv::LoggablePeerText(text).c_str());
  }
  Delivery delivery;
  delivery.valid = true;
  delivery.kind = Kind::kDialog;
  delivery.local = local;
  if (local) {
    delivery.text = WrapLocalDialogResult(text);
    if (IsLogWritten(kLogLevelInfo)) {
      LogI(kTag, "build local dialog gateway result: %s", orv::LoggablePeerText(delivery.text).c_str());
    }
  } else {
    delivery.text = text;
  }
  return delivery;
}

// Marks the turn decided before choosing, which makes the waiter end silently and the other side's
// late result be dropped.
AsrArbitration::Delivery AsrArbitration::DecideAsrLocked() {
  asr_turn_.decided = true;
  Delivery delivery;
  delivery.valid = true;
  delivery.kind = Kind::kAsr;
  // The arrival test is needed because partial local results update the best hypothesis too. If
  // both sides arrived, a local best from another source loses whatever its confidence; if the
  // cloud's is absent, the local one goes out even with confidence 0.
  const bool local_wins =
      asr_turn_.local_arrived && best_confidence_ > kLocalWinConfidence && best_source_ == kBestSourceDefault;
  if (asr_turn_.remote_arrived && !local_wins) {
    LogI(kTag, "send remote final asr result");
    delivery.text = remote_asr_text_;
    return delivery;
  }
  LogI(kTag, asr_turn_.remote_arrived ? "send local final asr result"
                                      : "send local final asr result for no remote result arrived");
  delivery.local = true;
  delivery.text = WrapAsrLocked(false);
  return delivery;
}

// The cloud's answer wins whenever it is there; confidence plays no part for dialog results.
AsrArbitration::Delivery AsrArbitration::DecideDialogLocked() {
  dialog_turn_.decided = true;
  Delivery delivery;
  delivery.valid = true;
  delivery.kind = Kind::kDialog;
  if (dialog_turn_.remote_arrived) {
    LogI(kTag, "send remote final dialog result");
    delivery.text = remote_dialog_text_;
    return delivery;
  }
  LogI(kTag, "send local final dialog result");
  delivery.local = true;
  delivery.text = WrapLocalDialogResult(local_dialog_text_);
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "build local dialog gateway result: %s", orv::LoggablePeerText(delivery.text).c_str());
  }
  return delivery;
}

AsrArbitration::Delivery AsrArbitration::DecideLocked(Kind kind) {
  return kind == Kind::kAsr ? DecideAsrLocked() : DecideDialogLocked();
}

// Releases a cloud dialog result held back by CacheDialogResult once the recognition turn is
// decided; otherwise the returned delivery is not valid. The flag is cleared first so the result
// is released once.
AsrArbitration::Delivery AsrArbitration::TakeHeldDialogLocked() {
  if (!dialog_waits_for_asr_ || !asr_turn_.decided) return Delivery();
  dialog_waits_for_asr_ = false;
  // A local dialog result that came during the hold has decided the turn itself, and a second
  // delivery must not follow.
  if (dialog_turn_.decided) return Delivery();
  return DecideDialogLocked();
}

// Works out under the lock what to hand on, then delivers on the caller's thread. For example, a
// local final starts a waiter and returns with nothing to deliver; the cloud's final then decides
// here, and the waiter wakes to a decided turn.
void AsrArbitration::CacheAsrResult(const std::string& text, bool partial, bool local) {
  if (!local) LogRemoteAsr(text);
  Delivery delivery;
  Delivery held_dialog;
  {
    orv::MutexLock lock(mutex_);
    // Partial local results are read too, since the direct path wraps the best hypothesis.
    if (local) {
      local_asr_text_ = text;
      ReadLocalAsrLocked(text);
    } else {
      remote_asr_text_ = text;
    }
    // These results bypass the turn: a partial is not worth a wait, and without a ready session in
    // a mix mode there is no pairing.
    if (partial || !IsMixModeLocked() || !session_ready_) {
      delivery = DirectAsrLocked(text, partial, local);
    } else if (asr_turn_.decided) {
      // One final result per session: the other side has been handed on.
      LogI(kTag, "drop %s final asr result, session already decided", Source(local));
    } else if (local) {
      LogI(kTag, "receive local final asr results");
      // A repeated local final starts no second waiter; the running one decides with the best
      // hypothesis as it stands by then.
      asr_turn_.local_arrived = true;
      if (asr_turn_.remote_arrived) {
        delivery = DecideAsrLocked();
      } else if (!asr_turn_.waiter_running && !StartWaiterLocked(Kind::kAsr)) {
        // Without a thread nobody would end the wait, so the local result goes out now and a later
        // cloud final is dropped.
        delivery = DecideAsrLocked();
      }
    } else {
      LogI(kTag, "receive remote final asr results");
      asr_turn_.remote_arrived = true;
      // With the local result waiting, the decision is taken and handed on
      // here, on the cloud's thread: the cloud's dialog result follows on
      // this thread and must not overtake it (the waiter then ends
      // silently). Otherwise the remote result waits for the local one,
      // bounded like a local wait.
      if (asr_turn_.local_arrived) {
        delivery = DecideAsrLocked();
      } else if (!asr_turn_.waiter_running && !StartWaiterLocked(Kind::kAsr)) {
        delivery = DecideAsrLocked();
      }
    }
    // Taken under the same lock as the decision, so no other thread can release the held dialog
    // result as well.
    held_dialog = TakeHeldDialogLocked();
    changed_.notify_all();
  }
  // The order matters: the recognition result goes before the dialog result that was held for it.
  Deliver(delivery);
  Deliver(held_dialog);
}

// Follows the same pattern as CacheAsrResult, except that a cloud result arriving while a local
// one waits is not delivered here: the waiter is woken, sees it and hands it on from its own
// thread.
void AsrArbitration::CacheDialogResult(const std::string& text, bool local) {
  Delivery delivery;
  {
    orv::MutexLock lock(mutex_);
    if (local) {
      local_dialog_text_ = text;
    } else {
      remote_dialog_text_ = text;
    }
    if (IsLogWritten(kLogLevelInfo)) {
      LogI(kTag, "CacheDialogResult %s is_local %d", orv::LoggablePeerText(text).c_str(), local ? 1 : 0);
    }
    if (!IsMixModeLocked() || !session_ready_) {
      delivery = DirectDialogLocked(text, local);
    } else if (dialog_turn_.decided) {
      LogI(kTag, "drop %s final dialog result, session already decided", Source(local));
    } else if (local) {
      LogI(kTag, "receive local final dialog results");
      dialog_turn_.local_arrived = true;
      if (dialog_turn_.remote_arrived) {
        delivery = DecideDialogLocked();
      } else if (!dialog_turn_.waiter_running && !StartWaiterLocked(Kind::kDialog)) {
        delivery = DecideDialogLocked();
      }
    } else {
      LogI(kTag, "receive remote final dialog results");
      dialog_turn_.remote_arrived = true;
      // The cloud's dialog result always wins; with no local one waiting it
      // goes on at once, since nothing may ever come to pair with it, unless
      // the final recognition result is still waiting for its other side:
      // the dialog result must not overtake it, so it follows it.
      if (!dialog_turn_.local_arrived) {
        // Holds the answer only if one recognition final is in and the turn is open. If no
        // recognition final has arrived there is nothing to follow, and the answer goes on at
        // once.
        if (!asr_turn_.decided && (asr_turn_.local_arrived || asr_turn_.remote_arrived)) {
          LogI(kTag, "remote final dialog result waits for the final asr result");
          dialog_waits_for_asr_ = true;
        } else {
          delivery = DecideDialogLocked();
        }
      }
    }
    // One condition serves both kinds of waiter, so all are woken and each checks its own turn
    // again.
    changed_.notify_all();
  }
  Deliver(delivery);
}

// Returns false when no thread can be created; the caller must then decide at once. The caller's
// lock keeps the new thread from entering its wait until waiter_running is set and the waiter is
// listed.
bool AsrArbitration::StartWaiterLocked(Kind kind) {
  ReapFinishedWaitersLocked();
  Turn& turn = TurnLocked(kind);
  Waiter waiter;
  // Shared by the thread and the list, so a detached waiter can still set its flags after the
  // arbitration is gone.
  waiter.end = std::make_shared<WaiterEnd>();
  // Read under the lock before the thread starts, so a session change before its first step
  // already ends it.
  const uint64_t generation = generation_;
  try {
    waiter.thread = std::thread([this, kind, generation, end = waiter.end] {
      Wait(kind, generation, end.get());
      orv::MutexLock lock(end->mutex);
      end->released = true;
      // Set with the end mutex held and after Wait has returned, so whoever sees it knows that the
      // thread needs no other lock and can be joined.
      end->finished = true;
      end->changed.notify_all();
    });
  } catch (const std::exception& e) {
    LogE(kTag, "cannot create waiting thread: %s", e.what());
    return false;
  }
  turn.waiter_running = true;
  waiters_.push_back(std::move(waiter));
  return true;
}

// Joining under the arbitration's mutex is possible because a finished waiter no longer needs it.
// A listener call that leads here on a waiter's own thread does not join itself, as its flag is
// not yet set. The end mutex is released before the erase that may destroy it.
void AsrArbitration::ReapFinishedWaitersLocked() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    bool finished = false;
    {
      orv::MutexLock lock(it->end->mutex);
      finished = it->end->finished;
    }
    if (finished) {
      // Its last act was to set the flag: the join is immediate.
      it->thread.join();
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

// Waits for the missing side of one turn, decides under the lock and delivers without it. It ends
// silently if the generation has changed or someone else has decided.
void AsrArbitration::Wait(Kind kind, uint64_t generation, WaiterEnd* end) {
  const char* name = kind == Kind::kAsr ? "asr" : "dialog";
  Delivery delivery;
  Delivery held_dialog;
  // Counts full polls for the log: an answer during the third 100 ms poll is logged as 200 ms.
  int waited_ms = 0;
  bool for_remote = true;
  AsrArbitrationListener* listener = nullptr;
  // What keeps the listener alive through the hand-on: a join that times out
  // may leave this thread, and the listener's owner may then let it go.
  std::shared_ptr<const void> listener_alive;
  {
    orv::UniqueLock lock(mutex_);
    Turn& turn = TurnLocked(kind);
    // Whichever final came first waits for the other one.
    for_remote = turn.local_arrived;
    const char* other = for_remote ? "remote" : "local";
    LogI(kTag, "create waiting thread for %s %s result", other, name);
    auto ended = [&]() REQUIRES(mutex_) { return generation != generation_ || turn.decided; };
    // A session that is no longer ready counts as an arrival, since no counterpart is to be waited
    // for.
    auto other_arrived = [&]() REQUIRES(mutex_) {
      return (for_remote ? turn.remote_arrived : turn.local_arrived) || !session_ready_;
    };
    int polls = 0;
    bool decide = false;
    while (!ended()) {
      if (other_arrived()) {
        decide = true;
        break;
      }
      if (polls >= poll_limit_ || stopped_) break;
      // A fixed end time keeps wake-ups meant for the other kind of result from stretching the
      // poll.
      const auto poll_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(poll_ms_);
      auto woken = [&]() REQUIRES(mutex_) { return ended() || other_arrived() || stopped_; };
      // True means that something relevant changed, and the loop head finds out what; false means
      // the poll ran out and counts towards the limit.
      if (changed_.wait_until(lock, poll_end, woken)) continue;
      ++polls;
      waited_ms += poll_ms_;
    }
    LogI(kTag, "waiting %s %s result for %d ms", other, name, waited_ms);
    // Poll limit or stop: decide with whatever has arrived.
    if (!ended()) decide = true;
    if (decide) delivery = DecideLocked(kind);
    // When this waiter decided the recognition turn, it also has to release the dialog result held
    // behind it.
    if (kind == Kind::kAsr) held_dialog = TakeHeldDialogLocked();
    // After a session change the flag belongs to the new session's turn; clearing it would allow a
    // second waiter beside that session's own.
    if (generation == generation_) turn.waiter_running = false;
    listener = listener_;
    if (listener_owned_ && (delivery.valid || held_dialog.valid)) {
      // Its owners let it go: nothing is handed on.
      listener_alive = listener_life_.lock();
      if (listener_alive == nullptr) listener = nullptr;
    }
  }
  {
    // From here on only the delivery, the listener and the shared end: a
    // join that times out may leave this thread and free the arbitration.
    orv::MutexLock end_lock(end->mutex);
    // Tells EndWaiters that this thread has finished with the arbitration's members and may be
    // detached.
    end->released = true;
    end->changed.notify_all();
  }
  if (delivery.valid || held_dialog.valid) CallWaiterHook(WaiterStep::kHandingOn);
  DeliverTo(listener, delivery);
  DeliverTo(listener, held_dialog);
  LogI(kTag, "finish waiting thread for %s %s result", for_remote ? "remote" : "local", name);
  // The last act: when this was the listener's last holder, its owner (and
  // with it this arbitration) goes here.
  listener_alive.reset();
}

// Takes the mutex to read the listener, so it must be called without it. A listener replaced after
// the decision but before this point gets the result.
void AsrArbitration::Deliver(Delivery& delivery) {
  if (!delivery.valid) return;
  AsrArbitrationListener* listener = nullptr;
  {
    orv::MutexLock lock(mutex_);
    listener = listener_;
  }
  DeliverTo(listener, delivery);
}

// Uses nothing but its arguments, which lets a detached waiter run it after the arbitration is
// gone. With no listener the result is lost: its turn stays decided and nothing sends it again.
void AsrArbitration::DeliverTo(AsrArbitrationListener* listener, Delivery& delivery) {
  if (!delivery.valid) return;
  if (listener == nullptr) {
    LogW(kTag, "no listener, %s result dropped", delivery.kind == Kind::kAsr ? "asr" : "dialog");
    return;
  }
  if (delivery.kind == Kind::kAsr) {
    listener->OnArbitrationAsrResult(delivery.text, delivery.partial, delivery.local);
    LogI(kTag, delivery.local ? "OnArbitrationAsrResult local asr" : "OnArbitrationAsrResult remote asr");
  } else {
    listener->OnArbitrationDialogResult(delivery.text, delivery.local);
  }
}

}  // namespace orv
