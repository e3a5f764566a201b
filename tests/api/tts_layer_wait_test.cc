// The synthesis API layer's synchronous wait: an answer that comes after it
// is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "api/orv_tts_abs_layer.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using orv::test::Latch;
using orv::test::LogCapture;
using orvsdk::OrvTtsAbsLayer;

// A layer whose operations wait for a test latch: the synchronous time-out
// answers 240088 and the late result is dropped.
class HeldHandler : public OrvTtsAbsLayer::OrvTtsAbsLayerHandler {
 public:
  HeldHandler(OrvTtsAbsLayer* layer, Latch* release) : OrvTtsAbsLayerHandler(layer), release_(release) {}
  int32_t HandleSetParam(OrvTtsApiRequest&) override {
    release_->Wait(std::chrono::seconds(5));
    return 0;
  }
  int32_t HandleGetParam(OrvTtsApiRequest& request) override {
    release_->Wait(std::chrono::seconds(5));
    request.params["kApiKeyTtsParamValue"] = "late";
    return 0;
  }

 private:
  Latch* release_;
};

TEST(TtsLayerWaitTest, AnAnswerThatComesTooLateIs240088) {
  Latch release;
  OrvTtsAbsLayer::Options options;
  options.sync_timeout_ms = 100;
  options.make_handler = [&release](OrvTtsAbsLayer* layer) { return std::make_shared<HeldHandler>(layer, &release); };
  LogCapture log;
  {
    OrvTtsAbsLayer layer(options);
    auto request = std::make_shared<OrvTtsApiRequest>();
    std::weak_ptr<OrvTtsApiRequest> watch = request;
    EXPECT_EQ(layer.SetParam(std::move(request)), 240088);
    EXPECT_TRUE(log.Contains("SYNC CALL TIMEOUT"));
    auto get = std::make_shared<OrvTtsApiRequest>();
    get->params["kApiKeyTtsParam"] = "font_name";
    const char* answer = layer.GetParam(get);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "");
    EXPECT_TRUE(log.Contains("SYNC CALL MSG_API_TTS_GET_PARAM TIMEOUT"));
    EXPECT_EQ(layer.SetParam(nullptr), 240005);
    EXPECT_EQ(layer.GetParam(nullptr), nullptr);
    release.Set();
    // The late results are dropped and the requests freed by the handler.
    get.reset();
    EXPECT_TRUE(orv::test::WaitUntil([&] { return watch.expired(); }));
  }
  EXPECT_TRUE(log.Contains("wait tts abs thread exit done"));
}

}  // namespace
