/*
 * Draws 16 bytes from libuuid and spells each one high nibble first, so 0x3F becomes "3f".
 */
#include "core/uuid.h"

#include <uuid/uuid.h>

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}  // namespace

std::string generateUuid() {
  uuid_t id;
  uuid_generate(id);
  std::string text;
  text.reserve(sizeof(id) * 2);
  for (unsigned char byte : id) {
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0xF]);
  }
  return text;
}
