// WakeWords: the speech engine's wake-word lists and its keyword record.
//
// The lists: the local engine's keyword list as the initialisation found it
// (what WUW_RESTORE gives back, or the list before the first dynamic word),
// the last one read (GET_WUW), and the dynamic wake words added since. The
// commands that change them (GET_WUW, SET_WUW_ACTIVATION, ADD_DYNAMIC_WUW,
// UNLOAD_DYNAMIC_WUW, WUW_RESTORE) run on "asr_thread".
//
// The keyword record (KwsInfo): what the keyword actors and the cloud
// wrappers read of the dialog and of the last spotted keyword. The dialog's
// start fills it, each spotted keyword adds to it; a copy goes to the
// keyword choreographer, which is called with no engine lock held.
//
// Thread-safety: one lock for the lists, one for the record; the lists'
// lock is taken before the record's where both are held. The record's lock
// is taken after the engine's state lock (a keyword report checks the state
// machine, then fills the record).
#ifndef ORV_ENGINE_WAKE_WORDS_H_
#define ORV_ENGINE_WAKE_WORDS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cloud/kiv_config.h"
#include "cloud/kiv_wrapper_host.h"
#include "core/thread_safety.h"
#include "engine/asr_cei_if.h"
#include "engine/dialog_config.h"
#include "engine/kws_actor.h"

namespace orv {

// The engine's values a dialog's start puts in the keyword record.
struct KeywordDialogValues {
  bool enable_dialog = false;
  int32_t service_mode = 0;
  int32_t service_type = 0;
  int32_t vad_mode = 0;
};

class WakeWords {
 public:
  // `keywords` (not owned): the local engine's wake-word list.
  explicit WakeWords(CeiKeywordsIf* keywords) : keywords_(keywords) {}
  WakeWords(const WakeWords&) = delete;
  WakeWords& operator=(const WakeWords&) = delete;

  // --- the lists (the commands on "asr_thread") ---
  // Keeps the local engine's list as the initialisation found it.
  void SaveInitialList() EXCLUDES(list_mutex_);
  int32_t HandleGetWuw() EXCLUDES(list_mutex_);
  int32_t HandleSetWuwActivation(bool activation, const std::string& word) EXCLUDES(list_mutex_);
  int32_t HandleAddDynamicWuw(List<Wuw>* wuws) EXCLUDES(list_mutex_);
  int32_t HandleUnloadDynamicWuw() EXCLUDES(list_mutex_);
  int32_t HandleWuwRestore() EXCLUDES(list_mutex_);
  std::string GetKeywordParams() const EXCLUDES(list_mutex_);
  std::string GetSavedKeywordParams() const EXCLUDES(list_mutex_);
  size_t GetDynamicWuwCount() const EXCLUDES(list_mutex_);

  // --- the keyword record ---
  KwsInfo GetInfo() const EXCLUDES(info_mutex_);
  // Runs `edit` on the record under its lock; the record as edited.
  KwsInfo EditInfo(const std::function<void(KwsInfo&)>& edit) EXCLUDES(info_mutex_);
  // A dialog's start: the dialog's configuration, the cloud configuration's
  // models and direct host, and the engine's values fill the record; a
  // voiceprint group id given is kept as the dialog's, from which each
  // keyword's is built.
  void FillForDialog(const DialogConfig& config, const KivConfig& kiv, const KeywordDialogValues& values)
      EXCLUDES(info_mutex_);
  // A spotted keyword: `edit` fills the record, then the keyword's
  // voiceprint group id is built afresh from the dialog's; the record as
  // edited.
  KwsInfo FillForKeyword(const std::string& keyword, const std::function<void(KwsInfo&)>& edit)
      EXCLUDES(info_mutex_);
  // Prepare: the record reset, with the dynamic wake words' names.
  void ResetInfo() EXCLUDES(list_mutex_, info_mutex_);
  // What the cloud wrappers take of the record for a request.
  KivDialogParams DialogParams(const std::string& speech_custom_id) const EXCLUDES(info_mutex_);
  // Returns once a keyword report that is filling the record has finished.
  void SyncInfo() EXCLUDES(info_mutex_);

 private:
  CeiKeywordsIf& Keywords() { return *keywords_; }

  CeiKeywordsIf* const keywords_;
  mutable orv::Mutex list_mutex_ ACQUIRED_BEFORE(info_mutex_);
  List<Wuw> dynamic_wuws_ GUARDED_BY(list_mutex_);
  std::string saved_keyword_params_ GUARDED_BY(list_mutex_);
  std::string keyword_params_ GUARDED_BY(list_mutex_);
  bool dynamic_kws_loaded_ GUARDED_BY(list_mutex_) = false;
  mutable orv::Mutex info_mutex_;
  KwsInfo info_ GUARDED_BY(info_mutex_);
  std::string vpr_group_base_ GUARDED_BY(info_mutex_);  // the dialog's voiceprint group id
  std::map<std::string, int32_t> keyword_index_ GUARDED_BY(info_mutex_);  // nothing fills it
};

}  // namespace orv

#endif  // ORV_ENGINE_WAKE_WORDS_H_
