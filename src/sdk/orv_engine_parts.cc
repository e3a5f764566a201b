// The engine parts of this build. The speech engine and the local engine
// interface are not part of it yet: an initialisation answers 240008 until a
// speech engine factory is set.
#include "sdk/orv_impl.h"

OrvEngineParts DefaultEngineParts() { return OrvEngineParts(); }
