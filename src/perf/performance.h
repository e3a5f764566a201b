// Performance measurement mode: how long the SDK takes to react to labelled
// speech.
//
// The track module ("TRACK_MODULE") reads a test list (a header line, then one
// tab-separated test per line: audio path, wake word, text, ..., kind, wake
// word times, speech times) and feeds each test's raw 16 kHz 16-bit mono
// audio in place of the microphone, reporting the labelled positions (wake
// word start 2 and end 3, speech start 4 and end 5) as they are reached. The
// latency tracer ("TEST_LATENCY") stamps those positions and the matching
// dialog events; when the dialog ends it logs the differences as "[LATENCY]"
// lines and appends one row to "result.txt" in the result directory.
//
// Times are microseconds from a monotonic clock (only differences are
// written); tests inject their own clock.
//
// Ownership: a TrackNode owns its open audio file (closed when the node is
// destroyed). PerformanceMode (the dialog engine's handle on the mode) owns
// the current node and frees it at the dialog's end, at cancel and release.
//
// Thread-safety: one lock guards the process-wide tracker, the track module
// and PerformanceMode; the audio reader (audio manager's thread) and the
// stamps (dialog event thread) may run at once.
#ifndef ORV_PERF_PERFORMANCE_H_
#define ORV_PERF_PERFORMANCE_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/orv_codes.h"

namespace orv {

// Label types reported by trackNodeReadData; 1 means no label was reached.
enum TrackLabelType : int32_t {
  kTrackLabelNone = 1,
  kTrackLabelWuwStart = 2,
  kTrackLabelWuwEnd = 3,
  kTrackLabelSpeechStart = 4,
  kTrackLabelSpeechEnd = 5,
};

struct TrackLabel {
  float seconds = 0;
  int64_t bytes = 0;  // seconds x 32000, truncated (16 kHz, 2 bytes a sample)
  int32_t type = kTrackLabelNone;
  bool set = false;
};

// One test of the list.
struct TrackNode {
  TrackNode() = default;
  ~TrackNode();
  TrackNode(const TrackNode&) = delete;
  TrackNode& operator=(const TrackNode&) = delete;

  bool has_wuw = true;
  int32_t kind = 3;  // 1 "KWS", 2 "ASR", 3 other
  std::string path;
  std::string wuw_text;
  std::string asr_text;
  TrackLabel labels[4];  // wake word start, wake word end, speech start, speech end
  int next_label = -1;   // index into labels; -1: none left
  int64_t bytes_fed = 0;
  FILE* file = nullptr;
  bool file_ended = false;
  int64_t silence_bytes = 0;
};

// Silence delivered after a test's audio before it counts as finished (2 s).
constexpr int64_t kTrackTrailingSilenceBytes = 64000;

// ---- Track module (process-wide list) ------------------------------------

// Opens the list (closing an open one) and skips its header; 0, or -1 when it
// cannot be opened.
int32_t trackModuleInit(const char* list_path);
// The next test with its audio file open, or null at the end of the list. A
// line that gives no test (too few fields, bad times, an audio file that
// cannot be opened) is logged and skipped.
std::unique_ptr<TrackNode> trackModuleGetNode();
// Closes the list, if open.
void trackModuleClose();
// Fills `buffer` with test audio (silence after the file's end); answers the
// bytes delivered. `label` gets the label type reached (1 none); `finished`
// is set once the file and its trailing silence are used up.
int32_t trackNodeReadData(TrackNode* node, uint8_t* buffer, int32_t length, int32_t* label, bool* finished);

// ---- Latency tracer (process-wide) ----------------------------------------

// Microseconds, monotonic.
using LatencyClock = std::function<int64_t()>;
// Replaces the tracer's clock (empty: the monotonic default).
void calLatencySetClock(LatencyClock clock);

// Remembers each path that is not empty.
void calLatencySetFilePaths(const char* list_path, const char* result_dir);
// Starts measuring `node` (may be null; not owned, it must outlive the
// measurement); 0, or 240021 when the result file cannot be opened.
int32_t calLatencyStart(const TrackNode* node);
// Stamps the moment of dialog event `event` of type `type`.
void calLatencyDoTracking(int32_t type, int32_t event);
// Stamps a reached label position; -1 for a wrong call, -2 for a type outside
// 2..5.
int32_t calLatencyRegisterNotedPos(int32_t flag, int32_t type);
// Computes, logs and appends the test's latencies; 0, or -1 when labels are
// missing (no row). Either way the test's stamps are cleared.
int32_t calLatencyStop();
void calLatencyCloseResultFile();

// The result file's header line.
extern const char kLatencyResultHeader[];

// ---- The dialog engine's handle on the mode -------------------------------

class PerformanceMode {
 public:
  static constexpr int32_t kErrFinished = kOrvErrPerformance;  // list unreadable or used up

  PerformanceMode() = default;
  ~PerformanceMode();
  PerformanceMode(const PerformanceMode&) = delete;
  PerformanceMode& operator=(const PerformanceMode&) = delete;

  // At a dialog start in performance mode: opens the list on the first call,
  // takes the next test and starts measuring it. `*vad_mode` becomes 0 for a
  // speech-only test, else 2. 0; 240130 when the list cannot be read or is
  // used up; or the tracer's start code.
  int32_t StartDialog(const char* list_path, const std::string& save_path, int32_t* vad_mode);
  // Whether the file mode was switched on by a start (it stays on).
  bool IsActive() const;
  // Refills `buffer` (the `length` bytes the application delivered) from the
  // current test; answers the bytes read.
  int32_t ReadAudio(void* buffer, int32_t length);
  // A delivered dialog event; `asr_text` is the recognition text (read only
  // for partial results). At the dialog's last event the test is measured
  // and its node freed.
  void OnEvent(int32_t event, bool finish, const std::string& asr_text);
  // Frees the current test (cancel, release) without a row.
  void EndTest();

 private:
  bool active_ = false;                // guarded by the mode's lock
  std::unique_ptr<TrackNode> node_;    // guarded by the mode's lock
};

}  // namespace orv

#endif  // ORV_PERF_PERFORMANCE_H_
