/*
 * Pins the exact JSON text a Tracer writes, then what survives a Reset and what holds when threads
 * share one Tracer. Setters, AddEvent and AddWarning gather the data, and ToJson writes it with
 * sorted keys and a closing newline. Because the stamps differ from run to run, the text tests
 * note the time before and after and let MaskTimes check the stamps and replace them with fixed
 * letters. The later checks parse the JSON and look at single values instead.
 */
#include "engine/tracer.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "support/log_capture.h"

namespace {

using orv::test::LogCapture;

// Cuts to whole milliseconds instead of rounding: 1 s and 2999 us give 1002. The seconds are
// widened before the product, so it cannot overflow a narrower time type.
int64_t NowMs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// Replaces every time stamp by T and every local time by F, checking their
// form and that the stamps lie between `before` and `after`.
std::string MaskTimes(const std::string& text, int64_t before, int64_t after) {
  // A stamp or local time in another form is not replaced, so the caller's text comparison fails
  // on it.
  const std::regex stamp("\"timestamp\":\"([0-9]+)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), stamp), end; it != end; ++it) {
    const int64_t ms = std::stoll((*it)[1].str());
    // The bounds are inclusive because a stamp may fall in the same millisecond as the reading
    // before or after it.
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
  }
  const std::string masked = std::regex_replace(text, stamp, "\"timestamp\":\"T\"");
  const std::regex local("\"format_time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}\"");
  return std::regex_replace(masked, local, "\"format_time\":\"F\"");
}

TEST(TracerTest, FreshTrace) {
  Tracer tracer;
  // Read after the constructor, so the trace's own stamp has to be the time of writing.
  const int64_t before = NowMs();
  const std::string text = tracer.ToJson();
  EXPECT_EQ(MaskTimes(text, before, NowMs()),
            "{\"dialog_id\":\"\",\"event_tracer\":[],\"network_fail_reason\":\"\",\"task_id\":\"\","
            "\"timestamp\":\"T\",\"ukt_ack_max_time\":\"\",\"warnnings\":[]}\n");
}

TEST(TracerTest, TraceText) {
  LogCapture capture;
  Tracer tracer;
  const int64_t before = NowMs();
  tracer.Reset();
  tracer.SetTaskId("task-1");
  tracer.SetDialogId("dialog-1");
  // The null is logged but changes nothing: the text below still has task-1.
  tracer.SetTaskId(nullptr);
  tracer.SetNetworkFailReason("dns timeout");
  tracer.SetAckMaxTime(120);
  tracer.AddEvent(Tracer::kDialogStart, nullptr, nullptr);
  const orv::EventTracerElement::WwvInfo verified = {
      {"data_size", "3200"}, {"final_decision", "remote_confirm"}, {"time_cost", "180"}, {"other", "x"}};
  // The key "other" does not reach the text; the remaining three are copied into the event.
  tracer.AddEvent(Tracer::kCloudKwsVerification, "accepted", &verified);
  const orv::EventTracerElement::WwvInfo no_size = {{"data_size", ""}, {"final_decision", "remote_reject"}};
  // An empty result leaves out the result key. With data_size empty, remote_reject is missing from
  // the text as well.
  tracer.AddEvent(Tracer::kAsrResult, "", &no_size);
  const orv::EventTracerElement::WwvInfo size_only = {{"data_size", "640"}};
  // Two characters of three UTF-8 bytes each, which must come out as the same bytes and not as
  // escapes.
  tracer.AddEvent(Tracer::kText2ActionResult, "\xe4\xbd\xa0\xe5\xa5\xbd", &size_only);
  // Valid numbers run from 0 to 20, so 21 and -1 lie just outside on either side. Neither uses up
  // an id: the accepted events are numbered 0 to 3.
  tracer.AddEvent(21, "refused", nullptr);
  tracer.AddEvent(-1, "refused", nullptr);
  tracer.AddWarning("slow answer", 240092);
  // A warning without text is dropped, so the list holds one entry.
  tracer.AddWarning(nullptr, 1);
  const std::string text = tracer.ToJson();
  EXPECT_EQ(MaskTimes(text, before, NowMs()),
            "{\"dialog_id\":\"dialog-1\",\"event_tracer\":["
            "{\"event\":\"dialog_start\",\"format_time\":\"F\",\"id\":0,\"timestamp\":\"T\"},"
            "{\"data_size\":\"3200\",\"event\":\"cloud_kws_verification\",\"final_decision\":\"remote_confirm\","
            "\"format_time\":\"F\",\"id\":1,\"result\":\"accepted\",\"time_cost\":\"180\",\"timestamp\":\"T\"},"
            "{\"event\":\"asr_result\",\"format_time\":\"F\",\"id\":2,\"timestamp\":\"T\"},"
            "{\"data_size\":\"640\",\"event\":\"text2action_result\",\"format_time\":\"F\",\"id\":3,"
            "\"result\":\"\xe4\xbd\xa0\xe5\xa5\xbd\",\"timestamp\":\"T\"}],"
            "\"network_fail_reason\":\"dns timeout\",\"task_id\":\"task-1\",\"timestamp\":\"T\","
            "\"ukt_ack_max_time\":\"120\",\"warnnings\":[{\"warnning_code\":240092,\"warnning_info\":\"slow answer\"}]}\n");
  EXPECT_EQ(capture.Count("no such event"), 2u);
  EXPECT_EQ(capture.Count("Tracer::SetTaskId"), 3u);  // twice for a text, once for null
  EXPECT_TRUE(capture.Contains("Tracer::SetTaskId task-1", "Xelt::Tracer"));
  // One fewer than the stamps in the text, which has four for the events and one for the trace
  // itself.
  EXPECT_EQ(capture.Count("generate timestamp "), 4u);

  // A reset restarts the ids and keeps the failure reason and the time.
  tracer.Reset();
  tracer.AddEvent(Tracer::kVadStart, nullptr, nullptr);
  Json::Value root;
  ASSERT_TRUE(orv::ParseJson(tracer.ToJson(), orv::JsonParseMode::kStrict, &root));
  ASSERT_EQ(root["event_tracer"].size(), 1u);
  EXPECT_EQ(root["event_tracer"][0]["id"].asInt(), 0);
  EXPECT_EQ(root["event_tracer"][0]["event"].asString(), "vad_start");
  EXPECT_EQ(root["task_id"].asString(), "");
  EXPECT_EQ(root["network_fail_reason"].asString(), "dns timeout");
  EXPECT_EQ(root["ukt_ack_max_time"].asString(), "120");
  EXPECT_EQ(root["warnnings"].size(), 0u);

  // The position in this list is the event number. The loop reads one name per number, so the list
  // must grow together with kEventCount or the loop would run past its end.
  const char* names[] = {"dialog_start",       "kws_spotted",        "kws_end",
                         "cloud_kws_verification", "vad_start",      "vad_start_timeout",
                         "local_vad_end",      "cloud_vad_end",      "connection_start",
                         "connection_establish", "before_connection", "confirm_connection",
                         "recognition_start",  "asr_partial_result", "asr_result",
                         "dialog_result",      "kws_hint",           "kws_resume",
                         "update_context",     "text2action_start",  "text2action_result"};
  for (int i = 0; i < Tracer::kEventCount; ++i) EXPECT_STREQ(Tracer::EventName(i), names[i]);
  EXPECT_EQ(Tracer::EventName(21), nullptr);
}

// The threads take no lock of their own, so the Tracer has to keep its calls apart by itself.
TEST(TracerTest, ThreadsAddAndWriteAtOnce) {
  LogCapture quiet;
  Tracer tracer;
  constexpr int kThreads = 4;
  constexpr int kEventsPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        // The remainder keeps the number valid: thread 3 at i = 49 gives 52 % 21 = 10. A refused
        // number would leave the total below 200.
        tracer.AddEvent((t + i) % Tracer::kEventCount, "r", nullptr);
        tracer.SetAckMaxTime(i);
        if (i % 10 == 0) tracer.AddWarning("w", t);
        // Writes while other threads are still adding, eight times per thread, at i = 0, 7 and so
        // on up to 49.
        if (i % 7 == 0) (void)tracer.ToJson();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Json::Value root;
  ASSERT_TRUE(orv::ParseJson(tracer.ToJson(), orv::JsonParseMode::kStrict, &root));
  ASSERT_EQ(root["event_tracer"].size(), static_cast<unsigned>(kThreads * kEventsPerThread));
  for (Json::ArrayIndex i = 0; i < root["event_tracer"].size(); ++i) {
    // Giving out an id and appending the event must be one step; otherwise two threads could
    // append in swapped order and an id would differ from its position.
    EXPECT_EQ(root["event_tracer"][i]["id"].asUInt(), i);
  }
  // Each thread warns at i = 0, 10, 20, 30 and 40, which makes 20 in all.
  EXPECT_EQ(root["warnnings"].size(), static_cast<unsigned>(kThreads * 5));
}

}  // namespace
