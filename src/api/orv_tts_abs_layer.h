// The synthesis side's API layer: every synthesis call becomes one request
// message executed on the layer's own thread "tts_abs_handler_thread", one at
// a time, in posting order, and forwarded to the synthesis interface
// (tts/ttssdk_itf.h). The posting, waiting, refusing and answering are the
// dialog layer's (api/orv_request_layer.h): at most the synchronous time-out
// (20000 ms, then 240088), 240016 for a synchronous call made on
// "tts_abs_handler_thread" itself or once the layer has begun to exit, 240005
// for a null request. The dialog and synthesis sides are initialised and
// released independently and never wait for each other's thread.
//
// Process-wide state of the synthesis side, written only on
// "tts_abs_handler_thread": the initialised flag and the application's four
// synthesis callbacks. The engine is given four trampolines instead of the
// application's own record; each calls the stored callback of its role with
// a null user data. The callbacks are stored before the engine starts and
// forgotten after its release has stopped it.
//
// Get parameter: the request is always waited for (an asynchronous one also
// gets its completion, first). The answer is copied into a buffer of the
// calling thread (at most 63 characters; a longer value is cut, with a
// warning), valid until that thread's next GetParam.
//
// Thread: started when the layer is built (first synthesis call), ended and
// joined when it is destroyed (the process-wide instance: at process exit),
// which also forgets the initialised flag (the engine is not released there).
//
// Calls from inside the application's synthesis callbacks: a synchronous
// call made there is served on "tts_abs_handler_thread" for that callback's
// thread (tts/tts_caller.h), which it does not wait for; the end of a task
// it ends is handed back to the caller and sent through the application's
// event callback of the moment of the call: by a release inside the
// release; by any other call once its outermost callback has returned, also
// when a release of another thread gives up on that callback first (then
// after that release). Queued
// behind a release (which waits for that callback's thread), such a call is
// withdrawn as the release begins and answers 240016 at once.
//
// A release of another thread never calls the application's callbacks
// beside one it gave up on: the end of a text whose callback outlasts the
// release's bound follows that callback on its thread, through the event
// callback stored at the release's moment (TtsEventTarget), not through the
// trampoline, which may already read a later initialisation's callbacks.
//
// Thread-safety: every public operation may be called from any thread.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_API_ORV_TTS_ABS_LAYER_H_
#define ORV_API_ORV_TTS_ABS_LAYER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "api/orv_api_request.h"
#include "api/orv_request_layer.h"
#include "core/looper.h"
#include "core/thread_owner.h"

namespace orvsdk {

class OrvTtsAbsLayer {
 public:
  // Message ids (`what`) of "tts_abs_handler_thread".
  enum : int32_t {
    MSG_API_THREAD_INIT = OrvRequestLayer::kMsgThreadInit,
    MSG_API_EXIT = OrvRequestLayer::kMsgExit,
    MSG_API_TTS_INIT = 2,
    MSG_API_TTS_RELEASE = 3,
    MSG_API_TTS_PLAY = 4,
    MSG_API_TTS_CANCEL = 5,
    MSG_API_TTS_PAUSE = 6,
    MSG_API_TTS_RESUME = 7,
    MSG_API_TTS_GET_PARAM = 8,
    MSG_API_TTS_SET_PARAM = 9,
  };

  static constexpr int kSyncTimeoutMs = OrvRequestLayer::kSyncTimeoutMs;
  static constexpr const char* kThreadName = "tts_abs_handler_thread";
  // The get-parameter answer holds at most this many characters.
  static constexpr size_t kMaxAnswerChars = 63;

  // Receives the layer's messages on "tts_abs_handler_thread" and runs the
  // synthesis operation each request names; each returns the call's code.
  class OrvTtsAbsLayerHandler : public orv::EasyHandler {
   public:
    explicit OrvTtsAbsLayerHandler(OrvTtsAbsLayer* layer) : layer_(layer) {}
    ~OrvTtsAbsLayerHandler() override = default;
    void HandleMessage(orv::EasyMessage& message) override;

    virtual int32_t HandleInit(OrvTtsApiRequest& request);
    virtual int32_t HandleRelease(OrvTtsApiRequest& request);
    virtual int32_t HandlePlay(OrvTtsApiRequest& request);
    virtual int32_t HandleCancel(OrvTtsApiRequest& request);
    virtual int32_t HandlePause(OrvTtsApiRequest& request);
    virtual int32_t HandleResume(OrvTtsApiRequest& request);
    virtual int32_t HandleSetParam(OrvTtsApiRequest& request);
    // Writes the answer into "kApiKeyTtsParamValue".
    virtual int32_t HandleGetParam(OrvTtsApiRequest& request);

   private:
    int32_t Run(int32_t what, OrvTtsApiRequest& request);

    OrvTtsAbsLayer* const layer_;
  };

  struct Options {
    int sync_timeout_ms = kSyncTimeoutMs;
    // Makes the handler; empty: the standard OrvTtsAbsLayerHandler.
    std::function<std::shared_ptr<OrvTtsAbsLayerHandler>(OrvTtsAbsLayer*)> make_handler;
  };

  // The process-wide layer, built on first use and destroyed at process exit.
  static OrvTtsAbsLayer* GetInstance();

  OrvTtsAbsLayer();
  explicit OrvTtsAbsLayer(Options options);
  ~OrvTtsAbsLayer();
  OrvTtsAbsLayer(const OrvTtsAbsLayer&) = delete;
  OrvTtsAbsLayer& operator=(const OrvTtsAbsLayer&) = delete;

  // The senders: the operation's code (synchronous), 0 (asynchronous,
  // accepted), 240005, 240016 or 240088.
  int32_t Initialize(std::shared_ptr<OrvTtsApiRequest> request);
  int32_t Release(std::shared_ptr<OrvTtsApiRequest> request);
  int32_t Play(std::shared_ptr<OrvTtsApiRequest> request);
  int32_t Cancel(std::shared_ptr<OrvTtsApiRequest> request);
  int32_t Pause(std::shared_ptr<OrvTtsApiRequest> request);
  int32_t Resume(std::shared_ptr<OrvTtsApiRequest> request);
  int32_t SetParam(std::shared_ptr<OrvTtsApiRequest> request);
  // The answer text (this thread's buffer); an empty text when there is no
  // answer or none came in time; null for a null or refused request (an
  // asynchronous caller's completion then gets 240999).
  const char* GetParam(std::shared_ptr<OrvTtsApiRequest> request);

  int32_t SendMessage(orv::EasyMessage message, std::shared_ptr<OrvTtsApiRequest> request, bool async);
  bool testIllegalReentrant(const OrvTtsApiRequest& request);

  bool IsExited() const { return requests_.IsExited(); }

  // True once a synthesis initialise has succeeded and until its release.
  static bool IsInitialized();

 private:
  int32_t Post(int32_t what, std::shared_ptr<OrvTtsApiRequest> request);
  // A call made inside a synthesis callback (see the file comment): `send`
  // posts it with the midway that withdraws it behind a release.
  int32_t FromCallback(int32_t what, const std::shared_ptr<OrvTtsApiRequest>& request,
                       const std::function<int32_t(const orv::ThreadOwner::Midway&)>& send);

  std::shared_ptr<OrvTtsAbsLayerHandler> handler_;
  std::atomic<int> releases_running_{0};  // releases being handled on the layer's thread
  OrvRequestLayer requests_;  // "tts_abs_handler_thread"; declared last, so it ends first
};

}  // namespace orvsdk

#endif  // ORV_API_ORV_TTS_ABS_LAYER_H_
