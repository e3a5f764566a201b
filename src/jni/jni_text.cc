/*
 * Converts text between Java's UTF-16 and the UTF-8 used natively, and clears pending Java
 * exceptions. Both converters go through single code points and replace malformed input instead of
 * failing. JavaText reads a Java string in steps: length check, copy, conversion, then a second
 * check on the byte size. NewJavaString goes the other way and reports failure as null.
 */
#include "jni/jni_text.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/json_writer.h"
#include "core/log.h"

namespace orvjni {

static_assert(kMaxTextBytes == orv::kMaxConfigFileBytes, "the bound of the C-level API's texts");

namespace {

constexpr const char* kTag = "NativeOrv";
constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The lead byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // The 20 bits left after the subtraction are split in two halves: U+1F600 gives 0xF600, hence
    // D83D and DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::string Utf16ToUtf8(const jchar* units, size_t count) {
  std::string out;
  // Three bytes per unit is the upper bound, since a surrogate pair spends two units on four
  // bytes.
  out.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t unit = units[i];
    if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      const char32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      AppendUtf8(out, cp);
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(const char* bytes, size_t count) {
  std::u16string out;
  // No sequence yields more units than it has bytes; four bytes make two units.
  out.reserve(count);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < count) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    size_t extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only start overlong forms; leads above F4 would
    // pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    size_t taken = 1;
    bool ok = true;
    for (; taken <= extra; ++taken) {
      if (i + taken >= count || (b[i + taken] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b[i + taken] & 0x3F);
    }
    // min catches overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to D800, a
    // surrogate, and is refused too.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      // One replacement for the ill-formed prefix; resynchronise after it.
      out.push_back(static_cast<char16_t>(kReplacement));
      // taken counts the lead and the continuation bytes accepted. For E2 82 41 it is 2, so the 41
      // is read next as an ordinary "A".
      i += taken > 1 ? taken : 1;
      continue;
    }
    AppendUtf16(out, cp);
    i += extra + 1;
  }
  return out;
}

JavaText::JavaText(JNIEnv* env, jstring text) : is_null_(text == nullptr) {
  if (is_null_) return;
  const jsize length = env->GetStringLength(text);
  // Checked before anything is allocated, so an oversized string costs no copy.
  if (length > 0 && static_cast<size_t>(length) > kMaxTextChars) {
    LogE(kTag, "a text of %d characters is longer than the %zu a call takes; not read", static_cast<int>(length),
         kMaxTextChars);
    too_long_ = true;
    return;
  }
  try {
    std::vector<jchar> units(static_cast<size_t>(length > 0 ? length : 0));
    if (length > 0) env->GetStringRegion(text, 0, length, units.data());
    if (ClearJavaException(env, "GetStringRegion")) units.clear();
    text_ = Utf16ToUtf8(units.data(), units.size());
    // The character limit alone is not enough: 600,000 characters of three bytes each make
    // 1,800,000 bytes, over the 1,048,576 allowed.
    if (text_.size() > kMaxTextBytes) {
      LogE(kTag, "a text of %zu bytes is longer than the %zu a call takes; refused", text_.size(), kMaxTextBytes);
      // Swapping with an empty string gives the large buffer back, which clear() need not do.
      std::string().swap(text_);
      too_long_ = true;
    }
  } catch (const std::bad_alloc&) {
    LogE(kTag, "no memory to read a text of %d characters", static_cast<int>(length));
    text_.clear();
    no_memory_ = true;
  }
}

jstring NewJavaString(JNIEnv* env, const char* text, size_t length) {
  // A null text ignores the length given.
  const std::u16string units = Utf8ToUtf16(text != nullptr ? text : "", text != nullptr ? length : 0);
  // The length is passed explicitly, so zero characters inside the text are kept.
  jstring result = env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
  if (ClearJavaException(env, "NewString")) return nullptr;
  return result;
}

jstring NewJavaString(JNIEnv* env, const std::string& text) { return NewJavaString(env, text.data(), text.size()); }

bool ClearJavaException(JNIEnv* env, const char* where) {
  // Most JNI functions must not be called while an exception is pending, so callers run this right
  // after a call that may throw.
  if (!env->ExceptionCheck()) return false;
  LogE(kTag, "java exception in %s, cleared", where);
  env->ExceptionClear();
  return true;
}

}  // namespace orvjni
