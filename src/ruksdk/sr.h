// The recognizer interface of the local engine and its callback interface.
//
// The recognizer does no decoding: per turn it queues the recorded 16-bit
// mono frames, optionally encodes them ("opus", "opu", raw "pcm" or nothing)
// and reports voice start, voice data in batches, voice end and one closing
// result whose text is empty or "{}".
//
// Result codes: 0 success; 101 resource file missing at Init; 103 bad
// argument, refused parameter or unknown encoder name; 104 unsupported audio
// mode; 106 call not allowed in the current state (and GetResult in parallel
// mode); 306 a worker thread could not be started.
//
// Thread-safety: Init, Start, UpdateAudioData, Stop and Release are
// serialised by the recognizer's state mutex; GetState, the parameter calls,
// SetAudioMode and SetListener take no lock and are meant for the thread that
// starts and stops (parameter calls are guarded internally, so a change
// during a turn is safe and applies from the next Start).
#ifndef ORV_RUKSDK_SR_H_
#define ORV_RUKSDK_SR_H_

namespace ruksdk {

constexpr int kSrResourceMissing = 101;
constexpr int kSrBadArgument = 103;
constexpr int kSrBadAudioMode = 104;
constexpr int kSrInvalidState = 106;
constexpr int kSrThreadFailed = 306;

// Recognizer states.
constexpr int kSrStateUninitialised = -1;
constexpr int kSrStateIdle = 0;
constexpr int kSrStateStarted = 1;

// Audio modes of SetAudioMode: 1 is 8 kHz framing, 5 is 16 kHz framing.
constexpr int kSrAudioMode8k = 1;
constexpr int kSrAudioMode16k = 5;

// Stop modes: abort drops what is queued; any other value drains; time-out
// drains and marks the closing result as a time-out.
constexpr int kSrStopDrain = 0;
constexpr int kSrStopAbort = 1;
constexpr int kSrStopTimeout = 2;

// Called on the recognizer's callback thread, never under a recognizer lock.
// A callback must not call Start, Stop, UpdateAudioData or Release.
class SrListener {
 public:
  SrListener() = default;
  virtual ~SrListener() = default;
  SrListener(const SrListener&) = delete;
  SrListener& operator=(const SrListener&) = delete;

  virtual void OnVoiceStart() = 0;
  // Encoded packets or pages, or raw 16-bit little-endian PCM; valid only
  // during the call.
  virtual void OnVoiceData(const unsigned char* data, int length) = 0;
  virtual void OnVoiceEnd() = 0;
  // State 1 partial, 2 final or empty, 0 time-out.
  virtual void OnSrResult(const char* text, int state) = 0;
  virtual void OnDebugWavPath(const char* path) = 0;
};

class Sr {
 public:
  Sr() = default;
  virtual ~Sr() = default;
  Sr(const Sr&) = delete;
  Sr& operator=(const Sr&) = delete;

  virtual int GetState() = 0;
  virtual int SetParam(const char* name, const char* value, int length) = 0;
  virtual int GetParam(const char* name, char* buffer, int length) = 0;
  virtual int Reserved1() { return 0; }
  virtual int Reserved2() { return 0; }
  virtual int Reserved3() { return 0; }
  virtual int Reserved4() { return 0; }
  virtual int SetAudioMode(int mode) = 0;
  virtual void Reserved5() {}
  virtual void SetListener(SrListener* listener) = 0;
  virtual int Init(const char* name, const char* dir) = 0;
  virtual int Start(const char* grammar, int flag, const char* dump_name) = 0;
  virtual int UpdateAudioData(const short* samples, int count) = 0;
  virtual int GetResult() = 0;
  virtual int Reserved6() { return 0; }
  virtual int Stop(int mode) = 0;
  virtual int Release() = 0;

  // A recognizer configured from the "sr" object of the file at `config_path`.
  static Sr* Create(const char* config_path);
  // Deletes `*sr` (when not null) and clears the pointer.
  static void Destroy(Sr** sr);
};

// The object-storage upload hook: a process-wide object whose operations do
// nothing; all but the first answer 0.
class Zu {
 public:
  Zu() = default;
  virtual ~Zu() = default;
  Zu(const Zu&) = delete;
  Zu& operator=(const Zu&) = delete;

  virtual void Reserved0() {}
  virtual int Reserved1() { return 0; }
  virtual int Reserved2() { return 0; }
  virtual int Reserved3() { return 0; }
  virtual int OnModuleStart(int module, const char* channel) = 0;
  virtual int OnModuleData(int module, const char* channel, const short* samples, int count) = 0;
  virtual int Reserved4() { return 0; }
  virtual int OnModuleStop(int module, const char* channel) = 0;
  virtual int Reserved5() { return 0; }
  virtual int SetParam(const char* name, const char* value, int length) = 0;
  virtual int GetParam(const char* name, char* buffer, int length) = 0;

  static Zu* GetInstance();
  static void DestroyInstance();
};

}  // namespace ruksdk

#endif  // ORV_RUKSDK_SR_H_
