/*
 * Exercises OrvAbsLayer through requests whose "code" parameter is the result the operation should
 * give, so each answer can be matched to its request. Most tests replace the set-parameter
 * operation with a lambda that echoes the code, blocks on a latch or throws; the first uses a
 * default layer and the last the process-wide one. Latches hold the handler at a known point,
 * which makes timeout, exit and late answers happen in a fixed order. Weak pointers and captured
 * log lines show what the return codes cannot.
 */
#include "api/orv_abs_layer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

using orv::kOrvErrCallRefused;
using orv::kOrvErrNoEngine;
using orv::kOrvErrNotInitialized;
using orv::kOrvErrNullArgument;
using orv::kOrvErrSyncTimeout;
using orv::kOrvErrUnsupported;
using orvsdk::OrvAbsLayer;
using orv::test::Latch;
using orv::test::LogCapture;
using orv::test::ScopedThread;
using orv::test::WaitUntil;
using Op = std::function<int32_t(OrvApiRequest&)>;

// The zeroed buffer gives an empty name if the call fails. Linux keeps at most 15 characters of a
// thread name, and "abs_handler_thr" is exactly that long, so it compares whole.
std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Runs a test's operation for set-parameter requests; the other operations
// stay the standard ones.
class ScriptedHandler : public OrvAbsLayer::OrvAbsLayerHandler {
 public:
  ScriptedHandler(OrvAbsLayer* layer, Op op) : OrvAbsLayerHandler(layer), op_(std::move(op)) {}
  int32_t HandleSetParam(OrvApiRequest& request) override { return op_(request); }

 private:
  Op op_;
};

// The factory holds its own copy of `op`, because it runs after this parameter may be gone. Test
// lambdas capture locals by reference, so the latches and counters they use are declared before
// the layer, which is then destroyed first.
std::unique_ptr<OrvAbsLayer> MakeLayer(Op op, int sync_timeout_ms = OrvAbsLayer::kSyncTimeoutMs) {
  OrvAbsLayer::Options options;
  options.sync_timeout_ms = sync_timeout_ms;
  options.make_handler = [op](OrvAbsLayer* layer) { return std::make_shared<ScriptedHandler>(layer, op); };
  return std::make_unique<OrvAbsLayer>(std::move(options));
}

std::shared_ptr<OrvApiRequest> Request(const std::string& code = "0") {
  auto request = std::make_shared<OrvApiRequest>();
  request->params["code"] = code;
  return request;
}

// The echo operation: a request made with "42" answers 42. std::stoi throws on text that is not a
// number, so the parameter has to be numeric.
int32_t CodeParam(OrvApiRequest& request) { return std::stoi(request.GetParam("code")); }

// What an asynchronous completion saw.
struct Completion {
  // The request keeps a raw pointer to this object, so it must outlive the callback. The thread
  // name and id are plain fields written before `done` is set; read them only after waiting for
  // it.
  Latch done;
  std::atomic<int32_t> code{-1};
  std::atomic<int> calls{0};
  std::string thread_name;
  std::thread::id thread_id;
  std::function<void()> then;  // runs inside the callback, before `done`

  static void Callback(void* user_data, int32_t code, const char* text) {
    auto* self = static_cast<Completion*>(user_data);
    EXPECT_EQ(text, nullptr);
    self->code = code;
    self->thread_name = CurrentThreadName();
    self->thread_id = std::this_thread::get_id();
    self->calls.fetch_add(1);
    // Runs before `done` is set, so a test that waited for `done` can also read the plain
    // variables written in here.
    if (self->then) self->then();
    self->done.Set();
  }
  void AttachTo(OrvApiRequest& request) {
    request.async = true;
    request.on_completion = &Completion::Callback;
    request.completion_user_data = this;
  }
};

TEST(OrvAbsLayerTest, StandardOperationsAnswerThatTheEngineIsNotAvailable) {
  LogCapture capture;
  OrvAbsLayer layer;
  using Sender = int32_t (OrvAbsLayer::*)(std::shared_ptr<OrvApiRequest>);
  struct Case {
    Sender sender;
    int32_t code;
    const char* reason;
    const char* result_line;
  };
  const Case cases[] = {
      {&OrvAbsLayer::Initialize, 240004, "any of workspace dip dic div tid keep_alive is null", "api init ret 240004"},
      {&OrvAbsLayer::Release, kOrvErrNotInitialized, "release but orv is not init", "api release ret 240011"},
      {&OrvAbsLayer::StartDialog, kOrvErrNotInitialized, "start dialog with orv not init", "api start ret 240011"},
      {&OrvAbsLayer::CancelDialog, kOrvErrNotInitialized, "cancel dialog with orv not init", "api cancel ret 240011"},
      {&OrvAbsLayer::ResumeDialog, kOrvErrNotInitialized, "api not init yet", "api resume ret 240011"},
      {&OrvAbsLayer::StopDialog, kOrvErrNotInitialized, "cancel dialog with orv not init", "api stop ret 240011"},
      {&OrvAbsLayer::SetParam, kOrvErrNotInitialized, "orv not init", "api set param ret 240011"},
      {&OrvAbsLayer::SetParams, kOrvErrNoEngine, "api not init yet", "api set params ret 240008"},
      {&OrvAbsLayer::StartTextDialog, kOrvErrNoEngine, "api not init yet", "api text2action ret 240008"},
  };
  for (const Case& c : cases) {
    // Some cases share a reason: "cancel dialog with orv not init" belongs to both CancelDialog
    // and StopDialog. Without clearing, the line of the earlier case would satisfy the later one.
    capture.Clear();
    EXPECT_EQ((layer.*c.sender)(Request()), c.code) << c.result_line;
    EXPECT_TRUE(capture.Contains(c.reason, "Xelt::OrvAbsLayer")) << c.reason;
    EXPECT_TRUE(capture.Contains(c.result_line, "Xelt::OrvAbsLayer")) << c.result_line;
    // A null request gets the same code from all nine senders, whatever each answers to a real
    // request.
    EXPECT_EQ((layer.*c.sender)(nullptr), kOrvErrNullArgument);
  }

  // Messages no sender posts still get a code, never a silent success.
  orv::EasyMessage vpr;
  vpr.what = OrvAbsLayer::MSG_API_VPR_OP;
  EXPECT_EQ(layer.SendMessage(vpr, Request(), false), kOrvErrUnsupported);
  EXPECT_TRUE(capture.Contains("not supported vpr op"));
  EXPECT_TRUE(capture.Contains("api vpr op ret 240999"));
  orv::EasyMessage cancel_text;
  cancel_text.what = OrvAbsLayer::MSG_API_TEXT2ACTION_CANCEL;
  EXPECT_EQ(layer.SendMessage(cancel_text, Request(), false), kOrvErrNoEngine);
  orv::EasyMessage unknown;
  // A number with no operation behind it; the log line is expected to repeat it as "msg99".
  unknown.what = 99;
  EXPECT_EQ(layer.SendMessage(unknown, Request(), false), kOrvErrUnsupported);
  EXPECT_TRUE(capture.Contains("cannot process msg99"));
}

TEST(OrvAbsLayerTest, AsyncCallReturnsAtOnceAndCompletesOnTheHandlerThread) {
  Latch release;
  auto layer = MakeLayer([&](OrvApiRequest& request) {
    EXPECT_TRUE(release.Wait());
    return CodeParam(request);
  });
  Completion completion;
  auto request = Request("7");
  completion.AttachTo(*request);
  // The request is moved into the call, so the test keeps no share of it and the weak pointer
  // expires once the layer has let go.
  std::weak_ptr<OrvApiRequest> watch = request;
  // The operation is still blocked, so a 0 here cannot be its result.
  EXPECT_EQ(layer->SetParam(std::move(request)), kOrvApiOk);
  EXPECT_EQ(completion.calls.load(), 0);
  release.Set();
  ASSERT_TRUE(completion.done.Wait());
  EXPECT_EQ(completion.code.load(), 7);
  EXPECT_EQ(completion.thread_name, "abs_handler_thr");
  // Polled rather than checked once: `done` is set inside the callback, when the handler may still
  // hold its share of the request.
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));

  // A synchronous call waits for the operation's own code.
  EXPECT_EQ(layer->SetParam(Request("42")), 42);
}

TEST(OrvAbsLayerTest, SyncCallInsideACompletionIsRefusedButAnAsyncOneIsAccepted) {
  LogCapture capture;
  auto layer = MakeLayer(CodeParam);
  Completion outer;
  Completion inner;
  int32_t sync_result = -1;
  int32_t async_result = -1;
  // Runs on the handler thread. A synchronous call from here would wait for work that this same
  // thread has to do, so it must be refused, while an asynchronous one is only queued and runs
  // after this callback has returned.
  outer.then = [&] {
    sync_result = layer->SetParam(Request("5"));
    auto request = Request("6");
    inner.AttachTo(*request);
    async_result = layer->SetParam(std::move(request));
  };
  auto request = Request("4");
  outer.AttachTo(*request);
  ASSERT_EQ(layer->SetParam(std::move(request)), kOrvApiOk);
  ASSERT_TRUE(outer.done.Wait());
  EXPECT_EQ(outer.code.load(), 4);
  EXPECT_EQ(sync_result, kOrvErrCallRefused);
  EXPECT_TRUE(capture.Contains("sync call in async callback will block"));
  EXPECT_TRUE(capture.Contains("testIllegalReentrant failed"));
  EXPECT_EQ(async_result, kOrvApiOk);
  ASSERT_TRUE(inner.done.Wait());
  EXPECT_EQ(inner.code.load(), 6);
}

TEST(OrvAbsLayerTest, TimedOutRequestIsFreedOnceWhenItsLateAnswerComes) {
  LogCapture capture;
  Latch entered;
  Latch release;
  std::atomic<int> runs{0};
  auto layer = MakeLayer(
      [&](OrvApiRequest& request) {
        // fetch_add returns the earlier value, so only the first request blocks; the one with code
        // 8 at the end passes straight through.
        if (runs.fetch_add(1) == 0) {
          entered.Set();
          EXPECT_TRUE(release.Wait());
        }
        return CodeParam(request);
      },
      /*sync_timeout_ms=*/50);
  Completion never;
  auto request = Request("3");
  // A synchronous request never completes through a callback, late or not.
  request->on_completion = &Completion::Callback;
  request->completion_user_data = &never;
  std::weak_ptr<OrvApiRequest> watch = request;

  // The operation stays blocked until `release` is set further down, so the 50 ms bound runs out
  // however fast the machine is.
  EXPECT_EQ(layer->SetParam(std::move(request)), kOrvErrSyncTimeout);
  EXPECT_TRUE(capture.Contains("SYNC CALL TIMEOUT"));
  // The timeout may come before the handler has even started the operation; waiting here makes
  // sure it is inside when the request's lifetime is checked.
  ASSERT_TRUE(entered.Wait());
  EXPECT_FALSE(watch.expired());  // the handler still holds it
  release.Set();
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
  EXPECT_TRUE(capture.WaitFor("api set param ret 3"));  // the late result was dropped, not delivered
  EXPECT_EQ(never.calls.load(), 0);

  // The layer goes on serving.
  EXPECT_EQ(layer->SetParam(Request("8")), 8);
}

TEST(OrvAbsLayerTest, ThrowingOperationIsAnsweredWithACodeAndTheThreadKeepsServing) {
  LogCapture capture;
  // Covers both kinds of throw: an exception derived from std::exception, whose text must reach
  // the log, and a plain int, which has no text. A request without a "throw" value falls through
  // to the echo.
  auto layer = MakeLayer([](OrvApiRequest& request) -> int32_t {
    const std::string kind = request.GetParam("throw");
    if (kind == "std") throw std::runtime_error("boom");
    if (kind == "other") throw 42;
    return CodeParam(request);
  });
  auto throwing_std = Request();
  throwing_std->params["throw"] = "std";
  EXPECT_EQ(layer->SetParam(std::move(throwing_std)), kOrvErrUnsupported);
  EXPECT_TRUE(capture.Contains("api msg 8 failed with exception boom"));

  Completion completion;
  auto throwing_other = Request();
  throwing_other->params["throw"] = "other";
  completion.AttachTo(*throwing_other);
  // The asynchronous call still answers 0, because the throw happens later on the handler thread;
  // the failure code arrives through the completion.
  EXPECT_EQ(layer->SetParam(std::move(throwing_other)), kOrvApiOk);
  ASSERT_TRUE(completion.done.Wait());
  EXPECT_EQ(completion.code.load(), kOrvErrUnsupported);

  EXPECT_EQ(layer->SetParam(Request("9")), 9);
  // A check for an absent line also passes when the text is misspelled, so this string must follow
  // the layer's log text letter for letter.
  EXPECT_FALSE(capture.Contains("occur expcetion force exit"));
}

TEST(OrvAbsLayerTest, CallsAfterExitBeganAreRefusedAndQueuedOnesStillAnswered) {
  LogCapture capture;
  Latch entered;
  Latch release;
  auto layer = MakeLayer([&](OrvApiRequest& request) {
    if (request.GetParam("block") == "1") {
      entered.Set();
      EXPECT_TRUE(release.Wait());
    }
    return CodeParam(request);
  });
  // The test calls the layer while another thread resets `layer`; reading the unique_ptr at the
  // same time would be a data race. The object itself stays alive because its destructor waits for
  // the blocked operation.
  OrvAbsLayer* raw = layer.get();
  auto blocking = Request("1");
  blocking->params["block"] = "1";
  // Asynchronous without a completion: the call returns at once, leaving the handler thread
  // occupied and this thread free to go on.
  blocking->async = true;
  ASSERT_EQ(raw->SetParam(std::move(blocking)), kOrvApiOk);
  ASSERT_TRUE(entered.Wait());
  Completion queued;  // posted before the exit began: it still runs
  auto queued_request = Request("11");
  queued.AttachTo(*queued_request);
  ASSERT_EQ(raw->SetParam(std::move(queued_request)), kOrvApiOk);

  // Destruction runs on its own thread because it cannot finish while the operation is blocked.
  // Nothing else in the test opens `release`, so the second callable is what lets it end.
  ScopedThread destroyer([&] { layer.reset(); }, [&] { release.Set(); });
  // Until the exit has begun, the request with code 12 would be queued behind the blocked one
  // instead of being refused.
  ASSERT_TRUE(WaitUntil([&] { return raw->IsExited(); }));
  EXPECT_EQ(raw->SetParam(Request("12")), kOrvErrCallRefused);
  EXPECT_TRUE(capture.Contains("abs already exited"));
  Completion refused;
  auto refused_request = Request("13");
  refused.AttachTo(*refused_request);
  // A refused asynchronous call still returns 0; the refusal goes to the completion. A synchronous
  // call gets it as its return value.
  EXPECT_EQ(raw->SetParam(std::move(refused_request)), kOrvApiOk);
  ASSERT_TRUE(refused.done.Wait());
  EXPECT_EQ(refused.code.load(), kOrvErrCallRefused);
  EXPECT_EQ(refused.thread_id, std::this_thread::get_id());  // answered on the caller's thread
  // An application completion that throws at the refusal stays inside the call.
  auto throwing_request = Request("14");
  throwing_request->async = true;
  throwing_request->on_completion = [](void*, int32_t, const char*) { throw std::runtime_error("app"); };
  // Starts at a value other than kOrvApiOk, so the comparison fails if the call throws before
  // assigning.
  int32_t throwing_code = -1;
  EXPECT_NO_THROW(throwing_code = raw->SetParam(std::move(throwing_request)));
  EXPECT_EQ(throwing_code, kOrvApiOk);
  EXPECT_TRUE(capture.Contains("api msg 8 completion callback threw"));

  destroyer.Join();
  EXPECT_TRUE(queued.done.Wait());
  EXPECT_EQ(queued.code.load(), 11);
  EXPECT_TRUE(capture.Contains("wait abs thread exit done"));
}

TEST(OrvAbsLayerTest, ConcurrentSyncCallersEachGetTheirOwnCode) {
  auto layer = MakeLayer(CodeParam);
  const int kCallers = 8;
  const int kCallsEach = 100;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCallsEach; ++i) {
        // Each call has a code of its own: caller 3 sends 3025 at i = 25. With 100 calls each, the
        // ranges 0..99, 1000..1099 up to 7000..7099 never overlap, so an answer delivered to the
        // wrong caller shows as a mismatch.
        const int32_t code = c * 1000 + i;
        if (layer->SetParam(Request(std::to_string(code))) != code) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(OrvAbsLayerTest, ProcessWideLayerIsOneAndRunsTheNamedThread) {
  // Sized before the threads start, so each one writes only its own slot and no lock is needed;
  // the slots are read after the joins.
  std::vector<OrvAbsLayer*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = OrvAbsLayer::GetInstance(); });
  }
  for (auto& t : threads) t.join();
  for (OrvAbsLayer* layer : seen) EXPECT_EQ(layer, seen[0]);
  // The process-wide layer runs the standard operations, so it gives the same code as the default
  // layer in the first test.
  EXPECT_EQ(OrvAbsLayer::GetInstance()->StartDialog(Request()), kOrvErrNotInitialized);
  const auto names = orv::test::ThreadNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "abs_handler_thr"), names.end());
}

}  // namespace
