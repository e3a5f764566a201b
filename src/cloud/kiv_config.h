// The cloud service configuration of the dialog side: endpoint, credentials,
// time-outs, audio formats, models and recognition switches, 38 fields, each
// held as text (numbers as decimal text, switches as "true" or "false", an
// empty text for "not set").
//
// Its keys form the "kiv_config" object of the SDK configuration file. The
// facade builds one at initialisation; the speech engine and every cloud
// wrapper keep their own copies. Texts are held whole, however long.
//
// Thread-safety: a value without a lock; each copy has one owner.
#ifndef ORV_CLOUD_KIV_CONFIG_H_
#define ORV_CLOUD_KIV_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>

class KivConfig {
 public:
  // The fields, in the order of the file's keys.
  enum Field {
    kSpeechNoiseThreshold,
    kDebugLevel,
    kDebugPath,
    kUrl,
    kHost,
    kKey,
    kToken,
    kEtUrl,
    kEtApp,
    kEtAppkey,
    kEtToken,
    kDnsTimeout,
    kSendTimeoutOnHttpdns,
    kSendTimeoutOnLocaldns,
    kEnableDirectHost,
    kSampleRate,
    kVocabDefaultWeight,
    kMaxStartSilence,
    kMaxEndSilence,
    kMaxSentenceSilence,
    kEnableIntermediateResult,
    kEnableSentenceDetection,
    kEnablePunctuationPrediction,
    kEnableInverseTextNormalization,
    kEnableVoiceDetection,
    kEnableDecoderVad,
    kEnableWordLevelResult,
    kEnableWords,
    kEnableIgnoreSentenceTimeout,
    kDisfluency,
    kVadModel,
    kSrFormat,
    kSrModel,
    kKwsFormat,
    kWuwModel,
    kCustomizationId,
    kVocabularyId,
    kExtendConfig,
    kFieldCount
  };

  // Every field at its default.
  KivConfig();

  const KivConfig& GetConfig() const { return *this; }

  // Fills every field from the "kiv_config" object of the configuration file
  // at `path`: a key that is absent, null or of a kind that cannot be read
  // takes its default. A null path, an unreadable file or a file that is not
  // JSON changes nothing.
  void ReadConfig(const char* path);

  // The file key of a field ("url" for kUrl).
  static const char* KeyName(Field field);

  // Accessors of the numeric fields log "kiv config get <key> <text>".
  const std::string& GetSpeechNoiseThreshold() const { return Logged(kSpeechNoiseThreshold); }
  const std::string& GetDebugLevel() const { return Logged(kDebugLevel); }
  const std::string& GetDebugPath() const { return fields_[kDebugPath]; }
  const std::string& GetUrl() const { return fields_[kUrl]; }
  const std::string& GetHost() const { return fields_[kHost]; }
  const std::string& GetKey() const { return fields_[kKey]; }
  const std::string& GetToken() const { return fields_[kToken]; }
  const std::string& GetEtUrl() const { return fields_[kEtUrl]; }
  const std::string& GetEtApp() const { return fields_[kEtApp]; }
  const std::string& GetEtAppkey() const { return fields_[kEtAppkey]; }
  const std::string& GetEtToken() const { return fields_[kEtToken]; }
  const std::string& GetDnsTimeout() const { return Logged(kDnsTimeout); }
  const std::string& GetSendTimeoutOnHttpdns() const { return Logged(kSendTimeoutOnHttpdns); }
  const std::string& GetSendTimeoutOnLocaldns() const { return Logged(kSendTimeoutOnLocaldns); }
  const std::string& GetEnableDirectHost() const { return fields_[kEnableDirectHost]; }
  const std::string& GetSampleRate() const { return Logged(kSampleRate); }
  const std::string& GetVocabDefaultWeight() const { return Logged(kVocabDefaultWeight); }
  const std::string& GetMaxStartSilence() const { return Logged(kMaxStartSilence); }
  const std::string& GetMaxEndSilence() const { return Logged(kMaxEndSilence); }
  const std::string& GetMaxSentenceSilence() const { return Logged(kMaxSentenceSilence); }
  const std::string& GetEnableIntermediateResult() const { return fields_[kEnableIntermediateResult]; }
  const std::string& GetEnableSentenceDetection() const { return fields_[kEnableSentenceDetection]; }
  const std::string& GetEnablePunctuationPrediction() const { return fields_[kEnablePunctuationPrediction]; }
  const std::string& GetEnableInverseTextNormalization() const { return fields_[kEnableInverseTextNormalization]; }
  const std::string& GetEnableVoiceDetection() const { return fields_[kEnableVoiceDetection]; }
  const std::string& GetEnableDecoderVad() const { return fields_[kEnableDecoderVad]; }
  const std::string& GetEnableWordLevelResult() const { return fields_[kEnableWordLevelResult]; }
  const std::string& GetEnableWords() const { return fields_[kEnableWords]; }
  const std::string& GetEnableIgnoreSentenceTimeout() const { return fields_[kEnableIgnoreSentenceTimeout]; }
  const std::string& GetDisfluency() const { return fields_[kDisfluency]; }
  const std::string& GetVadModel() const { return fields_[kVadModel]; }
  const std::string& GetSrFormat() const { return fields_[kSrFormat]; }
  const std::string& GetSrModel() const { return fields_[kSrModel]; }
  const std::string& GetKwsFormat() const { return fields_[kKwsFormat]; }
  const std::string& GetWuwModel() const { return fields_[kWuwModel]; }
  const std::string& GetCustomizationId() const { return fields_[kCustomizationId]; }
  const std::string& GetVocabularyId() const { return fields_[kVocabularyId]; }
  const std::string& GetExtendConfig() const { return fields_[kExtendConfig]; }
  // Any field, without logging.
  const std::string& Get(Field field) const { return fields_[field]; }

  // Text setters: a null or empty text leaves the field unchanged.
  void SetUrl(const char* text) { SetText(kUrl, text); }
  void SetHost(const char* text) { SetText(kHost, text); }
  void SetKey(const char* text) { SetText(kKey, text); }
  void SetToken(const char* text) { SetText(kToken, text); }
  void SetEtApp(const char* text) { SetText(kEtApp, text); }
  void SetSrFormat(const char* text) { SetText(kSrFormat, text); }
  void SetSrModel(const char* text) { SetText(kSrModel, text); }
  void SetExtendConfig(const char* text) { SetText(kExtendConfig, text); }

  // Number setters store decimal text.
  void SetMaxStartSilence(int32_t ms) { SetInt(kMaxStartSilence, ms); }
  void SetMaxEndSilence(int32_t ms) { SetInt(kMaxEndSilence, ms); }
  void SetMaxSentenceSilence(int32_t ms) { SetInt(kMaxSentenceSilence, ms); }
  void SetSampleRate(int32_t rate) { SetInt(kSampleRate, rate); }
  void SetSendTimeoutOnHttpdns(int32_t ms) { SetInt(kSendTimeoutOnHttpdns, ms); }
  void SetSendTimeoutOnLocaldns(int32_t ms) { SetInt(kSendTimeoutOnLocaldns, ms); }
  // At most six significant digits, no trailing zeros (-2.0 gives "-2").
  void SetSpeechNoiseThreshold(float threshold);

  // Switch setters store "true" or "false".
  void SetEnableIntermediateResult(bool on) { SetSwitch(kEnableIntermediateResult, on); }
  void SetEnableSentenceDetection(bool on) { SetSwitch(kEnableSentenceDetection, on); }
  void SetEnablePunctuationPrediction(bool on) { SetSwitch(kEnablePunctuationPrediction, on); }
  void SetEnableInverseTextNormalization(bool on) { SetSwitch(kEnableInverseTextNormalization, on); }
  void SetEnableVoiceDetection(bool on) { SetSwitch(kEnableVoiceDetection, on); }
  void SetEnableDecoderVad(bool on) { SetSwitch(kEnableDecoderVad, on); }
  void SetEnableWordLevelResult(bool on) { SetSwitch(kEnableWordLevelResult, on); }
  void SetEnableWords(bool on) { SetSwitch(kEnableWords, on); }
  void SetEnableIgnoreSentenceTimeout(bool on) { SetSwitch(kEnableIgnoreSentenceTimeout, on); }
  void SetDisfluency(bool on) { SetSwitch(kDisfluency, on); }
  void SetVadModel(bool on) { SetSwitch(kVadModel, on); }
  void SetEnableDirectHost(bool on) { SetSwitch(kEnableDirectHost, on); }

 private:
  const std::string& Logged(Field field) const;
  void SetText(Field field, const char* text);
  void SetInt(Field field, int32_t value);
  void SetSwitch(Field field, bool on);

  std::string fields_[kFieldCount];
};

#endif  // ORV_CLOUD_KIV_CONFIG_H_
