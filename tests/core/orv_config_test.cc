/*
 * Checks how OrvConfig turns a json file and setter calls into settings, and which log lines it
 * writes on the way. The fixture writes the text under test to orv.json in a temporary directory
 * and builds a config from it. A LogCapture has to exist before that point, because the
 * constructor does both the reading and the logging. The tests go from an empty object, through a
 * file full of keys and a table of single keys, to files that cannot be used, then to setters,
 * copies and IsValid. Many log texts are matched exactly, so rewording a line in OrvConfig breaks
 * tests here.
 */
#include "core/orv_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_paths.h"

namespace {

using orv::test::LogCapture;
using orv::test::TempDir;
using orv::test::WriteFile;

// True when some OrvConfig line reads exactly `text`.
bool Logged(const LogCapture& capture, const std::string& text) {
  // Tag and text must both match in full, so a missing final full stop or the same text under
  // another tag does not count. The priority is not looked at.
  for (const auto& entry : capture.Entries()) {
    if (entry.tag == "Xelt::OrvConfig" && entry.text == text) return true;
  }
  return false;
}

// googletest builds a new fixture object for each test, so each test has its own dir_ and path_.
// Within one test, repeated Load calls share the same path_.
class OrvConfigTest : public ::testing::Test {
 protected:
  // Loads `content` as <workspace>/orv.json.
  OrvConfig Load(const std::string& content) {
    // The file has to be written first, since the constructor on the next line reads it. Table
    // tests call Load repeatedly and count on the new content replacing the old.
    WriteFile(path_, content);
    return OrvConfig(path_.c_str(), dir_.path().c_str());
  }

  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // computed from dir_.
  TempDir dir_;
  const std::string path_ = dir_.File("orv.json");
};

// Pins down what a config holds when the file parses but has no keys at all. Changing a default,
// or adding a warning for an absent key, has to be matched here.
TEST_F(OrvConfigTest, DefaultsAndEveryWarningOfAnEmptyFile) {
  LogCapture capture;
  const OrvConfig c = Load("{}");
  // Paired by position with expected_switches below, so a getter inserted here needs its value at
  // the same index there. The ones that default to true are indexes 3, 7, 11, 12, 13 and 15:
  // IsEnableWwv, IsEnableRecorderByUser, IsEnableCallbackRecording, IsEnableUpdateAudio,
  // IsEnablePlayerToUser and IsEnableDialog.
  const bool switches[] = {c.IsSaveWaves(),         c.IsSaveLogs(),
                           c.IsDebugWwv(),          c.IsEnableWwv(),
                           c.IsDebugSr(),           c.IsEnableOrvBp(),
                           c.IsEnableProfile(),     c.IsEnableRecorderByUser(),
                           c.IsDebugMic(),          c.IsDebugSpeaker(),
                           c.IsEnableRecorderToUser(), c.IsEnableCallbackRecording(),
                           c.IsEnableUpdateAudio(), c.IsEnablePlayerToUser(),
                           c.IsEnableAec(),         c.IsEnableDialog(),
                           c.IsEnableUpdateContext(), c.IsForceCloudVad(),
                           c.GetEnableDirectHost(), c.IsKwsZubUpload(),
                           c.IsAecZubUpload(),      c.IsVadZubUpload()};
  const bool expected_switches[] = {false, false, false, true,  false, false, false, true,  false, false, false,
                                    true,  true,  true,  false, true,  false, false, false, false, false, false};
  // The bound comes from `switches` alone, so expected_switches must be at least as long or the
  // loop reads past its end. A failure prints the index, which is counted from 0 across both rows.
  for (size_t i = 0; i < std::size(switches); ++i) EXPECT_EQ(switches[i], expected_switches[i]) << "switch " << i;

  // Also paired by position. GetTimeout gives 5000, 5000 and 3000 for 1 to 3, and 0 for 0, 4 and
  // -1, so an argument outside 1 to 3 yields 0 here instead of failing.
  const int32_t numbers[] = {c.GetTimeout(0),         c.GetTimeout(1),          c.GetTimeout(2),
                             c.GetTimeout(3),         c.GetTimeout(4),          c.GetTimeout(-1),
                             c.GetWwvTimeoutMain(),   c.GetWwvTimeoutOneshot(), c.GetServiceMode(),
                             c.GetServiceType(),      c.GetTtsMode(),           c.GetLogLevel(),
                             c.GetInitTimeout(),      c.GetUpdateContextTimeout(), c.GetMicRingbufSize(),
                             c.GetRefRingbufSize(),   c.GetEnvNumber()};
  const int32_t expected_numbers[] = {0, 5000, 5000, 3000, 0, 0, 400, 500, 4, -1, 2, 0, 20, 5000, 96000, 96000, 0};
  for (size_t i = 0; i < std::size(numbers); ++i) EXPECT_EQ(numbers[i], expected_numbers[i]) << "number " << i;

  // EXPECT_STREQ treats a null pointer as different from "", so this also requires that unset
  // texts come back as empty strings, never as null.
  for (const char* text : {c.GetDeviceId(), c.GetDeviceModel(), c.GetDeviceBrand(), c.GetDeviceType(),
                           c.GetDeviceImei(), c.GetSysName(), c.GetSysVersion(), c.GetUser(), c.GetUserVersion(),
                           c.GetAudioSavePath(), c.GetToken(), c.GetUrl(), c.GetKey(), c.GetDirectHost(),
                           c.GetUpgradeFile()}) {
    EXPECT_STREQ(text, "");
  }
  // With no workspace key in the file, the constructor's second argument stands.
  EXPECT_EQ(std::string(c.GetWorkspace()), dir_.path());
  EXPECT_EQ(std::string(c.GetJsonPath()), path_);

  // Compared below as a whole list, so an extra, missing or reordered warning fails the test. Not
  // each absent key warns: enable_aec, workspace and the two ring buffer sizes fall back without a
  // line here.
  const char* const warnings[] = {
      "no assets_version !!!",
      "no wwv_timeout_main config",
      "no wwv_timeout_oneshot config",
      "cannot find enable_save_waves! use default enable_save_waves false.",
      "cannot find enable_save_logs! use default enable_save_logs false.",
      "cannot find enable_always_cloud_vad! use default false",
      "cannot find enable wwv! use default enable_wwv true",
      "cannot find debug_wwv! use default debug_wwv false",
      "cannot find enable_dialog! use default enable_dialog true",
      "cannot find debug_sr! use default debug_sr false",
      "cannot find enable_profile! use default false",
      "cannot find enable_recorder_by_user! use default true",
      "cannot find enable_recorder_to_user! use default false",
      "cannot find enable_orv_bp! use default false",
      "cannot find enable_player_to_user! use default true",
      "cannot find enable_callback_recording! use default true",
      "cannot find device!",
      "cannot find device_model from config",
      "cannot find device_brand from config",
      "cannot find device_type! set empty device_type.",
      "cannot find device_imei! set empty device_imei.",
      "cannot find user! set empty location.",
      "cannot find user_version! set empty user_version.",
      "cannot find ServiceMode! use default ServiceMode kModeAsrCloud.",
      "cannot find TtsMode! use default TtsMode kModeTtsCloud.",
      "cannot find log_level! use default log_level kLogLevelVerbose.",
      "cannot find [audio_config][debug]! use default false.",
      "cannot find enable_update_audio! use default enable_update_audio true.",
      "cannot find init_timeout! use default init_timeout 20s.",
  };
  std::vector<std::string> warned;
  for (const auto& entry : capture.Entries()) {
    // Filtering on priority 5 keeps out the other lines the constructor logs under the same tag,
    // such as the json path and workspace lines checked further down.
    if (entry.priority == 5 && entry.tag == "Xelt::OrvConfig") warned.push_back(entry.text);
  }
  EXPECT_EQ(warned, std::vector<std::string>(std::begin(warnings), std::end(warnings)));
  EXPECT_TRUE(Logged(capture, "Json path is " + path_));
  EXPECT_TRUE(Logged(capture, "workspace is " + dir_.path()));
}

// The switches and numbers in the file differ from the defaults tested above, so a key that is no
// longer read shows up as a default value. For example, enable_wwv is false here because its
// default is true.
TEST_F(OrvConfigTest, EveryKeyRead) {
  LogCapture capture;
  const OrvConfig c = Load(R"({
    // comments are allowed in the file
    "assets_version": "3.1.4",
    "orv_config": {
      "wwv_timeout_main": 450, "wwv_timeout_oneshot": 650,
      "enable_save_waves": true, "enable_save_logs": true, "force_cloud_vad": true, "enable_wwv": false,
      "debug_wwv": true, "enable_dialog": false, "debug_sr": true, "enable_profile": true,
      "enable_recorder_by_user": false, "enable_recorder_to_user": true, "enable_orv_bp": true,
      "enable_player_to_user": false, "enable_callback_recording": false,
      "device": "dev", "device_model": "model", "device_brand": "brand", "device_type": "type",
      "device_imei": "imei", "user": "app", "user_version": "1.0", "workspace": "/elsewhere",
      "service_mode": "kModeFullLocal", "tts_mode": "kModeTtsMix", "log_level": "kLogLevelWarning",
      "enable_update_audio": false, "init_timeout": 7, "mic_ringbuf_size": 1000, "ref_ringbuf_size": 2000,
      "enable_aec": true },
    "audio_config": { "debug": "mic" } })");
  EXPECT_TRUE(c.IsSaveWaves() && c.IsSaveLogs() && c.IsForceCloudVad() && c.IsDebugWwv() && c.IsDebugSr() &&
              c.IsEnableProfile() && c.IsEnableRecorderToUser() && c.IsEnableOrvBp() && c.IsEnableAec() &&
              c.IsDebugMic());
  // IsDebugSpeaker belongs with the false ones because the debug text names only "mic"; the other
  // getters here are false because the file turns off switches that default to true.
  EXPECT_FALSE(c.IsEnableWwv() || c.IsEnableDialog() || c.IsEnableRecorderByUser() || c.IsEnablePlayerToUser() ||
               c.IsEnableCallbackRecording() || c.IsEnableUpdateAudio() || c.IsDebugSpeaker());
  EXPECT_EQ(c.GetWwvTimeoutMain(), 450);
  EXPECT_EQ(c.GetWwvTimeoutOneshot(), 650);
  EXPECT_STREQ(c.GetDeviceId(), "dev");
  EXPECT_STREQ(c.GetDeviceModel(), "model");
  EXPECT_STREQ(c.GetDeviceBrand(), "brand");
  EXPECT_STREQ(c.GetDeviceType(), "type");
  EXPECT_STREQ(c.GetDeviceImei(), "imei");
  EXPECT_STREQ(c.GetUser(), "app");
  EXPECT_STREQ(c.GetUserVersion(), "1.0");
  // A workspace in the file wins over the directory that Load passes to the constructor.
  EXPECT_STREQ(c.GetWorkspace(), "/elsewhere");
  EXPECT_EQ(c.GetServiceMode(), kModeFullLocal);
  EXPECT_EQ(c.GetTtsMode(), kModeTtsMix);
  EXPECT_EQ(c.GetLogLevel(), kLogLevelWarning);
  EXPECT_EQ(c.GetInitTimeout(), 7);
  EXPECT_EQ(c.GetMicRingbufSize(), 1000);
  EXPECT_EQ(c.GetRefRingbufSize(), 2000);
  // The assets version is read without going through `c`: loading a config also stores it outside
  // the config object.
  EXPECT_EQ(TextUtils::GetAssetsVersion(), "3.1.4");
  // Values that were read successfully are logged too. Switches appear as numbers there, so
  // enable_dialog false gives "read enable dialog 0".
  for (const char* line : {"assets version is 3.1.4", "read enable dialog 0", "mic_ringbuf_size 1000",
                           "ref_ringbuf_size 2000", "json_enable_aec 1", "use recorder_save true."}) {
    EXPECT_TRUE(Logged(capture, line)) << line;
  }
}

TEST_F(OrvConfigTest, SingleKeys) {
  // One row per file content. `check` gets the loaded config, and generic lambdas fit because
  // std::function calls them with a const OrvConfig&. A null `warning` means the log is not
  // examined, not that nothing was logged.
  struct Case {
    std::string file;
    std::function<bool(const OrvConfig&)> check;
    const char* warning;  // an exact line expected, or null
  };
  // Longer than the field it goes into: 80 characters are cut to the first 63. The user text below
  // is cut from 40 to 31.
  const std::string long_device(80, 'd');
  const std::string long_user(40, 'u');
  // Three outcomes are told apart. A convertible value is used: true becomes 1 and 9.7 becomes 9
  // for a number. A value of the wrong kind is treated as if the key were absent, so enable_wwv
  // "false" leaves the switch on, and 1e12, too big for an int32_t, leaves 400. A value of the
  // right kind but not acceptable, such as init_timeout 0 or the partial name "kModeFull", gets
  // the default and its own message. In the debug text, "none" overrides the other words, so
  // "mic,none" turns both dumps off.
  const Case cases[] = {
      // Mode and level names, without regard to case.
      {R"({"orv_config":{"service_mode":"kmodefullcloud"}})", [](auto& c) { return c.GetServiceMode() == 1; },
       nullptr},
      {R"({"orv_config":{"service_mode":"KMODEASRLOCAL"}})", [](auto& c) { return c.GetServiceMode() == 5; },
       nullptr},
      {R"({"orv_config":{"service_mode":""}})", [](auto& c) { return c.GetServiceMode() == 4; },
       "use default ServiceMode kModeAsrCloud."},
      {R"({"orv_config":{"service_mode":"kModeFull"}})", [](auto& c) { return c.GetServiceMode() == 4; },
       "use default ServiceMode kModeAsrCloud."},
      // A number where orv.json wants a name is named in the warning.
      {R"({"orv_config":{"service_mode":"1"}})", [](auto& c) { return c.GetServiceMode() == 4; },
       "ServiceMode \"1\" is not a mode name"},
      {R"({"orv_config":{"tts_mode":"KMODETTSLOCAL"}})", [](auto& c) { return c.GetTtsMode() == 0; }, nullptr},
      {R"({"orv_config":{"tts_mode":"cloud"}})", [](auto& c) { return c.GetTtsMode() == 2; },
       "use default TtsMode kModeTtsCloud."},
      {R"({"orv_config":{"log_level":"kloglevelerror"}})", [](auto& c) { return c.GetLogLevel() == 4; }, nullptr},
      {R"({"orv_config":{"log_level":"kLogLevelNONE"}})", [](auto& c) { return c.GetLogLevel() == 5; }, nullptr},
      {R"({"orv_config":{"log_level":""}})", [](auto& c) { return c.GetLogLevel() == 0; },
       "use default log_level kLogLevelVerbose"},
      {R"({"orv_config":{"log_level":"debug"}})", [](auto& c) { return c.GetLogLevel() == 0; },
       "use default log_level kLogLevelVerbose."},
      // Time-outs.
      {R"({"orv_config":{"init_timeout":0}})", [](auto& c) { return c.GetInitTimeout() == 20; },
       "orv_init_timeout(0) is invalid, use default 20s"},
      {R"({"orv_config":{"init_timeout":-3}})", [](auto& c) { return c.GetInitTimeout() == 20; },
       "orv_init_timeout(-3) is invalid, use default 20s"},
      // Audio dumps.
      {R"({"audio_config":{"debug":"Mic|SPEAKER"}})", [](auto& c) { return c.IsDebugMic() && c.IsDebugSpeaker(); },
       "use player_save true."},
      {R"({"audio_config":{"debug":"mic,none"}})", [](auto& c) { return !c.IsDebugMic() && !c.IsDebugSpeaker(); },
       "use recorder_save and player_save false."},
      {R"({"audio_config":{"debug":"speaker"}})", [](auto& c) { return !c.IsDebugMic() && c.IsDebugSpeaker(); },
       "use player_save true."},
      {R"({"audio_config":{"debug":""}})", [](auto& c) { return !c.IsDebugMic() && !c.IsDebugSpeaker(); },
       "use default recorder_save and speaker_save false."},
      // Texts: cut to their field, empty ones leave it alone.
      {R"({"orv_config":{"device":")" + long_device + R"("}})",
       [&](auto& c) { return std::string(c.GetDeviceId()) == long_device.substr(0, 63); }, nullptr},
      {R"({"orv_config":{"user":")" + long_user + R"("}})",
       [&](auto& c) { return std::string(c.GetUser()) == long_user.substr(0, 31); }, nullptr},
      {R"({"orv_config":{"device":""}})", [](auto& c) { return c.GetDeviceId()[0] == '\0'; }, "set empty device"},
      {R"({"orv_config":{"user":""}})", [](auto& c) { return c.GetUser()[0] == '\0'; }, "set empty location"},
      {R"({"orv_config":{"user_version":""}})", [](auto& c) { return c.GetUserVersion()[0] == '\0'; },
       "set empty user version"},
      {R"({"orv_config":{"device_imei":""}})", [](auto& c) { return c.GetDeviceImei()[0] == '\0'; },
       "set empty device_imei"},
      {R"({"orv_config":{"workspace":""}})", [](auto& c) { return c.GetWorkspace()[0] == '/'; }, nullptr},
      // The library's own conversions stay: numbers as switches and texts.
      {R"({"orv_config":{"enable_save_waves":1,"enable_wwv":0,"device":12345}})",
       [](auto& c) { return c.IsSaveWaves() && !c.IsEnableWwv() && std::string(c.GetDeviceId()) == "12345"; },
       nullptr},
      {R"({"orv_config":{"wwv_timeout_main":true,"init_timeout":9.7}})",
       [](auto& c) { return c.GetWwvTimeoutMain() == 1 && c.GetInitTimeout() == 9; }, nullptr},
      // Wrong kinds: reported, then the key counts as absent.
      {R"({"orv_config":{"enable_wwv":"false"}})", [](auto& c) { return c.IsEnableWwv(); },
       "enable_wwv has a wrong json type, ignored"},
      {R"({"orv_config":{"enable_save_logs":"true"}})", [](auto& c) { return !c.IsSaveLogs(); },
       "cannot find enable_save_logs! use default enable_save_logs false."},
      {R"({"orv_config":{"init_timeout":"5"}})", [](auto& c) { return c.GetInitTimeout() == 20; },
       "cannot find init_timeout! use default init_timeout 20s."},
      {R"({"orv_config":{"wwv_timeout_main":1e12}})", [](auto& c) { return c.GetWwvTimeoutMain() == 400; },
       "wwv_timeout_main has a wrong json type, ignored"},
      {R"({"orv_config":{"device":{"id":1}}})", [](auto& c) { return c.GetDeviceId()[0] == '\0'; },
       "cannot find device!"},
      {R"({"orv_config":{"service_mode":[1]}})", [](auto& c) { return c.GetServiceMode() == 4; },
       "cannot find ServiceMode! use default ServiceMode kModeAsrCloud."},
      {R"({"orv_config":{"mic_ringbuf_size":-1}})", [](auto& c) { return c.GetMicRingbufSize() == 96000; },
       "mic_ringbuf_size -1 is invalid, keep 96000"},
      {R"({"orv_config":[1,2]})", [](auto& c) { return c.IsEnableWwv() && c.GetServiceMode() == 4; },
       "orv_config has a wrong json type, ignored"},
      {R"({"audio_config":{"debug":7}})", [](auto& c) { return !c.IsDebugMic(); }, nullptr},
      {R"({"audio_config":"mic"})", [](auto& c) { return !c.IsDebugMic(); },
       "cannot find [audio_config][debug]! use default false."},
      {R"({"assets_version":5})", [](auto&) { return true; }, "no assets_version !!!"},
      {"[1]", [](auto& c) { return c.GetJsonPath()[0] != '\0'; }, "no assets_version !!!"},
  };
  for (const Case& c : cases) {
    // A new capture for each row, made before Load, so that a line logged for an earlier row
    // cannot satisfy this one.
    LogCapture capture;
    const OrvConfig config = Load(c.file);
    EXPECT_TRUE(c.check(config)) << c.file;
    if (c.warning != nullptr) {
      EXPECT_TRUE(Logged(capture, c.warning)) << c.file << ": " << c.warning;
    }
  }
}

// Three ways to fail, which leave different traces: a null path, a path with no file, and a file
// that does not parse.
TEST_F(OrvConfigTest, UnusableFiles) {
  LogCapture capture;
  // A null path ends the constructor before it logs or stores anything, so even the workspace
  // passed in is dropped.
  OrvConfig none(nullptr, "/ws");
  EXPECT_STREQ(none.GetWorkspace(), "");
  EXPECT_TRUE(capture.Entries().empty());

  // Nothing is written at this path. The workspace argument is dropped as with a null path, but
  // this time a line names the file.
  const std::string missing = dir_.File("missing.json");
  OrvConfig unreadable(missing.c_str(), "/ws");
  EXPECT_STREQ(unreadable.GetWorkspace(), "");
  EXPECT_TRUE(Logged(capture, missing + " cannot read or not exists"));

  // The braces are never closed. Unlike the two cases above, the workspace argument is kept, while
  // the json path ends up empty and the switches hold their defaults.
  const OrvConfig broken = Load("{\"orv_config\": {");
  EXPECT_TRUE(Logged(capture, "wrong json format in " + path_ + "."));
  EXPECT_EQ(std::string(broken.GetWorkspace()), dir_.path());
  EXPECT_STREQ(broken.GetJsonPath(), "");
  EXPECT_TRUE(broken.IsEnableWwv());
}

// A file over the size limit is refused before it is read, with a line that
// names it and its size; a file nested past the parser's depth is refused as
// malformed. Either way at once, and the defaults apply.
TEST_F(OrvConfigTest, OversizedAndDeeplyNestedFilesGiveTheDefaults) {
  // 2 << 20 is 2097152 characters, about twice the limit of 1048576 bytes. The text is otherwise
  // well-formed json, so its size is the only ground for refusing it.
  const std::string oversized = "{\"orv_config\": {\"workspace\": \"" + std::string(2 << 20, 'w') + "\"}}";
  // 1 << 18 is 262144 brackets each way, 524304 bytes in all with the text around them. That is
  // below the size limit, so the content reaches the parser and it is the depth that gets refused.
  const std::string nested = "{\"orv_config\": " + std::string(1 << 18, '[') + std::string(1 << 18, ']') + "}";
  const std::pair<const std::string*, std::string> cases[] = {
      {&oversized, path_ + " holds " + std::to_string(oversized.size()) + " bytes, more than the 1048576"},
      {&nested, "wrong json format in " + path_ + "."},
  };
  for (const auto& [content, line] : cases) {
    LogCapture capture;
    // Started before Load, so the one second allowed below also covers writing the file to disk.
    const auto begin = std::chrono::steady_clock::now();
    const OrvConfig config = Load(*content);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    // Contains is used instead of Logged because the expected text for the oversized file is only
    // the beginning of the line.
    EXPECT_TRUE(capture.Contains(line)) << line;
    // An empty json path marks a file that was refused, even though it exists. The "[1]" row in
    // SingleKeys parses, and there the path stays set.
    EXPECT_STREQ(config.GetJsonPath(), "");
    EXPECT_TRUE(config.IsEnableWwv());
  }
}

TEST_F(OrvConfigTest, SettersCutDescriptiveTextsAndHoldCredentialsWhole) {
  LogCapture capture;
  OrvConfig c;
  // The lengths are chosen to exceed the 255 characters at which the path texts are cut, so a url
  // or token kept in a field of that size would fail the comparison.
  const std::string long_url = "wss://speech.example.com:443/ws/v1?" + std::string(300, 'q');
  const std::string long_token = std::string(500, 't');
  c.SetUrl(long_url.c_str());
  c.SetToken(long_token.c_str());
  c.SetKey(std::string(100, 'k').c_str());
  c.SetDeviceId(std::string(80, 'd').c_str());
  c.SetUpgradeFile(std::string(300, 'f').c_str());
  c.SetWorkspace(std::string(300, 'w').c_str());
  EXPECT_EQ(c.GetUrl(), long_url);
  EXPECT_EQ(c.GetToken(), long_token);
  // 100 characters is more than the 63 that a device id keeps, so the key must not share that
  // limit.
  EXPECT_EQ(std::string(c.GetKey()), std::string(100, 'k'));
  // The descriptive texts keep their first characters and lose the rest without being rejected: 80
  // become 63 here, and 300 become 255 in the two lines below.
  EXPECT_EQ(std::string(c.GetDeviceId()), std::string(63, 'd'));
  EXPECT_EQ(std::string(c.GetUpgradeFile()), std::string(255, 'f'));
  EXPECT_EQ(std::string(c.GetWorkspace()), std::string(255, 'w'));

  // The lambdas hold `c` by reference, so the calls in the loop act on the same config that was
  // filled above.
  const std::pair<std::function<void(const char*)>, const char*> empties[] = {
      {[&](const char* t) { c.SetUrl(t); }, "set empty url"},
      {[&](const char* t) { c.SetToken(t); }, "set empty token"},
      {[&](const char* t) { c.SetKey(t); }, "set empty key"},
      {[&](const char* t) { c.SetDeviceId(t); }, "set empty device"},
      {[&](const char* t) { c.SetUpgradeFile(t); }, "set empty upgrade file"},
      {[&](const char* t) { c.SetWorkspace(t); }, "set empty workspace"},
  };
  for (const auto& [set, warning] : empties) {
    // Clearing per setter makes the count below belong to this setter alone.
    capture.Clear();
    set(nullptr);
    set("");
    // Null and "" are handled alike and each logs the warning once, which makes two.
    EXPECT_EQ(capture.Count(warning), 2u) << warning;
  }
  // Despite the words "set empty", a null or empty argument leaves the earlier value in place.
  EXPECT_EQ(c.GetUrl(), long_url);
  EXPECT_EQ(c.GetToken(), long_token);
  EXPECT_TRUE(capture.NeverMentions("ttttt"));

  // The setters store numbers without checking their range; -1 and 9 come back unchanged below. An
  // unusable service mode is only turned down later, by IsValid.
  c.SetServiceMode(-1);
  c.SetServiceType(3);
  c.SetLogLevel(9);
  c.SetSaveWaves(true);
  c.SetEnableDialog(false);
  // A copy has to carry the plain fields as well as the long token, which is compared at its full
  // 500 characters.
  const OrvConfig copy = c;
  EXPECT_EQ(copy.GetServiceMode(), -1);
  EXPECT_EQ(copy.GetServiceType(), 3);
  EXPECT_EQ(copy.GetLogLevel(), 9);
  EXPECT_TRUE(copy.IsSaveWaves());
  EXPECT_FALSE(copy.IsEnableDialog());
  EXPECT_EQ(copy.GetToken(), long_token);
  // `same` is another name for `self`, so the assignment below copies the object onto itself. An
  // assignment that cleared or released its own texts before copying would lose the device id.
  OrvConfig self = copy;
  const OrvConfig& same = self;
  self = same;
  EXPECT_EQ(std::string(self.GetDeviceId()), std::string(63, 'd'));
}

TEST_F(OrvConfigTest, Validation) {
  // IsValid looks for orv.json inside the workspace, so without this file the rows expected to be
  // valid would fail.
  WriteFile(path_, "{}");
  // `setup` is applied to a default-constructed config. An empty `log` means that no line is
  // looked for.
  struct Case {
    std::function<void(OrvConfig&)> setup;
    bool valid;
    std::string log;
  };
  // The first three rows take the workspace from unset, to a directory that does not exist, to a
  // usable one. The third never sets a service mode, so the default mode has to pass as well.
  const Case cases[] = {
      {[](OrvConfig&) {}, false, "workspace is empty"},
      {[&](OrvConfig& c) { c.SetWorkspace(dir_.File("none").c_str()); }, false, "workspace cannot read"},
      {[&](OrvConfig& c) { c.SetWorkspace(dir_.path().c_str()); }, true, ""},
      {[&](OrvConfig& c) {
         c.SetWorkspace(dir_.path().c_str());
         // A number of 2 changes the file looked for to orv_2.json, which was never written, so
         // the existing orv.json does not help.
         c.SetEnvNumber(2);
       },
       false, "json config cannot read " + dir_.path() + "/orv_2.json"},
      {[&](OrvConfig& c) {
         c.SetWorkspace(dir_.path().c_str());
         c.SetServiceMode(-1);
       },
       false, "mode invalid"},
      {[&](OrvConfig& c) {
         c.SetWorkspace(dir_.path().c_str());
         // Together with the rows around it this marks the edges: 5 is still accepted, while 6 and
         // -1 are not.
         c.SetServiceMode(6);
       },
       false, "mode invalid"},
      {[&](OrvConfig& c) {
         c.SetWorkspace(dir_.path().c_str());
         c.SetServiceMode(5);
       },
       true, ""},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    OrvConfig config;
    c.setup(config);
    EXPECT_EQ(config.IsValid(), c.valid) << c.log;
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(capture, c.log)) << c.log;
    }
  }
  // A directory that exists but holds no orv.json gets past the workspace check and fails at the
  // file. With no env number set, the name has no suffix.
  TempDir bare;
  LogCapture capture;
  OrvConfig config;
  config.SetWorkspace(bare.path().c_str());
  EXPECT_FALSE(config.IsValid());
  EXPECT_TRUE(Logged(capture, "json config cannot read " + bare.path() + "/orv.json"));
}

}  // namespace
