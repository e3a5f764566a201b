// Fresh identifiers for tasks, messages, dialogs and sessions.
//
// Thread-safety: may be called from any thread.
#ifndef ORV_CORE_UUID_H_
#define ORV_CORE_UUID_H_

#include <string>

// A new random identifier from the system generator, written as its 16 bytes
// in order, each as two lower-case hexadecimal digits: 32 characters, no
// hyphens. Never fails.
std::string generateUuid();

#endif  // ORV_CORE_UUID_H_
