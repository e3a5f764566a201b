// The entry of the cloud client: `KivClient` creates request handles for the
// cloud services, and `KivRequest` is the handle of one request.
//
// A handle owns its request object (and with it the parameters and the
// session); its operations answer 0 or -1. The callback table is the
// caller's: the handle keeps a weak reference to it, and each delivery holds
// it for its call, so a receive thread that the handle's end left inside a
// delivery still has its table (and one whose table is gone delivers
// nothing). Deleting a handle ends a receive thread its owner left running.
//
// The client's log output is one process-wide file (standard output until
// redirected). Opening, redirecting and closing it are serialised under one
// lock, so short-lived clients on several threads never race on it and it is
// never closed twice; destroying a client leaves it alone (only
// closeLogOutput closes it).
//
// Thread-safety: the factories and the log-output operations may be called
// from any thread. A `KivRequest` is used by one owner at a time.
#ifndef ORV_CLOUD_KIV_CLIENT_H_
#define ORV_CLOUD_KIV_CLIENT_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "cloud/kiv.h"
#include "cloud/kiv_config.h"
#include "cloud/kiv_event.h"
#include "cloud/kiv_request_param.h"

class KivRequest {
 public:
  KivRequest(KivCallbackTable callback, std::unique_ptr<IKivRequestParam> params);
  ~KivRequest();
  KivRequest(const KivRequest&) = delete;
  KivRequest& operator=(const KivRequest&) = delete;

  int start();
  int execute();
  int stop();
  int cancel();
  int closeSocket();
  int controlJob();
  // Bytes written, 0 or -1, as the session answers.
  int stopWakeWordVerification();
  int setParam(const char* key, const char* value);
  int setToken(const char* token);
  void setContext(const char* text);
  void setDnsTimeout(int ms);
  void setSendTimeoutOnHttpDns(int ms);
  void setSendTimeoutOnLocalDns(int ms);
  void setRecvTimeout(int ms);
  // Only "pcm", "opus", "speex" and "opu" audio is sent.
  int sendAudio(const uint8_t* bytes, size_t length);

  // The request object (tests shorten its session's waits through it).
  Kiv& kiv() { return *kiv_; }

 private:
  std::unique_ptr<Kiv> kiv_;
};

class KivClient {
 public:
  KivClient();
  // Leaves the process-wide log output alone.
  ~KivClient();
  KivClient(const KivClient&) = delete;
  KivClient& operator=(const KivClient&) = delete;

  // A null path keeps the current output; a file that cannot be opened
  // keeps it too and the level is not stored; a negative level is ignored.
  static void setLogOutput(const char* path, int level);
  static void closeLogOutput();
  // The SDK's set-up: "kiv.log" in the configuration's debug_path (no file
  // when it is empty), at its debug_level read as a decimal number.
  static void setLogOutputFromConfig(const KivConfig& config);
  // Whether the output is still the standard output, and the stored level.
  static bool logOutputIsStdout();
  static int logLevel();

  // Each factory answers a new handle (the caller owns it), or null when
  // the parameter file cannot be read.
  KivRequest* createSynthesisRequest(KivCallbackTable callback, const char* param_file);
  KivRequest* createRecognizerRequest(KivCallbackTable callback, const char* param_file);
  KivRequest* createWakeWordVerifierRequest(KivCallbackTable callback, const char* param_file);
  KivRequest* createTranscriberRequest(KivCallbackTable callback, const char* param_file);
  KivRequest* createDialogAssistant(KivCallbackTable callback);
  KivRequest* createVirtualAssistantRequest(KivCallbackTable callback);

  // Parameters of `mode` from a "key:value" file; null when it cannot be
  // opened. Throws util::ExceptionWithString 10000010 for mode 6 and for a
  // mode without parameters.
  static std::unique_ptr<IKivRequestParam> createRequestParam(const char* path, int mode);

 private:
  KivRequest* Create(KivCallbackTable callback, const char* param_file, int mode);
};

#endif  // ORV_CLOUD_KIV_CLIENT_H_
