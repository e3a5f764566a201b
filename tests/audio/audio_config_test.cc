/*
 * Checks how audio set-ups are read from JSON into AudioConfig records: defaults, required and
 * optional keys, size calculation, the choice of a format code, and the ids given to the members
 * of a file. Most tests take one valid member, change a few keys through Parse, and look at both
 * the resulting record and the log. The log matters because a refused member still gives return
 * value 0 and shows only as an empty list. Each table row gets its own LogCapture, so a line
 * logged for one row cannot satisfy another.
 */
#include "audio/audio_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace {

using orv::test::LogCapture;
using orv::test::TempDir;
using orv::test::WriteFile;

// A member every required key of which is present: 16 kHz, 16 bits, mono.
Json::Value BaseMember() {
  // The expected sizes in the tests below follow from these values: 16000 samples a second at 2
  // bytes and one channel are 32 bytes a millisecond, so a 20 ms frame is 640 bytes and a 100 ms
  // package 3200.
  Json::Value member;
  orv::ParseJson(R"({"module_type":"internal","push_frame_time_len":100,
      "mic":{"name":"builtin","sample_rate":16000,"bits_per_sample":16,"channels":1,"cei_frame_time_len":20,
             "recording_interval":10},
      "speaker":{"name":"spk","sample_rate":16000,"bits_per_sample":16,"channels":1,"volume":80}})",
                 orv::JsonParseMode::kLenient, &member);
  return member;
}

// Applies the edit to a fresh copy of the base member, so edits do not add up between cases. The
// id is fixed at 3. A dropped member also answers 0, so callers have to check the size of the list
// before they use its first entry.
std::vector<AudioConfig> Parse(const std::function<void(Json::Value&)>& edit) {
  Json::Value member = BaseMember();
  edit(member);
  std::vector<AudioConfig> configs;
  EXPECT_EQ(ParseAudioConfig(3, member, &configs), 0);
  return configs;
}

TEST(AudioConfigTest, ConstructedAndDefaultRecords) {
  // A record built without any input is not valid, yet its getters give usable values: names are
  // empty texts rather than null, and the id is -1.
  const AudioConfig plain;
  EXPECT_FALSE(plain.IsValid());
  EXPECT_EQ(plain.GetId(), -1);
  EXPECT_STREQ(plain.GetMicName(), "");
  EXPECT_EQ(plain.GetPackageSize(), 6400);
  EXPECT_EQ(plain.GetFrameSampleFormat(), 1);  // set, so a sample size can be read from it
  EXPECT_EQ(GetBytesPerSample(plain.GetFrameSampleFormat()), 1);
  EXPECT_EQ(plain.GetTrack(), nullptr);

  std::vector<AudioConfig> configs;
  AddDefaultAudioConfig(&configs);
  ASSERT_EQ(configs.size(), 1u);
  const AudioConfig& d = configs[0];
  EXPECT_TRUE(d.IsValid());
  EXPECT_STREQ(d.GetMicName(), "default");
  EXPECT_STREQ(d.GetSpeakerName(), "default");
  // Same order as the expected list below; a failure prints the index, which has to be counted off
  // in both lists. A new getter must be inserted at the same place in each.
  const int32_t values[] = {d.GetId(), d.GetFrameLen(), d.GetPackageSize(), d.GetMicChannels(), d.GetSampleRate(),
                            d.GetBitsPerSample(), d.GetMicPeriodSize(), d.GetRecordingInterval(),
                            d.GetSampleFormat(), d.GetFrameSampleFormat(), d.GetSampleRateCode(),
                            d.GetCeiAudioFormat(), d.GetOpenCode1(), d.GetOpenCode2(), d.GetSpeakerPeriodSize(),
                            d.GetSpeakerVolume(), d.GetSpeakerSampleFormat(), d.GetSpeakerSampleRateCode(),
                            d.GetSpeakerCode1(), d.GetSpeakerCode2()};
  // The sizes agree with the 16 kHz, 16-bit, mono values beside them: 640 bytes are 20 ms, 3200
  // bytes are 100 ms, and a mic period of 160 samples is 10 ms.
  const int32_t expected[] = {0, 640, 3200, 1, 16000, 16, 160, 10, 2, 2, 4, 1, 3, 2, 960, 100, 2, 4, 3, 2};
  for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(values[i], expected[i]) << "field " << i;

  // Indexed by the sample format code: code 2 takes 2 bytes, code 4 takes 3, code 6 takes 4 and
  // code 7 takes 8. Codes 0, 3, 5 and 8 have no size and answer -1.
  const int32_t bytes[] = {-1, 1, 2, -1, 3, -1, 4, 8, -1};
  for (int32_t code = 0; code <= 8; ++code) EXPECT_EQ(GetBytesPerSample(code), bytes[code]) << code;
}

TEST(AudioConfigTest, ParsedMemberFields) {
  LogCapture capture;
  const auto configs = Parse([](Json::Value& m) {
    // Only the speaker side changes here, so the frame and package sizes checked below must still
    // be those of the 16 kHz, 16-bit mic. The new rate shows in the speaker's rate code, 9, and
    // the new width in its sample format, 6.
    m["speaker"]["sample_rate"] = 48000;
    m["speaker"]["bits_per_sample"] = 32;
    // Longer than a record holds: of the 80 characters the first 63 are kept, and the member is
    // still accepted.
    m["mic"]["name"] = std::string(80, 'n');
  });
  ASSERT_EQ(configs.size(), 1u);
  const AudioConfig& c = configs[0];
  EXPECT_TRUE(c.IsValid());
  EXPECT_EQ(c.GetId(), 3);
  EXPECT_EQ(std::string(c.GetMicName()), std::string(63, 'n'));
  EXPECT_STREQ(c.GetSpeakerName(), "spk");
  EXPECT_EQ(c.GetModuleType(), kAMModuleTypeInternal);
  EXPECT_EQ(c.GetFrameLen(), 640);
  EXPECT_EQ(c.GetPackageSize(), 3200);
  EXPECT_EQ(c.GetSpeakerVolume(), 80);
  EXPECT_EQ(c.GetSpeakerSampleRateCode(), 9);
  EXPECT_EQ(c.GetSpeakerSampleFormat(), 6);
  EXPECT_EQ(c.GetSpeakerSampleRate(), 16000);  // never read from the file
  EXPECT_EQ(c.GetCeiAudioFormat(), 1);
  EXPECT_TRUE(capture.Contains("select cei audio format k16K16BitMono", "Xelt::AUDIO_CONFIG"));
  EXPECT_TRUE(capture.Contains("frame_len = 640 bytes"));
  EXPECT_TRUE(capture.Contains("audio package_size = 3200 bytes"));
  EXPECT_TRUE(capture.Contains("cannnot find debug_heap_pollution, use default false."));
}

// Each row spoils one part of the valid member. A missing mic name, rate, width, channel count or
// frame time drops the whole member; a missing module type, speaker, volume or interval falls back
// to a default. Volumes are limited to 0 to 100, so 150 becomes 100 and -5 becomes 0, while the
// log shows the number as given.
TEST(AudioConfigTest, OptionalKeysFallBackAndRequiredKeysDrop) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> edit;
    bool kept;
    const char* log;  // a line expected in the log
    // Called just for kept rows, as a dropped one has no record to look at.
    std::function<bool(const AudioConfig&)> check;
  };
  // For rows where the log line and the kept or dropped outcome say enough.
  auto any = [](const AudioConfig&) { return true; };
  const Case cases[] = {
      {"no module type", [](Json::Value& m) { m.removeMember("module_type"); }, true,
       "cannnot find module_type, use default kAMModuleTypeDefault",
       [](const AudioConfig& c) { return c.GetModuleType() == kAMModuleTypeDefault; }},
      {"empty module type", [](Json::Value& m) { m["module_type"] = ""; }, true,
       "use default module_type kAMModuleTypeDefault", any},
      {"looper by substring", [](Json::Value& m) { m["module_type"] = "Looper_ext"; }, true,
       "set module_type kAMModuleTypeLooper",
       [](const AudioConfig& c) { return c.GetModuleType() == kAMModuleTypeLooper; }},
      {"internal in capitals", [](Json::Value& m) { m["module_type"] = "INTERNAL"; }, true,
       "set module_type kAMModuleTypeInternal",
       [](const AudioConfig& c) { return c.GetModuleType() == kAMModuleTypeInternal; }},
      {"no mic name", [](Json::Value& m) { m["mic"].removeMember("name"); }, false,
       "no mic name specific for audio_config", any},
      {"empty mic name", [](Json::Value& m) { m["mic"]["name"] = ""; }, false, "audio_config mic_name is empty!", any},
      {"no speaker", [](Json::Value& m) { m.removeMember("speaker"); }, true,
       "no speaker name specific for audio_config",
       [](const AudioConfig& c) { return c.GetSpeakerVolume() == 100 && c.GetSpeakerChannels() == 1; }},
      {"empty speaker name", [](Json::Value& m) { m["speaker"]["name"] = ""; }, true,
       "audio_config speaker_name is empty!", any},
      {"no mic rate", [](Json::Value& m) { m["mic"].removeMember("sample_rate"); }, false,
       "cannnot find recorder_sample_rate.", any},
      {"no mic bits", [](Json::Value& m) { m["mic"].removeMember("bits_per_sample"); }, false,
       "cannnot find recorder_bits_per_sample", any},
      {"no mic channels", [](Json::Value& m) { m["mic"].removeMember("channels"); }, false,
       "cannnot find mic_channels", any},
      {"no frame time", [](Json::Value& m) { m["mic"].removeMember("cei_frame_time_len"); }, false,
       "cannnot find cei_frame_time_len", any},
      {"no interval", [](Json::Value& m) { m["mic"].removeMember("recording_interval"); }, true,
       "cannnot find recording_interval, use default 10.",
       [](const AudioConfig& c) { return c.GetRecordingInterval() == 10; }},
      {"no volume", [](Json::Value& m) { m["speaker"].removeMember("volume"); }, true,
       "cannnot find speaker_volume, use default", [](const AudioConfig& c) { return c.GetSpeakerVolume() == 100; }},
      {"loud", [](Json::Value& m) { m["speaker"]["volume"] = 150; }, true, "speaker_volume = 150",
       [](const AudioConfig& c) { return c.GetSpeakerVolume() == 100; }},
      {"quiet", [](Json::Value& m) { m["speaker"]["volume"] = -5; }, true, "speaker_volume = -5",
       [](const AudioConfig& c) { return c.GetSpeakerVolume() == 0; }},
      {"flags", [](Json::Value& m) { m["mic"]["enable_dcdr"] = true; m["mic"]["debug_heap_pollution"] = 1; }, true,
       "dcdr = 1", [](const AudioConfig& c) { return c.IsEnableDcdr() && c.IsDebugHeapPollution(); }},
      {"odd channel format", [](Json::Value& m) { m["mic"]["channel_format"] = "RLx"; }, true,
       "cannot parse channel format RLx", any},
      {"null member", [](Json::Value& m) { m = Json::Value(); }, false, "cannot find recorder_config!", any},
      {"array member", [](Json::Value& m) { m = Json::Value(Json::arrayValue); }, false,
       "this json object type is not orvjson::objectValue.", any},
      // Values of the wrong kind are reported and count as absent.
      {"rate as text", [](Json::Value& m) { m["mic"]["sample_rate"] = "16000"; }, false,
       "mic/sample_rate has a wrong json type, ignored", any},
      {"flag as text", [](Json::Value& m) { m["mic"]["enable_dcdr"] = "true"; }, true,
       "cannnot find enable_dcdr, use default false.", [](const AudioConfig& c) { return !c.IsEnableDcdr(); }},
      {"mic as text", [](Json::Value& m) { m["mic"] = "builtin"; }, false, "mic has a wrong json type, ignored", any},
      {"name as object", [](Json::Value& m) { m["speaker"]["name"] = Json::Value(Json::objectValue); }, true,
       "speaker/name has a wrong json type, ignored", any},
      {"module type as number", [](Json::Value& m) { m["module_type"] = 2; }, true,
       "use default module_type kAMModuleTypeDefault",
       [](const AudioConfig& c) { return c.GetModuleType() == kAMModuleTypeDefault; }},
      {"volume as array", [](Json::Value& m) { m["speaker"]["volume"] = Json::Value(Json::arrayValue); }, true,
       "cannnot find speaker_volume, use default", [](const AudioConfig& c) { return c.GetSpeakerVolume() == 100; }},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    const auto configs = Parse(c.edit);
    // An assertion rather than an expectation, since the check below reads the first record and
    // must not run on an empty list.
    ASSERT_EQ(configs.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_TRUE(capture.Contains(c.log, "Xelt::AUDIO_CONFIG")) << c.name << ": " << c.log;
    if (c.kept) {
      EXPECT_TRUE(c.check(configs[0])) << c.name;
    }
  }
}

// A required number given as text: the fixed "cannnot find ..." line stays,
// and the line after it names the key that is there with the wrong type; an
// absent key gets no such line.
TEST(AudioConfigTest, RequiredNumberOfTheWrongTypeIsNamed) {
  const struct {
    const char* key;
    const char* fixed;
  } keys[] = {{"sample_rate", "cannnot find recorder_sample_rate."},
              {"bits_per_sample", "cannnot find recorder_bits_per_sample"},
              {"channels", "cannnot find mic_channels"},
              {"cei_frame_time_len", "cannnot find cei_frame_time_len"}};
  for (const auto& k : keys) {
    const std::string named = std::string("mic/") + k.key + " is present but not an integer";
    {
      LogCapture capture;
      // The text "16" would convert to a number, but text is not accepted for a required number,
      // so the member is dropped.
      EXPECT_TRUE(Parse([&](Json::Value& m) { m["mic"][k.key] = "16"; }).empty()) << k.key;
      std::vector<std::string> lines;
      // Copied out in log order, because the test is about two neighbouring lines and a plain
      // search could not show that one directly follows the other.
      for (const auto& entry : capture.Entries()) lines.push_back(entry.text);
      auto fixed = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l == k.fixed; });
      ASSERT_NE(fixed, lines.end()) << k.key;
      // Keeps the next line from reading past the end when the fixed message is the last one
      // logged.
      ASSERT_NE(fixed + 1, lines.end()) << k.key;
      // rfind with position 0 matches only at the start, so this is a prefix test and the line may
      // go on after the named part.
      EXPECT_EQ((fixed + 1)->rfind(named, 0), 0u) << k.key << ": " << *(fixed + 1);
    }
    // A second capture, opened after the first has gone out of scope, so the wrong-type line
    // logged above cannot be found in the check for the absent key.
    LogCapture capture;
    EXPECT_TRUE(Parse([&](Json::Value& m) { m["mic"].removeMember(k.key); }).empty()) << k.key;
    EXPECT_TRUE(capture.Contains(k.fixed)) << k.key;
    EXPECT_FALSE(capture.Contains(named)) << k.key;
  }
}

// Sizes are bytes per millisecond times the duration. With 2 channels of 16-bit samples at 16 kHz
// that is 64 bytes a millisecond, so 10 ms give a 640-byte frame and 30 ms a 1920-byte package.
// Zero durations fall back to 20 and 100 ms. Negative ones, and those whose byte count would not
// fit 32 bits, drop the member.
TEST(AudioConfigTest, FrameAndPackageSizesAreCheckedBeforeUse) {
  struct Case {
    Json::Value frame_ms;    // null: leave as is (20)
    // A removed key leaves 6400, the package size of a newly constructed record, whereas a value
    // of 0 gives 3200.
    Json::Value package_ms;  // null: remove the key
    int32_t channels;
    int32_t frame_len;  // -1: dropped
    // Not compared in dropped rows, where it is just 0.
    int32_t package_size;
    const char* log;
  };
  const Case cases[] = {
      {20, 100, 1, 640, 3200, "push_frame_time_len = 100"},
      {20, Json::Value(), 1, 640, 6400, "cannnot find push_frame_time_len, use default 100ms"},
      {0, 0, 1, 640, 3200, "cei_frame_time_len = 0"},
      {10, 30, 2, 640, 1920, "frame_len = 640 bytes"},
      {2.9, 100, 1, 64, 3200, "cei_frame_time_len = 2"},  // reals are truncated, like the library does
      {-20, 100, 1, -1, 0, "invalid cei_frame_time_len -20"},
      {20, -100, 1, -1, 0, "invalid push_frame_time_len -100"},
      {2147483647, 100, 1, -1, 0, "invalid cei_frame_time_len 2147483647"},
      {20, 70000, 2, -1, 0, "not support such config with stereo"},  // fits, then refused by the format
      {20, 2147483647, 2, -1, 0, "invalid push_frame_time_len 2147483647"},
      {3e10, 100, 1, -1, 0, "mic/cei_frame_time_len has a wrong json type, ignored"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    const auto configs = Parse([&](Json::Value& m) {
      if (!c.frame_ms.isNull()) m["mic"]["cei_frame_time_len"] = c.frame_ms;
      if (c.package_ms.isNull()) {
        m.removeMember("push_frame_time_len");
      } else {
        m["push_frame_time_len"] = c.package_ms;
      }
      m["mic"]["channels"] = c.channels;
      // Makes the 70000 ms row fail on its format instead of its size. At 44100 Hz in stereo the
      // package is 12348000 bytes, which fits 32 bits, but no stereo format exists for that rate.
      // At 16 kHz the same row would be accepted.
      if (c.channels == 2 && c.package_ms == 70000) m["mic"]["sample_rate"] = 44100;
    });
    // Labels a failure with the two durations as JSON, such as 20/100, since the rows have no
    // names.
    const std::string name = orv::WriteJsonLine(c.frame_ms) + "/" + orv::WriteJsonLine(c.package_ms);
    EXPECT_TRUE(capture.Contains(c.log)) << name << ": " << c.log;
    // Comes after the log check, so a dropped row must still have logged its reason.
    if (c.frame_len < 0) {
      EXPECT_TRUE(configs.empty()) << name;
      continue;
    }
    ASSERT_EQ(configs.size(), 1u) << name;
    EXPECT_EQ(configs[0].GetFrameLen(), c.frame_len) << name;
    EXPECT_EQ(configs[0].GetPackageSize(), c.package_size) << name;
  }
}

// Channel count, rate and width together select the format code, and a combination without a code
// drops the member. The channel format matters where one stream has two layouts: stereo at 16 kHz
// gives code 2 for "LrefRmic" but 3 for "Mic4", and four channels give 5 for "12mic34ref" but 6
// for "LmicRref".
TEST(AudioConfigTest, LocalEngineFormatTable) {
  struct Case {
    int32_t channels;
    int32_t rate;
    int32_t bits;
    // Empty leaves the key out of the member rather than setting an empty text.
    const char* channel_format;
    int32_t code;     // -1: dropped
    const char* log;  // the choice, or the refusal
  };
  const Case cases[] = {
      {1, 16000, 16, "", 1, "select cei audio format k16K16BitMono"},
      {1, 8000, 16, "", 0, "select cei audio format k8K16BitMono"},
      {1, 16000, 8, "", -1, "not support such config mono 16k with bits 8"},
      {1, 8000, 32, "", -1, "not support such config mono 8k with bits 32"},
      {1, 44100, 16, "", -1, "not support such config mono with samplerate 44100"},
      {2, 16000, 16, "LrefRmic", 2, "select cei audio format k16K16BitStereoLrefRmic"},
      {2, 16000, 16, "Mic4", 3, "select cei audio format k16K16BitStereoLmicRref"},
      {2, 96000, 32, "", 13, "select cei audio format k16K32BitStereo12Mic"},
      {2, 48000, 16, "", -1, "not support such config with stereo sample rate 48000 bits 16"},
      {4, 16000, 16, "12mic34ref", 5, "select cei audio format k16K16BitStereo12Mic34Ref"},
      {4, 16000, 16, "LmicRref", 6, "select cei audio format k16K16BitStereo4Mic"},
      {4, 32000, 16, "", -1, "not support such config with 4ch sample rate 32000 bits 16"},
      {8, 48000, 16, "", 10, "select cei audio format k48K16BitStereo8Mic"},
      {8, 48000, 32, "", -1, "not support such config with 8ch sample rate 48k bits 32"},
      {8, 32000, 16, "", 9, "select cei audio format k32K16BitStereo8Mic"},
      {8, 32000, 8, "", -1, "not support such config with 8ch sample rate 32k bits 8"},
      {8, 16000, 32, "", 8, "select cei audio format k16K32BitStereo8mic1To6Speech78Reference"},
      {8, 16000, 16, "", 7, "select cei audio format k16K16BitStereo8mic1To6Speech78Reference"},
      {8, 16000, 24, "", -1, "not support such config with 8ch sample rate 16k bits 24"},
      {8, 8000, 16, "", -1, "not support such config with 8ch sample rate 8000 bits 16"},
      {10, 16000, 16, "", 11, "select cei audio format k16K16BitStereo10mic1To8Speech910Reference"},
      {10, 16000, 32, "", -1, "not support such config with 10ch sample rate 16k bits 32"},
      {10, 32000, 16, "", 12, "select cei audio format k32K16BitStereo10mic1To8Speech910Reference"},
      {10, 32000, 32, "", -1, "not support such config with 10ch sample rate 32k bits 32"},
      {10, 48000, 16, "", -1, "not support such config with 10ch sample rate 48000 bits 16"},
      {3, 16000, 16, "", -1, "cannot find such cei format support for mic_channles 3"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    const auto configs = Parse([&](Json::Value& m) {
      m["mic"]["channels"] = c.channels;
      m["mic"]["sample_rate"] = c.rate;
      m["mic"]["bits_per_sample"] = c.bits;
      if (c.channel_format[0] != '\0') m["mic"]["channel_format"] = c.channel_format;
    });
    EXPECT_TRUE(capture.Contains(c.log)) << c.log;
    if (c.code < 0) {
      EXPECT_TRUE(configs.empty()) << c.log;
    } else {
      // Stops before the first record is read if the member was dropped against expectation.
      ASSERT_EQ(configs.size(), 1u) << c.log;
      EXPECT_EQ(configs[0].GetCeiAudioFormat(), c.code) << c.log;
    }
  }
  // Width and rate codes follow the stream.
  LogCapture quiet;
  const auto wide = Parse([](Json::Value& m) {
    m["mic"]["channels"] = 2;
    m["mic"]["sample_rate"] = 96000;
    m["mic"]["bits_per_sample"] = 32;
  });
  ASSERT_EQ(wide.size(), 1u);
  // Format code 6 stands for 4 bytes a sample, which matches the 32 bits set above.
  EXPECT_EQ(wide[0].GetSampleFormat(), 6);
  EXPECT_EQ(wide[0].GetFrameSampleFormat(), 6);
  EXPECT_EQ(wide[0].GetSampleRateCode(), 12);
  // 4 bytes times 96 samples a millisecond times 20 ms times 2 channels, 15360 bytes.
  EXPECT_EQ(wide[0].GetFrameLen(), 4 * 96 * 20 * 2);
}

// Ids count the members in name order, not in the order written: "usb" comes first in the text,
// yet "builtin" gets 0 and "usb" 1. A refused member uses up its id, so when "builtin" is dropped
// "usb" still has 1. Text that does not parse, or a missing file, gives the one default record;
// valid JSON without a usable audio_config gives none.
TEST(AudioConfigTest, FilesGiveIdsByNameOrderOrTheDefault) {
  TempDir dir;
  const std::string member = orv::WriteJsonLine(BaseMember());
  Json::Value without_frame = BaseMember();
  // Takes out a required key, so this member is refused while its neighbour in the same file is
  // kept.
  without_frame["mic"].removeMember("cei_frame_time_len");
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::vector<int32_t> ids;
    // These come from the "name" inside the mic part, which is "builtin" in both members, and not
    // from the member's own key.
    std::vector<std::string> mic_names;
    const char* log;
  };
  const Case cases[] = {
      {"two members", "// set-ups\n{\"audio_config\":{\"usb\":" + member + ",\"builtin\":" + member + "}}",
       {0, 1}, {"builtin", "builtin"}, "audio_config member_name builtin."},
      {"a refused member keeps its place",
       "{\"audio_config\":{\"usb\":" + member + ",\"builtin\":" + orv::WriteJsonLine(without_frame) + "}}", {1},
       {"builtin"}, "audio_config has 2 members."},
      {"no audio_config", "{\"orv_config\":{}}", {}, {}, "Json path is "},
      {"audio_config not an object", "{\"audio_config\":[1]}", {}, {}, "audio_config has a wrong json type"},
      {"root not an object", "[1,2]", {}, {}, "Json path is "},
      {"not json", "{\"audio_config\":", {0}, {"default"}, ", use default.\n"},
      {"no file", "", {0}, {"default"}, "cannot read or not exists, use default."},
  };
  for (const Case& c : cases) {
    // Named after the case, so each row has a path of its own and the row without content really
    // meets a missing file.
    const std::string path = dir.File(std::string(c.name) + ".json");
    if (!c.content.empty()) WriteFile(path, c.content);
    LogCapture capture;
    std::vector<AudioConfig> configs;
    EXPECT_EQ(ReadAudioConfigs(path.c_str(), &configs), 0);
    // Guards the loop below, which indexes the expected lists by the number of records read.
    ASSERT_EQ(configs.size(), c.ids.size()) << c.name;
    for (size_t i = 0; i < configs.size(); ++i) {
      EXPECT_EQ(configs[i].GetId(), c.ids[i]) << c.name;
      // The right side is a std::string, so this compares the characters and not the pointers.
      EXPECT_EQ(configs[i].GetMicName(), c.mic_names[i]) << c.name;
    }
    EXPECT_TRUE(capture.Contains(c.log)) << c.name;
  }
  LogCapture capture;
  std::vector<AudioConfig> configs;
  // A null path also answers 0 but adds no default record, unlike a path to a file that does not
  // exist.
  EXPECT_EQ(ReadAudioConfigs(nullptr, &configs), 0);
  EXPECT_TRUE(configs.empty());
  EXPECT_TRUE(capture.Contains("workspace path is nullptr!"));
}

}  // namespace
