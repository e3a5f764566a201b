// Text dialogs: one text query at a time to the cloud dialog-assistant
// service, with its outcome handed to the speech engine's `KivDAListener`.
//
// `KivDAManager` admits one query at a time and holds the listener;
// `KivDARequest` runs one query on a thread of its own; `KivDA` is the
// worker on that thread that makes the request, sends the dialog command and
// waits for the outcome. A cancel ends the query's connection set-up and its
// waits for the server (the first event, and the answer after it) through
// the request's connect abort: the connection is shut down and the thread
// ends at once. A service that leaves the query without its answer ends it
// after the session's answer wait (8 s from the command), with 240061, as
// does a connection that breaks before the answer. Every failure reaches
// the listener as
// on_operation_failed with a 240xxx code (or an unmapped status); a direct
// address that failed (the query goes on by host name) as
// on_operation_warning with 240071. A query whose listener was invalidated
// or which was cancelled ends silently.
//
// Query threads: one per StartRequest, started by `KivDARequest::Start`; the
// manager and the thread share the request, and the thread clears the
// manager's current request when it ends without a callback. The destructor
// invalidates the listener, cancels the query in flight and waits (at most
// the release wait) for every query thread; a thread that outlives it
// touches only the state it shares, never the listener.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Thread-safety: every operation may be called from any thread;
// MarkListenerInvalid returns only when no listener call runs (unless it is
// called from inside one). The listener's on_dialog_result and
// on_operation_failed must call Finish.
#ifndef ORV_CLOUD_KIV_DA_H_
#define ORV_CLOUD_KIV_DA_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/kiv_client.h"
#include "cloud/kiv_config.h"
#include "cloud/kiv_event.h"
#include "cloud/kiv_listeners.h"
#include "cloud/kiv_wrapper_waits.h"
#include "core/context.h"
#include "core/thread_safety.h"
#include "transport/connect_setup.h"

class KivDAManager;
class KivDARequest;

// What the manager and its query threads share.
struct KivDAShared {
  orv::Mutex mutex;
  orv::CondVar changed;
  std::shared_ptr<KivDARequest> current GUARDED_BY(mutex);
  KivDAListener listener;  // written by Init before any query
  std::atomic<bool> valid{true};
  int listener_calls GUARDED_BY(mutex) = 0;
  int live_threads GUARDED_BY(mutex) = 0;
  KivWrapperWaits waits GUARDED_BY(mutex);
};

// One query: the started flag decides, once, between its callback and a
// cancel; a cancel that wins also aborts the query's request.
class KivDARequest : public std::enable_shared_from_this<KivDARequest> {
 public:
  explicit KivDARequest(std::shared_ptr<KivDAShared> shared)
      : shared_(std::move(shared)), abort_(std::make_shared<transport::ConnectAbort>()) {}
  // Called with the shared lock held (the analysis cannot tell the caller's
  // shared state from this one's: Start asserts it).
  bool Start(const std::string& query, const std::string& query_context, const std::string& dialog_id,
             const std::vector<std::string>& query_params, const KivConfig& config, const orv::Context& context,
             const std::string& task_id);
  bool Cancel();

 private:
  void Run(std::string query, std::string query_context, std::string dialog_id, std::vector<std::string> params,
           KivConfig config, orv::Context context, std::string task_id);

  const std::shared_ptr<KivDAShared> shared_;
  const std::shared_ptr<transport::ConnectAbort> abort_;
  std::atomic<bool> started_{false};
};

// The worker of one query, on the query thread.
class KivDA {
 public:
  KivDA();
  ~KivDA();
  void Configure(const KivConfig& config);
  // The result code (0 for a dialog result) and text; `abort` (may be null)
  // cancels the request's start.
  int32_t Run(const std::string& query, const std::string& query_context, const std::string& dialog_id,
              const std::vector<std::string>& query_params, std::string* result, orv::Context& context,
              const std::string& task_id, const KivWrapperWaits& waits,
              std::shared_ptr<transport::ConnectAbort> abort = nullptr);
  // Reports the direct-address warning to (warning, code, text).
  void SetWarningSink(std::function<void(int32_t, const std::string&)> sink) { warning_sink_ = std::move(sink); }

  // The "query_params" value: one item unchanged, several as one array in
  // order (an item that is not JSON is logged and left out).
  static std::string QueryParams(const std::vector<std::string>& items);

 private:
  static void OnStarted(KivEvent* event, void* user_data);
  static void OnTaskFailed(KivEvent* event, void* user_data);
  static void OnChannelClosed(KivEvent* event, void* user_data);
  static void OnDialogResult(KivEvent* event, void* user_data);
  static void OnWarning(KivEvent* event, void* user_data);

  orv::Mutex mutex_;
  orv::CondVar cond_;
  bool ended_ GUARDED_BY(mutex_) = false;
  std::string result_ GUARDED_BY(mutex_);
  int32_t code_ GUARDED_BY(mutex_) = 0;
  // The request keeps a weak reference: a receive thread its end left
  // delivers nothing once this worker is gone.
  const std::shared_ptr<KivSpeechCallback> callbacks_ = std::make_shared<KivSpeechCallback>();
  KivClient client_;
  KivConfig config_;
  std::function<void(int32_t, const std::string&)> warning_sink_;
};

class KivDAManager {
 public:
  KivDAManager();
  ~KivDAManager();
  KivDAManager(const KivDAManager&) = delete;
  KivDAManager& operator=(const KivDAManager&) = delete;

  void Init(const KivDAListener& listener, const KivConfig& config);
  bool UpdateConfig(const KivConfig& config);
  bool StartRequest(const std::string& query, const std::string& query_context, const std::string& dialog_id,
                    const std::vector<std::string>& query_params, const orv::Context& context,
                    const std::string& task_id);
  bool Cancel();
  bool MarkListenerInvalid();
  void Finish();

  void SetWaits(const KivWrapperWaits& waits);
  // True while a query is current.
  bool HasRequest();

 private:
  const std::shared_ptr<KivDAShared> shared_;
  orv::Mutex config_mutex_;
  KivConfig config_ GUARDED_BY(config_mutex_);
};

#endif  // ORV_CLOUD_KIV_DA_H_
