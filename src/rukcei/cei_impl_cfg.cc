/*
 * Keeps a fixed table of typed values and moves them between text and native form. The constructor
 * fills the table from kDefaults, which fixes the type of each entry for good. SetParam and
 * GetParam look a name up, then convert according to that type, while the typed accessors go
 * straight to an entry by its index. Load feeds the entries of a file through SetParam, so they
 * meet the same lookup and conversion. After construction the values and the switches are touched
 * only under mutex_.
 */
#include "rukcei/cei_impl_cfg.h"

#include "core/secrets.h"
#include "core/thread_safety.h"
#include "pemb/logger.h"
#include "pemb/utils.h"
#include "ruksdk/param_file.h"
#include "ruksdk/param_names.h"

namespace rukcei {
namespace {

constexpr const char* kTag = "CeiImplCfg";
constexpr int32_t kLoadLength = 1024;

// The constructor copies all three value members, but only the one chosen by type is read or
// written by name. The row's position is the parameter index, so rows must not be reordered.
struct Default {
  char type;  // i integer, b flag, t text
  int32_t i;
  bool b;
  const char* s;
};

// Types and defaults of indexes 0 to 28.
const Default kDefaults[CeiImplCfg::kFieldCount] = {
    {'i', 0, false, ""},      {'t', 0, false, ""},     {'t', 0, false, "car"}, {'b', 0, true, ""},
    {'b', 0, false, ""},      {'b', 0, true, ""},      {'b', 0, true, ""},     {'b', 0, true, ""},
    {'t', 0, false, "16K16bitMono"},                   {'i', 1, false, ""},    {'i', 320, false, ""},
    {'i', 16, false, ""},     {'i', 1, false, ""},     {'i', 1, false, ""},    {'i', 2, false, ""},
    {'t', 0, false, ""},      {'b', 0, false, ""},     {'b', 0, false, ""},    {'t', 0, false, ""},
    {'b', 0, true, ""},       {'i', 1000, false, ""},  {'i', 100, false, ""},  {'i', 0, false, ""},
    {'i', 0, false, ""},      {'i', 0, false, ""},     {'i', 30, false, ""},   {'t', 0, false, "{}"},
    {'t', 0, false, "{}"},    {'t', 0, false, ""},
};

}  // namespace

CeiImplCfg::CeiImplCfg() {
  for (int i = 0; i < kFieldCount; ++i) {
    const Default& d = kDefaults[i];
    values_[static_cast<size_t>(i)] =
        Value{d.type == 'i' ? Type::kInt : d.type == 'b' ? Type::kFlag : Type::kText, d.i, d.b, d.s};
  }
}

// FindParam is limited to the settable range, and its result indexes values_ directly, so that
// range must stay inside kFieldCount.
int32_t CeiImplCfg::SetParam(const char* name, const char* value, int32_t /*length*/) {
  if (name == nullptr || value == nullptr) {
    pemb::LogInfo(kTag, "set input param or value illegal");
    return -1;
  }
  const int index = ruksdk::FindParam(name, 0, ruksdk::kCeiSettableLast);
  if (index < 0) {
    pemb::LogInfo(kTag, "unsupported set param: %s, value %s", name, orv::LoggableValue(name, value));
    return -1;
  }
  {
    orv::MutexLock lock(mutex_);
    Value& v = values_[static_cast<size_t>(index)];
    switch (v.type) {
      case Type::kInt:
        pemb::LexicalConvert(value, &v.i);
        break;
      case Type::kFlag:
        pemb::LexicalConvert(value, &v.b);
        break;
      case Type::kText:
        v.s = value;
        break;
    }
  }
  pemb::LogInfo(kTag, "set %s:%s success", name, orv::LoggableValue(name, value));
  return 0;
}

// The text is returned as a copy made while the caller holds mutex_, so it stays valid after
// unlocking.
std::string CeiImplCfg::RenderLocked(int index) const {
  const Value& v = values_[static_cast<size_t>(index)];
  switch (v.type) {
    case Type::kInt:
      return pemb::ToText(v.i);
    case Type::kFlag:
      return pemb::ToText(v.b);
    case Type::kText:
      break;
  }
  return v.s;
}

int32_t CeiImplCfg::GetParam(const char* name, char* buffer, int32_t length) const {
  if (name == nullptr || buffer == nullptr) {
    pemb::LogInfo(kTag, "get input param or value illegal");
    return -1;
  }
  const int index = ruksdk::FindParam(name, 0, ruksdk::kCeiSettableLast);
  if (index < 0) {
    pemb::LogInfo(kTag, "unsupported get param: %s", name);
    return -1;
  }
  std::string text;
  {
    // The lock covers only the rendering; copying to the caller's buffer then works on a private
    // string.
    orv::MutexLock lock(mutex_);
    text = RenderLocked(index);
  }
  ruksdk::CopyParamText(kTag, name, text, buffer, length);
  return 0;
}

// No lock is held here because SetParam takes it for each name, so another thread can see a partly
// loaded record. A name SetParam refuses is logged there and its -1 is dropped.
void CeiImplCfg::Load(const std::string& path) {
  ruksdk::LoadParamFile(path, "cei", 0, ruksdk::kParamNameCount - 1, kTag,
                        [this](const char* name, const std::string& value) { SetParam(name, value.c_str(), kLoadLength); });
}

// Reads the integer member without checking the entry's type: Int(kVersion) gives 0, the unused
// integer of a text entry.
int32_t CeiImplCfg::Int(Field field) const {
  orv::MutexLock lock(mutex_);
  return values_[static_cast<size_t>(field)].i;
}

bool CeiImplCfg::Flag(Field field) const {
  orv::MutexLock lock(mutex_);
  return values_[static_cast<size_t>(field)].b;
}

std::string CeiImplCfg::Text(Field field) const {
  orv::MutexLock lock(mutex_);
  return values_[static_cast<size_t>(field)].s;
}

// On an entry of another type this would change a member that GetParam doesn't render.
void CeiImplCfg::SetInt(Field field, int32_t value) {
  orv::MutexLock lock(mutex_);
  values_[static_cast<size_t>(field)].i = value;
}

void CeiImplCfg::SetText(Field field, const std::string& value) {
  orv::MutexLock lock(mutex_);
  values_[static_cast<size_t>(field)].s = value;
}

bool CeiImplCfg::GetSwitch(Switch which) const {
  orv::MutexLock lock(mutex_);
  return switches_[static_cast<size_t>(which)];
}

// Switches live apart from values_, start false, and can't be reached through SetParam or
// GetParam.
void CeiImplCfg::SetSwitch(Switch which, bool value) {
  orv::MutexLock lock(mutex_);
  switches_[static_cast<size_t>(which)] = value;
}

}  // namespace rukcei
