// UTF-8 validation (RFC 3629) for received WebSocket texts: text messages,
// also when they arrive in fragments that split a character, and Close
// reasons. One pass over the bytes where they lie, no copy; runs of ASCII
// are checked a word at a time, so JSON texts cost little more than reading
// them.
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

namespace transport {

// Checks a text that may arrive in pieces. Once a piece is refused the
// validator stays refused until Reset.
class Utf8Validator {
 public:
  // Checks the next piece of the text; false as soon as the bytes seen so
  // far cannot be the start of valid UTF-8.
  bool Feed(const uint8_t* bytes, size_t n);
  // True when everything fed so far is valid and no character is left
  // open (the text may end here).
  bool Complete() const { return valid_ && pending_ == 0; }
  void Reset() { *this = Utf8Validator(); }

 private:
  bool Refuse() {
    valid_ = false;
    return false;
  }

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

}  // namespace transport

#endif  // ORV_TRANSPORT_UTF8_H_
