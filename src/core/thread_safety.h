// The lock types and annotations of src/ (GUARDED_BY, REQUIRES, Mutex,
// MutexLock, CondVar, ThreadRole, ...), for the layers from core up. They are
// defined in platform/thread_safety.h: the platform layer, below core, takes
// a lock of its own, and a layer includes only from its own layer or below.
#ifndef ORV_CORE_THREAD_SAFETY_H_
#define ORV_CORE_THREAD_SAFETY_H_

#include "platform/thread_safety.h"

#endif  // ORV_CORE_THREAD_SAFETY_H_
