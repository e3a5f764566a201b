/*
 * Pins the text VAParam::Describe builds, the defaults behind it and the bit names from
 * VATaskName, then checks that changing a copied VAParam leaves its source alone. The first test
 * describes an untouched object and then a filled one. The second alters a copy at several depths
 * and reads the original back.
 */
#include "cloud/va_param.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_writer.h"
#include "support/log_capture.h"

namespace {

TEST(VAParamTest, DefaultsAndDescription) {
  orv::test::LogCapture quiet;
  const VAParam defaults;
  EXPECT_EQ(defaults.cloud_vad_front_sil, 10000);
  EXPECT_EQ(defaults.cloud_vad_end_sil, 800);
  EXPECT_EQ(defaults.volume, 50);
  EXPECT_EQ(defaults.tts_sample_rate, 16000);
  EXPECT_EQ(defaults.speech_rate + defaults.pitch_rate + defaults.method, 0);
  EXPECT_EQ(defaults.start_tasks, 0);
  EXPECT_EQ(defaults.stop_tasks, 0);
  EXPECT_FALSE(defaults.enable_cloud_vad || defaults.enable_direct_host);
  EXPECT_EQ(defaults.Describe(),
            "wuw= wuw_model= vpr_service_id= vpr_group_id=  enable_cloud_vad=0 enable_cloud_vad=0 host=null"
            " cloud_vad_front_sil=10000 cloud_vad_end_sil=800 speech_model= speech_custom_id= vocabulary="
            " dialog_id= dialog_context= dialog_params= tts_format= voice= domain= tts_sample_rate=16000"
            " volume=50 speech_rate=0 pitch_rate=0 method=0 start_tasks=[] stop_tasks=[]");

  VAParam param;
  param.wuw = "hello";
  param.vpr_group_id = "g";
  param.enable_cloud_vad = true;
  param.host = "10.1.2.3";
  // Written b first but printed as [a, 5][b, 2]: Describe lists the vocabulary by key.
  param.vocabulary = {{"b", 2}, {"a", 5}};
  param.dialog_params = {{{"name", "auto_wakeup"}, {"value", "true"}}, {}};
  param.start_tasks = kVATaskWwv | kVATaskAsrDialogTts | kVATaskAttr;
  // Bit 9 has no name. Describe writes a space and the name for a set bit, lowest bit first, so
  // this mask gives "[ wwv ]": " wwv" for bit 0, then a lone space for bit 9.
  param.stop_tasks = kVATaskWwv | (1 << 9);
  // Taken before enable_direct_host is set: host already holds an address, yet it must read null
  // until the flag is on.
  const std::string hidden = param.Describe();
  EXPECT_NE(hidden.find(" host=null "), std::string::npos) << hidden;
  param.enable_direct_host = true;
  EXPECT_EQ(param.Describe(),
            "wuw=hello wuw_model= vpr_service_id= vpr_group_id= g enable_cloud_vad=1 enable_cloud_vad=1"
            " host=10.1.2.3 cloud_vad_front_sil=10000 cloud_vad_end_sil=800 speech_model= speech_custom_id="
            " vocabulary=[a, 5][b, 2] dialog_id= dialog_context= dialog_params=[{name, auto_wakeup}{value, true}][]"
            " tts_format= voice= domain= tts_sample_rate=16000 volume=50 speech_rate=0 pitch_rate=0 method=0"
            " start_tasks=[ wwv attr asr|dialog|tts] stop_tasks=[ wwv ]");

  const char* names[] = {"wwv", "asr", "dialog", "vpr", "attr", "tts", "asr|dialog", "asr|dialog|tts", "", ""};
  for (int bit = 0; bit < 10; ++bit) EXPECT_STREQ(VATaskName(bit), names[bit]) << bit;
  // Out of range must give an empty string, not null, which EXPECT_STREQ would tell apart.
  EXPECT_STREQ(VATaskName(-1), "");
}

TEST(VAParamTest, CopiesAreIndependent) {
  orv::test::LogCapture quiet;
  VAParam original;
  original.vocabulary["hi"] = 5;
  original.dialog_params.push_back({{"k", "v"}});
  original.context.app_name = "app";
  original.context.SetParam("p", "1");
  VAParam copy = original;
  copy.vocabulary["hi"] = 9;
  copy.vocabulary["new"] = 1;
  copy.dialog_params.front().front().second = "changed";
  copy.context.app_name = "other";
  copy.context.SetParam("p", "2");
  EXPECT_EQ(original.vocabulary.size(), 1u);
  EXPECT_EQ(original.vocabulary.at("hi"), 5);
  EXPECT_EQ(original.dialog_params.front().front().second, "v");
  Json::Value context;
  // The context is read back through its JSON; a failed parse ends the test before the lookups
  // below.
  ASSERT_TRUE(orv::ParseJson(original.context.ToJson(), orv::JsonParseMode::kStrict, &context));
  EXPECT_EQ(context["app"]["name"].asString(), "app");
  EXPECT_EQ(context["custom"]["p"].asString(), "1");
}

}  // namespace
