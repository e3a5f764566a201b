// The messages that carry the engine's callbacks to the Java callback
// threads, and the exchange through which a need-audio or audio-state
// request waits for Java's answer.
//
// Ownership: a message is made by its producer, belongs to the consumer
// thread once RingQueue::Push took it, and is deleted by whoever holds it
// last: the consumer after handling it, a drain, or the producer when the
// queue refused it. Deleting a message answers its exchange (0) when nothing
// answered it yet, so a waiting engine thread is answered on every path.
//
// Thread-safety: a message is used by one thread at a time; an exchange is
// shared by its waiter and the message and guards itself.
#ifndef ORV_JNI_JNI_MESSAGE_H_
#define ORV_JNI_JNI_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_safety.h"

namespace orvjni {

enum JniMessageType : int32_t {
  JNI_MSG_EVENT = 0,
  JNI_MSG_NEED_AUDIO = 2,
  JNI_MSG_AUDIO_STATE = 3,
  JNI_MSG_RMS = 4,
  JNI_MSG_TTS_EVENT = 5,
  JNI_MSG_TTS_DATA = 6,
  JNI_MSG_TTS_VOLUME = 8,
  JNI_MSG_VPR_EVENT = 9,
  JNI_MSG_EXIT = 11,
};

// One request of an engine thread that waits for Java: the need-audio
// destination or an audio-state change. Each request has its own.
struct AudioExchange {
  AudioExchange() = default;
  AudioExchange(char* destination_buffer, int32_t destination_length)
      : destination(destination_buffer), length(destination_length) {}

  orv::Mutex mutex;
  orv::CondVar answered_cv;
  char* const destination PT_GUARDED_BY(mutex) = nullptr;  // the engine's buffer (need audio only)
  const int32_t length = 0;                                // its size in bytes
  int32_t answered_length GUARDED_BY(mutex) = 0;  // Java's count, clamped to length
  bool answered GUARDED_BY(mutex) = false;
  bool abandoned GUARDED_BY(mutex) = false;  // the waiter gave up: nothing may be written any more
  // The callback that answers it makes a cancel or a release: its waiter
  // waits for that answer, not for the call (JavaAudioCallIn).
  bool kept GUARDED_BY(mutex) = false;

  // Stores the answer once (later answers and answers after the waiter gave
  // up are dropped) and wakes the waiter.
  void Answer(int32_t count);
};

struct JniMessage {
  explicit JniMessage(int32_t message_type);
  ~JniMessage();
  JniMessage(const JniMessage&) = delete;
  JniMessage& operator=(const JniMessage&) = delete;

  int32_t type;
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  std::vector<char> data;  // owned bytes (audio, the level), empty when none
  bool has_data = false;
  std::string text;
  std::shared_ptr<AudioExchange> exchange;  // need audio and audio state only
};

// Messages alive now (made and not yet deleted), for leak checks.
int64_t LiveMessages();

}  // namespace orvjni

#endif  // ORV_JNI_JNI_MESSAGE_H_
