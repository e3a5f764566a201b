// The service's texts by their shape, for the lines that ship: one pass over
// the text, which is read and checked as JSON but never copied; only the
// protocol's member names and the header's protocol words are written out.
#include "core/shipped_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

#include "core/json_writer.h"
#include "core/secrets.h"
#include "core/secrets_internal.h"
#include "core/text_utils.h"

namespace orv {

namespace {

using secrets_internal::IsAsciiDigit;

// The most a shape writes before it is cut ("...(<size> bytes)" after it).
constexpr size_t kShapeBytes = 2 * kLogExcerptBytes;
// Deeper nesting is not JSON to the SDK's parser either.
constexpr size_t kMaxDepth = 1000;

// The words of the protocol a message's header may name: the events' names
// (the server message converter's table) and the services' namespaces.
constexpr std::string_view kProtocolNames[] = {
    "TaskFailed", "RecognitionStarted", "TaskStarted", "RecognitionCompleted", "RecognitionResultChanged",
    "SynthesisCompleted", "VerificationStarted", "VerificationCompleted", "WakeWordVerificationCompleted",
    "DialogResultGenerated", "Deleted", "RegistrationStarted", "RegistrationCompleted", "UpdateStarted",
    "UpdateCompleted", "VoiceRecognitionCompleted", "VprCompleted", "AttrCompleted", "TaskCompleted",
    "TranscriptionStarted", "SentenceBegin", "TranscriptionResultChanged", "SentenceEnd", "SentenceSemantics",
    "TranscriptionCompleted", "MetaInfo",
    "SpeechRecognizer", "WakeWordVerifier", "SpeechSynthesizer", "SorvikAssistant.v3", "VoiceprintRecognizer",
    "DialogAssistant", "VirtualAssistant", "SpeechTranscriber",
};

bool IsProtocolName(std::string_view text) {
  for (std::string_view name : kProtocolNames) {
    if (text == name) return true;
  }
  return false;
}

bool IsHexDigit(char c) { return secrets_internal::HexDigit(c) >= 0; }

// 32 hexadecimal digits (the SDK's ids), or a UUID with its hyphens.
bool IsIdentifier(std::string_view text) {
  if (text.size() != 32 && text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

// The member names of the protocol: the messages' own ("header", "payload",
// "context" and the header's members), the members of the events' payloads
// the SDK reads, and the members its commands write (the request
// parameters' payloads, the synthesis context's groups). These alone are shown as they are at the warning level and
// above; any other name is the service's choice (a contact's or a place's
// name, a user's, a device's, a word the user said) and is shown by its
// length, as values are. One table: a name the SDK comes to read or write is
// added here.
constexpr std::string_view kProtocolMemberNames[] = {
    // The message and its header.
    "header", "payload", "context", "name", "namespace", "status", "status_text", "task_id", "message_id",
    "appkey",
    // What the SDK reads of the events' payloads.
    "result", "results", "text", "stash_result", "accepted", "nbest", "confidence", "raw_confidence", "word",
    "type", "source", "credibility", "gender_type", "known", "userId", "value", "final_decision",
    "time_cost", "data_size", "auto_wakeup",
    // What the commands write.
    "format", "sample_rate", "enable_rich_result", "enable_subtitle", "enable_decoder_vad",
    "enable_intermediate_result", "enable_sentence_detection", "enable_punctuation_prediction",
    "enable_word_level_result", "enable_inverse_text_normalization", "enable_voice_detection",
    "enable_voice_recognition", "enable_wake_word_verification", "enable_gender_detection",
    "enable_ignore_sentence_timeout", "enable_words", "max_start_silence", "max_end_silence",
    "max_sentence_silence", "max_alternates", "customization_id", "speech_customization_id", "vocabulary",
    "vocabulary_id", "class_vocabularies", "model", "model_id", "vad_model", "disfluency",
    "speech_noise_threshold", "wake_word", "wake_word_model", "wwv_format", "speech_model",
    "voiceprint_service_id", "voiceprint_group_id", "service_id", "group_id", "user_id", "session_id",
    "dialog_id", "dialog_context", "dialog_params", "query", "query_context", "query_params",
    "handle_dialog_after_stop", "start_jobs", "stop_jobs", "voice", "volume", "speech_rate", "pitch_rate",
    "method", "domain", "tts_output_sample_rate", "tts_output_foramt",
    // The synthesis context's groups and their members.
    "app", "system", "device", "network", "geography", "sdk", "version", "language", "timezone", "locale",
    "subtype", "ip", "mac", "uuid", "brand", "imei", "longitude", "latitude", "address_l1", "address_l2",
    "address_l3", "address_l4",
};

bool IsProtocolMemberName(std::string_view name) {
  if (name.empty()) return true;  // nothing to show
  for (std::string_view known : kProtocolMemberNames) {
    if (name == known) return true;
  }
  return false;
}

std::string Length(size_t size) { return "<" + std::to_string(size) + " bytes>"; }
std::string QuotedLength(size_t size) { return "\"" + Length(size) + "\""; }
std::string NotJson(size_t size) { return "<" + std::to_string(size) + " bytes, not JSON>"; }
std::string SizeMark(size_t size) { return "...(" + std::to_string(size) + " bytes)"; }

bool StartsJson(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && secrets_internal::IsAsciiSpace(text[first])) ++first;
  return first < text.size() && (text[first] == '{' || text[first] == '[');
}

// How a value is shown.
enum class Show {
  kShape,   // by its kind and size
  kHidden,  // "<hidden>" (a null stays null)
  kCode,    // an integer as it is
  kName,    // a protocol name as it is
  kId,      // an identifier as it is
};

// Where a value stands.
enum class Place { kRoot, kHeader, kMember };

// The shape of one JSON text, read from its start.
class Shaper {
 public:
  enum class Result {
    kDone,  // the value was read whole
    kCut,   // the text ended inside it (what was read is shown)
    kFull,  // the line's room is used up
    kBad,   // not JSON
  };

  explicit Shaper(std::string_view text) : text_(text) {}

  Result Run() { return Value(0, Show::kShape, Place::kRoot); }
  std::string& out() { return out_; }

 private:
  bool End() const { return i_ >= text_.size(); }

  // Blanks and comments (the SDK's lenient reading allows them).
  void SkipBlanks() { i_ = secrets_internal::JsonBlanksEnd(text_, i_); }

  Result Value(size_t depth, Show show, Place place) {
    SkipBlanks();
    if (End()) return Result::kCut;
    const char c = text_[i_];
    if (show == Show::kHidden) {
      if (text_.compare(i_, 4, "null") == 0) {
        i_ += 4;
        out_ += "null";
        return Result::kDone;
      }
      const Result read = Skip(depth, nullptr);
      if (read != Result::kBad) out_ += "\"<hidden>\"";
      return read;
    }
    if (c == '{') return Object(depth + 1, place);
    if (c == '[') {
      size_t items = 0;
      const Result read = Skip(depth, &items);
      if (read == Result::kBad) return read;
      out_ += "\"<array, " + std::to_string(items) + (items == 1 ? " item" : " items") +
              (read == Result::kCut ? " or more>\"" : ">\"");
      return read;
    }
    if (c == '"') {
      const bool wanted = show == Show::kName || show == Show::kId;
      std::string decoded;
      size_t length = 0;
      const Result read = String(wanted ? &decoded : nullptr, &length);
      if (read == Result::kBad) return read;
      if (read == Result::kDone && wanted && (show == Show::kName ? IsProtocolName(decoded) : IsIdentifier(decoded))) {
        AppendJsonString(&out_, decoded);
      } else if (read == Result::kCut) {
        out_ += "\"<" + std::to_string(length) + " bytes or more>\"";
      } else {
        out_ += QuotedLength(length);
      }
      return read;
    }
    if (c == '-' || IsAsciiDigit(c)) {
      const size_t begin = i_;
      bool integer = true;
      bool digit = false;
      for (; !End(); ++i_) {
        const char d = text_[i_];
        if (IsAsciiDigit(d)) {
          digit = true;
        } else if (d == '-' && i_ == begin) {
          continue;
        } else if (d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-') {
          integer = false;
        } else {
          break;
        }
      }
      if (!digit) return Result::kBad;
      const std::string_view number = text_.substr(begin, i_ - begin);
      constexpr size_t kCodeDigits = 11;
      if (show == Show::kCode && integer && number.size() <= kCodeDigits) {
        out_.append(number.data(), number.size());
      } else {
        out_ += "\"<number, " + std::to_string(number.size()) + " chars>\"";
      }
      return Result::kDone;
    }
    for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (text_.compare(i_, word.size(), word) == 0) {
        i_ += word.size();
        out_ += word == "null" ? "null" : "\"<boolean>\"";
        return Result::kDone;
      }
    }
    // A literal the text ends inside of.
    for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (text_.size() - i_ < word.size() && word.compare(0, text_.size() - i_, text_.substr(i_)) == 0) {
        return Result::kCut;
      }
    }
    return Result::kBad;
  }

  // How a member named `name` of an object at `place` is shown.
  static Show MemberShow(std::string_view name, Place place) {
    if (secrets_internal::HidesValue(name)) return Show::kHidden;
    if (place != Place::kHeader) return Show::kShape;
    if (name == "status") return Show::kCode;
    if (name == "name" || name == "namespace") return Show::kName;
    if (name == "task_id" || name == "message_id") return Show::kId;
    return Show::kShape;
  }

  // The object at i_, its members' names as they are when they are the
  // protocol's, any other by its length.
  Result Object(size_t depth, Place place) {
    if (depth > kMaxDepth) return Result::kBad;
    ++i_;
    out_.push_back('{');
    bool first = true;
    for (;;) {
      SkipBlanks();
      if (End()) return Result::kCut;
      if (first && text_[i_] == '}') break;
      if (text_[i_] != '"') return Result::kBad;
      std::string name;
      const Result named = String(&name, nullptr);
      if (named != Result::kDone) return named;
      if (!first) out_.push_back(',');
      first = false;
      if (IsProtocolMemberName(name)) {
        AppendJsonString(&out_, name);
      } else {
        out_ += "\"<name, " + std::to_string(name.size()) + " bytes>\"";
      }
      if (out_.size() > kShapeBytes) return Result::kFull;
      SkipBlanks();
      if (End()) return Result::kCut;
      if (text_[i_] != ':') return Result::kBad;
      ++i_;
      out_.push_back(':');
      // The header: an object under the root's "header".
      SkipBlanks();
      const bool header = place == Place::kRoot && name == "header" && !End() && text_[i_] == '{';
      const Result read = Value(depth, MemberShow(name, place), header ? Place::kHeader : Place::kMember);
      if (read != Result::kDone) return read;
      if (out_.size() > kShapeBytes) return Result::kFull;
      SkipBlanks();
      if (End()) return Result::kCut;
      if (text_[i_] == '}') break;
      if (text_[i_] != ',') return Result::kBad;
      ++i_;
    }
    ++i_;
    out_.push_back('}');
    return Result::kDone;
  }

  // Reads over the value at i_, checking it; `items` gets the number of
  // items of an array.
  Result Skip(size_t depth, size_t* items) {
    enum class Want { kValue, kValueOrEnd, kKey, kKeyOrEnd, kColon, kNext };
    std::string open;  // the containers the value is inside of
    Want want = Want::kValue;
    for (;;) {
      if (want == Want::kNext && open.empty()) return Result::kDone;
      SkipBlanks();
      if (End()) return Result::kCut;
      const char c = text_[i_];
      switch (want) {
        case Want::kValueOrEnd:
          if (c == ']') {
            ++i_;
            open.pop_back();
            want = Want::kNext;
            break;
          }
          [[fallthrough]];
        case Want::kValue:
          if (items != nullptr && open.size() == 1 && open[0] == '[') ++*items;
          if (c == '{' || c == '[') {
            if (depth + open.size() >= kMaxDepth) return Result::kBad;
            open.push_back(c);
            ++i_;
            want = c == '{' ? Want::kKeyOrEnd : Want::kValueOrEnd;
          } else {
            const Result read = Scalar();
            if (read != Result::kDone) return read;
            want = Want::kNext;
          }
          break;
        case Want::kKeyOrEnd:
          if (c == '}') {
            ++i_;
            open.pop_back();
            want = Want::kNext;
            break;
          }
          [[fallthrough]];
        case Want::kKey: {
          if (c != '"') return Result::kBad;
          const Result read = String(nullptr, nullptr);
          if (read != Result::kDone) return read;
          want = Want::kColon;
          break;
        }
        case Want::kColon:
          if (c != ':') return Result::kBad;
          ++i_;
          want = Want::kValue;
          break;
        case Want::kNext:
          if (c == ',') {
            ++i_;
            want = open.back() == '{' ? Want::kKey : Want::kValue;
          } else if (c == (open.back() == '{' ? '}' : ']')) {
            ++i_;
            open.pop_back();
          } else {
            return Result::kBad;
          }
          break;
      }
    }
  }

  // A text, a number or a literal, read over.
  Result Scalar() {
    const size_t out_size = out_.size();
    const Result read = Value(0, Show::kShape, Place::kMember);
    out_.resize(out_size);
    return read;
  }

  // The string at i_ (its opening quote): its characters decoded into
  // `decoded` and their number of bytes into `length`, when given.
  Result String(std::string* decoded, size_t* length) {
    ++i_;
    size_t bytes = 0;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '"') {
        ++i_;
        if (length != nullptr) *length = bytes;
        return Result::kDone;
      }
      if (c != '\\') {
        if (decoded != nullptr) decoded->push_back(c);
        ++bytes;
        ++i_;
        continue;
      }
      if (i_ + 1 >= text_.size()) break;
      const char escaped = text_[i_ + 1];
      if (escaped != 'u') {
        const char plain = escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r' :
                           escaped == 'b' ? '\b' : escaped == 'f' ? '\f' : escaped;
        if (decoded != nullptr) decoded->push_back(plain);
        ++bytes;
        i_ += 2;
        continue;
      }
      if (i_ + 6 > text_.size()) break;
      unsigned unit = 0;
      for (size_t k = 2; k < 6; ++k) {
        const int digit = secrets_internal::HexDigit(text_[i_ + k]);
        if (digit < 0) return Result::kBad;
        unit = unit * 16 + static_cast<unsigned>(digit);
      }
      i_ += 6;
      // A surrogate pair is one character of four bytes; a lone surrogate
      // reads as U+FFFD.
      uint32_t code = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF && i_ + 6 <= text_.size() && text_[i_] == '\\' && text_[i_ + 1] == 'u') {
        unsigned low = 0;
        bool hex = true;
        for (size_t k = 2; k < 6 && hex; ++k) {
          const int digit = secrets_internal::HexDigit(text_[i_ + k]);
          hex = digit >= 0;
          low = low * 16 + static_cast<unsigned>(hex ? digit : 0);
        }
        if (hex && low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i_ += 6;
        }
      }
      if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
      const size_t before = decoded != nullptr ? decoded->size() : 0;
      std::string own;
      std::string* into = decoded != nullptr ? decoded : &own;
      AppendUtf8(code, into);
      bytes += into->size() - before;
    }
    i_ = text_.size();
    if (length != nullptr) *length = bytes;
    return Result::kCut;
  }

  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  const std::string_view text_;
  size_t i_ = 0;
  std::string out_;
};

// The shape of `text` (JSON from its start), or false when it is not JSON.
// `cut`: the text is an excerpt that may end inside its value.
bool ShapeOf(std::string_view text, bool cut, std::string* shown) {
  Shaper shaper(text);
  switch (shaper.Run()) {
    case Shaper::Result::kDone:
      *shown = std::move(shaper.out());
      return true;
    case Shaper::Result::kCut:
      if (!cut) return false;
      *shown = std::move(shaper.out());
      return true;
    case Shaper::Result::kFull:
      *shown = std::move(shaper.out());
      if (!cut) *shown += SizeMark(text.size());
      return true;
    case Shaper::Result::kBad:
      return false;
  }
  return false;
}

// A failure text's quote of a message (PeerExcerpt's excerpt, its
// "...(<size> bytes)" when it was cut).
std::string ShippedQuote(std::string_view quote) {
  std::string_view mark;
  constexpr std::string_view kMarkOpen = "...(";
  constexpr std::string_view kMarkClose = " bytes)";
  size_t size = quote.size();
  const size_t open = quote.rfind(kMarkOpen);
  if (open != std::string_view::npos && quote.size() > kMarkClose.size() &&
      quote.compare(quote.size() - kMarkClose.size(), kMarkClose.size(), kMarkClose) == 0) {
    const std::string_view digits =
        quote.substr(open + kMarkOpen.size(), quote.size() - kMarkClose.size() - open - kMarkOpen.size());
    bool all_digits = !digits.empty() && digits.size() < 20;
    for (char c : digits) all_digits = all_digits && IsAsciiDigit(c);
    if (all_digits) {
      mark = quote.substr(open);
      size = std::stoull(std::string(digits));
      quote = quote.substr(0, open);
    }
  }
  std::string shown;
  if (StartsJson(quote) && ShapeOf(quote, !mark.empty(), &shown)) return shown + std::string(mark);
  return Length(size);
}

// A failure text's quote of the upgrade answer's status line, with the
// SDK's own words that may follow it.
std::string ShippedStatusQuote(std::string_view quote) {
  for (std::string_view suffix :
       {std::string_view(" bad Sec-WebSocket-Accept"), std::string_view(" missing Upgrade/Connection header")}) {
    if (quote.size() >= suffix.size() && quote.compare(quote.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return ShippedStatusLine(std::string(quote.substr(0, quote.size() - suffix.size()))) + std::string(suffix);
    }
  }
  return ShippedStatusLine(std::string(quote));
}

}  // namespace

std::string ShippedMessage(const std::string& text) {
  std::string shown;
  if (StartsJson(text) && ShapeOf(text, false, &shown)) return shown;
  return NotJson(text.size());
}

std::string ShippedFailureText(const std::string& text) {
  if (StartsJson(text)) return ShippedMessage(text);
  // The SDK's own failure texts quote the service only after these marks,
  // each to the text's end.
  constexpr std::string_view kResp = " resp=";
  constexpr std::string_view kLine = " line=";
  const size_t resp = text.find(kResp);
  const size_t line = text.find(kLine);
  if (resp == std::string::npos && line == std::string::npos) return HideCredentialForms(PeerExcerpt(text));
  const bool quotes_message = line == std::string::npos || (resp != std::string::npos && resp < line);
  const size_t begin = quotes_message ? resp + kResp.size() : line + kLine.size();
  const std::string_view quote = std::string_view(text).substr(begin);
  return HideCredentialForms(PeerExcerpt(text.substr(0, begin))) +
         (quotes_message ? ShippedQuote(quote) : ShippedStatusQuote(quote));
}

std::string ShippedStatusLine(const std::string& line) {
  // "HTTP/" digits "." digits " " three digits, then the end or a blank.
  size_t i = 0;
  const auto digits = [&] {
    const size_t begin = i;
    while (i < line.size() && IsAsciiDigit(line[i])) ++i;
    return i > begin;
  };
  const bool status_line = line.compare(0, 5, "HTTP/") == 0 && (i = 5, digits()) && i < line.size() &&
                           line[i++] == '.' && digits() && i < line.size() && line[i++] == ' ';
  const size_t code = i;
  if (!status_line || !digits() || i - code != 3 || (i < line.size() && line[i] != ' ')) return Length(line.size());
  if (i + 1 >= line.size()) return line.substr(0, i);
  return line.substr(0, i) + " " + Length(line.size() - i - 1);
}

std::string ShippedId(const std::string& id) { return IsIdentifier(id) ? id : Length(id.size()); }

}  // namespace orv
