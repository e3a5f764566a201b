// Helpers of the cloud-wrapper tests: the process-wide stand-in with its
// certificates, configurations written through the "kiv_config" file, a
// recorder of listener calls with bounded waits, and what the server got.
#ifndef ORV_TESTS_CLOUD_WRAPPER_SUPPORT_H_
#define ORV_TESTS_CLOUD_WRAPPER_SUPPORT_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/kiv_config.h"
#include "cloud/kiv_va_listener.h"
#include "cloud/kiv_wrapper_waits.h"
#include "core/json_writer.h"
#include "support/standin.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "transport/tls.h"

namespace orv::test {

inline const std::string kToken = "tok-91f3-never-logged";
inline const std::string kAppKey = "appkey-2c7e-hidden";

inline Standin::Options WrapperStandinOptions() {
  Standin::Options options;
  options.script = "standin/kiv_cloud_standin.py";
  options.checkToken = true;
  options.token = kToken;
  options.tlsServers = {{"good", "server"}};
  return options;
}

// Registers the stand-in environment; call once per program.
inline ::testing::Environment* RegisterWrapperStandin() {
  return ::testing::AddGlobalTestEnvironment(new StandinEnvironment(
      WrapperStandinOptions(), [](const TestCertificates& certs) { transport::SetTrustAnchorPem(certs.CaPem()); }));
}

inline Standin& TheStandin() { return StandinEnvironment::standin(); }

// A path of its own for every conversation: /cloud/<options>/n=<k>.
inline std::string UniquePath(const std::string& options) {
  static std::atomic<int> counter{0};
  std::string path = "/cloud";
  if (!options.empty()) path += "/" + options;
  return path + "/n=" + std::to_string(++counter);
}

inline std::string WsUrl(const std::string& path) {
  return "ws://127.0.0.1:" + std::to_string(TheStandin().wsPort()) + path;
}

inline std::string WssUrl(const std::string& path) {
  return "wss://localhost:" + std::to_string(TheStandin().wssPort("good")) + path;
}

// A configuration read from a "kiv_config" object: url, credentials and
// `keys` (which win).
inline KivConfig MakeConfig(const std::string& url, const std::map<std::string, std::string>& keys = {}) {
  Json::Value kiv(Json::objectValue);
  kiv["url"] = url;
  kiv["key"] = kAppKey;
  kiv["token"] = kToken;
  // Switches and numbers go in as JSON booleans and integers, as the file
  // holds them; an empty value leaves the key out (its default).
  for (const auto& [key, value] : keys) {
    if (value.empty()) {
      kiv.removeMember(key);
    } else if (value == "true" || value == "false") {
      kiv[key] = value == "true";
    } else if (value.find_first_not_of("-0123456789") == std::string::npos) {
      kiv[key] = std::stoi(value);
    } else {
      kiv[key] = value;
    }
  }
  Json::Value root(Json::objectValue);
  root["kiv_config"] = kiv;
  TempDir dir;
  WriteFile(dir.File("orv.json"), WriteJson(root));
  KivConfig config;
  config.ReadConfig(dir.File("orv.json").c_str());
  return config;
}

// Short waits for tests: the product's structure, test-sized bounds.
inline KivWrapperWaits ShortWaits() {
  KivWrapperWaits waits;
  waits.start = std::chrono::milliseconds(5000);
  waits.end = std::chrono::milliseconds(5000);
  waits.release = std::chrono::milliseconds(10000);
  waits.receive = std::chrono::milliseconds(3000);
  waits.session.serverBackstop = std::chrono::milliseconds(8000);
  return waits;
}

// Records listener calls as texts ("started", "result1:<text>", ...).
class Recorder {
 public:
  void Add(const std::string& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
    changed_.notify_all();
  }
  std::vector<std::string> Items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  size_t Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(prefix);
  }
  bool WaitFor(const std::string& prefix, size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return CountLocked(prefix) >= count; });
  }
  // Waits (asleep) until `condition` holds for the items recorded so far.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return condition(items_); });
  }
  // The item that starts with `prefix`, without the prefix; empty when none.
  std::string Find(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& item : items_) {
      if (item.compare(0, prefix.size(), prefix) == 0) return item.substr(prefix.size());
    }
    return std::string();
  }

 private:
  size_t CountLocked(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& item : items_) n += item.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> items_;
};

// The connection whose upgrade asked for `path`; -1 when none came.
inline int ConnOf(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const Json::Value up = TheStandin().WaitFor(
      [&](const Json::Value& r) { return r["event"].asString() == "upgrade" && r["path"].asString() == path; },
      limit);
  return up.isNull() ? -1 : up["conn"].asInt();
}

// The connections whose upgrade asked for `path`, in order.
inline std::vector<int> ConnsOf(const std::string& path) {
  std::vector<int> conns;
  for (const auto& r : TheStandin().Records()) {
    if (r["event"].asString() == "upgrade" && r["path"].asString() == path) conns.push_back(r["conn"].asInt());
  }
  return conns;
}

// Waits for the `index`-th connection on `path` (from 0); -1 when it does not come.
inline int WaitConn(const std::string& path, size_t index, std::chrono::milliseconds limit) {
  int conn = -1;
  WaitUntil(
      [&] {
        const auto conns = ConnsOf(path);
        if (conns.size() <= index) return false;
        conn = conns[index];
        return true;
      },
      limit);
  return conn;
}

inline bool WaitClosed(int conn, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return !TheStandin()
              .WaitFor(
                  [&](const Json::Value& r) {
                    return r["event"].asString() == "closed" && r["conn"].isInt() && r["conn"].asInt() == conn;
                  },
                  limit)
              .isNull();
}

// Waits until `path`, frozen by the stand-in's "holdstop", answers again.
inline bool WaitThawed(const std::string& path, std::chrono::milliseconds limit) {
  return !TheStandin()
              .WaitFor([&](const Json::Value& r) { return r["event"].asString() == "thawed" && r["path"].asString() == path; },
                       limit)
              .isNull();
}

// What one connection's server received: the commands, and the audio.
struct Received {
  std::vector<Json::Value> commands;
  std::vector<std::string> names;
  int audio_messages = 0;
  int audio_bytes = 0;
  // The first command named `name`; null when none.
  Json::Value Command(const std::string& name) const {
    for (const auto& c : commands) {
      if (c["header"]["name"].asString() == name) return c;
    }
    return Json::Value();
  }
};

inline Received ReceivedOn(int conn) {
  Received out;
  for (const auto& r : TheStandin().RecordsOf(conn)) {
    if (r["event"].asString() != "message") continue;
    if (r["type"].asString() == "binary") {
      ++out.audio_messages;
      out.audio_bytes += r["len"].asInt();
      continue;
    }
    Json::Value command;
    if (!ParseJson(r["text"].asString(), JsonParseMode::kLenient, &command)) continue;
    out.names.push_back(command["header"]["name"].asString());
    out.commands.push_back(command);
  }
  return out;
}

// Waits until the server of `conn` got the command `name`.
inline bool WaitCommand(int conn, const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return !TheStandin()
              .WaitFor(
                  [&](const Json::Value& r) {
                    if (r["event"].asString() != "message" || !r["conn"].isInt() || r["conn"].asInt() != conn) {
                      return false;
                    }
                    return r["text"].asString().find("\"name\":\"" + name + "\"") != std::string::npos;
                  },
                  limit)
              .isNull();
}

// An assistant listener that ignores every event.
class NullVaListener : public KivVAListener {
 public:
  void VAOnTaskStart(const std::string&) override {}
  void VAOnTaskStop(const std::string&) override {}
  void VAOnTaskFailed(const std::string&) override {}
  void VAOnChannelClosed(const std::string&) override {}
  void VAOnRecognitionResultChange(const std::string&) override {}
  void VAOnRecognitionComplete(const std::string&) override {}
  void VAOnDialogResult(const std::string&) override {}
  void VAOnWakeWordVerificationCompleted(const std::string&) override {}
  void VAOnAttrComplete(const std::string&) override {}
  void VAOnVprCompleted(const std::string&) override {}
  void VAOnTtsDataRecevied(const std::vector<uint8_t>&) override {}
  void VAOnSynthesisCompleted(const std::string&) override {}
};

// The number of this process's threads whose name starts with "kiv_".
inline int KivThreads() {
  int n = 0;
  for (const auto& name : ThreadNames()) n += name.rfind("kiv_", 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace orv::test

#endif  // ORV_TESTS_CLOUD_WRAPPER_SUPPORT_H_
