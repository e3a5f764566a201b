// The callback records through which the cloud wrappers report to the speech
// engine.
//
// The speech engine fills one record per wrapper at its initialisation (its
// own functions, itself as user data) and hands it to the wrapper's Init,
// which keeps a copy. Every function receives the record's user data as its
// last argument. A slot left empty drops its events.
//
// Texts are the event's text (`KivEvent::getResponse`): the server's whole
// JSON message for results, the failure text for failures. They are passed
// by reference and live only during the call. Failure codes arrive already
// translated (cloud/kiv_wrapper_codes.h).
//
// Threads: the functions run on the cloud request's receive thread (a start
// failure on the wrapper's looper thread, a text dialog's outcome on its
// query thread). They must not call an operation of the same wrapper that
// waits for that thread (an end with cancel, a release).
#ifndef ORV_CLOUD_KIV_LISTENERS_H_
#define ORV_CLOUD_KIV_LISTENERS_H_

#include <cstdint>
#include <string>

// Recognition (`KivAsr`).
struct KivAsrListener {
  // The request has started (event types 1 and 21).
  void (*on_started)(const std::string& text, void* user_data) = nullptr;
  // is_partial 1 for a changed result, 0 for the completed result.
  void (*on_result)(int is_partial, const std::string& text, void* user_data) = nullptr;
  void (*on_failed)(int32_t code, const std::string& text, void* user_data) = nullptr;
  // The server closed the connection.
  void (*on_closed)(const std::string& text, void* user_data) = nullptr;
  void* user_data = nullptr;
};

// Wake-word verification (`KivWwv`).
struct KivWwvListener {
  // The verification started (event type 6).
  void (*on_started)(const std::string& text, void* user_data) = nullptr;
  // The verdict; an answer that cannot be read counts as rejected.
  void (*on_completed)(bool accepted, void* user_data) = nullptr;
  void (*on_failed)(int32_t code, const std::string& text, void* user_data) = nullptr;
  // The server closed the connection (dropped after a cancel).
  void (*on_closed)(const std::string& text, void* user_data) = nullptr;
  void* user_data = nullptr;
};

// Continuous transcription (`KivSt`).
struct KivStListener {
  void (*on_started)(const std::string& text, void* user_data) = nullptr;
  void (*on_sentence_begin)(const std::string& text, void* user_data) = nullptr;
  void (*on_sentence_end)(const std::string& text, void* user_data) = nullptr;
  // is_partial 1 for a changed result and for a re-issued stash result, 0
  // for the completed transcription.
  void (*on_result)(int is_partial, const std::string& text, void* user_data) = nullptr;
  void (*on_sentence_semantics)(const std::string& text, void* user_data) = nullptr;
  void (*on_failed)(int32_t code, const std::string& text, void* user_data) = nullptr;
  void (*on_closed)(const std::string& text, void* user_data) = nullptr;
  void* user_data = nullptr;
};

// The dialog service (`KivUds`).
struct KivUdsListener {
  void (*on_started)(const std::string& text, void* user_data) = nullptr;
  void (*on_result)(int is_partial, const std::string& text, void* user_data) = nullptr;
  void (*on_wwv_completed)(bool accepted, void* user_data) = nullptr;
  void (*on_vpr_completed)(const std::string& text, void* user_data) = nullptr;
  void (*on_dialog_result)(const std::string& text, void* user_data) = nullptr;
  void (*on_warning)(int32_t code, const std::string& text, void* user_data) = nullptr;
  void (*on_failed)(int32_t code, const std::string& text, void* user_data) = nullptr;
  void (*on_closed)(const std::string& text, void* user_data) = nullptr;
  void (*on_request_started)(void* user_data) = nullptr;
  void* user_data = nullptr;
};

// Text dialogs (`KivDAManager`). on_dialog_result and on_operation_failed
// must call `KivDAManager::Finish` first; on_operation_warning must not.
struct KivDAListener {
  // The query succeeded; the text is the server's dialog-result message.
  void (*on_dialog_result)(const std::string& text, void* user_data) = nullptr;
  // A 240xxx code (or an unmapped status) and the failure or close text.
  void (*on_operation_failed)(int32_t code, const std::string& text, void* user_data) = nullptr;
  // The direct address failed and the query goes on by host name (240071).
  void (*on_operation_warning)(int32_t code, const std::string& text, void* user_data) = nullptr;
  void* user_data = nullptr;
};

#endif  // ORV_CLOUD_KIV_LISTENERS_H_
