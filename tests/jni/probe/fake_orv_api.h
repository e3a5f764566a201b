// A recording stand-in of the C-level API for the JVM probe library: every
// orv_* function records its name and arguments, keeps the callback records
// it is handed, and answers the code a test set for it (0 by default).
#ifndef ORV_TESTS_JNI_PROBE_FAKE_ORV_API_H_
#define ORV_TESTS_JNI_PROBE_FAKE_ORV_API_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/orv_api.h"

namespace fakeapi {

struct Call {
  std::string function;
  std::vector<std::optional<std::string>> texts;  // nullopt: a null pointer
  std::vector<int64_t> numbers;
};

void SetCode(const std::string& function, int32_t code);
void Reset();
Call LastCall();
int CallCount();
// The records of the last successful initialisations (empty before one).
bool DialogCallbacks(OrvDialogCallbacks* out);
bool TtsCallbacks(OrvTtsCallbacks* out);

}  // namespace fakeapi

#endif  // ORV_TESTS_JNI_PROBE_FAKE_ORV_API_H_
