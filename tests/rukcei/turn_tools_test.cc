// A whole voice turn through the engine facade, its output checked by tools
// we did not write: the Ogg Opus voice by opusinfo and opusdec, the debug
// WAV dumps by soxi.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemb/logger.h"
#include "pemb/utils.h"
#include "recording_listener.h"
#include "rukcei/asr_cei.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/speech_fixture.h"

namespace {

using orv::test::HaveTool;
using orv::test::RunCommand;

// Runs the same speech at 16 and 8 kHz with a new engine for each rate, then has the command line
// tools judge the files.
TEST(TurnToolsTest, OggOpusTurnDecodesToEveryFedSampleAndDumpsAreReadable) {
  for (const char* tool : {"opusinfo", "opusdec", "soxi", "espeak-ng", "sox"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  orv::test::LogCapture capture;
  orv::test::TempDir sys, save, work;
  pemb::MakeDirs(sys.path() + "/mandarin/x");
  // Real synthesized speech at 16 kHz.
  RunCommand("espeak-ng -w '" + work.File("s.wav") + "' 'navigate to the nearest charging station'");
  RunCommand("sox '" + work.File("s.wav") + "' -r 16000 -c 1 -b 16 -e signed-integer -L '" + work.File("s.raw") +
             "'");
  const std::string raw = orv::test::ReadFile(work.File("s.raw"));
  // 640 bytes are 320 samples of 16 bits, 20 ms at 16 kHz. Requiring more than 25 blocks asks for
  // over half a second and also catches an empty file when synthesis or conversion failed.
  const size_t blocks = raw.size() / 640;
  ASSERT_GT(blocks, 25u);

  for (int rate : {16000, 8000}) {
    SCOPED_TRACE(rate);
    const int block = rate / 50;
    std::vector<int16_t> audio(raw.size() / 2);
    for (size_t i = 0; i < audio.size(); ++i) {
      // Joins two little-endian bytes: 0x34 followed by 0x12 gives 0x1234. Without the casts to
      // uint8_t a low byte of 0x80 or more would be sign-extended and overwrite the high one.
      audio[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
    }
    if (rate == 8000) {  // every other sample is enough for a stream check at 8 kHz
      // Halving in place works because the index read, 2 * i, is never behind the index written.
      for (size_t i = 0; i < audio.size() / 2; ++i) audio[i] = audio[2 * i];
      audio.resize(audio.size() / 2);
    }
    rukcei::AsrCei cei;
    orv::test::RecordingCeiListener listener;
    cei.Create();
    cei.SetListener(&listener);
    ASSERT_EQ(cei.Initialize(sys.path().c_str(), save.path().c_str(), nullptr, 0), 0);
    for (const char* name : {"cei_param_is_debug_enable", "sr_param_is_input_debug_enable"}) {
      ASSERT_EQ(cei.SetParam(name, "true", 8), 0);
    }
    ASSERT_EQ(cei.SetParam("cei_param_work_mode", "1", 2), 0);
    ASSERT_EQ(cei.SetParam("cei_param_audio_format", rate == 8000 ? "0" : "1", 2), 0);
    ASSERT_EQ(cei.SetParam("sr_param_encoder_type_str", "opus", 8), 0);
    ASSERT_EQ(cei.Start("g", 0), 0);
    // Samples short of a whole block at the end are not fed, so the sizes below are computed from
    // the blocks and not from the recording.
    const size_t fed_blocks = audio.size() / static_cast<size_t>(block);
    for (size_t b = 0; b < fed_blocks; ++b) {
      ASSERT_EQ(cei.UpdateAudioData(audio.data() + b * static_cast<size_t>(block), block), 0);
    }
    ASSERT_EQ(cei.Stop(), 0);
    cei.Uninitialize();
    cei.Destroy();
    EXPECT_EQ(listener.Sequence(), "wav start data end result");

    const std::string opus = work.File("turn_" + std::to_string(rate) + ".opus");
    orv::test::WriteFile(opus, listener.Data());
    int status = 0;
    const std::string info = RunCommand("opusinfo '" + opus + "'", &status);
    EXPECT_EQ(status, 0) << info;
    // The report is searched as well, so a complaint fails the test whatever the exit status says.
    EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
    EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
    const std::string decoded = work.File("turn_" + std::to_string(rate) + ".raw");
    RunCommand("opusdec --quiet --no-dither --rate " + std::to_string(rate) + " '" + opus + "' '" + decoded + "'",
               &status);
    EXPECT_EQ(status, 0);
    // The decoder must give back exactly what was fed, without the encoder's delay in front or
    // padding behind. For 30 blocks at 16 kHz that is 30 * 320 * 2 = 19200 bytes.
    EXPECT_EQ(orv::test::ReadFile(decoded).size(), fed_blocks * static_cast<size_t>(block) * 2);

    std::string wav_path;
    for (const auto& e : listener.Events()) {
      if (e.kind == "wav") wav_path = e.text;
    }
    ASSERT_FALSE(wav_path.empty());
    const std::string folder = pemb::DirectoryPart(wav_path);
    // soxi ends its answer with a line break, so the expected text has one too.
    const std::string samples = std::to_string(fed_blocks * static_cast<size_t>(block)) + "\n";
    for (const std::string& dump : {folder + "origin_0.wav", wav_path}) {
      SCOPED_TRACE(dump);
      EXPECT_EQ(RunCommand("soxi -r '" + dump + "'"), std::to_string(rate) + "\n");
      EXPECT_EQ(RunCommand("soxi -c '" + dump + "'"), "1\n");
      EXPECT_EQ(RunCommand("soxi -s '" + dump + "'"), samples);
    }
  }
}

}  // namespace
