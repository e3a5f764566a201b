// The Ogg Opus stream, checked by tools we did not write (opus-tools), on
// real synthesized speech (espeak-ng, resampled by sox).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruksdk/ogg_opus_encoder.h"
#include "support/speech_fixture.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace {

using orv::test::HaveTool;
using orv::test::RunCommand;

// Runs synthesized speech through the Ogg Opus encoder and has opusinfo and opusdec judge the
// result. The encoder hands its output to Take, which appends each piece to the std::string behind
// `user` and reports the full length as taken. The test collects one stream per sample rate,
// writes it to a file and passes that to the tools. Encode calls must come between Init and
// Finish, and the file is written only after Finish.
int Take(const unsigned char* data, int length, void* user) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  return length;
}

// Spoken words at `rate`, 16-bit mono, as raw little-endian bytes.
std::string SpeechFixture(const orv::test::TempDir& dir, int rate) {
  const std::string wav = dir.File("speech.wav");
  const std::string raw = dir.File("speech_" + std::to_string(rate) + ".raw");
  RunCommand("espeak-ng -w '" + wav + "' 'open the window and turn on the radio please'");
  RunCommand("sox '" + wav + "' -r " + std::to_string(rate) + " -c 1 -b 16 -e signed-integer -L '" + raw + "'");
  return orv::test::ReadFile(raw);
}

TEST(OggOpusToolsTest, OpusinfoAcceptsAndOpusdecGivesBackEverySample) {
  for (const char* tool : {"opusinfo", "opusdec", "espeak-ng", "sox"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  orv::test::LogCapture capture;
  orv::test::TempDir dir;
  for (int rate : {16000, 8000}) {
    SCOPED_TRACE(rate);
    const std::string pcm = SpeechFixture(dir, rate);
    // RunCommand's status is not looked at in the fixture, so this also stops the test when a tool
    // produced no audio.
    ASSERT_GT(pcm.size(), static_cast<size_t>(rate));  // at least half a second of speech
    // Bytes in 20 ms of 16-bit mono: 16000 / 50 * 2 = 640, and 320 at 8000.
    const size_t frame_bytes = static_cast<size_t>(rate / 50) * 2;
    ruksdk::OggOpusDataEncoderImpl encoder;
    encoder.SetSampleRate(rate);
    std::string stream;
    ASSERT_EQ(encoder.Init(&Take, &stream, rate), 0);
    // Whole frames, then the odd rest of the recording.
    for (size_t at = 0; at < pcm.size(); at += frame_bytes) {
      const size_t n = std::min(frame_bytes, pcm.size() - at);
      encoder.Encode(reinterpret_cast<const unsigned char*>(pcm.data() + at), static_cast<int>(n));
    }
    ASSERT_EQ(encoder.Finish(), 0);
    encoder.Uninit();
    const std::string path = dir.File("turn_" + std::to_string(rate) + ".opus");
    orv::test::WriteFile(path, stream);

    int status = 0;
    const std::string info = RunCommand("opusinfo '" + path + "'", &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
    EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
    EXPECT_NE(info.find("Channels: 1"), std::string::npos) << info;
    EXPECT_NE(info.find("Original sample rate: " + std::to_string(rate)), std::string::npos) << info;

    const std::string decoded = dir.File("decoded_" + std::to_string(rate) + ".raw");
    const std::string out = RunCommand("opusdec --quiet --no-dither --rate " + std::to_string(rate) + " '" + path +
                                           "' '" + decoded + "'",
                                       &status);
    EXPECT_EQ(status, 0) << out;
    // Opus is lossy, so only the length is compared; padding or pre-skip left in the output would
    // show as extra bytes.
    EXPECT_EQ(orv::test::ReadFile(decoded).size(), pcm.size());
  }
}

}  // namespace
