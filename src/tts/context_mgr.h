// Builds the request context that cloud synthesis sends, from a ticket or a
// caller's context text, over the process-wide request context.
//
// The process-wide context accumulates: every ticket and every "context"
// parameter merges into it, and the answer is always its whole JSON text.
// Log tag "ContextMgr". The ticket carries credentials and is never logged.
//
// Thread-safety: may be called from any thread; the context has its own lock.
#ifndef ORV_TTS_CONTEXT_MGR_H_
#define ORV_TTS_CONTEXT_MGR_H_

#include <string>

#include "core/context.h"

class ContextMgr {
 public:
  // The process-wide context, created on first use.
  static orv::Context& GlobalContext();
  // Merges the context a ticket carries (its "context" member, or the flat
  // members it names) into `context`; answers the context's JSON text.
  static std::string TicketToContext(orv::Context& context, const std::string& ticket);
  // Merges `text` into `context`; answers the context's JSON text.
  static std::string NormalizeContext(orv::Context& context, const std::string& text);
};

#endif  // ORV_TTS_CONTEXT_MGR_H_
