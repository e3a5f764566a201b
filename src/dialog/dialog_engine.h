// DialogEngine: the API layer's handle on the dialog engine.
//
// A thin facade holding one pointer to orv::DialogEngineImpl (set once by the
// facade set-up, not owned); every operation forwards to the engine, most of
// them after one verbose log line naming the operation. Result texts are
// fetched in this order: GetInfoLength(kind), ObtainBuffer(length),
// GetInfo(kind, buffer), read GetData, ReleaseBuffer.
//
// Thread-safety: the handle holds no lock of its own; the engine's rules apply
// (dialog/dialog_engine_impl.h). SetImpl is called before any other operation.
#ifndef ORV_DIALOG_DIALOG_ENGINE_H_
#define ORV_DIALOG_DIALOG_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "dialog/dialog_listener.h"
#include "engine/dialog_config.h"

class OrvConfig;

namespace orv {
class DialogEngineImpl;
}

class DialogEngine {
 public:
  DialogEngine() = default;
  DialogEngine(const DialogEngine&) = delete;
  DialogEngine& operator=(const DialogEngine&) = delete;

  void SetImpl(orv::DialogEngineImpl* impl) { impl_ = impl; }
  orv::DialogEngineImpl* GetImpl() const { return impl_; }

  void RegisterDialogListener(const orv::DialogListener& listener);
  int32_t StartDialog(const orv::DialogConfig& config, uint32_t* dialog_id, const char* text);
  // Overtaken by a cancel counted after `cancels_seen` (CancelCount).
  int32_t StartDialog(const orv::DialogConfig& config, uint32_t* dialog_id, const char* text, uint64_t cancels_seen);
  int32_t StartTextDialog(const orv::DialogConfig& config, const char* text, const char* context_text);
  int32_t CancelTextDialog();
  int32_t ResumeDialog();
  int32_t UpdateContext(const char* context_text, bool flag);
  int32_t UpdateHotwords(const orv::List<orv::Hotword>& hotwords);
  int32_t SetParam(const char* json);
  int32_t SetParameter(const char* name, const char* value);
  // The caller's own copy of the text.
  std::string GetParam(const std::string& key);
  int32_t StopDialog(bool cancel);
  // A stop without cancel in two steps (DialogEngineImpl::BeginStop).
  orv::StopBegun BeginStop();
  int32_t StopDialog(const orv::StopBegun& begun);
  // The first step of a stop queued behind earlier calls, and the cancel of
  // a start it waits behind (DialogEngineImpl::NoteStop,
  // DialogEngineImpl::CancelStartInProgress).
  orv::StopBegun NoteStop();
  void CancelStartInProgress();
  // Ends a voice dialog's start and a stop's wait in progress without
  // waiting for them (DialogEngineImpl::CancelInProgress).
  void CancelInProgress();
  // Its first step (DialogEngineImpl::CountCancel), and the stop wait.
  void CountCancel();
  int32_t StopWaitMs() const;
  uint64_t CancelCount() const;
  // DialogEngineImpl::IsStoppingOnEventThread, IsOnEventThread,
  // SetEventThreadCalls and WakeStopWaiters.
  bool IsStoppingOnEventThread();
  bool IsOnEventThread() const;
  void SetEventThreadCalls(const std::atomic<int32_t>* calls);
  void WakeStopWaiters();
  OrvConfig* GetConfig();
  int32_t GetStatus();
  int32_t GetInfoLength(int32_t kind);
  bool GetInfo(int32_t kind, orv::InfoBuffer* buffer);
  // A new buffer of `length` zero bytes; null for a length of 0 or less.
  static orv::InfoBuffer* ObtainBuffer(int32_t length);
  static void ReleaseBuffer(orv::InfoBuffer* buffer);
  int32_t ApplyAudioFormat(uint32_t format);

 private:
  orv::DialogEngineImpl* impl_ = nullptr;
};

#endif  // ORV_DIALOG_DIALOG_ENGINE_H_
