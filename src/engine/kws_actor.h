// The keyword-spotting seam of the speech engine: the actor interface, the
// keyword record every actor receives, and the choreographer that hands
// keyword events to the actors registered by keyword type.
//
// The engine reaches its choreographer only through KwsChoreographerIf and
// asks a KwsActorFactory for the actors of its set-up; a factory that builds
// no actor leaves the choreographer empty. In this system the local engine
// reports no keyword events, so these paths are set up but not fed.
//
// Thread-safety: KwsInfo is a plain value (the engine guards its own copy
// with its keyword-information lock). Actors and choreographers document
// their own locking.
#ifndef ORV_ENGINE_KWS_ACTOR_H_
#define ORV_ENGINE_KWS_ACTOR_H_

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "engine/asr_event_listener.h"
#include "engine/vad_modes.h"

namespace orv {

class DialogEventCallbackIf;
class KwsChoreographerIf;
class KwsEngineIf;

// Keyword types.
constexpr int32_t kKwsTypeListener = -1;
constexpr int32_t kKwsTypeMain = 0;
constexpr int32_t kKwsTypeAction = 1;
constexpr int32_t kKwsTypePrefix = 2;
constexpr int32_t kKwsTypeCommon = 5;

// Everything an actor needs to verify a keyword and start the follow-up
// cloud request.
struct KwsInfo {
  std::string sr_model;
  std::string keyword;
  std::string wuw_model;
  std::string dialog_uuid;
  std::string vpr_group_id;
  std::string vpr_service_id;
  std::string task_id;
  std::string user_data;
  std::string direct_host;
  int32_t wwv_timeout = 0;
  bool gender_detection = false;
  bool cloud_vad = false;
  bool wuw_hint = false;
  bool si_out = false;
  bool direct_host_on = false;
  bool enable_dialog = false;
  bool parallel = false;
  bool do_wwv_va = false;
  bool do_wwv = false;
  int32_t cloud_vad_front_silence = -1;
  int32_t cloud_vad_back_silence = -1;
  int32_t keyword_type = -1;
  int32_t service_mode = 1;
  int32_t service_type = 0;
  int32_t vad_mode = kVadModeWuwFirst;
  int32_t credibility = 1;
  std::list<std::string> hot_words;
  std::list<std::string> dynamic_words;

  // Empties the texts and lists and sets the flags and numbers to their
  // reset values; wwv_timeout and do_wwv are kept (every spotted keyword
  // writes them anew).
  void Reset();
};

class IKwsActor {
 public:
  virtual ~IKwsActor() = default;
  // True: the actor consumed the event.
  virtual bool OnKwsStart(KwsEventInfo& event, KwsInfo& info) = 0;
  virtual bool OnKwsData(const uint8_t* data, int32_t length) = 0;
  virtual bool OnKwsEnd() = 0;
  virtual bool OnKwsTrusted(KwsEventInfo& event, KwsInfo& info) = 0;
  virtual bool OnSessionStarted(std::string& text) = 0;
  virtual bool OnKwsCheckResult(bool accepted) = 0;
  virtual bool OnKwsCheckInterrupt(std::string& reason) = 0;
  virtual bool OnCancel() = 0;
  virtual int32_t GetType() = 0;
  virtual const char* GetName() = 0;
  virtual void SetOwner(KwsChoreographerIf* owner) = 0;
};

// The engine's one actor, which dispatches to the registered ones.
class KwsChoreographerIf : public IKwsActor {
 public:
  // Neither is owned; both outlive the choreographer's use of them (the
  // engine releases the actors before it ends its event thread).
  virtual void Initialize(DialogEventCallbackIf* event_callback, KwsEngineIf* engine) = 0;
  virtual void AddActor(const std::shared_ptr<IKwsActor>& actor) = 0;
  virtual void Reset() = 0;
  virtual void Release() = 0;
  // What the actors report through; set by Initialize, read without a lock.
  virtual DialogEventCallbackIf* GetEventCallback() = 0;
  virtual KwsEngineIf* GetEngine() = 0;
};

// The actors of the engine's set-up, in the order the engine asks for them.
enum class KwsActorKind {
  kDebug,            // debug wake-word verification (product switch debug_wwv)
  kMainVa,           // main wake word verified by the virtual assistant (service type 3)
  kCommonWwv,        // any other service type
  kActionWwv,        // action words verified in the cloud (do_wwv and service mode below 2)
  kAction,           // action words decided locally
  kPrefix,           // command prefixes
};

// Builds one actor, or null when there is none of that kind.
using KwsActorFactory = std::function<std::shared_ptr<IKwsActor>(KwsActorKind kind)>;

// A factory that builds no actor (engine/kws_actors.h has the real one).
KwsActorFactory NoKwsActors();

}  // namespace orv

#endif  // ORV_ENGINE_KWS_ACTOR_H_
