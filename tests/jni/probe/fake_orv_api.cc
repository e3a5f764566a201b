/*
 * Answers the C-level orv_* functions without an engine behind them. A call copies its arguments
 * into one process-wide state guarded by a mutex, replaces the previously recorded call, raises
 * the counter and looks up the answer set for its name. The two initialise functions also store
 * the caller's callbacks when that answer is 0, and the fakeapi accessors give out copies of them.
 * A test therefore initialises through the API first and fires callbacks afterwards.
 */
#include "fake_orv_api.h"

#include "api/orv_binding.h"

#include <map>
#include <mutex>

namespace fakeapi {

namespace {

// One call is remembered at a time, so a test reads it before the next orv_* call replaces it. The
// callback records start zeroed and read as null pointers until an initialise succeeds.
struct State {
  std::mutex mutex;
  std::map<std::string, int32_t> codes;
  Call last;
  int calls = 0;
  bool has_dialog = false;
  OrvDialogCallbacks dialog{};
  bool has_tts = false;
  OrvTtsCallbacks tts{};
  std::string tts_param_answer;
};

State& S() {
  static State state;
  return state;
}

// Keeps null and empty apart: null becomes nullopt, "" an empty string. The copy lets the record
// outlive the caller's buffer.
std::optional<std::string> Text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// A name without a set code answers 0. The lock ends with this function, which lets the initialise
// functions lock the same non-recursive mutex afterwards.
int32_t Record(const char* function, std::vector<std::optional<std::string>> texts, std::vector<int64_t> numbers) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.last = Call{function, std::move(texts), std::move(numbers)};
  ++s.calls;
  auto found = s.codes.find(function);
  return found == s.codes.end() ? 0 : found->second;
}

}  // namespace

void SetCode(const std::string& function, int32_t code) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().codes[function] = code;
}

// Forgets the set codes only. The last call, the counter and the callback records stay, so a test
// compares CallCount before and after.
void Reset() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().codes.clear();
}

Call LastCall() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().last;
}

int CallCount() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls;
}

// Writes `out` in either case; with false it holds the zeroed record.
bool DialogCallbacks(OrvDialogCallbacks* out) {
  std::lock_guard<std::mutex> lock(S().mutex);
  *out = S().dialog;
  return S().has_dialog;
}

bool TtsCallbacks(OrvTtsCallbacks* out) {
  std::lock_guard<std::mutex> lock(S().mutex);
  *out = S().tts;
  return S().has_tts;
}

}  // namespace fakeapi

using fakeapi::Record;
using fakeapi::S;
using fakeapi::Text;

extern "C" {

int32_t orv_initialize(const char* params, const OrvDialogCallbacks* callbacks, const OrvAsyncCallback* async,
                       int32_t log_level, bool save_log) {
  // Numbers are read back by position: level 3, no saved log and a null async give {3, 0, 0}.
  const int32_t code = Record("orv_initialize", {Text(params)}, {log_level, save_log ? 1 : 0, async != nullptr});
  // A refused initialise, or one without callbacks, leaves the earlier record in place.
  if (code == 0 && callbacks != nullptr) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().dialog = *callbacks;
    S().has_dialog = true;
  }
  return code;
}

// The stored callbacks survive a release, so a test can still fire them afterwards.
int32_t orv_release(const OrvAsyncCallback* async) { return Record("orv_release", {}, {async != nullptr}); }

int32_t orv_dialog_start(int32_t vad_mode, const char* dialog_params, const OrvAsyncCallback* async) {
  return Record("orv_dialog_start", {Text(dialog_params)}, {vad_mode, async != nullptr});
}

int32_t orv_text_dialog_start(const char* text, const char* context, bool new_dialog, const char* dialog_params,
                              const OrvAsyncCallback* async) {
  return Record("orv_text_dialog_start", {Text(text), Text(context), Text(dialog_params)},
                {new_dialog ? 1 : 0, async != nullptr});
}

int32_t orv_dialog_cancel(bool force, const OrvAsyncCallback* async) {
  return Record("orv_dialog_cancel", {}, {force ? 1 : 0, async != nullptr});
}

int32_t orv_dialog_resume(void) { return Record("orv_dialog_resume", {}, {}); }

int32_t orv_set_param(const char* key, const char* value, const OrvAsyncCallback* async) {
  return Record("orv_set_param", {Text(key), Text(value)}, {async != nullptr});
}

int32_t orv_set_params(const char* params, const OrvAsyncCallback* async) {
  return Record("orv_set_params", {Text(params)}, {async != nullptr});
}

const char* orv_get_version(const char* name) {
  Record("orv_get_version", {Text(name)}, {});
  // Ends in a four-byte UTF-8 sequence, a form that JNI's modified UTF-8 does not have.
  return "2.5.6 \xF0\x9F\x98\x80";
}

int32_t orv_tts_initialize(const char* params, const OrvTtsCallbacks* callbacks, const OrvAsyncCallback* async,
                           int32_t log_level, bool save_log) {
  const int32_t code = Record("orv_tts_initialize", {Text(params)}, {log_level, save_log ? 1 : 0, async != nullptr});
  if (code == 0 && callbacks != nullptr) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().tts = *callbacks;
    S().has_tts = true;
  }
  return code;
}

int32_t orv_tts_release(const OrvAsyncCallback* async) { return Record("orv_tts_release", {}, {async != nullptr}); }

int32_t orv_tts_play(const char* priority, const char* task_id, const char* text, const OrvAsyncCallback* async) {
  return Record("orv_tts_play", {Text(priority), Text(task_id), Text(text)}, {async != nullptr});
}

int32_t orv_tts_cancel(const char* task_id, const OrvAsyncCallback* async) {
  return Record("orv_tts_cancel", {Text(task_id)}, {async != nullptr});
}

int32_t orv_tts_pause(const OrvAsyncCallback* async) { return Record("orv_tts_pause", {}, {async != nullptr}); }

int32_t orv_tts_resume(const OrvAsyncCallback* async) { return Record("orv_tts_resume", {}, {async != nullptr}); }

int32_t orv_tts_set_param(const char* name, const char* value, const OrvAsyncCallback* async) {
  return Record("orv_tts_set_param", {Text(name), Text(value)}, {async != nullptr});
}

const char* orv_tts_get_param(const char* name, const OrvAsyncCallback* async) {
  // The answer does not depend on a code set for this name; a null name is recorded too, then
  // answered with null.
  Record("orv_tts_get_param", {Text(name)}, {async != nullptr});
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(S().mutex);
  // Held in the state so that the pointer outlives this call; the next call with a name overwrites
  // it. "x" gives "value of x".
  S().tts_param_answer = std::string("value of ") + name;
  return S().tts_param_answer.c_str();
}

}  // extern "C"

namespace orvsdk {
// The binding's word to the SDK (api/orv_binding.h): nothing to tell here.
void SetBindingCallbacks() {}
bool BindingCallbacks() { return false; }
}  // namespace orvsdk
