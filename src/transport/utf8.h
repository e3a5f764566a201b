// UTF-8 validation (RFC 3629) for received WebSocket texts: text messages,
// also when they arrive in fragments that split a character, and Close
// reasons. One pass over the bytes where they lie, no copy. Long runs are
// checked a vector register at a time (AVX2 or SSE4.1 on x86-64, chosen when
// first used; NEON on aarch64), the rest, and every character cut by the end
// of a piece, a byte at a time; ASCII runs there go a word at a time.
//
// Invalid: bytes that never occur in UTF-8 (C0, C1, F5 to FF), a
// continuation byte without a lead byte, a lead byte without its
// continuations, overlong forms, surrogates (U+D800 to U+DFFF) and code
// points above U+10FFFF.
//
// Thread-safety: a Utf8Validator belongs to one thread (the one that
// receives); the free function keeps no state.
#ifndef ORV_TRANSPORT_UTF8_H_
#define ORV_TRANSPORT_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transport {

// How long runs are checked. kScalar is the byte-at-a-time check alone.
enum class Utf8Path : uint8_t { kScalar, kSse41, kAvx2, kNeon };

// The paths this CPU can run, the one used by default first, kScalar last.
std::vector<Utf8Path> AvailableUtf8Paths();

// Checks a text that may arrive in pieces. Once a piece is refused the
// validator stays refused until Reset.
class Utf8Validator {
 public:
  Utf8Validator();
  // A given path (one of AvailableUtf8Paths()): tests compare them.
  explicit Utf8Validator(Utf8Path path) : path_(path) {}

  // Checks the next piece of the text; false as soon as the bytes seen so
  // far cannot be the start of valid UTF-8.
  bool Feed(const uint8_t* bytes, size_t n);
  // True when everything fed so far is valid and no character is left
  // open (the text may end here).
  bool Complete() const { return valid_ && pending_ == 0; }
  void Reset() { *this = Utf8Validator(path_); }

 private:
  bool Refuse() {
    valid_ = false;
    return false;
  }

  Utf8Path path_;
  bool valid_ = true;
  // Continuation bytes the open character still needs, and the range its
  // next one must lie in (narrower than 80..BF only right after the lead
  // byte: that is where overlong forms, surrogates and values above
  // U+10FFFF show).
  uint8_t pending_ = 0;
  uint8_t low_ = 0x80;
  uint8_t high_ = 0xbf;
};

// The whole text at once.
bool IsValidUtf8(const uint8_t* bytes, size_t n);
bool IsValidUtf8(const uint8_t* bytes, size_t n, Utf8Path path);

}  // namespace transport

#endif  // ORV_TRANSPORT_UTF8_H_
