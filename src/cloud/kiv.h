// The request object behind every cloud request handle.
//
// `Kiv` owns the request's parameters and the protocol session of its start,
// creates that session by the parameters' service mode, retries once by host
// name when a direct server address failed (after a warning event), turns
// every start failure into one type-0 event (except a start whose connect
// its owner cancelled through the parameters' connect limits: that one just
// fails), keeps a few request values of its own, and hands every event to
// the request's callback table.
//
// The table is its creator's: the request keeps only a weak reference to it
// and holds it (a strong reference taken per event) for each delivery, so a
// receive thread that the request's end left holds the table it calls
// until that call has returned, and one that comes to a table already gone
// delivers nothing.
//
// Thread-safety: none of its own. The owner (a cloud wrapper or the
// synthesizer) calls one operation at a time; events arrive on the session's
// receive thread, or on the thread that called start for the warning and the
// start failures. A request is started once.
#ifndef ORV_CLOUD_KIV_H_
#define ORV_CLOUD_KIV_H_

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/kiv_event.h"
#include "cloud/kiv_request_param.h"
#include "cloud/kiv_session.h"
#include "transport/exception.h"

class Kiv {
 public:
  Kiv(std::string url, std::unique_ptr<IKivRequestParam> params, KivCallbackTable callback);
  // Ends a receive thread still running (the owner should have ended the
  // request), then deletes the session and the parameters.
  ~Kiv();

  bool startKiv();
  // The text-dialog path: returns after the session has ended.
  bool startExecute();
  int sendAudio(const uint8_t* bytes, size_t length);
  bool stop();
  bool cancel();
  bool closeSocket();
  bool controlJob();
  int stopWakeWordVerification();
  int setParam(const char* key, const char* value);
  bool setToken(const char* token);
  void setContext(const char* text);
  void setDnsTimeout(int ms);
  void setSendTimeoutOnHttpDns(int ms);
  void setSendTimeoutOnLocalDns(int ms);
  void setRecvTimeout(int ms);
  std::string getFormat() const;
  void onEvent(KivEvent& event);

  // The waits handed to the session of the next start.
  void setSessionWaits(const KivSessionWaits& waits) { waits_ = waits; }

  // The values kept for the request (read by no operation here).
  const std::string& url() const { return url_; }
  int32_t pelkDip() const { return pelk_dip_; }
  int32_t pelkKeepAlive() const { return pelk_keep_alive_; }
  const std::string& sdkVersion() const { return sdk_version_; }
  const std::string& appKey() const { return app_key_; }
  IKivRequestParam* params() const { return params_.get(); }

 private:
  bool StartSession(bool execute);
  std::unique_ptr<kivSessionBase> CreateSession(bool execute);
  void DeliverFailure(const std::string& text, int32_t code, int32_t type);

  std::string url_;
  std::unique_ptr<IKivRequestParam> params_;
  std::unique_ptr<kivSessionBase> session_;
  const std::weak_ptr<const KivSpeechCallback> callback_;  // its creator's (see the file comment)
  // The session's owner: hands events to the table (see the file comment).
  const std::shared_ptr<KivEventReceiver> receiver_;
  KivSessionWaits waits_;
  int32_t pelk_dip_ = 0;
  int32_t pelk_keep_alive_ = 0;
  std::string pelk_div_;
  std::string pelk_tid_;
  std::string pelk_diu_;
  std::string pelk_adiu_;
  std::string app_key_;
  std::string sdk_version_;
};

// A seam for tests that need a delivery held while it holds its table:
// called on the delivering thread right after it has locked the request's
// callback table (one that is still there), before the table is called. It
// may wait; the delivery goes on once it returns. Without a hook (the
// default) nothing is called. Set and read atomically.
using KivTableHook = void (*)(const KivEvent& event);
void SetKivTableHook(KivTableHook hook);

#endif  // ORV_CLOUD_KIV_H_
