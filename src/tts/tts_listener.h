// The application's synthesis callbacks and the listener through which every
// part of the synthesis side reports back.
//
// The player sends task events, the audio player sends audio data and volume
// levels; the one process-wide listener (TtsListener()) forwards each report
// to the callback record the interface installs. The user data handed to the
// callbacks is the listener's own word, which nothing sets: always null.
//
// Thread-safety: every operation may be called from any thread, also while
// the callbacks are replaced (the pointers are atomic). The callbacks run on
// the reporting thread: events on the handle's routine thread or the
// controlling thread, data and volume on the thread that delivers audio (the
// cloud receive thread), so they must be safe to call from several threads.
#ifndef ORV_TTS_TTS_LISTENER_H_
#define ORV_TTS_TTS_LISTENER_H_

#include <atomic>
#include <cstdint>

namespace CorvTts {

typedef void (*TtsEventCallback)(void* user_data, int event, const char* task_id, int code);
// Audio bytes and information text belong to the caller; they are valid for
// the call only.
typedef void (*TtsDataCallback)(void* user_data, const char* info, int info_len, const char* audio, int audio_len,
                                const char* task_id);
typedef void (*TtsVolumeCallback)(void* user_data, int volume, int reserved);
typedef void (*TtsExtraCallback)(void* user_data, int64_t handle, intptr_t a, intptr_t b, intptr_t c, intptr_t d);

// The application's callback record, in this order. Words after the four
// pointers (the caller's user data) are not read.
struct TtsCallbacks {
  TtsEventCallback event;
  TtsDataCallback data;
  TtsVolumeCallback volume;
  TtsExtraCallback extra;  // installed, never called
  void* user_data;
};

class TextToSpeechListener {
 public:
  virtual ~TextToSpeechListener() = default;
  virtual void OnEvent(int64_t handle, int event, const char* task_id, int code) = 0;
  virtual void OnData(int64_t handle, const char* info, int info_len, const char* audio, int audio_len,
                      const char* task_id) = 0;
  virtual void OnVolume(int64_t handle, int volume, int reserved) = 0;
  virtual void OnExtra(int64_t handle, intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0;
  virtual void SetCallbacks(const TtsCallbacks* callbacks) = 0;
};

// Forwards each report to the installed callback; a report whose callback is
// null does nothing. The handle is dropped except for the extra callback.
class TextToSpeechListenerImpl : public TextToSpeechListener {
 public:
  TextToSpeechListenerImpl() = default;
  ~TextToSpeechListenerImpl() override {}
  TextToSpeechListenerImpl(const TextToSpeechListenerImpl&) = delete;
  TextToSpeechListenerImpl& operator=(const TextToSpeechListenerImpl&) = delete;

  void OnEvent(int64_t handle, int event, const char* task_id, int code) override;
  void OnData(int64_t handle, const char* info, int info_len, const char* audio, int audio_len,
              const char* task_id) override;
  void OnVolume(int64_t handle, int volume, int reserved) override;
  void OnExtra(int64_t handle, intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;
  // Copies the four pointers of the record (a null record clears them); the
  // record's user data is not taken.
  void SetCallbacks(const TtsCallbacks* callbacks) override;
  // The installed event callback.
  TtsEventCallback event_callback() const { return event_.load(std::memory_order_acquire); }

 private:
  std::atomic<TtsEventCallback> event_{nullptr};
  std::atomic<TtsDataCallback> data_{nullptr};
  std::atomic<TtsVolumeCallback> volume_{nullptr};
  std::atomic<TtsExtraCallback> extra_{nullptr};
  void* user_data_ = nullptr;  // nothing sets it
};

// The process-wide listener, built by static initialisation with every
// pointer null; it lives until the library is unloaded.
TextToSpeechListenerImpl& TtsListener();

}  // namespace CorvTts

#endif  // ORV_TTS_TTS_LISTENER_H_
