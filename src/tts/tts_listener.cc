/*
 * Passes each synthesis report to the application's callback for that kind, or drops it while none
 * is installed. A reporting method loads its pointer once, then tests and calls that copy, so a
 * concurrent SetCallbacks cannot turn it null in between.
 */
#include "tts/tts_listener.h"

namespace CorvTts {

void TextToSpeechListenerImpl::OnEvent(int64_t, int event, const char* task_id, int code) {
  TtsEventCallback callback = event_.load(std::memory_order_acquire);
  if (callback != nullptr) callback(user_data_, event, task_id, code);
}

void TextToSpeechListenerImpl::OnData(int64_t, const char* info, int info_len, const char* audio, int audio_len,
                                      const char* task_id) {
  TtsDataCallback callback = data_.load(std::memory_order_acquire);
  if (callback != nullptr) callback(user_data_, info, info_len, audio, audio_len, task_id);
}

void TextToSpeechListenerImpl::OnVolume(int64_t, int volume, int reserved) {
  TtsVolumeCallback callback = volume_.load(std::memory_order_acquire);
  if (callback != nullptr) callback(user_data_, volume, reserved);
}

void TextToSpeechListenerImpl::OnExtra(int64_t handle, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  TtsExtraCallback callback = extra_.load(std::memory_order_acquire);
  if (callback != nullptr) callback(user_data_, handle, a, b, c, d);
}

void TextToSpeechListenerImpl::SetCallbacks(const TtsCallbacks* callbacks) {
  // The four stores are separate, so a report arriving midway may meet the new event callback but
  // the old data callback. A report that has already loaded its pointer can still run the old
  // callback after this returns.
  event_.store(callbacks != nullptr ? callbacks->event : nullptr, std::memory_order_release);
  data_.store(callbacks != nullptr ? callbacks->data : nullptr, std::memory_order_release);
  volume_.store(callbacks != nullptr ? callbacks->volume : nullptr, std::memory_order_release);
  extra_.store(callbacks != nullptr ? callbacks->extra : nullptr, std::memory_order_release);
}

TextToSpeechListenerImpl& TtsListener() {
  // Never destroyed, so that a report made while the process exits is safe.
  static TextToSpeechListenerImpl* const listener = new TextToSpeechListenerImpl();
  return *listener;
}

}  // namespace CorvTts
