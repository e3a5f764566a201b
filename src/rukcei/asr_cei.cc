/*
 * Passes engine calls on to the one process-wide AsrCeiImpl, reached through an atomic pointer
 * that Create publishes and Destroy takes away. Operations that need the engine's answer go
 * through Forward, which turns a missing engine or an exception into a return code. AsrCei objects
 * hold no state, so all of them reach the same engine.
 */
#include "rukcei/asr_cei.h"

#include <atomic>
#include <exception>

#include "pemb/logger.h"
#include "rukcei/asr_cei_impl.h"

namespace rukcei {
namespace {

constexpr const char* kTag = "RukCei::AsrCei";

std::atomic<AsrCeiImpl*> g_instance{nullptr};

// Runs one forwarded call; no exception (only memory exhaustion can raise
// one here) leaves the facade.
template <typename Call>
int32_t Forward(const char* operation, Call call) {
  // Loaded once, so the null test and the call use the same engine. The pointer is raw and does
  // not keep the engine alive.
  AsrCeiImpl* impl = g_instance.load();
  if (impl == nullptr) return kCeiNoEngine;
  try {
    return call(impl);
  } catch (const std::exception& e) {
    pemb::LogError(kTag, "%s failed: %s", operation, e.what());
  } catch (...) {
    pemb::LogError(kTag, "%s failed", operation);
  }
  // Reached only after a caught exception; the log line tells it apart from a refused argument.
  return kCeiInvalidArgument;
}

}  // namespace

void AsrCei::Create() {
  AsrCeiImpl* fresh = nullptr;
  try {
    fresh = new AsrCeiImpl();
  } catch (...) {
    pemb::LogError(kTag, "engine cannot be created");
    return;
  }
  AsrCeiImpl* expected = nullptr;
  // Succeeds only while the pointer is still null, so of two racing Creates one publishes its
  // engine and the other deletes its own.
  if (!g_instance.compare_exchange_strong(expected, fresh)) {
    // A second Create keeps the engine that exists.
    delete fresh;
    pemb::LogWarning(kTag, "engine exists already, create ignored");
  }
}

// The pointer is taken out before the delete, so a second Destroy deletes null, which does
// nothing.
void AsrCei::Destroy() { delete g_instance.exchange(nullptr); }

// Without an engine the listener is dropped, not remembered for a later Create.
void AsrCei::SetListener(AsrCeiListener* listener) {
  if (AsrCeiImpl* impl = g_instance.load()) impl->SetListener(listener);
}

int32_t AsrCei::Initialize(const char* sys_path, const char* save_path, const char* /*packed_file*/,
                           int32_t language) {
  return Forward("Initialize", [&](AsrCeiImpl* impl) { return impl->Initialize(sys_path, save_path, language); });
}

int32_t AsrCei::Uninitialize() {
  return Forward("Uninitialize", [](AsrCeiImpl* impl) { return impl->Uninitialize(); });
}

// Ignores its arguments; the answer only tells whether an engine exists.
int32_t AsrCei::CompileGrammar(const char*, const char*, const char*, bool, bool, int32_t) {
  return g_instance.load() ? kCeiOk : kCeiNoEngine;
}

int32_t AsrCei::Start(const char* grammar_tag, int32_t need_result) {
  // The mask turns 2 into 0 and 3 into 1.
  return Forward("Start", [&](AsrCeiImpl* impl) { return impl->Start(grammar_tag, need_result & 1); });
}

int32_t AsrCei::Stop() {
  return Forward("Stop", [](AsrCeiImpl* impl) { return impl->Stop(false); });
}

int32_t AsrCei::Cancel() {
  return Forward("Cancel", [](AsrCeiImpl* impl) { return impl->Stop(true); });
}

int32_t AsrCei::UpdateAudioData(const int16_t* samples, int32_t count) {
  return Forward("UpdateAudioData", [&](AsrCeiImpl* impl) { return impl->UpdateAudioData(samples, count); });
}

// This call and the next three never look at the engine, so they answer the same before Create.
int32_t AsrCei::CustomizeKeywords(const char*, int32_t) { return kCeiOk; }
int32_t AsrCei::UnloadDynamicKeywords(int32_t) { return kCeiOk; }
int32_t AsrCei::SetKeywordsParams(const char*) { return kCeiOk; }
const char* AsrCei::GetKeywordsParams() { return nullptr; }

int32_t AsrCei::SetParam(const char* name, const char* value, int32_t length) {
  return Forward("SetParam", [&](AsrCeiImpl* impl) { return impl->SetParam(name, value, length); });
}

int32_t AsrCei::GetParam(const char* name, char* buffer, int32_t length) {
  return Forward("GetParam", [&](AsrCeiImpl* impl) { return impl->GetParam(name, buffer, length); });
}

int32_t AsrCei::CheckPackedFile(const char*) { return kCeiOk; }

}  // namespace rukcei
