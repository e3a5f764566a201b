// The records that cross the dialog engine's boundary to the API layer.
//
// DialogListener: the callbacks through which the dialog engine reaches the
// API layer; the engine keeps a copy. InfoBuffer: a caller-owned buffer into
// which the engine copies a result text (DialogEngine::ObtainBuffer makes one,
// DialogEngine::ReleaseBuffer frees it). Info kinds name the results the
// engine holds.
//
// Thread-safety: plain records; see the callbacks' comments for their threads.
#ifndef ORV_DIALOG_DIALOG_LISTENER_H_
#define ORV_DIALOG_DIALOG_LISTENER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class RefString;

namespace orv {

struct DialogListener {
  // One dialog event; finish is true on a dialog's last event. Runs on
  // "dialog_event_callback", and for the start event (and performance-mode
  // failures) on the thread that started the dialog.
  void (*on_event_callback)(int64_t user_data, const char* dialog_uuid, int32_t event, bool finish) = nullptr;
  // Fills `buffer` with microphone audio; bytes written, 0 or less when none.
  // Runs on the audio manager's callback thread.
  int32_t (*on_need_audio_data)(void* engine, void* buffer, int32_t length) = nullptr;
  // The audio source must open (0), pause (1) or close (2).
  void (*on_audio_state_changed)(void* engine, int32_t state) = nullptr;
  // The application's audio-state callback of the moment, with its user
  // data, as a call that holds nothing of the engine (AudioHost::StateTarget);
  // empty when there is none.
  std::function<void(int32_t state)> (*audio_state_target)(void* engine) = nullptr;
  // The audio-state callback is a language binding's, which never runs the
  // application beside a callback: a release delivers the audio states
  // itself (AudioHost::StatesInRelease).
  bool audio_states_in_release = false;
  // Asks for a new dialog-parameter text: true with a text in `out`.
  bool (*on_request_update_dialog)(void* engine, RefString* out) = nullptr;
  // Microphone level of the last frame (decibels, -160 to 0); the pointed-to
  // value is valid only during the call. The integer is always 0.
  void (*on_rms_changed)(void* engine, float* level, int32_t value) = nullptr;
  // Handed back as the first argument of on_event_callback.
  int64_t user_data = 0;
};

// What a stop without cancel found when it was made, before it waits for the
// dialog's end (DialogEngineImpl::NoteStop, BeginStop): the finishing events
// delivered, the dialogs finished and the cancels counted by then, whether it
// outwaited a start in progress, whether it was called on the event thread
// (from inside a listener call), which delivers the dialog's end only once
// that call has returned: such a stop does not wait for it; and when its
// wait ends (its call plus the stop wait), whatever it waits behind.
struct StopBegun {
  uint64_t finishes = 0;
  uint64_t dialogs_finished = 0;
  uint64_t cancels = 0;
  bool start_timed_out = false;
  bool on_event_thread = false;
  std::chrono::steady_clock::time_point deadline{};
};

// Info kinds: which result a GetInfoLength/GetInfo call reads.
enum InfoKind {
  kInfoVpr = 0,
  kInfoGender = 1,
  kInfoWuw = 2,
  kInfoAsr = 3,
  kInfoDialog = 4,
  kInfoTextDialog = 5,
  kInfoTtsCache = 6,
  kInfoNone7 = 7,
  kInfoRecorderCache = 8,
  kInfoTranscriber = 9,
  kInfoError = 10,
  kInfoNone11 = 11,
};
constexpr int kInfoKindMax = kInfoNone11;

// A zero-filled heap buffer of a fixed length above 0.
class InfoBuffer {
 public:
  explicit InfoBuffer(int32_t length) : length_(length), data_(new uint8_t[static_cast<size_t>(length)]()) {}
  InfoBuffer(const InfoBuffer&) = delete;
  InfoBuffer& operator=(const InfoBuffer&) = delete;

  int32_t GetLength() const { return length_; }
  uint8_t* GetData() { return data_.get(); }
  const uint8_t* GetData() const { return data_.get(); }

 private:
  int32_t length_;
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace orv

#endif  // ORV_DIALOG_DIALOG_LISTENER_H_
