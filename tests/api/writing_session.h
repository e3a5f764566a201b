// An application that turns on everything the SDK can write (debug log,
// the speech engine's logs and voice dumps, recorder dumps, synthesis dumps)
// and runs a voice dialog, a text dialog and a synthesis through the C-level
// API against the stand-in of the cloud, which checks no token. The privacy
// tests use it to look at what the SDK left behind.
#ifndef ORV_TESTS_API_WRITING_SESSION_H_
#define ORV_TESTS_API_WRITING_SESSION_H_

#include <json/json.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace orv::test {

// ws://127.0.0.1:<port>/cloud of the stand-in registered by this file for
// the whole test program; `options` (the stand-in's, "fail=1/plant=a,b")
// follow as path segments, `query` after a "?", each when not empty.
std::string CloudUrl(const std::string& query = "", const std::string& options = "");

// Every text the SDK handed to the application's callbacks.
class AppTexts {
 public:
  void Add(const std::string& text);
  std::vector<std::string> All();

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class WritingSession {
 public:
  // Writes orv.json (every debug switch on; `kiv_config` members merged into
  // its "kiv_config") and tts/parameter.cfg (dumps on) into the workspace.
  explicit WritingSession(const Json::Value& kiv_config = Json::Value());
  ~WritingSession();
  WritingSession(const WritingSession&) = delete;
  WritingSession& operator=(const WritingSession&) = delete;

  // Initialisation parameters with the workspace, device id and cloud URL;
  // `extra` members are added (and may replace those).
  std::string InitText(const Json::Value& extra = Json::Value()) const;
  // Both sides at `log_level` (the most verbose by default) with the debug
  // log on.
  int InitDialog(const std::string& init_text, int log_level = 0);
  int InitSynthesis(const std::string& init_text, int log_level = 0);

  // A voice dialog fed speech-like audio until it finishes (stopped once
  // the speech is out); true when it finished.
  bool VoiceDialog(const char* dialog_params);
  // A text dialog until it finishes; true when it did.
  bool TextDialog(const char* text, const char* context, const char* dialog_params);
  // One synthesis task until it ends; true when it did.
  bool Synthesis(const std::string& task_id, const std::string& text);
  // Releases both sides (their files are then complete).
  void Release();

  const std::string& Workspace() const { return dir_.path(); }
  // Where both sides write their debug files (made by the SDK).
  std::string DebugDir() const { return dir_.File("debug"); }
  // The files this test wrote itself (not the SDK).
  std::vector<std::string> OwnFiles() const;
  AppTexts& Texts();

 private:
  TempDir dir_;
};

// Every file and folder under `root`, depth first.
std::vector<std::string> TreeUnder(const std::string& root);

}  // namespace orv::test

#endif  // ORV_TESTS_API_WRITING_SESSION_H_
