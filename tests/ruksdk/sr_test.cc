/*
 * Drives the recognizer through its public calls and checks what reaches the listener, in which
 * order and on which thread. The usual path is Create, SetListener, Init, Start, a run of
 * UpdateAudioData calls and Stop; the encoded audio and results come back through
 * RecordingSrListener, which stores them under a mutex for the test thread to read.
 * CheckOpuRecords then decodes "opu" output to prove it whole. Several tests also count the
 * threads of the process, since turns can reuse threads and a blocked one can be left behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ruksdk/sr.h"
#include "ruksdk/sr_impl.h"
#include "support/speech_fixture.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

using orv::test::LogCapture;
using orv::test::TempDir;

// Bounds the wait for a callback, so one that does not come fails the test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(5);

// Records every recognizer callback with the thread it came on.
class RecordingSrListener : public ruksdk::SrListener {
 public:
  struct Event {
    char kind;  // W wav path, S start, D data, E end, P partial result, R closing result
    std::string text;
    int state = 0;
    std::thread::id thread;
  };

  void OnVoiceStart() override { Add({'S', "", 0, {}}); }
  void OnVoiceData(const unsigned char* data, int length) override {
    Add({'D', std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)), 0, {}});
  }
  void OnVoiceEnd() override { Add({'E', "", 0, {}}); }
  // State 1 marks a partial result; every other state is recorded as a closing one, with the
  // number kept for Summary.
  void OnSrResult(const char* text, int state) override { Add({state == 1 ? 'P' : 'R', text, state, {}}); }
  void OnDebugWavPath(const char* path) override { Add({'W', path, 0, {}}); }

  // Returns a copy, so a test can loop over the events without the lock while callbacks may still
  // be adding more.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Looks through the whole record and not just new events, so an event that came before the call
  // counts too. Returns false once kDeadline has passed without one.
  bool WaitFor(char kind) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] {
      for (const Event& e : events_) {
        if (e.kind == kind) return true;
      }
      return false;
    });
  }
  // The sequence without partial results, data runs collapsed to one 'D',
  // closing results written as R<text>/<state>.
  std::string Summary() {
    std::string out;
    for (const Event& e : Events()) {
      if (e.kind == 'P') continue;
      // Because partial results are skipped first, data on both sides of one still collapses: W S
      // D P D E and a closing "{}" with state 2 give "W S D E R{}/2".
      if (e.kind == 'D' && !out.empty() && out.back() == 'D') continue;
      if (!out.empty()) out += ' ';
      out += e.kind;
      if (e.kind == 'R') out += e.text + "/" + std::to_string(e.state);
    }
    return out;
  }
  std::string Data() {
    std::string all;
    for (const Event& e : Events()) {
      if (e.kind == 'D') all += e.text;
    }
    return all;
  }
  int Count(char kind) {
    int n = 0;
    for (const Event& e : Events()) n += e.kind == kind;
    return n;
  }

 private:
  void Add(Event e) {
    // Taken here because Add runs on the thread that made the callback; the empty id the callers
    // pass is only a placeholder.
    e.thread = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(e));
    }
    // Notified after the lock is released, so a woken WaitFor can take the mutex at once.
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

struct SrDeleter {
  // Destroy wants the address of the pointer, so it gets that of this parameter, a copy; the
  // unique_ptr's own pointer is out of its reach.
  void operator()(ruksdk::Sr* sr) const { ruksdk::Sr::Destroy(&sr); }
};
using SrPtr = std::unique_ptr<ruksdk::Sr, SrDeleter>;

SrPtr MakeSr(const std::string& config_path = "") {
  // An empty path becomes null, which creates the recognizer without a configuration file.
  SrPtr sr(ruksdk::Sr::Create(config_path.empty() ? nullptr : config_path.c_str()));
  return sr;
}

std::string Get(ruksdk::Sr* sr, const char* name) {
  // Zero-filled, so if GetParam fails and writes nothing, the helper still returns a terminated,
  // empty string.
  char buffer[1024] = {};
  EXPECT_EQ(sr->GetParam(name, buffer, sizeof(buffer)), 0) << name;
  return buffer;
}

// Hands over whole blocks of `block` samples, which must be positive or the loop would not
// advance. A tail shorter than a block is not fed: 1000 samples in blocks of 320 give three calls
// and leave 40. A failed ASSERT here returns from Feed only, not from the calling test.
void Feed(ruksdk::Sr* sr, const std::vector<int16_t>& audio, int block) {
  for (size_t at = 0; at + static_cast<size_t>(block) <= audio.size(); at += static_cast<size_t>(block)) {
    ASSERT_EQ(sr->UpdateAudioData(audio.data() + at, block), 0);
  }
}

// Every "opu" record of `bytes` decodes to one 20 ms frame at `rate`.
int CheckOpuRecords(const std::string& bytes, int rate) {
  int error = 0;
  // One decoder serves all the records of a call, as Opus carries state from packet to packet.
  OpusDecoder* decoder = opus_decoder_create(rate, 1, &error);
  std::vector<int16_t> pcm(static_cast<size_t>(rate / 50));
  size_t at = 0;
  int records = 0;
  while (at < bytes.size()) {
    // A record is one length byte and then that many bytes of packet. The cast through uint8_t
    // matters where char is signed: a length of 200 would otherwise read as -56.
    const int length = static_cast<uint8_t>(bytes[at]);
    // A cut-off record ends the loop with `at` short of the end, and the check below reports it.
    // With 3 a b c 5 d e, `at` stops at 4 of 7 bytes.
    if (at + 1 + static_cast<size_t>(length) > bytes.size()) break;
    const auto* packet = reinterpret_cast<const unsigned char*>(bytes.data() + at + 1);
    EXPECT_EQ(opus_decode(decoder, packet, length, pcm.data(), rate / 50, 0), rate / 50);
    at += 1 + static_cast<size_t>(length);
    ++records;
  }
  EXPECT_EQ(at, bytes.size());
  opus_decoder_destroy(decoder);
  return records;
}

// Walks one recognizer from -1 (not initialized) to 0 (idle) to 1 (started) and back, so each call
// depends on the state left by those before it.
TEST(SrStateTest, StatesAndCallsAllowedInEach) {
  LogCapture capture;
  SrPtr sr = MakeSr();
  RecordingSrListener listener;
  sr->SetListener(&listener);
  const short block[320] = {};
  EXPECT_EQ(sr->GetState(), -1);
  EXPECT_EQ(sr->Start("", 0, "d"), ruksdk::kSrInvalidState);
  // The arguments are bad as well, but the state error wins; the same kind of call gives
  // kSrBadArgument once a turn has started.
  EXPECT_EQ(sr->UpdateAudioData(nullptr, 0), ruksdk::kSrInvalidState);
  EXPECT_EQ(sr->Stop(0), ruksdk::kSrInvalidState);
  EXPECT_TRUE(capture.Contains("sr state: unintialized"));
  EXPECT_EQ(sr->Init("api.cfg", "/nonexistent"), 0);  // results not needed: no file check
  EXPECT_EQ(sr->GetState(), 0);
  EXPECT_EQ(sr->Init("api.cfg", "/nonexistent"), ruksdk::kSrInvalidState);
  EXPECT_EQ(sr->GetResult(), ruksdk::kSrInvalidState);
  EXPECT_TRUE(capture.Contains("parallel mode, just wait for the result callback"));
  EXPECT_EQ(sr->Start("", 0, "d"), 0);
  EXPECT_EQ(sr->GetState(), 1);
  EXPECT_EQ(sr->Start("", 0, "d"), ruksdk::kSrInvalidState);
  EXPECT_EQ(sr->UpdateAudioData(nullptr, 320), ruksdk::kSrBadArgument);
  EXPECT_EQ(sr->UpdateAudioData(block, 0), ruksdk::kSrBadArgument);
  EXPECT_EQ(sr->UpdateAudioData(block, 320), 0);
  EXPECT_EQ(sr->Release(), 0);
  EXPECT_EQ(sr->GetState(), 1);  // release is ignored while started
  EXPECT_EQ(sr->Stop(0), 0);
  EXPECT_EQ(sr->GetState(), 0);
  EXPECT_EQ(sr->Stop(0), ruksdk::kSrInvalidState);
  EXPECT_TRUE(capture.Contains("sr state: idle"));
  EXPECT_EQ(sr->Release(), 0);
  EXPECT_EQ(sr->GetState(), -1);
}

TEST(SrStateTest, InitChecksTheResourceFileOnlyWhenResultsAreNeeded) {
  LogCapture capture;
  TempDir dir;
  SrPtr sr = MakeSr();
  ASSERT_EQ(sr->SetParam("sr_param_is_need_result", "true", 32), 0);
  EXPECT_EQ(sr->Init("api.cfg", dir.path().c_str()), ruksdk::kSrResourceMissing);
  // A failed Init leaves the state at -1, which is why Init can be called again below without a
  // Release.
  EXPECT_EQ(sr->GetState(), -1);
  EXPECT_TRUE(capture.Contains(dir.path() + "/api.cfg does not exist, please check."));
  orv::test::WriteFile(dir.File("api.cfg"), "x");
  EXPECT_EQ(sr->Init("api.cfg", dir.path().c_str()), 0);
  EXPECT_TRUE(capture.Contains("asr initialization spend time", "cost time"));
}

// Writes each value and reads it back as text. A null value means the row only reads, and a null
// read_back means the name is expected to be refused by GetParam.
TEST(SrConfigTest, ParametersTable) {
  LogCapture capture;
  SrPtr sr = MakeSr();
  struct Case {
    const char* name;
    const char* value;
    int result;
    const char* read_back;  // null: not readable
  };
  // The rows share one recognizer, so their order counts. "mp3" is refused and "pcm" from the row
  // before stays, and the numeric type then reads 2. Likewise "F" gives false, "yes" is accepted
  // but leaves false in place, and an empty value turns it to true. "0x10" is read as hexadecimal,
  // hence 16.
  const Case cases[] = {
      {"sr_param_encoder_type_str", "PCM", 0, "pcm"},
      {"sr_param_encoder_type_str", "mp3", ruksdk::kSrBadArgument, "pcm"},
      {"sr_param_encoder_type", nullptr, 0, "2"},
      {"sr_param_is_need_voice", "F", 0, "false"},
      {"sr_param_is_need_voice", "yes", 0, "false"},
      {"sr_param_is_need_voice", "", 0, "true"},
      {"sr_param_encoder_bitrate", "0x10", 0, "16"},
      {"sr_param_ngram_conf_thres", nullptr, 0, "65.000000"},
      {"sr_param_start_frame", nullptr, 0, "-1"},
      {"sr_param_max_bytes_per_callback", nullptr, 0, "1000"},
      {"sr_param_end", "1", ruksdk::kSrBadArgument, nullptr},
      {"sr_param_count", "1", ruksdk::kSrBadArgument, nullptr},
      {"cei_param_work_mode", "1", ruksdk::kSrBadArgument, nullptr},
  };
  for (const Case& c : cases) {
    if (c.value != nullptr) {
      EXPECT_EQ(sr->SetParam(c.name, c.value, 32), c.result) << c.name << "=" << c.value;
    }
    char buffer[64] = "untouched";
    const int got = sr->GetParam(c.name, buffer, sizeof(buffer));
    if (c.read_back != nullptr) {
      EXPECT_EQ(got, 0) << c.name;
      EXPECT_STREQ(buffer, c.read_back) << c.name;
    } else {
      EXPECT_EQ(got, ruksdk::kSrBadArgument) << c.name;
    }
  }
  EXPECT_EQ(sr->SetParam(nullptr, "1", 1), ruksdk::kSrBadArgument);
  EXPECT_EQ(sr->SetParam("sr_param_start", nullptr, 1), ruksdk::kSrBadArgument);
  char small[4] = "abc";
  EXPECT_EQ(sr->GetParam("sr_param_debug_path", small, 1), 0);  // "" fits in one byte
  EXPECT_STREQ(small, "");
  char exact[5] = "abcd";
  // The size passed is 3, though the array has 5. "pcm" and its terminator do not fit, so the
  // buffer is left as it was, yet the call returns 0: the return value does not tell a caller that
  // nothing was copied.
  EXPECT_EQ(sr->GetParam("sr_param_encoder_type_str", exact, 3), 0);  // "pcm" needs 4
  EXPECT_STREQ(exact, "abcd");
  EXPECT_EQ(sr->SetAudioMode(2), ruksdk::kSrBadAudioMode);
  EXPECT_EQ(sr->SetAudioMode(1), 0);
}

// Each case writes a file and creates a recognizer from it, then reads the encoder type both as
// number and as name.
TEST(SrConfigTest, ConfigurationFileCases) {
  LogCapture capture;
  TempDir dir;
  struct Case {
    const char* json;
    const char* type;
    const char* name;
  };
  // Only the type given by name takes effect from a file: the numeric 2 still ends as 1 and "opu",
  // just as with no "sr" section or with broken JSON. In the third case "sr_param_end", which
  // SetParam refuses, does not keep the other members from being applied.
  const Case cases[] = {
      {R"({"sr":{"sr_param_encoder_type_str":"speex"}})", "0", "opus"},
      {R"({"sr":{"sr_param_encoder_type":2}})", "1", "opu"},
      {R"({"sr":{"sr_param_encoder_type_str":"PCM","sr_param_callback_period_frames":7,"sr_param_end":1}})", "2",
       "pcm"},
      {R"({"cei":{}})", "1", "opu"},
      {"{not json", "1", "opu"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("cei.json");
    orv::test::WriteFile(path, c.json);
    SrPtr sr = MakeSr(path);
    EXPECT_EQ(Get(sr.get(), "sr_param_encoder_type"), c.type) << c.json;
    EXPECT_EQ(Get(sr.get(), "sr_param_encoder_type_str"), c.name) << c.json;
  }
  // One capture spans the loop, so these messages come from different cases although the file name
  // is the same.
  EXPECT_TRUE(capture.Contains("wrong json format in " + dir.File("cei.json")));
  EXPECT_TRUE(capture.Contains("no sr config in " + dir.File("cei.json")));
  EXPECT_TRUE(capture.Contains("callback audio data every 7 frames"));
  orv::test::WriteFile(dir.File("cei.json"), R"({"sr":{"sr_param_encoder_type":2}})");
  SrPtr sr = MakeSr(dir.File("cei.json"));
  // Unlike in the file, the number can be set by SetParam, but the name does not follow it.
  // Setting the name does move both, as ParametersTable shows with "PCM" and 2.
  ASSERT_EQ(sr->SetParam("sr_param_encoder_type", "2", 8), 0);
  EXPECT_EQ(Get(sr.get(), "sr_param_encoder_type"), "2");
  EXPECT_EQ(Get(sr.get(), "sr_param_encoder_type_str"), "opu");
}

TEST(SrConfigTest, TrackingRecordOfATurnWithoutAudio) {
  LogCapture capture;
  SrPtr sr = MakeSr();
  RecordingSrListener listener;
  sr->SetListener(&listener);
  ASSERT_EQ(sr->Init("api.cfg", ""), 0);
  ASSERT_EQ(sr->Start("", 0, "d"), 0);
  ASSERT_EQ(sr->Stop(0), 0);
  const std::string bp = Get(sr.get(), "sr_param_bp_info");
  // The two times vary from run to run, so they are matched only up to the opening quote. With no
  // audio fed, the frame numbers stay at -1.
  for (const char* member : {"\"start_time\":\"", "\"encode_type\":\"opu\"", "\"round_rtf\":0", "\"avg_rtf\":0",
                             "\"start_frame\":-1", "\"end_frame\":-1", "\"end_time\":\""}) {
    EXPECT_NE(bp.find(member), std::string::npos) << member << " in " << bp;
  }
  EXPECT_EQ(bp.back(), '\n');
}

// One turn: how the recognizer is set up, how much audio it gets, how it is stopped, and the
// callbacks expected in the form Summary writes.
struct SequenceCase {
  const char* label;
  const char* type;
  bool need_result;
  bool need_voice;
  bool recheck;
  int feed_ms;       // audio fed before the stop
  int stop_mode;
  bool wait_data;    // stop only after the first voice data arrived
  const char* expected;
};

TEST(SrThreadTest, ListenerSequencesByConfiguration) {
  LogCapture capture;
  // Stop mode 0 drains, 1 aborts and 2 acts as a time-out. Without audio the first and last differ
  // only in the closing state, 2 against 0, and W, S and E are absent. An abort before data leaves
  // no callback at all, while one after data still closes with E and a result. Without voice, D is
  // missing but W, S and E still come if results are needed.
  const SequenceCase cases[] = {
      {"opu drain", "opu", false, true, false, 400, 0, false, "W S D E R{}/2"},
      {"opu drain with results", "opu", true, true, false, 400, 0, false, "W S D E R/2"},
      {"ogg drain", "opus", false, true, false, 400, 0, false, "W S D E R{}/2"},
      {"pcm drain", "pcm", false, true, false, 400, 0, false, "W S D E R{}/2"},
      {"drain without audio", "opu", false, true, false, 0, 0, false, "R{}/2"},
      {"timeout without audio", "opu", false, true, false, 0, 2, false, "R{}/0"},
      {"timeout without audio, results", "opu", true, true, false, 0, 2, false, "R{}/0"},
      {"no vad results", "opu", true, true, false, 0, 0, false, "R{}/2"},
      {"abort before data", "opu", true, true, false, 0, 1, false, ""},
      {"abort after data", "opu", true, true, false, 400, 1, true, "W S D E R/2"},
      {"abort after data, voice only", "pcm", false, true, false, 400, 1, true, "W S D E R{}/2"},
      {"none type", "none", false, true, false, 0, 0, false, "W S E R{}/2"},
      {"recheck", "opu", false, true, true, 400, 0, false, "D E R{}/2"},
      {"results without voice", "opu", true, false, false, 100, 0, false, "W S E R/2"},
      {"neither, abort", "opu", false, false, false, 100, 1, false, "E"},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.label);
    SrPtr sr = MakeSr();
    RecordingSrListener listener;
    sr->SetListener(&listener);
    ASSERT_EQ(sr->SetParam("sr_param_encoder_type_str", c.type, 8), 0);
    ASSERT_EQ(sr->Init("api.cfg", ""), 0);  // before results are needed: no resource file
    sr->SetParam("sr_param_is_need_result", c.need_result ? "true" : "false", 8);
    sr->SetParam("sr_param_is_need_voice", c.need_voice ? "true" : "false", 8);
    sr->SetParam("sr_param_is_result_need_recheck", c.recheck ? "true" : "false", 8);
    ASSERT_EQ(sr->Start("", 0, "d"), 0);
    const std::thread::id caller = std::this_thread::get_id();
    Feed(sr.get(), orv::test::SyntheticSpeech(16000, c.feed_ms), 320);
    if (c.wait_data) {
      // How much an abort delivers depends on how far the threads have got; waiting for the first
      // data fixes the expected sequence.
      ASSERT_TRUE(listener.WaitFor('D'));
    }
    if (std::string(c.type) == "none") {
      ASSERT_TRUE(listener.WaitFor('R'));  // reported without a stop
    }
    ASSERT_EQ(sr->Stop(c.stop_mode), 0);
    // Read without a wait, which relies on Stop returning only after the last callback of the
    // turn.
    EXPECT_EQ(listener.Summary(), c.expected);
    if (c.need_result && c.stop_mode != 1 && c.feed_ms > 0) {
      // Summary leaves partial results out because their number may vary, so here only their
      // presence is checked. Aborted turns and turns without audio are exempt.
      EXPECT_GT(listener.Count('P'), 0);
    }
    for (const auto& e : listener.Events()) {
      // Callbacks must come from the recognizer's own thread, not from inside Start,
      // UpdateAudioData or Stop.
      EXPECT_NE(e.thread, caller);
    }
  }
}

TEST(SrThreadTest, PcmBatchesConcatenateToExactlyTheInput) {
  LogCapture capture;
  SrPtr sr = MakeSr();
  RecordingSrListener listener;
  sr->SetListener(&listener);
  sr->SetParam("sr_param_encoder_type_str", "pcm", 8);
  ASSERT_EQ(sr->Init("api.cfg", ""), 0);
  ASSERT_EQ(sr->Start("", 0, "d"), 0);
  std::vector<int16_t> input(320 * 60);
  // The ramp wraps through negative values: sample 4682 is 32774, stored as -32762. No value
  // repeats within the 19200 samples, so a lost, doubled or swapped piece changes the result.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(i * 7);
  Feed(sr.get(), input, 320);
  ASSERT_EQ(sr->Stop(0), 0);
  std::string expected(input.size() * 2, '\0');
  for (size_t i = 0; i < input.size(); ++i) {
    // The low byte goes first, whatever the byte order of the host: sample 300 is 2100, or 0x0834,
    // and becomes 0x34, 0x08.
    expected[2 * i] = static_cast<char>(static_cast<uint16_t>(input[i]) & 0xff);
    expected[2 * i + 1] = static_cast<char>(static_cast<uint16_t>(input[i]) >> 8);
  }
  EXPECT_EQ(listener.Data().size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two strings of
  // 38400 bytes.
  EXPECT_TRUE(listener.Data() == expected) << "PCM changed, repeated or lost";
  for (const auto& e : listener.Events()) {
    if (e.kind == 'D') {
      EXPECT_LE(e.text.size(), 1000u);
    }
  }
  // With 320-sample chunks the first batch is the 1000-byte cap.
  for (const auto& e : listener.Events()) {
    if (e.kind == 'D') {
      // A chunk is 640 bytes, so the 1000-byte cap cuts through the second one. Batches of PCM
      // therefore need not end where a chunk ends.
      EXPECT_EQ(e.text.size(), 1000u);
      break;
    }
  }
}

TEST(SrThreadTest, OpuRecordsAtBothRatesDecodeAndBatchByPeriod) {
  LogCapture capture;
  for (int rate : {16000, 8000}) {
    SCOPED_TRACE(rate);
    SrPtr sr = MakeSr();
    RecordingSrListener listener;
    sr->SetListener(&listener);
    // Mode 1 selects 8000 Hz and mode 5 selects 16000 Hz; the block size fed below has to match.
    ASSERT_EQ(sr->SetAudioMode(rate == 8000 ? 1 : 5), 0);
    ASSERT_EQ(sr->Init("api.cfg", ""), 0);
    ASSERT_EQ(sr->Start("", 0, "d"), 0);
    Feed(sr.get(), orv::test::SyntheticSpeech(rate, 1000), rate / 50);
    ASSERT_EQ(sr->Stop(0), 0);
    // One second in 20 ms blocks is 50 blocks, and each must come out as exactly one record.
    EXPECT_EQ(CheckOpuRecords(listener.Data(), rate), 50);
    const auto events = listener.Events();
    int batches = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind != 'D') continue;
      ++batches;
      // The batch right before E holds whatever was left at the stop and may be small, so the
      // minimum of five records applies only to the others.
      const bool last = i + 1 < events.size() && events[i + 1].kind == 'E';
      if (!last) {
        // Each batch is parsed on its own, so this also requires batches to end on a record
        // boundary, unlike those of PCM.
        EXPECT_GE(CheckOpuRecords(events[i].text, rate), 5);
      }
    }
    EXPECT_GE(batches, 1);
    EXPECT_TRUE(capture.Contains("framesamplenum:" + std::to_string(rate / 50)));
  }
}

TEST(SrThreadTest, FailedThreadStartJoinsWhatItStarted) {
  LogCapture capture;
  SrPtr sr = MakeSr();
  RecordingSrListener listener;
  sr->SetListener(&listener);
  ASSERT_EQ(sr->Init("api.cfg", ""), 0);
  // Counted after Init and before the first Start, as the level each failed Start has to return
  // to.
  const int threads = orv::test::CountThreads();
  for (int successful : {0, 1}) {  // encode thread fails; callback thread fails
    // The argument is how many thread starts succeed before one fails: 0 hits the encode thread, 1
    // the callback thread with the encode thread already running. Passing -1 turns the injection
    // off.
    ruksdk::SrImpl::InjectThreadStartFailure(successful);
    EXPECT_EQ(sr->Start("", 0, "d"), ruksdk::kSrThreadFailed);
    ruksdk::SrImpl::InjectThreadStartFailure(-1);
    EXPECT_EQ(sr->GetState(), 0);
    EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads));
  }
  EXPECT_TRUE(capture.Contains("create encode thread [failed]"));
  EXPECT_TRUE(capture.Contains("create callback thread [failed]"));
  ASSERT_EQ(sr->Start("", 0, "d"), 0);
  Feed(sr.get(), orv::test::SyntheticSpeech(16000, 200), 320);
  ASSERT_EQ(sr->Stop(0), 0);
  // 200 ms make 10 records, so the failed starts left nothing behind that gets into this turn.
  EXPECT_EQ(CheckOpuRecords(listener.Data(), 16000), 10);
}

// A listener that does not return from a voice-data call: Stop waits for the
// callback thread only until the join time-out and leaves it; the
// recognizer is destroyed, and the thread, once the call returns, ends
// without touching it.
// Starts a "pcm" turn on a fresh recognizer and feeds it until `listener`
// holds its first voice data call (its latch `held`).
template <typename Listener>
void StartHeldTurn(ruksdk::Sr* sr, Listener* listener) {
  // The ASSERTs below end only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  sr->SetListener(listener);
  ASSERT_EQ(sr->SetParam("sr_param_encoder_type_str", "pcm", 8), 0);
  ASSERT_EQ(sr->Init("api.cfg", ""), 0);
  ASSERT_EQ(sr->Start("", 0, "d"), 0);
  // 400 ms of PCM are 12800 bytes, far more than one batch of at most 1000, so data is still
  // pending while the listener holds the thread.
  Feed(sr, orv::test::SyntheticSpeech(16000, 400), 320);
  ASSERT_TRUE(listener->held.Wait());
}

TEST(SrThreadTest, ACallbackThreadHeldInTheListenerIsLeftAfterTheJoinTimeOut) {
  class Holding : public RecordingSrListener {
   public:
    void OnVoiceData(const unsigned char*, int) override {
      held.Set();
      // The wait has a limit of its own, so the thread gets out even if the test ends early and
      // release is not set.
      release.Wait(std::chrono::seconds(10));
      returned.Set();
    }
    orv::test::Latch held, release, returned;
  } listener;
  LogCapture capture;
  // A static setting shared by all recognizers, so it has to be put back for the tests that
  // follow.
  ruksdk::SrImpl::SetJoinTimeoutMs(50);
  {
    // The recognizer lives in this inner block so that it is destroyed while its thread is still
    // inside the listener. The listener is declared outside and outlives it, and release is set
    // only after the block.
    SrPtr sr = MakeSr();
    ASSERT_NO_FATAL_FAILURE(StartHeldTurn(sr.get(), &listener));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(sr->Stop(0), 0);
    // Two seconds leave ample room above the 50 ms time-out yet stay well below the 10 seconds the
    // listener would hold.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_TRUE(capture.Contains("callback thread is held in a listener call, left to end on its own"));
    EXPECT_EQ(sr->GetState(), 0);
  }
  ruksdk::SrImpl::SetJoinTimeoutMs(ruksdk::SrImpl::kDefaultJoinTimeoutMs);
  listener.release.Set();
  EXPECT_TRUE(listener.returned.Wait());
  EXPECT_EQ(listener.Count('E'), 0);  // nothing more after the call the thread was left in
}

// The thread left in a listener call is not handed the next turn: that turn
// runs on a new thread and ends normally.
TEST(SrThreadTest, TheTurnAfterALeftThreadRunsOnANewOne) {
  class HoldingOnce : public RecordingSrListener {
   public:
    // Kernel thread ids, which a new thread does not take over from one
    // that just ended (thread handles may be).
    void OnVoiceData(const unsigned char* data, int length) override {
      // The exchange lets just the first call hold. That call returns without recording its data,
      // so the D events counted later come from the second turn.
      if (!holding.exchange(true)) {
        holder = gettid();
        held.Set();
        release.Wait(std::chrono::seconds(10));
        returned.Set();
        return;
      }
      later.store(gettid());
      RecordingSrListener::OnVoiceData(data, length);
    }
    std::atomic<bool> holding{false};
    orv::test::Latch held, release, returned;
    pid_t holder = 0;
    std::atomic<pid_t> later{0};
  } listener;
  LogCapture capture;
  ruksdk::SrImpl::SetJoinTimeoutMs(50);
  SrPtr sr = MakeSr();
  ASSERT_NO_FATAL_FAILURE(StartHeldTurn(sr.get(), &listener));
  EXPECT_EQ(sr->Stop(0), 0);
  // Put back before the second turn, whose Stop should have the full time to join its threads
  // normally.
  ruksdk::SrImpl::SetJoinTimeoutMs(ruksdk::SrImpl::kDefaultJoinTimeoutMs);
  listener.release.Set();
  ASSERT_TRUE(listener.returned.Wait());
  ASSERT_EQ(sr->Start("", 0, "d"), 0);
  Feed(sr.get(), orv::test::SyntheticSpeech(16000, 400), 320);
  ASSERT_EQ(sr->Stop(0), 0);
  // Exactly one E: the second turn reported its end and the thread left behind did not.
  EXPECT_EQ(listener.Count('E'), 1);
  EXPECT_GT(listener.Count('D'), 0);
  // Zero would mean that no later call came, and the comparison with holder would then pass
  // without proving anything.
  EXPECT_NE(listener.later.load(), 0);
  EXPECT_NE(listener.later.load(), listener.holder);
}

TEST(SrThreadTest, EncoderChangeDuringATurnAppliesFromTheNextTurn) {
  LogCapture capture;
  SrPtr sr = MakeSr();
  RecordingSrListener listener;
  sr->SetListener(&listener);
  ASSERT_EQ(sr->Init("api.cfg", ""), 0);
  const auto audio = orv::test::SyntheticSpeech(16000, 400);
  ASSERT_EQ(sr->Start("", 0, "d"), 0);
  Feed(sr.get(), audio, 320);
  // Both settings change in the middle of the turn, between two equal feeds of 400 ms.
  ASSERT_EQ(sr->SetParam("sr_param_encoder_type_str", "pcm", 8), 0);
  sr->SetParam("sr_param_is_need_voice", "false", 8);
  Feed(sr.get(), audio, 320);
  ASSERT_EQ(sr->Stop(0), 0);
  // 20 records from each feed: the second half is still delivered, and still as "opu".
  EXPECT_EQ(CheckOpuRecords(listener.Data(), 16000), 40);
  // A fresh listener keeps the first turn's records out of the size checked at the end.
  RecordingSrListener second;
  sr->SetListener(&second);
  // Voice was switched off during the first turn, which would apply now and leave this turn
  // without data.
  sr->SetParam("sr_param_is_need_voice", "true", 8);
  ASSERT_EQ(sr->Start("", 0, "d"), 0);
  Feed(sr.get(), audio, 320);
  ASSERT_EQ(sr->Stop(0), 0);
  EXPECT_EQ(second.Data().size(), audio.size() * 2);
}

// A turn that follows closely runs on the threads of the one before; Release
// ends them at once.
TEST(SrThreadTest, CloseTurnsShareTheirThreadsAndReleaseEndsThem) {
  LogCapture capture;
  SrPtr sr = MakeSr();
  ASSERT_EQ(sr->Init("api.cfg", ""), 0);
  const int threads = orv::test::CountThreads();
  const auto audio = orv::test::SyntheticSpeech(16000, 200);
  RecordingSrListener turns[2];
  for (RecordingSrListener& listener : turns) {
    sr->SetListener(&listener);
    ASSERT_EQ(sr->Start("", 0, "d"), 0);
    Feed(sr.get(), audio, 320);
    ASSERT_EQ(sr->Stop(0), 0);
    EXPECT_EQ(CheckOpuRecords(listener.Data(), 16000), 10);
    EXPECT_EQ(listener.Summary(), "W S D E R{}/2");
  }
  const auto first = turns[0].Events();
  const auto second = turns[1].Events();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // W is the first event of each turn, so this compares the callback threads of the two turns.
  EXPECT_EQ(first.front().thread, second.front().thread);
  EXPECT_GT(orv::test::CountThreads(), threads);  // waiting for the next turn
  EXPECT_EQ(sr->Release(), 0);
  // A joined thread can stay listed for a moment; well inside the keep-alive,
  // so threads left to end by themselves still fail this.
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads, 150)) << orv::test::CountThreads() << " threads";
}

TEST(SrThreadTest, ManyTurnsOfEveryTypeAndStopModeLeaveNoThread) {
  LogCapture capture;
  SrPtr sr = MakeSr();
  RecordingSrListener listener;
  sr->SetListener(&listener);
  ASSERT_EQ(sr->Init("api.cfg", ""), 0);
  const int threads = orv::test::CountThreads();
  const auto audio = orv::test::SyntheticSpeech(16000, 60);
  const char* types[] = {"opus", "opu", "pcm", "none", "feat"};
  // With 5 types and 3 stop modes, which share no factor, the first 15 turns cover every pairing,
  // and 100 turns repeat each at least six times.
  for (int turn = 0; turn < 100; ++turn) {
    sr->SetParam("sr_param_encoder_type_str", types[turn % 5], 8);
    ASSERT_EQ(sr->Start("", 0, "d"), 0);
    Feed(sr.get(), audio, 320);
    ASSERT_EQ(sr->Stop(turn % 3), 0);
  }
  // Release is not called here, so the threads kept for a next turn have to end by themselves
  // within the wait.
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads));
}

}  // namespace
