/*
 * Connects the engine's recognition listener to a cloud recognition request. Init stores the
 * listener and starts the looper thread. For a start, MakeRequest fills the callback table,
 * creates a recognizer handle on it and copies the configuration into the handle's parameters.
 * Events come back through static callbacks, which log the thread and pass the event on to the
 * shared KivEvents helpers with the Core as user data.
 */
#include "cloud/kiv_asr.h"

#include <string>

#include "cloud/kiv_looper_wrapper.h"
#include "core/log.h"

namespace {
constexpr const char* kTag = "KivAsr";
}  // namespace

class KivAsr::Core : public KivLooperWrapper {
 public:
  Core() : KivLooperWrapper(kTag, "kiv_asr_thread", Messages{}) {}

  // Public because KivAsr::Init writes it, and an enclosing class has no access to the private
  // members of a nested one.
  KivAsrListener listener;  // written by Init while no request runs

 protected:
  // Builds one configured request and returns it without starting it; null means that no handle
  // could be made.
  std::unique_ptr<KivRequest> MakeRequest(orv::EasyMessage& /*start*/, const KivConfig& config) override {
    LogConnect(config);
    // `this` travels as a void pointer, so whoever receives it must turn it back into exactly a
    // Core pointer.
    callbacks().setOnRecognitionStarted(&AsrOnStarted, this);
    callbacks().setOnTaskFailed(&AsrOnOperationFailed, this);
    callbacks().setOnChannelClosed(&AsrOnChannelClosed, this);
    callbacks().setOnRecognitionResultChanged(&AsrOnResultChanged, this);
    callbacks().setOnRecognitionCompleted(&AsrOnCompleted, this);
    // With a null file the parameters come from the recognizer mode alone and are filled by the
    // calls below. The factory hands over ownership, so the raw pointer goes straight into a
    // unique_ptr.
    std::unique_ptr<KivRequest> request(client().createRecognizerRequest(table(), nullptr));
    if (request == nullptr) return nullptr;
    KivRequest* r = request.get();
    SetVoiceParams(r, config);
    SetParamIfSet(r, "enable_intermediate_result", config.GetEnableIntermediateResult());
    SetParamIfSet(r, "enable_sentence_detection", config.GetEnableSentenceDetection());
    SetParamIfSet(r, "enable_punctuation_prediction", config.GetEnablePunctuationPrediction());
    SetParamIfSet(r, "enable_inverse_text_normalization", config.GetEnableInverseTextNormalization());
    SetParamIfSet(r, "enable_voice_detection", config.GetEnableVoiceDetection());
    SetParamIfSet(r, "enable_decoder_vad", config.GetEnableDecoderVad());
    SetParamIfSet(r, "enable_word_level_result", config.GetEnableWordLevelResult());
    SetParamIfSet(r, "max_start_silence", config.GetMaxStartSilence());
    SetParamIfSet(r, "max_end_silence", config.GetMaxEndSilence());
    SetParamIfSet(r, "customization_id", config.GetCustomizationId());
    SetParamIfSet(r, "vocabulary_id", config.GetVocabularyId());
    const std::string& token = config.GetToken();
    r->setToken(token.empty() ? nullptr : token.c_str());
    const std::string context = ContextJson();
    r->setContext(context.c_str());
    // Only the exact text "true" adds the parameter; "false" and the empty default both leave it
    // out.
    if (config.GetEnableDirectHost() == "true") SetParam(r, "DirectHost", "true");
    SetHostParam(r, config);
    if (!config.GetSrModel().empty()) {
      LogI(kTag, "set sr model %s", config.GetSrModel().c_str());
      SetParam(r, "model", config.GetSrModel());
    }
    SetExtendConfig(r, config.GetExtendConfig());
    return request;
  }

 private:
  using Events = KivEvents<Core>;

  static void AsrOnStarted(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnStarted in thread=%ld", KivThreadNumber());
    Events::Started(event, user_data, kTag);
  }

  static void AsrOnResultChanged(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnResultChanged in thread=%ld", KivThreadNumber());
    Events::Result(event, user_data, kTag, 1, "already cancel ignore it in AsrOnResultChanged");
  }

  static void AsrOnCompleted(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnCompleted in thread=%ld", KivThreadNumber());
    Events::Result(event, user_data, kTag, 0, "already cancel ignore it in AsrOnCompleted");
  }

  static void AsrOnOperationFailed(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnOperationFailed in thread=%ld", KivThreadNumber());
    Events::Failed(event, user_data, kTag, "already cancel ignore it in AsrOnOperationFailed");
  }

  static void AsrOnChannelClosed(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnChannelClosed in thread=%ld", KivThreadNumber());
    Events::Text(event, user_data, kTag, "already cancel ignore it in AsrOnChannelClosed", &KivAsrListener::on_closed);
  }
};

KivAsr::KivAsr() : KivVoiceService(std::make_shared<Core>()) {}

// The cast holds because the only constructor hands a Core to the base class.
KivAsr::Core& KivAsr::core() const { return static_cast<Core&>(wrapper()); }

bool KivAsr::Init(const KivAsrListener& listener, const KivConfig& config) {
  // Stored before the thread starts, so that no event can meet an unset listener; it stays stored
  // even when the start fails.
  core().listener = listener;
  return core().StartThread(config);
}
