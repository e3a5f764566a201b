/*
 * Holds one event of the cloud client and hands it to the callback registered for its type.
 * Dispatch looks the type up in kRoutes, which gives the callback's slot and the key of its user
 * data; the setters write the same pairs through Set. Table and setters therefore have to be kept
 * in agreement by hand. No method here takes a lock, so callbacks have to be registered before
 * events are dispatched.
 */
#include "cloud/kiv_event.h"

#include <utility>

#include "core/log.h"
#include "core/secrets.h"
#include "core/shipped_text.h"

namespace {

constexpr const char* kTag = "KivClient";

// Where each event type is dispatched: its slot and the key of its user
// data; types 21, 23 and 26 share the slots and user data of 1, 3 and 2.
// Slots 12 to 15 and 17 have no setter, so the voiceprint management events
// reach no callback.
struct Route {
  int slot;
  int user_data_key;
};
constexpr int kNoSlot = -1;
// The position in the table is the event type, so an entry put in the middle would shift every
// later type. Type 9 reads {11, 9}, the very pair that setOnDialogResultGenerated writes.
constexpr Route kRoutes[] = {
    {0, 0},   {1, 1},   {2, 2},   {3, 3},   {4, 4},   {7, 5},   {5, 6},   {6, 7},   {10, 8},  {11, 9},
    {12, 10}, {13, 11}, {14, 12}, {15, 13}, {17, 14}, {16, 15}, {9, 16},  {18, 17}, {20, 18}, {kNoSlot, 19},
    {19, 20}, {1, 1},   {21, 22}, {3, 3},   {22, 24}, {23, 25}, {2, 2},   {8, 27},
};

}  // namespace

KivEvent::KivEvent(std::string text, int32_t status_code, int32_t type)
    : status_code_(status_code), text_(std::move(text)), type_(type) {}

KivEvent::KivEvent(std::vector<uint8_t> bytes, int32_t status_code, int32_t type)
    : status_code_(status_code), type_(type), bytes_(std::move(bytes)) {}

// The reference lives as long as the event. The warning does not stop the call: an event built
// from bytes returns an empty text.
const std::string& KivEvent::getResponse() const {
  if (type_ == kKivEventBinaryData) LogW(kTag, "this is Binary data");
  return text_;
}

std::string KivEvent::getErrorMessage() const {
  if (type_ == kKivEventTaskFailed || type_ == kKivEventOperationWarning) return text_;
  LogW(kTag, "this msg is not error msg");
  return std::string();
}

// Returns a copy; an event built from text gives an empty one.
std::vector<uint8_t> KivEvent::getBinaryData() const {
  if (type_ != kKivEventBinaryData) LogW(kTag, "this hasn't Binary data");
  return bytes_;
}

KivSpeechCallback::KivSpeechCallback() = default;

KivSpeechCallback::~KivSpeechCallback() {
  slots_.fill(nullptr);
  user_data_.clear();
}

// Registering again replaces both callback and user data; a null callback switches the slot off.
// The slot must lie within slots_.
void KivSpeechCallback::Set(int slot, int user_data_key, KivCallback callback, void* user_data) {
  slots_[static_cast<size_t>(slot)] = callback;
  user_data_[user_data_key] = user_data;
}

void KivSpeechCallback::setOnTaskFailed(KivCallback c, void* u) { Set(0, 0, c, u); }
void KivSpeechCallback::setOnRecognitionStarted(KivCallback c, void* u) { Set(1, 1, c, u); }
void KivSpeechCallback::setOnRecognitionCompleted(KivCallback c, void* u) { Set(2, 2, c, u); }
void KivSpeechCallback::setOnRecognitionResultChanged(KivCallback c, void* u) { Set(3, 3, c, u); }
void KivSpeechCallback::setOnSynthesisCompleted(KivCallback c, void* u) { Set(4, 4, c, u); }
void KivSpeechCallback::setOnVerificationStarted(KivCallback c, void* u) { Set(5, 6, c, u); }
void KivSpeechCallback::setOnVerificationCompleted(KivCallback c, void* u) { Set(6, 7, c, u); }
void KivSpeechCallback::setOnBinaryDataReceived(KivCallback c, void* u) { Set(7, 5, c, u); }
void KivSpeechCallback::setOnMetaInfo(KivCallback c, void* u) { Set(8, 27, c, u); }
void KivSpeechCallback::setOnChannelClosed(KivCallback c, void* u) { Set(9, 16, c, u); }
void KivSpeechCallback::setOnWakeWordVerificationCompleted(KivCallback c, void* u) { Set(10, 8, c, u); }
void KivSpeechCallback::setOnDialogResultGenerated(KivCallback c, void* u) { Set(11, 9, c, u); }
void KivSpeechCallback::setOnVprCompleted(KivCallback c, void* u) { Set(16, 15, c, u); }
void KivSpeechCallback::setOnAttrCompleted(KivCallback c, void* u) { Set(18, 17, c, u); }
void KivSpeechCallback::setOnOperationWarning(KivCallback c, void* u) { Set(19, 20, c, u); }
void KivSpeechCallback::setOnTaskCompleted(KivCallback c, void* u) { Set(20, 18, c, u); }
void KivSpeechCallback::setOnSentenceBegin(KivCallback c, void* u) { Set(21, 22, c, u); }
void KivSpeechCallback::setOnSentenceEnd(KivCallback c, void* u) { Set(22, 24, c, u); }
void KivSpeechCallback::setOnSentenceSemantics(KivCallback c, void* u) { Set(23, 25, c, u); }

void KivSpeechCallback::Dispatch(KivEvent* event) const {
  const int type = event->getMsgType();
  // With 28 entries in the table the last routed type is 27; a type outside 0 to 27 ends here,
  // before the table is read.
  if (type < 0 || type >= static_cast<int>(sizeof(kRoutes) / sizeof(kRoutes[0]))) return;
  const Route route = kRoutes[type];
  if (route.slot == kNoSlot) return;
  const KivCallback callback = slots_[static_cast<size_t>(route.slot)];
  if (callback == nullptr) return;
  // Reached only when a callback is registered, so a failure without one is not logged here.
  if (type == kKivEventTaskFailed && IsLogWritten(kLogLevelError)) {
    LogE("KIV", "Kiv::kiv response %s", orv::ShippedFailureText(event->getResponse()).c_str());
  }
  // The callback runs on the calling thread and gets null when no user data is stored under the
  // key.
  auto it = user_data_.find(route.user_data_key);
  callback(event, it != user_data_.end() ? it->second : nullptr);
}
