/*
 * Replays labelled recordings as audio input and measures how long the engine takes to react. A
 * list file yields one TrackNode per usable line; reading its audio reports labels as their byte
 * positions are passed, and that moment is stamped as the recorder's time. Engine events stamp
 * rows of the same table, and stopping subtracts label times from event times and appends a result
 * line. List, table and result file are process-wide under one lock, which public functions take
 * and functions ending in Locked expect to be held. PerformanceMode drives the order: start, read
 * and report events, finish.
 */
#include "perf/performance.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <json/value.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/private_file.h"
#include "core/thread_safety.h"

namespace orv {

namespace {

constexpr const char* kTrackTag = "TRACK_MODULE";
constexpr const char* kLatencyTag = "TEST_LATENCY";
constexpr const char* kPerfTag = "DialogEngineImpl";

constexpr int kMaxFields = 20;
constexpr size_t kMaxFieldLength = 127;
constexpr int kMinFields = 14;
constexpr int64_t kBytesPerSecond = 32000;  // 16 kHz, 16-bit mono
// Has to equal the number of rows listed in kInitialRows. A surplus row would be zero-filled, thus
// type 0 and step 0 without a stamp, and StopLocked would then reject every test with wuw labels.
constexpr int kEventRows = 20;

// kEvent numbers the tracer knows.
constexpr int32_t kEvVadStart = 6;
constexpr int32_t kEvVadTimeout = 7;
constexpr int32_t kEvVadEnd = 8;
constexpr int32_t kEvWuw = 10;
constexpr int32_t kEvWuwEnd = 12;
constexpr int32_t kEvWuwLocalTrusted = 13;
constexpr int32_t kEvWuwConfirm = 14;
constexpr int32_t kEvAsrPartialResult = 18;
constexpr int32_t kEvAsrResult = 19;
constexpr int32_t kEvDialogResult = 23;

// The one lock over the tracker, the track module and every PerformanceMode.
Mutex& PerfMutex() {
  static Mutex* mutex = new Mutex;  // lives until process exit
  return *mutex;
}

// A steady clock keeps differences right when the wall clock is changed during a test.
int64_t MonotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Track module state

struct TrackModule {
  FILE* list = nullptr;
  std::string list_dir;
};

TrackModule& Module() {
  static TrackModule* module = new TrackModule;
  return *module;
}

void CloseListLocked() {
  TrackModule& module = Module();
  if (module.list != nullptr) {
    std::fclose(module.list);
    module.list = nullptr;
  }
}

// One line of the list without its line end; false at the end of the file.
bool ReadLine(FILE* file, std::string* line) {
  line->clear();
  int c;
  // Tells a blank line from the end of the file: a lone line feed gives true with an empty text,
  // and a last line without a line feed is still returned.
  bool any = false;
  while ((c = std::fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  return any;
}

int32_t InitListLocked(const char* list_path) {
  CloseListLocked();
  TrackModule& module = Module();
  const std::string path = list_path != nullptr ? list_path : "";
  const size_t slash = path.rfind('/');
  module.list_dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  module.list = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (module.list == nullptr) {
    LogE(kTrackTag, "[trackModuleGetNode] open file %s failed!", path.c_str());
    return -1;
  }
  LogI(kTrackTag, "opened Tlist file %s", path.c_str());
  std::string header;
  ReadLine(module.list, &header);
  return 0;
}

// Splits at tabs into at most kMaxFields fields of at most kMaxFieldLength
// characters; a carriage return or line feed ends the line.
std::vector<std::string> SplitFields(const std::string& line) {
  // Starts with one empty field and each tab adds another, so empty columns keep their index: "a",
  // tab, tab, "b" gives three fields.
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == '\r' || c == '\n') break;
    if (c == '\t') {
      if (static_cast<int>(fields.size()) == kMaxFields) break;
      fields.emplace_back();
      continue;
    }
    if (fields.back().size() < kMaxFieldLength) fields.back().push_back(c);
  }
  return fields;
}

// A label time whose byte position exists: finite, not negative, and not so
// large that the position overflows (half the limit: room for the float's
// rounding).
bool IsLabelTime(float seconds) {
  constexpr float kMaxSeconds = static_cast<float>(INT64_MAX / kBytesPerSecond / 2);
  return std::isfinite(seconds) && seconds >= 0.0f && seconds <= kMaxSeconds;
}

// Reads "[start][end]" seconds; 0, or -1 missing text, -2 empty text, -4
// fewer than two numbers (a time that is not finite, negative or too large
// for a byte position counts as none).
int32_t GetTime(const char* text, float* start, float* end) {
  if (text == nullptr) return -1;
  if (*text == '\0') return -2;
  std::vector<float> numbers;
  const char* p = text;
  while ((p = std::strchr(p, '[')) != nullptr) {
    const char* close = std::strchr(p + 1, ']');
    if (close == nullptr) break;
    // The copy ends at the bracket, so strtof cannot read on into what follows. "[0.5][1.25]"
    // gives 0.5 and 1.25.
    numbers.push_back(std::strtof(std::string(p + 1, close).c_str(), nullptr));
    p = close + 1;
  }
  // Checked before the outputs are written, so they stay unchanged on failure. Numbers after the
  // second are ignored.
  if (numbers.size() < 2 || !IsLabelTime(numbers[0]) || !IsLabelTime(numbers[1])) return -4;
  *start = numbers[0];
  *end = numbers[1];
  return 0;
}

void SetLabel(TrackLabel* label, float seconds, int32_t type) {
  label->seconds = seconds;
  // 1.5 seconds give byte 48000; a fraction of a byte is cut off. The cast is undefined for a
  // value outside int64_t, so callers pass only times that IsLabelTime accepted.
  label->bytes = static_cast<int64_t>(seconds * kBytesPerSecond);
  label->type = type;
  label->set = true;
}

// The node of one list line, its audio file not opened yet; null when the
// line gives none (logged).
std::unique_ptr<TrackNode> NodeFromLine(const std::string& line) {
  std::vector<std::string> fields = SplitFields(line);
  if (static_cast<int>(fields.size()) < kMinFields) return nullptr;
  auto node = std::make_unique<TrackNode>();
  node->path = fields[0];
  node->wuw_text = fields[1];
  node->asr_text = fields[2];
  LogI(kTrackTag, "filename %s kwstext %s asrtext %s", node->path.c_str(), node->wuw_text.c_str(),
       node->asr_text.c_str());
  // Fields 11 to 13 hold the kind, the wuw times and the speech times, which is why kMinFields is
  // 14. A kind that is neither "KWS" nor "ASR" becomes 3 and is treated as having wuw.
  const std::string& kind = fields[11];
  node->has_wuw = kind != "ASR";
  node->kind = kind == "KWS" ? 1 : kind == "ASR" ? 2 : 3;

  bool read_speech = true;
  if (node->has_wuw) {
    // A slash at the start of the wuw field means that the line gives no labels, so field 13 is
    // not read either.
    if (!fields[12].empty() && fields[12][0] == '/') {
      read_speech = false;  // no labels at all
    } else {
      float start = 0;
      float end = 0;
      int32_t rc = GetTime(fields[12].c_str(), &start, &end);
      if (rc != 0) {
        LogE(kTrackTag, "getTime failed %d", rc);
        return nullptr;
      }
      SetLabel(&node->labels[0], start, kTrackLabelWuwStart);
      SetLabel(&node->labels[1], end, kTrackLabelWuwEnd);
    }
  }
  if (read_speech) {
    float start = 0;
    float end = 0;
    int32_t rc = GetTime(fields[13].c_str(), &start, &end);
    // Unlike bad wuw times, bad speech times do not reject the line. The node still plays, but
    // labels 2 and 3 stay unset, and unless something else registers those positions StopLocked
    // ends the test with -1.
    if (rc != 0) {
      LogE(kTrackTag, "getTime failed %d", rc);
    } else {
      SetLabel(&node->labels[2], start, kTrackLabelSpeechStart);
      SetLabel(&node->labels[3], end, kTrackLabelSpeechEnd);
      LogI(kTrackTag, "[DEBUG][trackModule getNode] get pNode->bHaveWuw = %d", node->has_wuw ? 1 : 0);
    }
  }
  if (node->has_wuw) {
    LogI(kTrackTag, "[trackModuleGetNode] WSPBytes = %ld, WEPBytes = %ld", static_cast<long>(node->labels[0].bytes),
         static_cast<long>(node->labels[1].bytes));
  }
  LogI(kTrackTag, "[trackModuleGetNode] ASPBytes = %ld, AEPBytes = %ld", static_cast<long>(node->labels[2].bytes),
       static_cast<long>(node->labels[3].bytes));
  // Reading walks the labels in index order from here: 0 and 1 for wuw, then 2 and 3 for speech. A
  // node with speech labels alone starts at 2.
  if (node->has_wuw && node->labels[0].set) {
    node->next_label = 0;
  } else if (node->labels[2].set) {
    node->next_label = 2;
  }
  return node;
}

// Loops until a line gives a node whose audio file opens, so one bad line costs one test and not
// the whole list. At the end the list is closed, and further calls answer null until
// InitListLocked opens one again. The returned node owns its open file.
std::unique_ptr<TrackNode> GetNodeLocked() {
  TrackModule& module = Module();
  if (module.list == nullptr) return nullptr;
  std::string line;
  while (true) {
    if (!ReadLine(module.list, &line)) {
      LogI(kTrackTag, "[trackModuleGetNode] Tlist is used off!");
      CloseListLocked();
      return nullptr;
    }
    // A carriage return in front is a blank line of a list with CRLF line ends.
    if (line.empty() || line[0] == '#' || line[0] == '\r') continue;
    std::unique_ptr<TrackNode> node = NodeFromLine(line);
    if (node == nullptr) {
      // A bad line is skipped; the list goes on.
      LogE(kTrackTag, "getNode failed");
      continue;
    }
    node->file = std::fopen(node->path.c_str(), "rb");
    if (node->file == nullptr) {
      LogE(kTrackTag, "fopen performance file failed %s", node->path.c_str());
      continue;
    }
    return node;
  }
}

// Plays the file, then zeros until more than kTrackTrailingSilenceBytes of them were delivered,
// then closes the file and reports finished. Calls after that deliver 0 bytes and report finished
// again. At most one label comes out per call, so when a buffer spans two labels the second is
// reported by the next call.
int32_t ReadDataLocked(TrackNode* node, uint8_t* buffer, int32_t length, int32_t* label, bool* finished) {
  if (label != nullptr) *label = kTrackLabelNone;
  if (finished != nullptr) *finished = false;
  if (node == nullptr || buffer == nullptr || length <= 0) return 0;
  if (node->file == nullptr) {
    if (finished != nullptr) *finished = true;
    return 0;
  }
  int32_t delivered;
  if (node->file_ended) {
    std::memset(buffer, 0, static_cast<size_t>(length));
    node->silence_bytes += length;
    delivered = length;
  } else {
    delivered = static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(length), node->file));
    // A short read still delivers its bytes; the zeros start with the next call. A file that ends
    // exactly with the buffer is noticed one call later, and that call delivers 0 bytes.
    if (delivered < length) node->file_ended = true;
  }
  if (node->file_ended && node->silence_bytes > kTrackTrailingSilenceBytes) {
    if (finished != nullptr) *finished = true;
    std::fclose(node->file);
    node->file = nullptr;
    node->file_ended = false;
    node->silence_bytes = 0;
  }
  if (node->next_label >= 0) {
    // The position advances by the length asked for, during the silence too, so a label past the
    // end of the recording can still be reached. With 3200 bytes per call, a label at byte 48000
    // is reported by the fifteenth call.
    node->bytes_fed += length;
    const TrackLabel& next = node->labels[node->next_label];
    if (node->bytes_fed >= next.bytes) {
      if (label != nullptr) *label = next.type;
      LogI(kTrackTag, "[trackNodeReadData] Get Labeled pos %d", next.type);
      int following = node->next_label + 1;
      // An unset label ends the walk: without speech times it goes 0, 1, then -1.
      node->next_label = (following < 4 && node->labels[following].set) ? following : -1;
    }
  }
  return delivered;
}

// ---------------------------------------------------------------------------
// Latency tracer state

struct EventRow {
  int32_t type;
  bool used;
  // 0 is the wuw part, 1 the speech, 2 the dialog result. StopLocked indexes its two-element
  // position arrays with the step of type 0 rows, so those must stay at 0 or 1.
  int32_t step;
  int32_t event;
  // In the clock's unit, microseconds by default; it has a meaning only while the row is marked
  // used.
  int64_t time;
};

// Type 0 rows hold the recorder's label times, the other types engine events. Order matters, since
// StampLocked takes the first match. kEvVadStart and kEvVadEnd stand here for steps 0 and 1 under
// both type 0 and type 1, so it takes type and step together to tell whose time a row holds.
constexpr EventRow kInitialRows[kEventRows] = {
    {0, false, 0, kEvVadStart, 0},        {0, false, 0, kEvVadEnd, 0},
    {0, false, 1, kEvVadStart, 0},        {0, false, 1, kEvVadEnd, 0},
    {1, false, 0, kEvVadStart, 0},        {1, false, 0, kEvVadEnd, 0},
    {1, false, 0, kEvVadTimeout, 0},      {1, false, 0, kEvWuw, 0},
    {1, false, 0, 11, 0},                 {1, false, 0, kEvWuwEnd, 0},
    {1, false, 0, kEvWuwLocalTrusted, 0}, {2, false, 0, kEvWuwConfirm, 0},
    {2, false, 0, 15, 0},                 {1, false, 1, kEvVadStart, 0},
    {1, false, 1, kEvVadEnd, 0},          {1, false, 1, kEvVadTimeout, 0},
    {1, false, 1, kEvAsrResult, 0},       {1, false, 1, 20, 0},
    {1, false, 1, kEvAsrPartialResult, 0}, {1, false, 2, kEvDialogResult, 0},
};

struct Tracker {
  Tracker() { ResetRows(); }
  void ResetRows() { std::memcpy(rows, kInitialRows, sizeof(rows)); }

  // Borrowed: the node must outlive the measurement, and EndMeasurementLocked clears the pointer
  // before PerformanceMode frees the node.
  const TrackNode* node = nullptr;
  bool show_wuw = false;
  // Decides which row kEvVadStart and kEvVadEnd stamp in a test with wuw: 0 before the wuw event,
  // 1 after it, and 0 again once the dialog result is stamped.
  int32_t step = 0;
  bool speech_started = false;
  // Stays open across tests, so a result folder set meanwhile takes effect only after
  // CloseResultFileLocked.
  FILE* result_file = nullptr;
  std::string result_dir;
  std::string list_path;
  EventRow rows[kEventRows];
  LatencyClock clock;
};

Tracker& TrackerState() {
  static Tracker* tracker = new Tracker;
  return *tracker;
}

int64_t NowLocked() {
  Tracker& t = TrackerState();
  return t.clock ? t.clock() : MonotonicMicros();
}

// Stamps the first matching row; answers the row's step, or `step` when none
// matches. A negative step matches any.
int32_t StampLocked(int32_t type, int32_t step, int32_t event, int64_t time) {
  LogI(kLatencyTag, "try [DEBUG][calLatencyDoTracking stampNodeSetTime] eType = %d, step = %d, ev = %d", type, step,
       event);
  for (EventRow& row : TrackerState().rows) {
    if (row.event != event || row.type != type) continue;
    if (step >= 0 && row.step != step) continue;
    // A repeated event overwrites the earlier time, so the latest one counts.
    row.used = true;
    row.time = time;
    LogI(kLatencyTag, "[DEBUG][calLatencyDoTracking stampNodeSetTime] eType = %d, step = %d, ev = %d", type,
         row.step, event);
    return row.step;
  }
  return step;
}

void SetClockLocked(LatencyClock clock) { TrackerState().clock = std::move(clock); }

void SetFilePathsLocked(const char* list_path, const char* result_dir) {
  Tracker& t = TrackerState();
  if (list_path != nullptr && *list_path != '\0') t.list_path = list_path;
  if (result_dir != nullptr && *result_dir != '\0') t.result_dir = result_dir;
}

int32_t StartLocked(const TrackNode* node) {
  Tracker& t = TrackerState();
  t.show_wuw = false;
  LogI(kLatencyTag, "[DEBUG][calLatencyStart] Enter : show uwu %d, pNode->bHaveWuw = %d", 0,
       node != nullptr && node->has_wuw ? 1 : 0);
  if (node != nullptr) {
    t.node = node;
    t.show_wuw = node->has_wuw;
  } else {
    LogW(kLatencyTag, "Track node is NULL.");
    // Without a node there are no labels to pass, yet StopLocked insists on both speech positions.
    // They are stamped with the current time instead, so the speech latencies then count from this
    // start.
    const int64_t now = NowLocked();
    for (int32_t event : {kEvVadStart, kEvVadEnd}) {
      LogI(kLatencyTag, "[DEBUG][calLatencyDoTracking stampNodeSetTime] eType = %d, step = 1, ev = %d", 0, event);
      StampLocked(0, 1, event, now);
    }
  }
  const std::string path = t.result_dir + "/result.txt";
  LogI(kLatencyTag, "profile result file is %s", path.c_str());
  if (t.result_file == nullptr) {
    WarnIfOpenToOthers(t.result_dir, kLatencyTag);
    t.result_file = OpenPrivateFile(path, "a+");
    if (t.result_file == nullptr) {
      LogI(kLatencyTag, "[DEBUG][calLatencyStart] result file open failed.");
      return kOrvErrDirAccess;
    }
    LogI(kLatencyTag, "[DEBUG][calLatencyStart] write header");
    std::fputs(kLatencyResultHeader, t.result_file);
    std::fflush(t.result_file);
  }
  LogI(kLatencyTag, "[DEBUG][calLatencyStart] Exit : show uwu %d", t.show_wuw ? 1 : 0);
  return 0;
}

// Chooses the step first, because one event number can stand in several rows, then stamps. In a
// type 1 test with wuw, kEvVadStart goes to step 0, kEvWuw moves on to 1, the next kEvVadStart
// goes to step 1, and kEvDialogResult answers 2, which returns to 0. Without wuw, kEvVadStart and
// kEvVadEnd go to step 1 throughout.
void DoTrackingLocked(int32_t type, int32_t event) {
  Tracker& t = TrackerState();
  const int64_t now = NowLocked();
  int32_t stamped;
  switch (event) {
    case kEvVadStart:
      t.speech_started = true;
      stamped = StampLocked(type, t.show_wuw ? t.step : 1, event, now);
      break;
    case kEvVadEnd:
      stamped = StampLocked(type, t.show_wuw ? t.step : 1, event, now);
      break;
    case kEvWuw:
    case kEvWuwLocalTrusted:
    case kEvWuwConfirm:
      stamped = StampLocked(type, 0, event, now);
      t.step = 1;
      break;
    case kEvAsrPartialResult:
      if (!t.speech_started) {
        LogI(kLatencyTag, "[DEBUG][calLatencyDoTracking] show uwu %d", t.show_wuw ? 1 : 0);
        return;
      }
      // Only the first partial result after each speech start counts.
      stamped = StampLocked(type, -1, event, now);
      t.speech_started = false;
      break;
    default:
      stamped = StampLocked(type, -1, event, now);
      break;
  }
  if (stamped == 2) {
    t.step = 0;
  } else {
    LogI(kLatencyTag, "[DEBUG][calLatencyDoTracking] show uwu %d", t.show_wuw ? 1 : 0);
  }
}

int32_t RegisterNotedPosLocked(int32_t flag, int32_t type) {
  Tracker& t = TrackerState();
  if (flag != 0 || type == kTrackLabelNone) {
    LogE(kLatencyTag, "register with wrong param list.");
    return -1;
  }
  if (type < kTrackLabelWuwStart || type > kTrackLabelSpeechEnd) return -2;
  // Relies on both wuw labels being numbered below the speech labels. kTrackLabelSpeechEnd gives
  // step 1 and kEvVadEnd, the row that StopLocked reads into end_pos[1].
  const int32_t step = type <= kTrackLabelWuwEnd ? 0 : 1;
  const int32_t event = (type == kTrackLabelWuwStart || type == kTrackLabelSpeechStart) ? kEvVadStart : kEvVadEnd;
  LogI(kLatencyTag, "[DEBUG][calLatencyRegisterNotedPos] Pre show uwu %d, eCheckStep = %d", t.show_wuw ? 1 : 0, step);
  StampLocked(0, step, event, NowLocked());
  LogI(kLatencyTag, "[DEBUG][calLatencyRegisterNotedPos] show uwu %d, eCheckStep = %d", t.show_wuw ? 1 : 0, step);
  return 0;
}

// Clears the finished test's stamps and forgets its node.
void EndMeasurementLocked() {
  Tracker& t = TrackerState();
  t.ResetRows();
  t.show_wuw = false;
  t.node = nullptr;
}

// Works in two passes: the first collects the label times and gives up with -1 if a needed one is
// missing, the second subtracts them from the event times. Every way out goes through
// EndMeasurementLocked, so afterwards the tracker holds neither stamps nor node, whether or not a
// line was written.
int32_t StopLocked() {
  Tracker& t = TrackerState();
  int64_t start_pos[2] = {0, 0};
  int64_t end_pos[2] = {0, 0};
  bool have_start[2] = {false, false};
  bool have_end[2] = {false, false};
  for (int i = 0; i < kEventRows; ++i) {
    const EventRow& row = t.rows[i];
    if (row.type != 0) continue;
    LogI(kLatencyTag, "List[%d] step %d isuse %d", i, row.step, row.used ? 1 : 0);
    // A label row without a stamp is accepted only for step 0 of a test without wuw.
    if (row.used) {
      if (row.event == kEvVadStart) {
        start_pos[row.step] = row.time;
        have_start[row.step] = true;
      } else if (row.event == kEvVadEnd) {
        end_pos[row.step] = row.time;
        have_end[row.step] = true;
      }
    } else if (!(row.step == 0 && !t.show_wuw)) {
      LogE(kLatencyTag, "Labels in resource file are wrong. index = %d", i);
      EndMeasurementLocked();
      return -1;
    }
  }
  for (int step = t.show_wuw ? 0 : 1; step <= 1; ++step) {
    if (!have_start[step]) {
      LogE(kLatencyTag, "Looses at least one Start Point label in resource file.");
      EndMeasurementLocked();
      return -1;
    }
  }
  for (int step = t.show_wuw ? 0 : 1; step <= 1; ++step) {
    if (!have_end[step]) {
      LogE(kLatencyTag, "Looses at least one End Point label in resource file.");
      EndMeasurementLocked();
      return -1;
    }
  }

  // Each stays 0 when its event never came, so a 0 in the result can also mean a lost event.
  long long kwssp = 0, kwsep = 0, kws = 0, asrsp = 0, asrep = 0, asr = 0, dm = 0, asrfirstp = 0;
  for (int i = 0; i < kEventRows; ++i) {
    EventRow& row = t.rows[i];
    LogI(kLatencyTag, "[DEBUG][calLatencyStop] list[%d]: eType = %d, step = %d, ev = %d", i, row.type, row.step,
         row.event);
    if (row.type == 0) {
      row = EventRow{row.type, false, row.step, row.event, 0};
      continue;
    }
    if (!row.used) {
      LogW(kLatencyTag, "Lost event : %d", row.event);
      continue;
    }
    const long long time = row.time;
    // The event's time against the recorder position `pos`, logged as the event `name`.
    auto since = [time](const char* name, int64_t pos) {
      LogI(kLatencyTag, "%s event time %lld recorder time %lld", name, time, static_cast<long long>(pos));
      // A speech end at 5000000 and a final result at 5420000 give 420000, which is 420 ms with
      // the default clock. An event earlier than its label gives a negative value.
      return time - pos;
    };
    if (t.show_wuw && row.step == 0) {
      if (row.event == kEvWuw) {
        kwssp = since("kEventWuw", start_pos[0]);
      } else if (row.event == kEvWuwEnd) {
        kwsep = since("kEventWuwEnd", end_pos[0]);
      } else if (row.event == kEvWuwLocalTrusted || row.event == kEvWuwConfirm) {
        kws = since("kEventWuwTrust or kEventWuwConfirm", end_pos[0]);
      }
    } else if (row.step == 1) {
      if (row.event == kEvVadStart) {
        asrsp = since("kEventVadStart", start_pos[1]);
      } else if (row.event == kEvAsrPartialResult) {
        asrfirstp = since("kEventAsrPartialResult", start_pos[1]);
      } else if (row.event == kEvVadTimeout || row.event == kEvVadEnd) {
        asrep = since("kEventVadEnd", end_pos[1]);
      } else if (row.event == kEvAsrResult) {
        asr = since("kEventAsrResult", end_pos[1]);
      }
    } else if (row.step == 2 && row.event == kEvDialogResult) {
      dm = time - end_pos[1];
    }
    row.used = false;
    row.time = 0;
  }
  LogI(kLatencyTag, "[LATENCY]KWSSP : %ld", static_cast<long>(kwssp));
  LogI(kLatencyTag, "[LATENCY]KWSEP : %ld", static_cast<long>(kwsep));
  LogI(kLatencyTag, "[LATENCY]KWSFE : %ld", 0L);
  LogI(kLatencyTag, "[LATENCY]KWS   : %ld", static_cast<long>(kws));
  LogI(kLatencyTag, "[LATENCY]ASRSP : %ld", static_cast<long>(asrsp));
  LogI(kLatencyTag, "[LATENCY]ASREP : %ld", static_cast<long>(asrep));
  LogI(kLatencyTag, "[LATENCY]ASRFE : %ld", 0L);
  LogI(kLatencyTag, "[LATENCY]ASR   : %ld", static_cast<long>(asr));
  LogI(kLatencyTag, "[LATENCY]DM    : %ld", static_cast<long>(dm));
  LogI(kLatencyTag, "[LATENCY]ASRFIRSTP    : %ld", static_cast<long>(asrfirstp));
  if (t.result_file != nullptr) {
    const TrackNode* node = t.node;
    // The values must keep the column order of kLatencyResultHeader, where KwsFE and AsrFE are
    // fixed at 0. Texts from a list line cannot break the columns, as they were split at tabs.
    std::fprintf(t.result_file, "%s\t%s\t%s\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\n",
                 node != nullptr ? node->path.c_str() : "", node != nullptr ? node->wuw_text.c_str() : "",
                 node != nullptr ? node->asr_text.c_str() : "", kwssp, kwsep, 0LL, kws, asrsp, asrep, 0LL, asr, dm,
                 asrfirstp);
    std::fflush(t.result_file);
  }
  EndMeasurementLocked();
  return 0;
}

void CloseResultFileLocked() {
  Tracker& t = TrackerState();
  if (t.result_file != nullptr) {
    std::fclose(t.result_file);
    t.result_file = nullptr;
  }
}

// payload.result of a recognition text, as text; empty when there is none.
std::string PartialResultText(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root)) return std::string();
  const Json::Value* payload = JsonMember(root, "payload");
  const Json::Value* result = payload != nullptr ? JsonMember(*payload, "result") : nullptr;
  std::string out;
  if (result == nullptr || result->isObject() || result->isArray() || !JsonAsString(*result, &out)) return {};
  return out;
}

}  // namespace

const char kLatencyResultHeader[] =
    "FILE\tKwsWord\tAsrText\tKwsStart\tKwsEnd\tKwsFE\tKwsConfirm\tAsrStart\tAsrEnd\tAsrFE\tAsrFinal\tDialog\tAsrFirst\n";

TrackNode::~TrackNode() {
  if (file != nullptr) std::fclose(file);
}

int32_t trackModuleInit(const char* list_path) {
  MutexLock lock(PerfMutex());
  return InitListLocked(list_path);
}

std::unique_ptr<TrackNode> trackModuleGetNode() {
  MutexLock lock(PerfMutex());
  return GetNodeLocked();
}

void trackModuleClose() {
  MutexLock lock(PerfMutex());
  CloseListLocked();
}

int32_t trackNodeReadData(TrackNode* node, uint8_t* buffer, int32_t length, int32_t* label, bool* finished) {
  MutexLock lock(PerfMutex());
  return ReadDataLocked(node, buffer, length, label, finished);
}

void calLatencySetClock(LatencyClock clock) {
  MutexLock lock(PerfMutex());
  SetClockLocked(std::move(clock));
}

void calLatencySetFilePaths(const char* list_path, const char* result_dir) {
  MutexLock lock(PerfMutex());
  SetFilePathsLocked(list_path, result_dir);
}

// The tracker keeps the pointer, so the caller has to keep the node alive until calLatencyStop.
int32_t calLatencyStart(const TrackNode* node) {
  MutexLock lock(PerfMutex());
  return StartLocked(node);
}

void calLatencyDoTracking(int32_t type, int32_t event) {
  MutexLock lock(PerfMutex());
  DoTrackingLocked(type, event);
}

int32_t calLatencyRegisterNotedPos(int32_t flag, int32_t type) {
  MutexLock lock(PerfMutex());
  return RegisterNotedPosLocked(flag, type);
}

int32_t calLatencyStop() {
  MutexLock lock(PerfMutex());
  return StopLocked();
}

void calLatencyCloseResultFile() {
  MutexLock lock(PerfMutex());
  CloseResultFileLocked();
}

// ---------------------------------------------------------------------------
// PerformanceMode

PerformanceMode::~PerformanceMode() { EndTest(); }

// The object's first call opens the list and each later one takes the next node, so list_path is
// used once per object. kErrFinished means that there is no test to run, also when the list cannot
// be opened; active_ is set even then, so this object does not try to open it again.
int32_t PerformanceMode::StartDialog(const char* list_path, const std::string& save_path, int32_t* vad_mode) {
  MutexLock lock(PerfMutex());
  // A test that never reached its last event is dropped.
  if (node_ != nullptr) {
    // The tracker may still point to the node, so it has to let go before the node is freed.
    EndMeasurementLocked();
    node_.reset();
  }
  if (!active_) {
    active_ = true;
    if (InitListLocked(list_path) != 0) {
      LogE(kPerfTag, "DialogEngineImpl::StartDialog : Read file %s failed.", list_path != nullptr ? list_path : "");
      return kErrFinished;
    }
  }
  SetFilePathsLocked(save_path.c_str(), save_path.c_str());
  node_ = GetNodeLocked();
  if (node_ == nullptr) {
    LogE(kPerfTag, "End Processiong ===> file nodes used off.");
    CloseResultFileLocked();
    return kErrFinished;
  }
  if (vad_mode != nullptr) *vad_mode = node_->kind == 2 ? 0 : 2;
  int32_t rc = StartLocked(node_.get());
  if (rc != 0) {
    LogE(kPerfTag, "calLatencyStart failed %d", rc);
    EndMeasurementLocked();
    node_.reset();
  }
  return rc;
}

bool PerformanceMode::IsActive() const {
  MutexLock lock(PerfMutex());
  return active_;
}

int32_t PerformanceMode::ReadAudio(void* buffer, int32_t length) {
  MutexLock lock(PerfMutex());
  if (buffer == nullptr || length <= 0 || node_ == nullptr) return 0;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  // Zeroed first, so bytes past the returned count are silence: asking for 3200 with 1000 left in
  // the file returns 1000 and leaves 2200 zero bytes.
  std::memset(bytes, 0, static_cast<size_t>(length));
  int32_t total = 0;
  while (total < length) {
    int32_t label = kTrackLabelNone;
    bool finished = false;
    const int32_t got = ReadDataLocked(node_.get(), bytes + total, length - total, &label, &finished);
    // The label is stamped with the time of this read, so latencies count from when the audio
    // around the label is handed over.
    if (label != kTrackLabelNone) RegisterNotedPosLocked(0, label);
    const bool file_ended = got < length - total;
    total += got;
    if (finished || file_ended) {
      LogI(kPerfTag, "end of file");
      break;
    }
  }
  return total;
}

void PerformanceMode::OnEvent(int32_t event, bool finish, const std::string& asr_text) {
  MutexLock lock(PerfMutex());
  if (event != kEvAsrPartialResult) {
    DoTrackingLocked(1, event);
  } else {
    // An event with an empty text is not tracked, so it does not use up the one partial result
    // that counts per speech start.
    const std::string text = PartialResultText(asr_text);
    if (!text.empty()) {
      LogI(kPerfTag, "text=%s", text.c_str());
      DoTrackingLocked(1, event);
    }
  }
  if (finish) {
    // StopLocked drops the tracker's pointer on success and on failure, which is why the node can
    // be freed right after.
    StopLocked();
    node_.reset();
  }
}

void PerformanceMode::EndTest() {
  MutexLock lock(PerfMutex());
  // Without a running test nothing is touched, so destroying an idle object leaves the measurement
  // of another one alone. A running test is dropped without a result line.
  if (node_ == nullptr) return;
  EndMeasurementLocked();
  node_.reset();
}

}  // namespace orv
