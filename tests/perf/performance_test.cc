// The performance measurement mode: list reading, label positions, latency
// rows under an injected clock, and the dialog engine's handle on it.
#include "perf/performance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/test_paths.h"

namespace orv {
namespace {

using test::LogCapture;
using test::TempDir;

// Byte positions follow from 32000 bytes a second, so 640 bytes are 20 ms and a time of 1.5 s is
// byte 48000.
constexpr int32_t kFrame = 640;  // 20 ms
constexpr int32_t kEvVadStart = 6, kEvVadEnd = 8, kEvWuw = 10, kEvWuwEnd = 12, kEvWuwTrusted = 13;
constexpr int32_t kEvAsrPartial = 18, kEvAsrResult = 19, kEvDialogResult = 23;

// `bytes` of a non-zero pattern.
void WritePcm(const std::string& path, size_t bytes) { test::WriteFile(path, std::string(bytes, '\x11')); }

// A list line: path, wake word, text, eight unused fields, kind, times.
std::string Line(const std::string& path, const std::string& kind, const std::string& wuw_times,
                 const std::string& asr_times) {
  // The fields are separated by tabs and their order counts: the loop fills fields 3 to 10, which
  // puts the kind at 11 and the two time pairs at 12 and 13.
  std::string line = path + "\thello\tturn on the light";
  for (int i = 3; i <= 10; ++i) line += "\tx";
  return line + "\t" + kind + "\t" + wuw_times + "\t" + asr_times + "\n";
}

// Microseconds the tests set by hand.
std::atomic<int64_t> g_now{0};

class PerfTest : public ::testing::Test {
 protected:
  // The clock and the result file belong to the process, not to the fixture, so a test starts at
  // time zero with no result file left open by an earlier one.
  void SetUp() override {
    g_now = 0;
    calLatencySetClock([] { return g_now.load(); });
    calLatencyCloseResultFile();
  }
  void TearDown() override {
    calLatencyCloseResultFile();
    trackModuleClose();
    // Takes the injected clock away again, so that later code does not read g_now.
    calLatencySetClock(nullptr);
  }
  std::string WriteList(const std::string& body) {
    std::string path = dir.File("list.txt");
    // The reader skips the first line of a list, so a list without this header would lose its
    // first test.
    test::WriteFile(path, "header line\n" + body);
    return path;
  }
  // The result file's lines.
  std::vector<std::string> ResultLines() {
    std::vector<std::string> lines;
    std::string text = test::ReadFile(dir.File("result.txt"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The newline stays part of the line, so comparing a row also checks its ending.
      lines.push_back(text.substr(start, end - start + 1));
      start = end + 1;
    }
    return lines;
  }
  // Googletest builds a new fixture object for each test, so lists and result files are never
  // shared between tests.
  TempDir dir;
};

TEST_F(PerfTest, SpeechOnlyLineGivesLabelsAtTheirBytesAndSkipsHeaderAndComments) {
  WritePcm(dir.File("a.pcm"), 4 * 32000);
  // The comment and the line holding only a carriage return must be passed over. A "/" stands
  // where the line has no wake-word times.
  ASSERT_EQ(trackModuleInit(WriteList("# comment\n\r\n" + Line(dir.File("a.pcm"), "ASR", "/", "[1.5][3.0]")).c_str()), 0);
  std::unique_ptr<TrackNode> node = trackModuleGetNode();
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(node->has_wuw);
  EXPECT_EQ(node->kind, 2);
  // Labels 0 and 1 are the start and end of the wake word, 2 and 3 the start and end of speech.
  EXPECT_FALSE(node->labels[0].set);
  EXPECT_EQ(node->labels[2].bytes, 48000);
  EXPECT_EQ(node->labels[3].bytes, 96000);

  std::vector<std::pair<int, int32_t>> reached;  // frame index, label
  uint8_t buffer[kFrame];
  bool finished = false;
  int frame = 0;
  // The limit of 1000 keeps a reader that never reports the end from hanging the test.
  for (; !finished && frame < 1000; ++frame) {
    int32_t label = 0;
    trackNodeReadData(node.get(), buffer, kFrame, &label, &finished);
    if (label != kTrackLabelNone) reached.emplace_back(frame, label);
  }
  ASSERT_EQ(reached.size(), 2u);
  // A label is reported by the read that brings the total up to its position, hence index 74 for
  // the 75th frame.
  EXPECT_EQ(reached[0], std::make_pair(74, static_cast<int32_t>(kTrackLabelSpeechStart)));   // 75 x 640 = 48000
  EXPECT_EQ(reached[1], std::make_pair(149, static_cast<int32_t>(kTrackLabelSpeechEnd)));  // 150 x 640 = 96000
  // 200 full frames of audio, one empty read that meets the file's end, then
  // more than 64000 bytes (101 frames) of silence.
  EXPECT_TRUE(finished);
  EXPECT_EQ(frame, 200 + 1 + 101);
  EXPECT_EQ(trackModuleGetNode(), nullptr);  // the list is used up
}

TEST_F(PerfTest, ShortFileIsPaddedWithSilenceUntilItFinishes) {
  WritePcm(dir.File("short.pcm"), 1000);
  // 0.1 s is byte 3200, past the 1000 bytes in the file; the line is accepted all the same.
  ASSERT_EQ(trackModuleInit(WriteList(Line(dir.File("short.pcm"), "ASR", "/", "[0.01][0.1]")).c_str()), 0);
  std::unique_ptr<TrackNode> node = trackModuleGetNode();
  ASSERT_NE(node, nullptr);
  uint8_t buffer[kFrame];
  bool finished = false;
  // A caller that doesn't need the label may pass null for it.
  EXPECT_EQ(trackNodeReadData(node.get(), buffer, kFrame, nullptr, &finished), kFrame);
  EXPECT_EQ(buffer[0], 0x11);
  // The rest of the file comes as a short read of 360 bytes; silence begins only with the next
  // call.
  EXPECT_EQ(trackNodeReadData(node.get(), buffer, kFrame, nullptr, &finished), 1000 - kFrame);
  int silent_frames = 0;
  while (!finished && silent_frames < 1000) {
    ASSERT_EQ(trackNodeReadData(node.get(), buffer, kFrame, nullptr, &finished), kFrame);
    EXPECT_EQ(buffer[0], 0);
    ++silent_frames;
  }
  // Silence must exceed 64000 bytes: 100 frames are exactly 64000, so it takes the 101st. No empty
  // read comes first, because the short read has already met the file's end.
  EXPECT_EQ(silent_frames, 101);
  EXPECT_EQ(node->file, nullptr);
  // Once finished, the node has closed its file, and further reads return 0 while still reporting
  // the end.
  EXPECT_EQ(trackNodeReadData(node.get(), buffer, kFrame, nullptr, &finished), 0);
  EXPECT_TRUE(finished);
}

TEST_F(PerfTest, BadLinesAndMissingFilesAreSkippedWithTheirErrorLines) {
  WritePcm(dir.File("good.pcm"), 100);
  LogCapture log;
  // Times that are not finite, negative or beyond any byte position are bad
  // times too.
  std::string out_of_range;
  // 1e30 is finite yet far beyond any file position, and 1e39 does not even fit in a float.
  for (const char* times : {"[1e30][2]", "[nan][0.4]", "[0.1][inf]", "[-1][0.4]", "[0.1][1e39]"}) {
    out_of_range += Line(dir.File("good.pcm"), "KWS", times, "[1][2]");
  }
  // Bad lines don't make the start fail; they are passed over when a node is asked for. A
  // wake-word line needs two good wake-word times, while bad speech times cost it only its speech
  // labels.
  ASSERT_EQ(trackModuleInit(WriteList("too\tfew\tfields\n" + Line(dir.File("good.pcm"), "KWS", "[0.5]", "[1][2]") +
                                      out_of_range + Line(dir.File("missing.pcm"), "ASR", "/", "[1][2]") +
                                      Line(dir.File("good.pcm"), "KWS", "[0.1][0.4]", "[1]") +
                                      Line(dir.File("good.pcm"), "ASR", "/", "[1][-nan]") +
                                      Line(dir.File("good.pcm"), "ASR", "/", "[1][2]"))
                                .c_str()),
            0);
  // The KWS line with its bad speech times is a test without speech labels.
  std::unique_ptr<TrackNode> kws = trackModuleGetNode();
  ASSERT_NE(kws, nullptr);
  // Kind 1 is a KWS line and kind 2 an ASR line.
  EXPECT_EQ(kws->kind, 1);
  EXPECT_TRUE(kws->labels[1].set);
  EXPECT_FALSE(kws->labels[2].set);
  EXPECT_EQ(log.Count("getNode failed"), 7u);  // too few fields; six wake-word times
  // Six wake-word failures and the "[1]" of the line just returned. The "[1][-nan]" line comes
  // later in the list and is not in this count yet.
  EXPECT_EQ(log.Count("getTime failed -4"), 7u);
  EXPECT_TRUE(log.Contains("fopen performance file failed " + dir.File("missing.pcm")));
  std::unique_ptr<TrackNode> bad_speech = trackModuleGetNode();
  ASSERT_NE(bad_speech, nullptr);
  // An ASR line with a bad speech time is still handed out, with neither speech label set, even
  // though its first time was valid.
  EXPECT_FALSE(bad_speech->labels[2].set);
  EXPECT_FALSE(bad_speech->labels[3].set);
  std::unique_ptr<TrackNode> asr = trackModuleGetNode();
  ASSERT_NE(asr, nullptr);
  EXPECT_EQ(asr->kind, 2);
  EXPECT_TRUE(asr->labels[3].set);
  EXPECT_EQ(trackModuleGetNode(), nullptr);
  EXPECT_TRUE(log.Contains("[trackModuleGetNode] Tlist is used off!"));
  EXPECT_EQ(trackModuleInit(dir.File("none.txt").c_str()), -1);
}

TEST_F(PerfTest, WakeWordTestWritesTheExactRowUnderTheInjectedClock) {
  WritePcm(dir.File("w.pcm"), 100);
  ASSERT_EQ(trackModuleInit(WriteList(Line(dir.File("w.pcm"), "KWS", "[0.5][1.0]", "[1.5][3.0]")).c_str()), 0);
  std::unique_ptr<TrackNode> node = trackModuleGetNode();
  ASSERT_NE(node, nullptr);
  // The paths must be set before calLatencyStart, which opens the result file.
  calLatencySetFilePaths("", dir.path().c_str());
  ASSERT_EQ(calLatencyStart(node.get()), 0);
  // Sets the clock for the call behind the comma; the comma operator guarantees that the left side
  // runs first.
  auto at = [](int64_t us) { g_now = us; };
  at(500000), calLatencyRegisterNotedPos(0, kTrackLabelWuwStart);
  // Start events are measured from the start label and end events from the end label: 700000 -
  // 500000 = 200000 here, and 1100000 - 1000000 = 100000 for the wake word's end.
  at(700000), calLatencyDoTracking(1, kEvWuw);  // KWSSP 200000
  at(1000000), calLatencyRegisterNotedPos(0, kTrackLabelWuwEnd);
  at(1100000), calLatencyDoTracking(1, kEvWuwEnd);      // KWSEP 100000
  at(1150000), calLatencyDoTracking(1, kEvWuwTrusted);  // KWS 150000
  at(1500000), calLatencyRegisterNotedPos(0, kTrackLabelSpeechStart);
  at(1600000), calLatencyDoTracking(1, kEvVadStart);  // ASRSP 100000
  // The first partial result counts from the start of speech, 1800000 - 1500000, whereas the final
  // and dialog results below count from its end at 3000000.
  at(1800000), calLatencyDoTracking(1, kEvAsrPartial);  // ASRFIRSTP 300000
  at(2500000), calLatencyDoTracking(1, kEvAsrPartial);  // ignored: not the first
  at(3000000), calLatencyRegisterNotedPos(0, kTrackLabelSpeechEnd);
  at(3200000), calLatencyDoTracking(1, kEvVadEnd);     // ASREP 200000
  at(3400000), calLatencyDoTracking(1, kEvAsrResult);  // ASR 400000
  at(3900000), calLatencyDoTracking(1, kEvDialogResult);  // DM 900000
  LogCapture log;
  EXPECT_EQ(calLatencyStop(), 0);
  EXPECT_TRUE(log.Contains("[LATENCY]DM    : 900000"));
  std::vector<std::string> lines = ResultLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kLatencyResultHeader);
  // The length includes the newline that ResultLines keeps.
  EXPECT_EQ(lines[0].size(), 101u);
  // The two zeros are columns for which this test stamps no event.
  EXPECT_EQ(lines[1], dir.File("w.pcm") +
                          "\thello\tturn on the light\t200000\t100000\t0\t150000\t100000\t200000\t0\t400000\t900000\t"
                          "300000\n");
}

TEST_F(PerfTest, MissingLabelsGiveMinusOneAndNoRow) {
  WritePcm(dir.File("a.pcm"), 100);
  ASSERT_EQ(trackModuleInit(WriteList(Line(dir.File("a.pcm"), "ASR", "/", "[1.5][3.0]")).c_str()), 0);
  std::unique_ptr<TrackNode> node = trackModuleGetNode();
  ASSERT_NE(node, nullptr);
  calLatencySetFilePaths("", dir.path().c_str());
  ASSERT_EQ(calLatencyStart(node.get()), 0);
  // Only the start of speech is noted. The speech end, index 3, stays open, so calLatencyStop
  // refuses the row, while the header is already in the file.
  calLatencyRegisterNotedPos(0, kTrackLabelSpeechStart);
  calLatencyDoTracking(1, kEvVadStart);
  LogCapture log;
  EXPECT_EQ(calLatencyStop(), -1);
  EXPECT_TRUE(log.Contains("Labels in resource file are wrong. index = 3"));
  EXPECT_EQ(ResultLines().size(), 1u);  // the header only
  EXPECT_EQ(calLatencyRegisterNotedPos(1, kTrackLabelSpeechStart), -1);
  EXPECT_EQ(calLatencyRegisterNotedPos(0, kTrackLabelNone), -1);
  EXPECT_EQ(calLatencyRegisterNotedPos(0, 6), -2);
}

TEST_F(PerfTest, ResultFileThatCannotBeOpenedAnswers240021) {
  calLatencySetFilePaths("", dir.File("no/such/dir").c_str());
  // The folder is not created on demand, and the failure is reported even though no node is given.
  EXPECT_EQ(calLatencyStart(nullptr), 240021);
}

// The dialog engine's side: start, audio, events, end of the list.
TEST_F(PerfTest, ModeRunsEachTestOfTheListAndEndsWith240130) {
  WritePcm(dir.File("a.pcm"), 4 * 32000);
  const std::string list = WriteList(Line(dir.File("a.pcm"), "ASR", "/", "[1.5][3.0]") +
                                     Line(dir.File("a.pcm"), "KWS", "[0.1][0.2]", "[1.5][3.0]"));
  PerformanceMode mode;
  int32_t vad_mode = -1;
  ASSERT_EQ(mode.StartDialog(list.c_str(), dir.path(), &vad_mode), 0);
  EXPECT_TRUE(mode.IsActive());
  EXPECT_EQ(vad_mode, 0);
  // Filled with 0xff so that the check after the loop can tell that ReadAudio replaced the
  // caller's audio with the bytes of the file.
  std::vector<uint8_t> frame(kFrame, 0xff);
  for (int i = 0; i < 200; ++i) {
    // Time at the end of frame i, so frame 74 falls on 1500000, just where its label lies.
    g_now = (i + 1) * 20000;
    ASSERT_EQ(mode.ReadAudio(frame.data(), kFrame), kFrame);
    // Frame 80 is at 1620000, 120000 after the start of speech. Frame 90 gives 320000 in the same
    // way, and frame 160 lies 220000 after the speech end.
    if (i == 80) mode.OnEvent(kEvVadStart, false, "");
    if (i == 85) mode.OnEvent(kEvAsrPartial, false, R"({"payload":{"result":""}})");  // empty: not counted
    if (i == 90) mode.OnEvent(kEvAsrPartial, false, R"({"payload":{"result":"turn"}})");
    if (i == 160) mode.OnEvent(kEvVadEnd, false, "");
  }
  EXPECT_EQ(frame[0], 0x11);
  g_now = 3500000;
  // The flag marks the last event of the test, which writes the row: 3500000 - 3000000 = 500000.
  mode.OnEvent(kEvAsrResult, true, "");
  std::vector<std::string> lines = ResultLines();
  ASSERT_EQ(lines.size(), 2u);
  // Speech start reached at frame 74 (t 1500000), speech end at 149 (t 3000000).
  EXPECT_EQ(lines[1], dir.File("a.pcm") + "\thello\tturn on the light\t0\t0\t0\t0\t120000\t220000\t0\t500000\t0\t"
                                          "320000\n");
  EXPECT_EQ(mode.ReadAudio(frame.data(), kFrame), 0);  // the finished test's node is freed

  // A further start moves on to the next line of the list rather than beginning again. The second
  // line is of kind KWS, which gives mode 2 instead of 0.
  ASSERT_EQ(mode.StartDialog(list.c_str(), dir.path(), &vad_mode), 0);
  EXPECT_EQ(vad_mode, 2);
  mode.EndTest();  // cancelled: no row
  LogCapture log;
  EXPECT_EQ(mode.StartDialog(list.c_str(), dir.path(), &vad_mode), PerformanceMode::kErrFinished);
  EXPECT_TRUE(log.Contains("End Processiong ===> file nodes used off."));
  // The header and the first row: the later starts neither erased the file nor repeated the
  // header.
  EXPECT_EQ(ResultLines().size(), 2u);

  // A list that cannot be read gives the same code as one that is used up; only the log tells them
  // apart.
  PerformanceMode unreadable;
  EXPECT_EQ(unreadable.StartDialog(dir.File("none.txt").c_str(), dir.path(), &vad_mode),
            PerformanceMode::kErrFinished);
  EXPECT_TRUE(log.Contains("DialogEngineImpl::StartDialog : Read file " + dir.File("none.txt") + " failed."));
}

// The reader (audio thread) and the stamps (event thread) run at once.
TEST_F(PerfTest, ReaderAndEventsMayRunOnTwoThreads) {
  calLatencySetClock(nullptr);
  WritePcm(dir.File("a.pcm"), 2 * 32000);
  const std::string list = WriteList(Line(dir.File("a.pcm"), "ASR", "/", "[0.5][1.0]"));
  PerformanceMode mode;
  int32_t vad_mode = 0;
  ASSERT_EQ(mode.StartDialog(list.c_str(), dir.path(), &vad_mode), 0);
  std::thread reader([&] {
    std::vector<uint8_t> frame(kFrame);
    // The 2 s file ends after 100 full frames, one empty read and 101 frames of silence, 202 reads
    // in all, so the remaining reads run on a finished test.
    for (int i = 0; i < 300; ++i) mode.ReadAudio(frame.data(), kFrame);
  });
  for (int i = 0; i < 300; ++i) mode.OnEvent(i % 2 == 0 ? kEvVadStart : kEvVadEnd, false, "");
  // The reader must be done before the final event, which ends the test and frees its node.
  reader.join();
  mode.OnEvent(kEvAsrResult, true, "");
  // Whether a row is written depends on how the threads interleave, so only the header is certain.
  EXPECT_GE(ResultLines().size(), 1u);
}

}  // namespace
}  // namespace orv
