// AsrCeiIf: the one process-wide bridge between the SDK and the local
// recognition engine (rukcei::AsrCei).
//
// Downwards every engine operation the speech engine, the recorder listener
// and the audio-process handler need is one method here: it logs the call
// under "AsrCeiIf", calls the facade and turns a facade failure into one of
// the codes 240040 to 240048. Upwards the bridge is itself the engine's
// listener (its AsrCeiListenerImpl part): each callback copies what it was
// given into one message of "cei_callback_thread", where the listener
// registered last (AddAsrEventListener) receives it. The upload notice alone
// is passed on at once, on the engine's thread, under the listener lock.
//
// Thread: "cei_callback_thread", a ThreadOwner started by Initialize (the
// SDK's initialisation, before the speech engine exists) and ended, joined
// and drained by Uninitialize. Messages (what; payload, freed by the
// delivery or, when dropped, by ReleasePendingPayload):
//   0 MSG_SR_RESULT (param1 state, text)   1 MSG_VOICE_START
//   2 MSG_VOICE_DATA (obj: std::vector<uint8_t>)   3 MSG_VOICE_END
//   4 MSG_KWS_START (text)   5 MSG_KWS_DATA (obj: std::vector<uint8_t>)
//   6 MSG_KWS_END (text)   7 MSG_KWS_SPOTTED, 8 MSG_KWS_TRUSTED (obj: KwsEventInfo)
//   10 MSG_ON_CANCELLED   11 MSG_ON_DEBUG_PATH (param1 type, text)
//   12 MSG_ON_TEXT (text)   13 MSG_ZUB_UPLOAD (never posted)   14 MSG_CEI_EXIT
//
// Thread-safety: every method may be called from any thread. Deliveries
// call the listener outside the listener lock. No delivery to a removed
// listener starts; RemoveAsrEventListener waits (bounded) for the one that
// runs. A delivery holds what owns its listener (the life given to
// AddAsrEventListener) until it returns, so a delivery the removal gave up
// on still runs in a live listener; an owner let go of meanwhile is freed
// on "cei_callback_thread" once the delivery has returned, outside the
// listener lock. A listener whose owner has already gone is not called.
#ifndef ORV_ENGINE_ASR_CEI_IF_H_
#define ORV_ENGINE_ASR_CEI_IF_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "core/looper.h"
#include "core/orv_codes.h"
#include "core/thread_owner.h"
#include "core/thread_safety.h"
#include "engine/asr_event_listener.h"
#include "rukcei/asr_cei.h"

namespace orv {

class AsrCeiIf;

// The local engine's wake-word list (keyword parameters): a JSON text whose
// "word_list" array names the words. The speech engine's wake-word commands
// read and write it through this interface; AsrCeiIf is the one
// implementation of the SDK.
class CeiKeywordsIf {
 public:
  virtual ~CeiKeywordsIf() = default;
  // False (and `text` empty) when the engine has no list.
  virtual bool GetKeywordsParams(std::string* text) = 0;
  virtual int32_t SetKeywordsParams(const std::string& text) = 0;
  // `type` 0 main, 1 action.
  virtual int32_t CustomizeKeywords(const std::string& keywords, int32_t type) = 0;
  virtual int32_t UnloadDynamicKeywords() = 0;
};

// The local engine's callback object; its only state is the way back to the
// bridge. A callback that finds no bridge only logs.
class AsrCeiListenerImpl : public rukcei::AsrCeiListener {
 public:
  explicit AsrCeiListenerImpl(AsrCeiIf* bridge) : bridge_(bridge) {}

  void OnTextNote(const char* text) override;
  void OnReserved() override {}
  void OnVoiceStart() override;
  void OnVoiceData(const unsigned char* data, int32_t length) override;
  void OnVoiceEnd() override;
  void OnSrResult(const char* text, int32_t state) override;
  void OnKeywordSpotted(rukcei::CeiKeywordInfo* info) override;
  void OnKeywordStart(const char* text) override;
  void OnKeywordData(const unsigned char* data, int32_t length) override;
  void OnKeywordTrusted(rukcei::CeiKeywordInfo* info) override;
  void OnKeywordEnd(const char* text) override;
  void OnCancelled() override;
  void OnZubUpload(int64_t a, const char* module, int64_t b, char* buffer, int32_t length, int32_t state) override;
  void OnDebugWavPath(int32_t type, const char* path) override;

 private:
  // False, with a warning, when no bridge takes the callback.
  bool HasBridge() const;
  // The plain callbacks: traces `name` (and `text`), logs "cei <name>" and
  // posts `what` carrying `text`.
  void PostNamed(const char* name, const char* text, int32_t what);
  // The keyword callbacks: as PostNamed, carrying `copy` of the engine's
  // record; nothing is posted without a record.
  void PostKeyword(const char* name, int32_t what, const rukcei::CeiKeywordInfo* info,
                   KwsEventInfo* (*copy)(const rukcei::CeiKeywordInfo&));

  AsrCeiIf* const bridge_;
};

class AsrCeiIf : public AsrCeiListenerImpl, public CeiKeywordsIf {
 public:
  enum Message : int32_t {
    MSG_SR_RESULT = 0,
    MSG_VOICE_START = 1,
    MSG_VOICE_DATA = 2,
    MSG_VOICE_END = 3,
    MSG_KWS_START = 4,
    MSG_KWS_DATA = 5,
    MSG_KWS_END = 6,
    MSG_KWS_SPOTTED = 7,
    MSG_KWS_TRUSTED = 8,
    MSG_ON_CANCELLED = 10,
    MSG_ON_DEBUG_PATH = 11,
    MSG_ON_TEXT = 12,
    MSG_ZUB_UPLOAD = 13,
    MSG_CEI_EXIT = 14,
  };
  static constexpr const char* kThreadName = "cei_callback_thread";
  // How long RemoveAsrEventListener waits for a running delivery
  // (process-wide; tests shorten it, a negative value restores it).
  static constexpr int kListenerWaitMs = 8000;
  static void SetListenerWaitMs(int wait_ms);

  static AsrCeiIf& GetInstance();
  ~AsrCeiIf() override;
  AsrCeiIf(const AsrCeiIf&) = delete;
  AsrCeiIf& operator=(const AsrCeiIf&) = delete;

  // Starts "cei_callback_thread"; 0, or 1 when it did not start.
  int32_t Initialize();
  // Empties the listener list, drops (and frees) what is queued, ends and
  // joins the thread.
  void Uninitialize();
  bool IsRunning() const { return thread_.IsRunning(); }

  // The listener registered last receives the events. Not owned: `life` is
  // what owns it (its owner's weak_from_this), held by each delivery to it
  // while it runs; a listener whose life has gone is not called. Empty (the
  // default) for a listener that outlives its deliveries by itself.
  void AddAsrEventListener(AsrEventListener* listener, std::weak_ptr<const void> life = {});
  // Takes `listener` out of the list and waits (bounded) until no delivery
  // to it runs; past the bound that delivery goes on, holding the
  // listener's life. On "cei_callback_thread" itself it does not wait.
  // The SDK's marks, waits and give-ups are mapped in docs/threads.md.
  void RemoveAsrEventListener(AsrEventListener* listener);

  int32_t InitCei(const std::string& file_path, const std::string& save_path, const std::string& packed_file,
                  int32_t language);
  int32_t UninitCei();
  int32_t CheckPackedFile(const std::string& path);
  int32_t SetParam(const char* name, const char* value, int32_t length);
  // Zeroes `buffer` first; the facade's code (the buffer stays empty when
  // the engine refused the name).
  int32_t GetParam(const char* name, char* buffer, int32_t length);
  int32_t SetAudioFormat(int32_t format);
  int32_t SetZubAppkey(const std::string& text);
  int32_t SetZubUserId(const std::string& text);
  int32_t SetZubModelId(const std::string& text);
  int32_t SetZubSdkVersion(const std::string& text);
  int32_t CompileGrammar(const std::string& name, const std::string& grammar, const std::string& vocabulary,
                         bool flag_a, bool flag_b, int32_t language);
  // Ends the local engine's current turn for the listener: its events still
  // to come (queued, or made before its engine is stopped) are dropped
  // until Start begins the next turn. The speech engine calls it as a new
  // session starts, before the session can take a voice start.
  void EndTurn();
  // 0, or 240048 when the local engine did not start.
  int32_t Start(const std::string& grammar_tag, bool need_result);
  int32_t Stop();
  int32_t Cancel();
  int32_t UpdateAudioData(const int16_t* samples, int32_t count);
  int32_t CustomizeKeywords(const std::string& keywords, int32_t type) override;
  int32_t UnloadDynamicKeywords() override;
  // The engine's keyword-parameter JSON text; false when it has none.
  bool GetKeywordsParams(std::string* text) override;
  int32_t SetKeywordsParams(const std::string& text) override;
  void SetKeywordSuspThres(int32_t level);
  int32_t GetCallbackDataType(int32_t kind) const;

  // Frees the payload of a message that was not delivered (logged).
  static void ReleasePendingPayload(EasyMessage& message);
  static void FreePayload(EasyMessage& message);

 private:
  friend class AsrCeiListenerImpl;
  class AsrCeiCallbackHandler : public EasyHandler {
   public:
    explicit AsrCeiCallbackHandler(AsrCeiIf* bridge) : bridge_(bridge) {}
    void HandleMessage(EasyMessage& message) override;

   private:
    AsrCeiIf* const bridge_;
  };

  AsrCeiIf();
  // Posts an event of the engine, marked with the turn it belongs to.
  void Post(EasyMessage message);
  void Deliver(EasyMessage& message);
  // A listener and what owns it (`owned`: a life was given).
  struct Registered {
    AsrEventListener* listener;
    std::weak_ptr<const void> life;
    bool owned;
  };

  // The first listener, marked as being delivered to, `*alive` holding its
  // owner; null when none or when its owner has gone. The caller lets go of
  // `*alive` after EndDelivery.
  AsrEventListener* BeginDelivery(std::shared_ptr<const void>* alive);
  void EndDelivery();
  void NotifyZubUpload(int64_t a, const char* module, int64_t b, char* buffer, int32_t length, int32_t state);

  rukcei::AsrCei cei_;
  orv::Mutex listener_mutex_;
  orv::CondVar delivery_cond_;
  std::list<Registered> listeners_ GUARDED_BY(listener_mutex_);  // most recent first
  AsrEventListener* delivering_ GUARDED_BY(listener_mutex_) = nullptr;
  std::shared_ptr<AsrCeiCallbackHandler> handler_;
  ThreadOwner thread_;
  // The local engine's turns, counted by Start. The engine's stop and cancel
  // end a turn with its callbacks all made (its threads are joined), but
  // their events may still be queued here when the next turn starts: those
  // are the ended turn's and are dropped, not handed to the next one.
  std::atomic<int32_t> turn_{0};
  // The last turn EndTurn ended: its events, and older ones, are dropped.
  std::atomic<int32_t> ended_turn_{-1};
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_CEI_IF_H_
