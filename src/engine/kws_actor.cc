/*
 * Resets a keyword record while preserving two of its settings, and supplies a factory yielding
 * null actors.
 */
#include "engine/kws_actor.h"

namespace orv {

void KwsInfo::Reset() {
  const int32_t keep_timeout = wwv_timeout;
  const bool keep_do_wwv = do_wwv;
  *this = KwsInfo();
  wwv_timeout = keep_timeout;
  do_wwv = keep_do_wwv;
}

KwsActorFactory NoKwsActors() {
  return [](KwsActorKind) { return std::shared_ptr<IKwsActor>(); };
}

}  // namespace orv
