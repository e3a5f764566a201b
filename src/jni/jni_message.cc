/*
 * Settles each audio exchange once under its mutex, and counts messages from constructor to
 * destructor.
 */
#include "jni/jni_message.h"

#include <atomic>

#include "core/thread_safety.h"

namespace orvjni {

namespace {
std::atomic<int64_t> live_messages{0};
}  // namespace

void AudioExchange::Answer(int32_t count) {
  orv::MutexLock lock(mutex);
  if (answered || abandoned) return;
  answered_length = count;
  answered = true;
  answered_cv.notify_all();
}

JniMessage::JniMessage(int32_t message_type) : type(message_type) { live_messages.fetch_add(1); }

JniMessage::~JniMessage() {
  // Has no effect if Java's answer was already stored, so a real count survives.
  if (exchange) exchange->Answer(0);
  live_messages.fetch_sub(1);
}

int64_t LiveMessages() { return live_messages.load(); }

}  // namespace orvjni
