// A dialog engine over a scripted speech engine, initialised, with a
// recording listener; shared by the dialog engine's threaded tests.
#ifndef ORV_TESTS_DIALOG_ENGINE_FIXTURE_H_
#define ORV_TESTS_DIALOG_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>

#include "cloud/kiv_config.h"
#include "core/orv_config.h"
#include "dialog/dialog_engine_impl.h"
#include "engine/dialog_config.h"
#include "recording_listener.h"
#include "scripted_asr_engine.h"
#include "support/test_paths.h"

namespace orv::test {

// Threads of this process named `name` (as the system keeps it: at most 15
// characters).
inline int ThreadsNamed(const std::string& full_name) {
  constexpr size_t kOsNameLength = 15;
  const std::string name = full_name.substr(0, kOsNameLength);
  int count = 0;
  for (const std::string& thread : ThreadNames()) {
    if (thread == name) ++count;
  }
  return count;
}

// Waits until `count()` equals `expected` or the deadline passes; answers the
// last count. A joined thread can stay listed in /proc for a moment after
// its join returned, so counts are waited for, not read once.
inline int WaitForCount(const std::function<int()>& count, int expected,
                        std::chrono::milliseconds deadline = std::chrono::seconds(2)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  int now = count();
  while (now != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = count();
  }
  return now;
}

inline int WaitForThreadsNamed(const std::string& name, int expected) {
  return WaitForCount([&] { return ThreadsNamed(name); }, expected);
}

inline KivConfig CompleteKivConfig() {
  KivConfig kiv;
  kiv.SetUrl("wss://127.0.0.1:1/v1");
  kiv.SetKey("test-appkey");
  kiv.SetToken("test-token");
  return kiv;
}

class EngineFixture : public ::testing::Test {
 public:
  void SetUp() override {
    product.SetServiceMode(0);
    product.SetServiceType(2);
    product.SetEnableDialog(true);
    engine = std::make_unique<DialogEngineImpl>(&product, ScriptedFactory(&asr));
    engine->RegisterDialogListener(listener.Make());
    ASSERT_EQ(engine->Initialize({}, &product, CompleteKivConfig(), ""), 0);
  }

  void TearDown() override {
    if (engine != nullptr) engine->Release();
  }

  // A fresh engine and listener record for the next row of a table.
  void Restart() {
    TearDown();
    engine.reset();
    listener.Clear();
    listener.hook = nullptr;
    SetUp();
  }

  // Starts a dialog (vad mode 1: no wake word needed for speech start) and
  // forgets its start event.
  void StartDialog(int32_t vad_mode = 1, const char* uuid = "dialog-uuid") {
    DialogConfig config;
    config.SetUuid(uuid);
    config.SetVadMode(vad_mode);
    uint32_t id = 0;
    ASSERT_EQ(engine->StartDialog(config, &id, nullptr), 0);
    ASSERT_EQ(listener.Size(), 1u);
    listener.Clear();
  }

  DialogEventCallbackIf* events() { return engine->GetEventCallback(); }

  // The engine's text of `kind`, read the way the API layer reads it.
  std::string Info(int32_t kind) {
    int32_t length = engine->GetInfoLength(kind);
    if (length <= 0) return "<none>";
    InfoBuffer buffer(length);
    if (!engine->GetInfo(kind, &buffer)) return "<refused>";
    return std::string(reinterpret_cast<const char*>(buffer.GetData()),
                       strnlen(reinterpret_cast<const char*>(buffer.GetData()), static_cast<size_t>(length)));
  }

  OrvConfig product;
  ScriptedAsrEngine* asr = nullptr;
  RecordingListener listener;
  std::unique_ptr<DialogEngineImpl> engine;
};

}  // namespace orv::test

#endif  // ORV_TESTS_DIALOG_ENGINE_FIXTURE_H_
