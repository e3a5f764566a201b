#include "rukcei/asr_cei.h"

#include <atomic>

#include "pemb/logger.h"
#include "rukcei/asr_cei_impl.h"

namespace rukcei {
namespace {

std::atomic<AsrCeiImpl*> g_instance{nullptr};

}  // namespace

void AsrCei::Create() {
  AsrCeiImpl* fresh = new AsrCeiImpl();
  AsrCeiImpl* expected = nullptr;
  if (!g_instance.compare_exchange_strong(expected, fresh)) {
    // A second Create keeps the engine that exists.
    delete fresh;
    pemb::LogWarning("RukCei::AsrCei", "engine exists already, create ignored");
  }
}

void AsrCei::Destroy() { delete g_instance.exchange(nullptr); }

void AsrCei::SetListener(AsrCeiListener* listener) {
  if (AsrCeiImpl* impl = g_instance.load()) impl->SetListener(listener);
}

int32_t AsrCei::Initialize(const char* sys_path, const char* save_path, const char* /*packed_file*/,
                           int32_t language) {
  AsrCeiImpl* impl = g_instance.load();
  return impl ? impl->Initialize(sys_path, save_path, language) : kCeiNoEngine;
}

int32_t AsrCei::Uninitialize() {
  AsrCeiImpl* impl = g_instance.load();
  return impl ? impl->Uninitialize() : kCeiNoEngine;
}

int32_t AsrCei::CompileGrammar(const char*, const char*, const char*, bool, bool, int32_t) {
  return g_instance.load() ? kCeiOk : kCeiNoEngine;
}

int32_t AsrCei::Start(const char* grammar_tag, int32_t need_result) {
  AsrCeiImpl* impl = g_instance.load();
  return impl ? impl->Start(grammar_tag, need_result & 1) : kCeiNoEngine;
}

int32_t AsrCei::Stop() {
  AsrCeiImpl* impl = g_instance.load();
  return impl ? impl->Stop(false) : kCeiNoEngine;
}

int32_t AsrCei::Cancel() {
  AsrCeiImpl* impl = g_instance.load();
  return impl ? impl->Stop(true) : kCeiNoEngine;
}

int32_t AsrCei::UpdateAudioData(const int16_t* samples, int32_t count) {
  AsrCeiImpl* impl = g_instance.load();
  return impl ? impl->UpdateAudioData(samples, count) : kCeiNoEngine;
}

int32_t AsrCei::CustomizeKeywords(const char*, int32_t) { return kCeiOk; }
int32_t AsrCei::UnloadDynamicKeywords(int32_t) { return kCeiOk; }
int32_t AsrCei::SetKeywordsParams(const char*) { return kCeiOk; }
const char* AsrCei::GetKeywordsParams() { return nullptr; }

int32_t AsrCei::SetParam(const char* name, const char* value, int32_t length) {
  AsrCeiImpl* impl = g_instance.load();
  return impl ? impl->SetParam(name, value, length) : kCeiNoEngine;
}

int32_t AsrCei::GetParam(const char* name, char* buffer, int32_t length) {
  AsrCeiImpl* impl = g_instance.load();
  return impl ? impl->GetParam(name, buffer, length) : kCeiNoEngine;
}

int32_t AsrCei::CheckPackedFile(const char*) { return kCeiOk; }

}  // namespace rukcei
