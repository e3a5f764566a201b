// Texts between Java and the SDK.
//
// Java strings are UTF-16; the SDK's texts are UTF-8. The binding converts
// between the two itself instead of using JNI's "modified UTF-8", which
// writes a character outside the Basic Multilingual Plane as two 3-byte
// halves (six bytes) and reads real 4-byte UTF-8 as garbage. A lone
// surrogate on the Java side and an ill-formed byte sequence on the SDK side
// each become U+FFFD.
//
// Thread-safety: free of shared state.
#ifndef ORV_JNI_JNI_TEXT_H_
#define ORV_JNI_JNI_TEXT_H_

#include <jni.h>

#include <cstddef>
#include <string>

namespace orvjni {

// UTF-16 code units to UTF-8.
std::string Utf16ToUtf8(const jchar* units, size_t count);
// UTF-8 bytes to UTF-16 code units.
std::u16string Utf8ToUtf16(const char* bytes, size_t count);

// The most characters of a Java string the binding reads: the C-level API
// takes texts of at most 1 MiB, and a longer string is longer in UTF-8 too.
inline constexpr size_t kMaxTextChars = size_t{1} << 20;
// The most bytes of UTF-8 the C-level API takes in one text.
inline constexpr size_t kMaxTextBytes = size_t{1} << 20;

// A Java string read as UTF-8 for the duration of a native call. A null
// Java string stays null: get() answers nullptr. A string longer than
// kMaxTextChars is not read (too_long(), logged with its length), nor is one
// the process has no memory to convert (no_memory(), logged); both read as
// empty text. So is one longer than kMaxTextBytes once converted
// (too_long(), logged with its size): the call refuses it before it starts
// anything, as the C-level API would.
class JavaText {
 public:
  JavaText(JNIEnv* env, jstring text);
  JavaText(const JavaText&) = delete;
  JavaText& operator=(const JavaText&) = delete;

  const char* get() const { return is_null_ ? nullptr : text_.c_str(); }
  bool is_null() const { return is_null_; }
  bool too_long() const { return too_long_; }
  bool no_memory() const { return no_memory_; }
  // For log lines: the text, or "null".
  const char* printable() const { return is_null_ ? "null" : text_.c_str(); }

 private:
  bool is_null_;
  bool too_long_ = false;
  bool no_memory_ = false;
  std::string text_;
};

// A new Java string holding the UTF-8 text (null: an empty string). Null
// when the VM could not make one (its exception is then cleared and logged).
jstring NewJavaString(JNIEnv* env, const char* text, size_t length);
jstring NewJavaString(JNIEnv* env, const std::string& text);

// True when a Java exception is pending; it is then logged with `where` and
// cleared, so the thread can go on calling JNI.
bool ClearJavaException(JNIEnv* env, const char* where);

}  // namespace orvjni

#endif  // ORV_JNI_JNI_TEXT_H_
