// The dialog engine's result buffers: what the handlers store per info kind
// and what the API layer reads through GetInfoLength and GetInfo.
#include "core/thread_safety.h"
#include "dialog/dialog_engine_impl.h"

#include <cstring>

#include "core/log.h"
#include "dialog/dialog_events.h"

namespace orv {

namespace {

constexpr const char* kTag = "DialogEngineImpl";

// The text kinds a listener reads for a dialog's events (the two caches are
// handed out once, never kept for a later read).
constexpr int32_t kTextKinds[] = {kInfoVpr, kInfoGender, kInfoWuw, kInfoAsr, kInfoDialog,
                                  kInfoTextDialog, kInfoTranscriber, kInfoError};

// The log line of a buffer whose length does not fit the text of `kind`.
const char* MismatchFormat(int32_t kind) {
  switch (kind) {
    case kInfoVpr: return "vpr buffer expect len[%d], but[%d]";
    case kInfoGender: return "gender buffer expect len[%d], but[%d]";
    case kInfoWuw: return "wuw buffer expect len[%d], but[%d]";
    case kInfoAsr: return "asr buffer expect len[%d], but[%d]";
    case kInfoDialog: return "dialog buffer expect len[%d], but[%d]";
    case kInfoTextDialog: return "text dialog buffer expect len[%d], but[%d]";
    case kInfoTranscriber: return "transcriber buffer expect len[%d], but[%d]";
    default: return "err_result buffer expect len[%d], but[%d]";
  }
}

}  // namespace

// Fills a snapshot that HandedOverHere can later serve to the thread reading it. GetInfoLength and
// GetInfo take result_mutex_ themselves, so the lock is taken here only for the uuid, after the
// loop. If a text changes between the two calls and its length no longer fits, GetInfo returns
// false and that kind is left out of the record.
void DialogEngineImpl::TakeHandedOver(HandedOver* out, int32_t status) {
  out->engine = this;
  out->status = status;
  out->texts.clear();
  for (int32_t kind : kTextKinds) {
    const int32_t length = GetInfoLength(kind);
    if (length < 1) continue;
    InfoBuffer buffer(length);
    if (!GetInfo(kind, &buffer)) continue;
    const char* data = reinterpret_cast<const char*>(buffer.GetData());
    // The length counts the terminator: "ok" gives 3, and strnlen finds 2 characters. The bound
    // also keeps the read inside the buffer when no zero byte is there.
    out->texts[kind].assign(data, strnlen(data, static_cast<size_t>(length)));
  }
  orv::MutexLock lock(result_mutex_);
  out->uuid = dialog_uuid_;
}

int32_t DialogEngineImpl::GetStatus() const {
  const HandedOver* record = HandedOverHere();
  return record != nullptr ? record->status : status_.load();
}

// The caller holds result_mutex_ for as long as it uses the returned pointer. The two caches and
// unknown kinds have no text buffer and give null.
std::string* DialogEngineImpl::TextBufferLocked(int32_t kind) {
  switch (kind) {
    case kInfoVpr:
      return &vpr_result_;
    case kInfoGender:
      return &gender_result_;
    case kInfoWuw:
      return &wuw_result_;
    case kInfoAsr:
      return &asr_result_;
    case kInfoDialog:
      return &dialog_result_;
    case kInfoTextDialog:
      return &text_dialog_result_;
    case kInfoTranscriber:
      return &transcriber_result_;
    case kInfoError:
      return &error_result_;
    default:
      return nullptr;
  }
}

// Replaces the earlier text of the kind. An empty text makes the kind read as absent (length -1),
// and a kind without a text buffer is dropped silently.
void DialogEngineImpl::StoreText(int32_t kind, const std::string& text) {
  orv::MutexLock lock(result_mutex_);
  std::string* buffer = TextBufferLocked(kind);
  if (buffer != nullptr) *buffer = text;
}

int32_t DialogEngineImpl::GetInfoLength(int32_t kind) {
  if (kind < 0 || kind > kInfoKindMax) return -1;
  if (const HandedOver* record = HandedOverHere()) {
    const auto text = record->texts.find(kind);
    // One byte more than the text, for the terminator: "abc" is reported as 4.
    if (text != record->texts.end()) return static_cast<int32_t>(text->second.size()) + 1;
    // A text missing from the record is absent, even if the live buffers hold one by now. Only the
    // caches go on to the live state, since a record never holds them.
    if (kind != kInfoTtsCache && kind != kInfoRecorderCache) return -1;
  }
  orv::MutexLock lock(result_mutex_);
  // The scheduler's answer comes first. The engine's own buffers count only when it has less than
  // one byte to give.
  int32_t length = scheduler_.GetInfoLength(kind);
  if (length >= 1) return length;
  if (kind == kInfoTtsCache) return tts_cache_.empty() ? -1 : static_cast<int32_t>(tts_cache_.size());
  // The recorder cache is handed out as 16-bit little-endian samples: its
  // length is their byte count.
  if (kind == kInfoRecorderCache) {
    // 160 samples are reported as 320 bytes.
    return recorder_cache_.empty() ? -1 : static_cast<int32_t>(recorder_cache_.size() * sizeof(int16_t));
  }
  std::string* text = TextBufferLocked(kind);
  if (text == nullptr || text->empty()) return -1;
  return static_cast<int32_t>(text->size()) + 1;
}

bool DialogEngineImpl::GetInfo(int32_t kind, InfoBuffer* buffer) {
  if (buffer == nullptr || kind < 0 || kind > kInfoKindMax) return false;
  if (const HandedOver* record = HandedOverHere()) {
    const auto text = record->texts.find(kind);
    if (text != record->texts.end()) {
      const size_t size = text->second.size();
      // The sign is tested before the cast, which would turn a negative length into a huge one. A
      // handed-over text accepts a larger buffer too: 5 characters need 6 bytes or more.
      if (buffer->GetLength() < 1 || static_cast<size_t>(buffer->GetLength()) <= size) {
        LogE(kTag, MismatchFormat(kind), static_cast<int32_t>(size), buffer->GetLength());
        return false;
      }
      std::memcpy(buffer->GetData(), text->second.data(), size);
      buffer->GetData()[size] = 0;
      return true;
    }
    if (kind != kInfoTtsCache && kind != kInfoRecorderCache) return false;
  }
  orv::MutexLock lock(result_mutex_);
  if (scheduler_.GetInfo(kind, buffer)) return true;
  const int32_t length = buffer->GetLength();
  uint8_t* data = buffer->GetData();
  switch (kind) {
    case kInfoTtsCache: {
      if (tts_cache_.empty()) return false;
      // The caches need the exact length from GetInfoLength. Data appended between the two calls
      // fails the read but stays in the cache for another try.
      if (static_cast<size_t>(length) != tts_cache_.size()) {
        LogE(kTag, "tts cache expect len[%d], but[%d]", static_cast<int32_t>(tts_cache_.size()), length);
        return false;
      }
      std::memcpy(data, tts_cache_.data(), tts_cache_.size());
      // Cleared only after the copy, so each cached byte is handed out once and the next read
      // finds nothing.
      tts_cache_.clear();
      return true;
    }
    case kInfoRecorderCache: {
      if (recorder_cache_.empty()) return false;
      const size_t bytes = recorder_cache_.size() * sizeof(int16_t);
      if (static_cast<size_t>(length) != bytes) {
        LogE(kTag, "recorder cache expect len[%d], but[%d]", static_cast<int32_t>(bytes), length);
        return false;
      }
      for (size_t i = 0; i < recorder_cache_.size(); ++i) {
        // Unsigned, so that the shift below brings in no sign bits: -2 becomes 0xFFFE and is
        // written as FE, then FF, whatever the byte order of the host.
        const uint16_t sample = static_cast<uint16_t>(recorder_cache_[i]);
        data[2 * i] = static_cast<uint8_t>(sample & 0xFF);
        data[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
      }
      recorder_cache_.clear();
      return true;
    }
    case kInfoGender: {
      if (gender_result_.empty()) return false;
      const int32_t text_length = static_cast<int32_t>(gender_result_.size());
      // Gender takes any buffer longer than its text, where the other live texts need exactly one
      // byte more.
      if (length <= text_length) {
        LogE(kTag, "gender buffer expect len[%d], but[%d]", text_length, length);
        return false;
      }
      std::memcpy(data, gender_result_.data(), gender_result_.size());
      data[text_length] = 0;
      return true;
    }
    default:
      break;
  }
  std::string* text = TextBufferLocked(kind);
  if (text == nullptr || text->empty()) return false;
  const int32_t text_length = static_cast<int32_t>(text->size());
  // A text of 5 characters needs a buffer of exactly 6. Unlike the caches, the text stays stored
  // after the read.
  if (length != text_length + 1) {
    LogE(kTag, MismatchFormat(kind), text_length, length);
    return false;
  }
  std::memcpy(data, text->data(), text->size());
  data[text_length] = 0;
  return true;
}

}  // namespace orv
