#include "core/secrets.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/secrets_internal.h"
#include "core/text_utils.h"

namespace orv {

using secrets_internal::AsciiLower;
using secrets_internal::IsAsciiAlnum;
using secrets_internal::IsAsciiDigit;
using secrets_internal::IsAsciiLower;
using secrets_internal::IsAsciiUpper;

namespace {
// Words that mark a name as a credential wherever they stand in it, in any
// case: "token", "et_token", "AccessToken", "ticket", "appkey", "et_appkey",
// "client_secret", "private_key"...
constexpr std::string_view kSecretWords[] = {"token",      "ticket",     "secret",  "password", "passwd",
                                             "passphrase", "pwd",        "appkey",  "apikey",   "app_key",
                                             "api_key",    "accesskey",  "access_key", "credential", "auth",
                                             "cookie",     "session",    "signature", "csrf",    "xsrf",
                                             "bearer",     "jwt",        "private", "passcode", "sessid"};
// Short words that would turn up inside innocent names ("signal", "ping",
// "spinner", "hotplug", "passage", "skip"): a credential only as a whole
// word of the name ("sig", "user_pin", "otp-code", "smsOtp", "userPass",
// "pin2", "sid" of a session).
constexpr std::string_view kSecretWholeWords[] = {"sig", "otp", "pin", "pass", "sk", "nonce", "sid"};
// A name whose last word is this ("key", "user_key", "clientKey", "api.key",
// "Api Key", "clientKey2", "encryption_key_v2"), but not "keyboard",
// "monkey" or "key_id".
constexpr std::string_view kKeyWord = "key";
// Personal values: a name with one of these words ("imei", "deviceImei",
// "net_ip", "macAddress", "geo_lat", "geo_lon", "imei2", "ipv4"; not "zip",
// "hmac", "flat", "long" or "salon"), or one of the names people run
// together in lower case.
// The device's other numbers and the user's contacts count too ("meid",
// "imsi", "iccid", "udid", "msisdn", "phone", "tel", "mobile", "email"), also
// run together ("phonenumber", "mobileno", "emailaddress").
constexpr std::string_view kPersonalWords[] = {
    "imei",        "mac",       "ip",          "bssid",    "latitude", "longitude", "lat",         "lng",
    "lon",         "ipaddress", "ipaddr",      "macaddress", "macaddr", "latlng",   "lnglat",      "latlon",
    "lonlat",      "citycode",  "meid",        "imsi",     "iccid",    "udid",      "msisdn",      "phone",
    "telephone",   "tel",       "mobile",      "cellphone", "phonenumber", "phoneno", "mobileno",  "telno",
    "email",       "mail",      "emailaddress", "mailaddress", "street"};
// Run-together names long enough to be read inside any word
// ("deviceipaddress", "wifimacaddr", "geolatitude", "useremail").
constexpr std::string_view kPersonalInside[] = {"ipaddr", "macaddr", "latlng", "lnglat", "latitude", "longitude",
                                                "bssid",  "msisdn",  "iccid",  "email"};
// A postal address: the word "address" ("address", "home_address",
// "deliveryAddress", "address2"), unless a word before it names a machine
// ("server_address", "bind_address": a host, not where somebody lives).
constexpr std::string_view kAddressWord = "address";
constexpr std::string_view kMachineWords[] = {"server", "host",   "remote",  "local",     "bind",
                                              "listen", "proxy",  "peer",    "socket",    "gateway",
                                              "dns",    "memory", "base",    "broadcast", "multicast"};
// The address lines, 1 to 5, however their words are joined: "address_l1",
// "addressL5", "address_line1", "address_line_2", "addressline3".
constexpr std::string_view kAddressLines[][2] = {{"address", "l"}, {"address", "line"}};
constexpr std::string_view kAddressLineWords[] = {"addressl", "addressline"};

// A list that keeps its first entries in place (a name's words: no heap for
// the usual names).
template <typename T, size_t kInline>
class ShortList {
 public:
  void push_back(const T& item) {
    if (size_ < kInline) {
      inline_[size_] = item;
    } else {
      more_.push_back(item);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > kInline) more_.pop_back();
    --size_;
  }
  const T& operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  T& back() { return size_ <= kInline ? inline_[size_ - 1] : more_.back(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  T inline_[kInline] = {};
  std::vector<T> more_;
  size_t size_ = 0;
};

// A name in lower case and split into its words: its parts between
// characters other than letters and digits, between a small letter and a
// capital, and between letters and digits, a "v" before digits going with
// them ("smsOtp" -> sms, otp; "api.key" -> api, key; "pin2" -> pin, 2;
// "ipv4" -> ip, v4; "address_l1" -> address, l, 1).
class NameWords {
 public:
  explicit NameWords(std::string_view name) : size_(name.size()) {
    if (size_ > sizeof(small_)) large_.resize(size_);
    char* lower = size_ > sizeof(small_) ? &large_[0] : small_;
    lower_ = lower;
    size_t begin = 0;
    bool in_word = false;
    for (size_t i = 0; i < size_; ++i) {
      const char c = name[i];
      lower[i] = AsciiLower(c);
      if (!IsAsciiAlnum(c)) {
        if (in_word) words_.push_back({begin, i});
        in_word = false;
        continue;
      }
      if (!in_word) {
        begin = i;
        in_word = true;
        continue;
      }
      const char before = name[i - 1];
      if (IsAsciiUpper(c) && IsAsciiLower(before)) {
        words_.push_back({begin, i});
        begin = i;
      } else if (IsAsciiDigit(c) && !IsAsciiDigit(before)) {
        // "ipv4": the version mark goes with its number; a lone "v2" stays whole.
        const size_t split = lower[i - 1] == 'v' ? i - 1 : i;
        if (split > begin) {
          words_.push_back({begin, split});
          begin = split;
        }
      } else if (!IsAsciiDigit(c) && IsAsciiDigit(before)) {
        words_.push_back({begin, i});
        begin = i;
      }
    }
    if (in_word) words_.push_back({begin, size_});
  }
  NameWords(const NameWords&) = delete;
  NameWords& operator=(const NameWords&) = delete;

  std::string_view lower() const { return std::string_view(lower_, size_); }
  size_t count() const { return words_.size(); }
  std::string_view word(size_t i) const { return lower().substr(words_[i].begin, words_[i].end - words_[i].begin); }
  bool Has(std::string_view word) const {
    for (size_t i = 0; i < count(); ++i) {
      if (this->word(i) == word) return true;
    }
    return false;
  }
  // A number of its own ("2", "v2"): what follows a name's last word.
  bool IsNumber(size_t i) const {
    std::string_view w = word(i);
    if (w.size() >= 2 && w[0] == 'v') w.remove_prefix(1);
    return !w.empty() && std::all_of(w.begin(), w.end(), IsAsciiDigit);
  }
  // The last word that is not a number ("clientKey2" -> key).
  std::string_view LastWord() const {
    for (size_t i = count(); i > 0; --i) {
      if (!IsNumber(i - 1)) return word(i - 1);
    }
    return std::string_view();
  }

 private:
  struct Span {
    size_t begin;
    size_t end;
  };
  // Most names are short: no heap for them.
  char small_[64];
  std::string large_;
  const char* lower_ = nullptr;
  size_t size_;
  ShortList<Span, 12> words_;
};

bool IsSecretWords(const NameWords& words) {
  const std::string_view lower = words.lower();
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string_view::npos) return true;
  }
  for (std::string_view word : kSecretWholeWords) {
    if (words.Has(word)) return true;
  }
  return words.LastWord() == kKeyWord;
}

bool IsAddressLineNumber(std::string_view word) { return word.size() == 1 && word[0] >= '1' && word[0] <= '5'; }

bool IsPersonalWords(const NameWords& words) {
  for (std::string_view word : kPersonalWords) {
    if (words.Has(word)) return true;
  }
  const std::string_view lower = words.lower();
  for (std::string_view inside : kPersonalInside) {
    if (lower.find(inside) != std::string_view::npos) return true;
  }
  const size_t n = words.count();
  bool machine = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view word = words.word(i);
    if (word == kAddressWord && !machine) return true;
    for (std::string_view machine_word : kMachineWords) machine = machine || word == machine_word;
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    if (words.word(i) == "city" && words.word(i + 1) == "code") return true;
    for (std::string_view joined : kAddressLineWords) {
      if (words.word(i) == joined && IsAddressLineNumber(words.word(i + 1))) return true;
    }
    if (i + 2 < n && IsAddressLineNumber(words.word(i + 2))) {
      for (const auto& pair : kAddressLines) {
        if (words.word(i) == pair[0] && words.word(i + 1) == pair[1]) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool IsSecretName(const std::string& name) { return IsSecretWords(NameWords(name)); }

bool IsPersonalName(const std::string& name) { return IsPersonalWords(NameWords(name)); }

namespace secrets_internal {

namespace {

// The rules' answers for the names a thread met last: a service's messages
// name the same few members again and again. Each name has two places it
// may be kept in, so that two names seldom push each other out. Plain data,
// so a thread pays nothing to make or end it.
struct NameAnswers {
  static constexpr size_t kSlots = 128;
  static constexpr size_t kLongest = kLongestKeptText;  // longer names are asked every time
  enum Form : uint8_t { kFormUnknown, kNoForm, kForm };
  struct Slot {
    bool used;
    bool hides;
    bool plain;  // JSON writes it as it is
    Form form;   // whether the name itself holds a form; asked the first time it is wanted
    uint8_t size;
    char name[kLongest];
  };
  Slot slots[kSlots];
};
thread_local NameAnswers t_name_answers;

// True when a JSON text is written with no escape: printable ASCII alone,
// no quote and no backslash.
bool IsPlainJsonText(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

bool HidesByRules(std::string_view name) {
  const NameWords words(name);
  return IsSecretWords(words) || IsPersonalWords(words);
}

// Short texts found to hold no form, kept per thread (HideFormsInto asks):
// a service writes the same status texts again and again, and a text with a
// separator is the costly kind to read. One place per text.
struct CleanTexts {
  static constexpr size_t kSlots = 64;
  struct Slot {
    uint8_t size;  // 0: free (an empty text is never asked)
    char text[kLongestKeptText];
  };
  Slot slots[kSlots];
};
thread_local CleanTexts t_clean_texts;

CleanTexts::Slot& CleanPlace(std::string_view text) {
  return t_clean_texts.slots[ShortTextHash(text) % CleanTexts::kSlots];
}

bool HoldsForm(std::string_view name) {
  std::string hidden;
  return HideFormsInto(name, &hidden);
}

// The place that keeps `name`'s answers (filled with HidesByRules when it
// was not kept), or null for a name too long to keep.
NameAnswers::Slot* KeptAnswers(std::string_view name) {
  if (name.size() > NameAnswers::kLongest) return nullptr;
  const uint32_t hash = ShortTextHash(name);
  NameAnswers::Slot* const places[] = {&t_name_answers.slots[hash % NameAnswers::kSlots],
                                       &t_name_answers.slots[(hash >> 16) % NameAnswers::kSlots]};
  for (NameAnswers::Slot* slot : places) {
    if (slot->used && slot->size == name.size() && SameShortText(slot->name, name)) return slot;
  }
  const bool hides = HidesByRules(name);
  // Into a free place, else over the first (the second's name stays).
  NameAnswers::Slot& slot = places[0]->used && !places[1]->used ? *places[1] : *places[0];
  slot.used = true;
  slot.hides = hides;
  slot.plain = IsPlainJsonText(name);
  slot.form = NameAnswers::kFormUnknown;
  slot.size = static_cast<uint8_t>(name.size());
  std::memcpy(slot.name, name.data(), name.size());
  return &slot;
}

}  // namespace

bool HidesValue(std::string_view name) {
  const NameAnswers::Slot* slot = KeptAnswers(name);
  return slot != nullptr ? slot->hides : HidesByRules(name);
}

bool KnownClean(std::string_view text) {
  if (text.empty() || text.size() > kLongestKeptText) return false;
  const CleanTexts::Slot& slot = CleanPlace(text);
  return slot.size == text.size() && SameShortText(slot.text, text);
}

void KeepClean(std::string_view text) {
  if (text.empty() || text.size() > kLongestKeptText) return;
  CleanTexts::Slot& slot = CleanPlace(text);
  slot.size = static_cast<uint8_t>(text.size());
  std::memcpy(slot.text, text.data(), text.size());
}

NameVerdict JudgeName(std::string_view name) {
  NameAnswers::Slot* slot = KeptAnswers(name);
  if (slot == nullptr) return {HidesByRules(name), HoldsForm(name), IsPlainJsonText(name)};
  if (slot->form == NameAnswers::kFormUnknown) {
    // Reading the name for forms asks the rules of names inside it, which
    // may take this name's place: it is looked up again.
    const bool form = HoldsForm(name);
    slot = KeptAnswers(name);
    slot->form = form ? NameAnswers::kForm : NameAnswers::kNoForm;
  }
  return {slot->hides, slot->form == NameAnswers::kForm, slot->plain};
}

bool IsAuthorizationName(std::string_view name) {
  return NameWords(name).lower().find("authorization") != std::string_view::npos;
}

void CutAt(std::string* out, size_t budget) {
  if (out->size() <= budget) return;
  out->resize(WholeCharactersEnd(*out, budget));
}

}  // namespace secrets_internal

const char* LoggableValue(const std::string& name, const char* value) {
  return IsSecretName(name) ? kHiddenValue : value;
}

namespace {

bool EndsQuery(char c) {
  return c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || secrets_internal::IsAsciiSpace(c);
}

// Hides the password of "scheme://user:password@host" at `scheme_end` (the
// position of "://") in `text`.
void HideUserInfo(std::string* text, size_t scheme_end) {
  const size_t start = scheme_end + 3;
  size_t end = start;
  while (end < text->size() && (*text)[end] != '/' && (*text)[end] != '?' && !EndsQuery((*text)[end])) ++end;
  const size_t at = text->rfind('@', end == start ? start : end - 1);
  if (at == std::string::npos || at < start || at >= end) return;
  const size_t colon = text->find(':', start);
  if (colon == std::string::npos || colon > at) return;
  text->replace(colon + 1, at - colon - 1, kHiddenValue);
}

}  // namespace

namespace secrets_internal {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodedName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && HexDigit(name[i + 1]) >= 0 && HexDigit(name[i + 2]) >= 0) {
      int value = HexDigit(name[i + 1]) * 16 + HexDigit(name[i + 2]);
      i += 2;
      // "%255F": an encoded "%" before two hex digits was encoded again.
      while (value == '%' && i + 2 < name.size() && HexDigit(name[i + 1]) >= 0 && HexDigit(name[i + 2]) >= 0) {
        value = HexDigit(name[i + 1]) * 16 + HexDigit(name[i + 2]);
        i += 2;
      }
      out.push_back(static_cast<char>(value));
    } else {
      out.push_back(name[i] == '+' ? ' ' : name[i]);
    }
  }
  return out;
}

bool UrlHiddenInto(std::string_view text, std::string* shown) {
  static constexpr ByteSet kUrlMarks("?#@");
  if (kUrlMarks.FindIn(text) == std::string_view::npos) return false;
  std::string out(text);
  for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) HideUserInfo(&out, at);
  // The query and the fragment ("#access_token=..."), read alike.
  size_t at = out.find_first_of("?#");
  while (at != std::string::npos) {
    size_t pos = at + 1;
    while (pos < out.size() && !EndsQuery(out[pos])) {
      size_t end = pos;
      while (end < out.size() && out[end] != '&' && out[end] != ';' && !EndsQuery(out[end])) ++end;
      const size_t eq = static_cast<size_t>(std::find(out.begin() + pos, out.begin() + end, '=') - out.begin());
      // An empty value, or one hidden already, is left as it is.
      if (eq + 1 < end && std::string_view(out).substr(eq + 1, end - eq - 1) != kHiddenValue &&
          IsSecretName(DecodedName(std::string_view(out).substr(pos, eq - pos)))) {
        out.replace(eq + 1, end - eq - 1, kHiddenValue);
        end = eq + 1 + std::char_traits<char>::length(kHiddenValue);
      }
      pos = end < out.size() && (out[end] == '&' || out[end] == ';') ? end + 1 : end;
    }
    at = out.find_first_of("?#", pos);
  }
  if (out == text) return false;
  *shown = std::move(out);
  return true;
}

}  // namespace secrets_internal

std::string LoggableUrl(const std::string& text) {
  std::string shown;
  return secrets_internal::UrlHiddenInto(text, &shown) ? shown : text;
}

}  // namespace orv
