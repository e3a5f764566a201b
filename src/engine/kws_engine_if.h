// What the keyword actors need of the speech engine: the report of a
// keyword's final decision, the cloud wrappers that verify wake words or
// continue into recognition, the request context and the debug directory.
//
// The speech engine implements it and hands itself to its keyword
// choreographer, which passes it on to the actors (GetEngine).
//
// Thread-safety: called from the threads that drive the actors
// ("cei_callback_thread", the cloud receive threads, "asr_thread"); an
// implementation locks what it shares. NotifyOnKwsReuslt is called while
// the choreographer may hold its own lock but never under an actor's lock;
// it must not call back into the choreographer's event operations.
#ifndef ORV_ENGINE_KWS_ENGINE_IF_H_
#define ORV_ENGINE_KWS_ENGINE_IF_H_

#include <cstdint>
#include <map>
#include <string>

#include "core/context.h"
#include "engine/asr_event_listener.h"

class KivWwv;
class KivUds;
class KivVA;

namespace orv {

// Final decisions on a keyword.
enum KwsDecision : int32_t {
  kKwsRemoteReject = -2,
  kKwsLocalReject = -1,
  kKwsLocalTrust = 0,
  kKwsRemoteConfirm = 1,
  kKwsRemoteTimeout = 2,
};

// Keyword credibilities of the local engine.
constexpr int32_t kKwsCredAccepted = 0;
constexpr int32_t kKwsCredRejected = -1;
constexpr int32_t kKwsCredInvalid = -2;
constexpr int32_t kAsrKeywordNeedDoubleCheck = 1;

// The "final_decision" text of a decision; "" for any other number.
const char* KwsDecisionName(int32_t decision);

using KwsReport = std::map<std::string, std::string>;

class KwsEngineIf {
 public:
  virtual ~KwsEngineIf() = default;

  // The final decision of an actor on the keyword `event`, with the report
  // map ("final_decision", "time_cost", "data_size"; may be empty).
  virtual void NotifyOnKwsReuslt(const KwsEventInfo& event, int32_t decision, const KwsReport& report) = 0;

  // The engine's wrappers; they live as long as the engine.
  virtual KivWwv& GetKivWwv() = 0;
  virtual KivUds& GetKivUds() = 0;
  virtual KivVA& GetKivVA() = 0;

  // A copy of the request context.
  virtual Context GetContext() = 0;
  // The debug directory; empty when debug output is off.
  virtual std::string GetSavePath() const = 0;
};

}  // namespace orv

#endif  // ORV_ENGINE_KWS_ENGINE_IF_H_
