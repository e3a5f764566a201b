// The synthesis parameters of a handle, and the manager that sets them by key,
// answers them as text and reads them from the parameter file.
//
// One global TtsParamsMgr receives the built-in defaults, the parameter file
// "parameter.cfg" and the initialisation values; each handle works on a copy
// of its record. Log tag "TtsParamsMgr". Credentials ("token", "ticket", "appkey"; see
// core/secrets.h) are never written into a log line.
//
// Thread-safety: a TtsParamsMgr has no lock; its owner serialises the calls.
// The process-wide request context it merges into has a lock of its own.
#ifndef ORV_TTS_TTS_PARAMS_H_
#define ORV_TTS_TTS_PARAMS_H_

#include <map>
#include <string>

#include "core/private_file.h"

// The ranges that SetParam applies (and the parameter file, for values that
// reach the effect chain or the gain).
constexpr float kTtsMinSpeed = 0.5f;
constexpr float kTtsMaxSpeed = 2.0f;
constexpr float kTtsMinPitch = -500.0f;
constexpr float kTtsMaxPitch = 500.0f;
constexpr float kTtsMinVolume = 0.0f;
constexpr float kTtsMaxVolume = 2.0f;

// Built-in tables of the synthesis side.
struct TtsNamedId {
  int id;
  const char* name;
};
extern const TtsNamedId kTtsVoices[6];           // 0 "tembrel", 1 "sorwin", ...
extern const TtsNamedId kTtsNetworkStatuses[6];  // 0 "broken", 1 "poor", 2 "good", then empty rows
extern const TtsNamedId kTtsSources[5];          // 0 "none", 1 "cloud", 2 "local", 3 "cache", 4 "record"
enum TtsNetworkStatus { kTtsNetworkBroken = 0, kTtsNetworkPoor = 1, kTtsNetworkGood = 2 };

class TtsParams {
 public:
  struct Cache {
    bool on = false;
    bool reserved = false;
    int max_cache_size = 0;
    int auto_mode = 0;
    std::string format = "pcm";
    std::string directory;
    std::string list_file;
  };
  struct Font {
    bool on = false;
    int time_mode = 0;
    std::string save_path;
  };
  struct Bgm {
    bool on = false;
    float volume = 1.0f;
    std::string file;
  };

  int mode_type = 1;
  bool extend_font_pending = false;
  std::string font_name = "sorwin";
  std::string extend_font_name;
  std::string extend_font_resource;
  std::string extend_front_end;
  std::string reserved_text;
  int smart_engine = 1;
  float speed_level = 1.0f;
  float pitch_level = 0.0f;
  float volume = 1.0f;
  std::string highpass;
  int wait_time = 2000;
  int reserved_ints[3] = {1, 0, 0};
  bool is_nus = true;
  bool reserved_flag = true;
  bool play_audio = true;
  bool is_playing = false;
  bool callback_raw_data = false;
  bool save_wav = false;
  std::string debug_path = "./";
  std::string work_dir = "./";
  int sample_rate = 16000;
  std::string encode_type = "pcm";
  std::string ticket;
  std::string url;
  std::string token;
  std::string appkey;
  std::string context;
  bool direct_host = false;
  bool agc = true;
  bool stream = false;
  bool outside_bgm = false;
  std::string host;
  std::string reserved_text2;
  std::string system = "linux";
  int network_status = kTtsNetworkGood;
  int httpdns_timeout = 5000;   // ms
  int localdns_timeout = 5000;  // ms
  int recv_timeout = 12000;     // ms
  Cache cache;
  Font font;
  Bgm bgm;
  bool ssml_partial_match = true;
  bool ssml_personalrecording = false;
  bool ssml_punctuation = false;
  bool enable_subtitle = false;
};

class TtsParamsMgr {
 public:
  TtsParamsMgr() = default;
  TtsParamsMgr(const TtsParamsMgr&) = default;
  TtsParamsMgr& operator=(const TtsParamsMgr&) = default;

  // 0, or 140100 (null or unknown key, bad network status), 140101 (null
  // value, malformed "extend_font_name"), 140237 (malformed "bgm"), 140312
  // (malformed "cache"). A refused value leaves the previous one.
  int SetParam(const char* key, const char* value);
  // The value as text, or null for a null key. The text stays valid until
  // the next GetParam on this manager.
  const char* GetParam(const char* key);
  // Reads "<directory>/parameter.cfg". True when the file was read (also
  // when its JSON is malformed); false for a null directory or an unreadable
  // file. `error` (when given) gets 140012 when the file is there but cannot
  // be opened (no descriptor free, no permission), else 0: the defaults then
  // stand for a file that says otherwise.
  bool ReadParaFromCfg(const char* directory, int* error = nullptr);

  TtsParams& params() { return params_; }
  const TtsParams& params() const { return params_; }

  // Holds the folder named by debug_path while the dumps are on (or
  // `for_log`, for the log opened there), unless it holds it already; else
  // lets it go. A missing folder is made first (0700, orv::MakeDebugFolder).
  // Held, the folder receives the dumps and the log through its descriptor,
  // never through a link swapped in for it later. A copy of the manager (a
  // handle's) holds it too, until ReleaseDebugFolder or its end.
  void HoldDebugFolder(bool for_log = false);
  void ReleaseDebugFolder();

 private:
  std::map<std::string, std::string> values_;  // kept empty
  TtsParams params_;
  std::string answer_;
  orv::FolderHandle debug_folder_;
  std::string debug_folder_path_;  // the debug_path it was held as
};

#endif  // ORV_TTS_TTS_PARAMS_H_
