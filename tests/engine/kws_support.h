// Test doubles of the keyword path: a speech engine as the keyword actors
// see it (KwsEngineIf) that records the final decisions and owns real cloud
// wrappers, and the verification callbacks wired as the speech engine wires
// them (the wake-word verifier's record and the assistant's listener).
#ifndef ORV_TESTS_ENGINE_KWS_SUPPORT_H_
#define ORV_TESTS_ENGINE_KWS_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/kiv_listeners.h"
#include "cloud/kiv_uds.h"
#include "cloud/kiv_va.h"
#include "cloud/kiv_va_listener.h"
#include "cloud/kiv_wwv.h"
#include "core/json_writer.h"
#include "engine/kws_actor.h"
#include "engine/kws_engine_if.h"
#include "engine_harness.h"

namespace orv::test {

class TestKwsEngine : public KwsEngineIf, public KivVAListener {
 public:
  struct Decision {
    int32_t type = 0;
    int32_t decision = 0;
    KwsReport report;
  };

  explicit TestKwsEngine(std::string save_path = std::string()) : save_path_(std::move(save_path)) {}
  ~TestKwsEngine() override {
    va.ResetListener();
    wwv.Release();
  }

  // Where the wrappers' verdicts go (as the engine's NotifyOnWwvResult).
  void SetChoreographer(KwsChoreographerIf* choreographer) { choreographer_.store(choreographer); }

  // KwsEngineIf.
  void NotifyOnKwsReuslt(const KwsEventInfo& event, int32_t decision, const KwsReport& report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    decisions_.push_back(Decision{event.type, decision, report});
    changed_.notify_all();
  }
  KivWwv& GetKivWwv() override {
    cloud_calls_.fetch_add(1);
    return wwv;
  }
  KivUds& GetKivUds() override { return uds; }
  KivVA& GetKivVA() override {
    cloud_calls_.fetch_add(1);
    return va;
  }
  Context GetContext() override {
    Context context;
    context.app_name = "kws-test";
    return context;
  }
  std::string GetSavePath() const override { return save_path_; }

  std::vector<Decision> Decisions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return decisions_;
  }
  bool WaitDecisions(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return decisions_.size() >= count; });
  }
  // Calls that reached a verifier or the assistant.
  int CloudCalls() const { return cloud_calls_.load(); }
  int Verdicts() const { return verdicts_.load(); }

  // The record the engine gives KivWwv::Init: the start goes to the
  // choreographer, the verdict as the check result, a failure accepts.
  KivWwvListener WwvRecord() {
    KivWwvListener record;
    record.on_started = [](const std::string& text, void* user) {
      std::string copy = text;
      if (auto* c = static_cast<TestKwsEngine*>(user)->choreographer_.load()) c->OnSessionStarted(copy);
    };
    record.on_completed = [](bool accepted, void* user) { static_cast<TestKwsEngine*>(user)->NotifyOnWwvResult(accepted); };
    record.on_failed = [](int32_t, const std::string&, void* user) {
      static_cast<TestKwsEngine*>(user)->NotifyOnWwvResult(true);
    };
    record.user_data = this;
    return record;
  }

  // KivVAListener: the verification verdict; an unreadable one accepts.
  void VAOnWakeWordVerificationCompleted(const std::string& text) override {
    bool accepted = true;
    Json::Value root;
    if (ParseJson(text, JsonParseMode::kLenient, &root) && root.isObject() && root["payload"].isObject() &&
        root["payload"]["accepted"].isBool()) {
      accepted = root["payload"]["accepted"].asBool();
    }
    NotifyOnWwvResult(accepted);
  }
  void VAOnTaskStart(const std::string&) override {}
  void VAOnTaskStop(const std::string&) override {}
  void VAOnTaskFailed(const std::string&) override {}
  void VAOnChannelClosed(const std::string&) override {}
  void VAOnRecognitionResultChange(const std::string&) override {}
  void VAOnRecognitionComplete(const std::string&) override {}
  void VAOnDialogResult(const std::string&) override {}
  void VAOnAttrComplete(const std::string&) override {}
  void VAOnVprCompleted(const std::string&) override {}
  void VAOnTtsDataRecevied(const std::vector<uint8_t>&) override {}
  void VAOnSynthesisCompleted(const std::string&) override {}

  KivWwv wwv;
  KivUds uds;
  KivVA va;

 private:
  void NotifyOnWwvResult(bool accepted) {
    verdicts_.fetch_add(1);
    if (auto* c = choreographer_.load()) c->OnKwsCheckResult(accepted);
  }

  const std::string save_path_;
  std::atomic<KwsChoreographerIf*> choreographer_{nullptr};
  std::atomic<int> cloud_calls_{0};
  std::atomic<int> verdicts_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Decision> decisions_;
};

// A keyword event of the local engine.
inline KwsEventInfo KeywordEvent(int32_t type, int32_t credibility, const std::string& word = "hello orv") {
  KwsEventInfo event;
  event.type = type;
  event.credibility = credibility;
  event.keyword = word;
  return event;
}

// The dialog engine's event thread: waits until everything sent so far is
// recorded (a marker sent last comes last), then answers the reports.
inline std::vector<RecordingEvents::Report> Settled(RecordingEvents& events) {
  static std::atomic<int> marker{0};
  const std::string text = "settle-" + std::to_string(++marker);
  events.SendException(text);
  WaitUntil([&] {
    for (const auto& r : events.Named("exception")) {
      if (r.text == text) return true;
    }
    return false;
  });
  std::vector<RecordingEvents::Report> out;
  for (const auto& r : events.Reports()) {
    if (r.name != "exception") out.push_back(r);
  }
  return out;
}

// "wwv:<type>:<0|1>" and "warning:<code>" items of the reports.
inline std::string WwvAndWarnings(const std::vector<RecordingEvents::Report>& reports) {
  std::string out;
  for (const auto& r : reports) {
    std::string item;
    if (r.name == "wwv") item = "wwv:" + std::to_string(r.code) + ":" + r.text;
    if (r.name == "warning") item = "warning:" + std::to_string(r.code) + ":" + r.text;
    if (item.empty()) continue;
    out += (out.empty() ? "" : " ") + item;
  }
  return out;
}

}  // namespace orv::test

#endif  // ORV_TESTS_ENGINE_KWS_SUPPORT_H_
