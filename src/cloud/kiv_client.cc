/*
 * Creates request handles for the cloud services and forwards their operations to the request
 * object, turning its bool answers into 0 or -1. A factory obtains the parameters for its service
 * mode, from a file or from the mode alone, and moves them with the callback table into a new
 * handle. Apart from the requests, the code keeps one log file and level for the whole process;
 * the static log operations take the same mutex and need no client instance.
 */
#include "cloud/kiv_client.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <utility>

#include "cloud/cloud_codes.h"
#include "cloud/request_params.h"
#include "core/log.h"
#include "core/private_file.h"
#include "core/thread_safety.h"

namespace {

constexpr const char* kClientTag = "KivClient";
constexpr const char* kRequestTag = "KivRequest";
constexpr int kDefaultLogLevel = 1;
const char* const kSentFormats[] = {"pcm", "opus", "speex", "opu"};

// The process-wide log output; nullptr stands for the standard output.
struct LogOutput {
  orv::Mutex mutex;
  FILE* file GUARDED_BY(mutex) = nullptr;
  int level GUARDED_BY(mutex) = kDefaultLogLevel;
};

// The first call builds the output. C++ makes concurrent first calls wait for that, so the mutex
// exists before anyone locks it.
LogOutput& Output() {
  // Never destroyed: a client released during static destruction still
  // finds it.
  static LogOutput* output = new LogOutput();
  return *output;
}

}  // namespace

// ---- KivRequest ----------------------------------------------------------------

KivRequest::KivRequest(KivCallbackTable callback, std::unique_ptr<IKivRequestParam> params) {
  // The url is copied out first because the next line moves the parameters away. `params` must not
  // be null, as it is dereferenced here without a check.
  std::string url = params->url();
  kiv_ = std::make_unique<Kiv>(std::move(url), std::move(params), std::move(callback));
}

KivRequest::~KivRequest() = default;

int KivRequest::start() {
  if (kiv_->startKiv()) return 0;
  LogE(kRequestTag, "start kiv session false");
  return -1;
}

int KivRequest::execute() {
  if (kiv_->startExecute()) return 0;
  LogE(kRequestTag, "execute command false");
  return -1;
}

int KivRequest::stop() { return kiv_->stop() ? 0 : -1; }

int KivRequest::cancel() {
  if (kiv_->cancel()) return 0;
  LogE(kRequestTag, "cancel kiv session false");
  return -1;
}

int KivRequest::closeSocket() {
  LogV(kRequestTag, "close socket ...");
  if (kiv_->closeSocket()) {
    LogV(kRequestTag, "close socket done");
    return 0;
  }
  LogE(kRequestTag, "close socket failed");
  return -1;
}

int KivRequest::controlJob() {
  if (kiv_->controlJob()) return 0;
  LogE(kRequestTag, "Control job failed");
  return -1;
}

int KivRequest::stopWakeWordVerification() { return kiv_->stopWakeWordVerification(); }

int KivRequest::setParam(const char* key, const char* value) { return kiv_->setParam(key, value); }

int KivRequest::setToken(const char* token) {
  kiv_->setToken(token);
  return 0;
}

void KivRequest::setContext(const char* text) { kiv_->setContext(text); }
void KivRequest::setDnsTimeout(int ms) { kiv_->setDnsTimeout(ms); }
void KivRequest::setSendTimeoutOnHttpDns(int ms) { kiv_->setSendTimeoutOnHttpDns(ms); }
void KivRequest::setSendTimeoutOnLocalDns(int ms) { kiv_->setSendTimeoutOnLocalDns(ms); }
void KivRequest::setRecvTimeout(int ms) { kiv_->setRecvTimeout(ms); }

// Compares the request's current format on each call, exactly and with case: "opu" passes, "PCM"
// does not. A refused buffer gets -1 and never reaches the request object.
int KivRequest::sendAudio(const uint8_t* bytes, size_t length) {
  const std::string format = kiv_->getFormat();
  for (const char* sent : kSentFormats) {
    if (format == sent) return kiv_->sendAudio(bytes, length);
  }
  LogE(kRequestTag, "Format is not supported");
  return -1;
}

// ---- KivClient -----------------------------------------------------------------

KivClient::KivClient() = default;

KivClient::~KivClient() = default;

void KivClient::setLogOutput(const char* path, int level) {
  LogOutput& output = Output();
  orv::MutexLock lock(output.mutex);
  if (path == nullptr) {
    LogW(kClientTag, "logOutputFile is NULL, it will output to stdout");
  } else {
    LogI(kClientTag, "redirect log out put to %s", path);
    // The new file is opened before the old one is closed, so a failed open leaves the current
    // output usable.
    FILE* file = orv::OpenPrivateFile(path, "w+");
    if (file == nullptr) return;
    if (output.file != nullptr) std::fclose(output.file);
    output.file = file;
  }
  if (level >= 0) output.level = level;
}

void KivClient::closeLogOutput() {
  LogOutput& output = Output();
  orv::MutexLock lock(output.mutex);
  // Together with the reset to null below, this makes a second call do nothing instead of closing
  // the same file twice. The level is kept.
  if (output.file == nullptr) return;
  std::fclose(output.file);
  output.file = nullptr;
}

void KivClient::setLogOutputFromConfig(const KivConfig& config) {
  const std::string& dir = config.GetDebugPath();
  const std::string path = dir + "/kiv.log";
  // An empty directory must become a null path here: the joined text would be "/kiv.log", a file
  // in the root directory. The level is still applied in that case, unless it is negative.
  setLogOutput(dir.empty() ? nullptr : path.c_str(), ParamTextToInt(config.GetDebugLevel().c_str()));
}

bool KivClient::logOutputIsStdout() {
  LogOutput& output = Output();
  orv::MutexLock lock(output.mutex);
  return output.file == nullptr;
}

int KivClient::logLevel() {
  LogOutput& output = Output();
  orv::MutexLock lock(output.mutex);
  return output.level;
}

std::unique_ptr<IKivRequestParam> KivClient::createRequestParam(const char* path, int mode) {
  std::ifstream in;
  // A null path leaves the stream unopened, so it takes the same exit as a file that cannot be
  // opened.
  if (path != nullptr) in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    LogE(kClientTag, " file: %s is not exist.", path != nullptr ? path : "");
    return nullptr;
  }
  // The mode is checked after the file, so an unreadable file answers null even for a mode that
  // would otherwise throw.
  if (mode == kKivModeDialogAssistant) throw util::ExceptionWithString("not support mode", kKivErrUnsupportedMode);
  std::unique_ptr<IKivRequestParam> params = CreateKivRequestParam(mode);
  if (params == nullptr) throw util::ExceptionWithString("not support mode", kKivErrUnsupportedMode);
  std::string line;
  while (std::getline(in, line)) {
    // A comment needs '#' in the first column; after a leading space it would be read as part of a
    // key.
    if (line.empty() || line[0] == '#') continue;
    // Only the first colon splits the line, and nothing is trimmed: "a:b:c" gives key "a" and
    // value "b:c", and "a: b" gives the value " b". Without a colon, substr takes the whole line
    // as the key and the value is empty.
    const size_t colon = line.find(':');
    const std::string key = line.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    params->setParam(key.c_str(), value.c_str());
  }
  return params;
}

// Common path of the factories that accept a parameter file. Both a missing file and a refused
// mode end as a null handle, because the exception from createRequestParam is caught and logged
// here.
KivRequest* KivClient::Create(KivCallbackTable callback, const char* param_file, int mode) {
  std::unique_ptr<IKivRequestParam> params;
  if (param_file == nullptr) {
    LogW(kClientTag, "config file is NULL, pls invoke setParam to set parameters");
    params = CreateKivRequestParam(mode);
  } else {
    try {
      params = createRequestParam(param_file, mode);
    } catch (const util::ExceptionWithString& e) {
      LogE(kClientTag, "%s", e.what());
    }
  }
  if (params == nullptr) return nullptr;
  // Ownership passes to the caller, who has to delete the handle.
  return new KivRequest(std::move(callback), std::move(params));
}

KivRequest* KivClient::createSynthesisRequest(KivCallbackTable callback, const char* param_file) {
  return Create(std::move(callback), param_file, kKivModeSynthesis);
}

KivRequest* KivClient::createRecognizerRequest(KivCallbackTable callback, const char* param_file) {
  return Create(std::move(callback), param_file, kKivModeRecognizer);
}

KivRequest* KivClient::createWakeWordVerifierRequest(KivCallbackTable callback, const char* param_file) {
  return Create(std::move(callback), param_file, kKivModeWakeWordVerifier);
}

KivRequest* KivClient::createTranscriberRequest(KivCallbackTable callback, const char* param_file) {
  return Create(std::move(callback), param_file, kKivModeTranscriber);
}

// Takes no file and gets its parameters directly, since createRequestParam refuses this mode.
KivRequest* KivClient::createDialogAssistant(KivCallbackTable callback) {
  return new KivRequest(std::move(callback), CreateKivRequestParam(kKivModeDialogAssistant));
}

KivRequest* KivClient::createVirtualAssistantRequest(KivCallbackTable callback) {
  return new KivRequest(std::move(callback), CreateKivRequestParam(kKivModeVirtualAssistant));
}
