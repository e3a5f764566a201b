// The synthesis effect chain as a whole program, for comparing with the sox
// command on the same files (bench/tts/chain_vs_sox.sh):
//
//   tts_chain_file IN.wav OUT.wav "pitch 300 tempo 1.2"
//       streams 16-bit mono PCM through the chain in the SDK's block size
//       (one 3200-byte cloud audio frame), drains the chain and writes the
//       result as a WAV file laid out as the sox command writes it;
//   tts_chain_file --speech SECONDS OUT.wav
//       writes that much of a speech-like 16 kHz signal, as input.
//
// Built twice from this file: tts_chain_file_static links the layers,
// tts_chain_file_shared links liborv.so.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/speech_like.h"
#include "tts/effector/effect_chain.h"

namespace {

constexpr size_t kBlock = 1600;  // samples of one 3200-byte cloud audio frame
constexpr size_t kHeaderBytes = 44;
// File buffer of each side: large reads and writes, few system calls.
constexpr size_t kFileBuffer = 1 << 16;

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}

std::string Header(uint32_t rate, uint32_t data_bytes) {
  std::string out;
  out += "RIFF";
  Put32(&out, 36 + data_bytes);
  out += "WAVEfmt ";
  Put32(&out, 16);
  Put16(&out, 1);  // PCM
  Put16(&out, 1);  // mono
  Put32(&out, rate);
  Put32(&out, rate * 2);
  Put16(&out, 2);
  Put16(&out, 16);
  out += "data";
  Put32(&out, data_bytes);
  return out;
}

// Opens a 16-bit mono PCM WAV file and leaves it at its first sample.
FILE* OpenWav(const char* path, uint32_t* rate, uint32_t* data_bytes) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return nullptr;
  static char buffer[kFileBuffer];
  std::setvbuf(f, buffer, _IOFBF, sizeof(buffer));
  unsigned char riff[12];
  bool format_ok = false;
  if (std::fread(riff, 1, 12, f) == 12 && std::memcmp(riff, "RIFF", 4) == 0 && std::memcmp(riff + 8, "WAVE", 4) == 0) {
    unsigned char chunk[8];
    while (std::fread(chunk, 1, 8, f) == 8) {
      const uint32_t size = Le32(chunk + 4);
      if (std::memcmp(chunk, "data", 4) == 0) {
        if (!format_ok) break;
        *data_bytes = size;
        return f;
      }
      std::vector<unsigned char> body(size + (size & 1));
      if (std::fread(body.data(), 1, body.size(), f) != body.size()) break;
      if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
        *rate = Le32(body.data() + 4);
        format_ok = Le16(body.data()) == 1 && Le16(body.data() + 2) == 1 && Le16(body.data() + 14) == 16;
      }
    }
  }
  std::fclose(f);
  return nullptr;
}

// WAV samples are little-endian: on such a host they are read and written
// as they lie in memory.
bool LittleEndianHost() {
  const uint16_t probe = 1;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

bool WriteSamples(FILE* f, const int16_t* samples, size_t count, std::vector<unsigned char>* bytes) {
  if (LittleEndianHost()) return std::fwrite(samples, 2, count, f) == count;
  bytes->resize(count * 2);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t v = static_cast<uint16_t>(samples[i]);
    (*bytes)[2 * i] = static_cast<unsigned char>(v & 0xff);
    (*bytes)[2 * i + 1] = static_cast<unsigned char>(v >> 8);
  }
  return std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
}

bool WriteWav(const char* path, const std::vector<int16_t>& samples, uint32_t rate) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const std::string header = Header(rate, static_cast<uint32_t>(samples.size() * 2));
  std::vector<unsigned char> bytes;
  const bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
                  WriteSamples(f, samples.data(), samples.size(), &bytes);
  return std::fclose(f) == 0 && ok;
}

// Streams IN through the chain into OUT, block by block, as the sox command
// streams its files; the sizes in OUT's header are written at the end.
int RunChain(const char* in_path, const char* out_path, const char* options) {
  uint32_t rate = 0;
  uint32_t data_bytes = 0;
  FILE* in = OpenWav(in_path, &rate, &data_bytes);
  if (in == nullptr) {
    std::fprintf(stderr, "tts_chain_file: %s is not 16-bit mono PCM WAV\n", in_path);
    return 1;
  }
  FILE* out = std::fopen(out_path, "wb");
  if (out == nullptr) {
    std::fclose(in);
    std::fprintf(stderr, "tts_chain_file: cannot write %s\n", out_path);
    return 1;
  }
  static char out_buffer[kFileBuffer];
  std::setvbuf(out, out_buffer, _IOFBF, sizeof(out_buffer));
  bool ok = std::fwrite(Header(rate, 0).data(), 1, kHeaderBytes, out) == kHeaderBytes;
  uint64_t written = 0;
  {
    corv_effector::EffectChain chain(options, rate);
    std::vector<unsigned char> raw(kBlock * 2);
    std::vector<int16_t> block(kBlock);
    std::vector<int16_t> processed;
    std::vector<unsigned char> bytes;
    uint64_t left = data_bytes / 2;
    while (ok && left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, left));
      size_t got = 0;
      if (LittleEndianHost()) {
        got = std::fread(block.data(), 2, want, in);
      } else {
        got = std::fread(raw.data(), 2, want, in);
        for (size_t i = 0; i < got; ++i) block[i] = static_cast<int16_t>(Le16(raw.data() + 2 * i));
      }
      if (got == 0) break;
      processed.clear();
      chain.Process(block.data(), got, &processed);
      ok = WriteSamples(out, processed.data(), processed.size(), &bytes);
      written += processed.size();
      left -= got;
    }
    const std::vector<int16_t> tail = chain.Drain();
    ok = ok && WriteSamples(out, tail.data(), tail.size(), &bytes);
    written += tail.size();
  }
  std::fclose(in);
  const std::string header = Header(rate, static_cast<uint32_t>(written * 2));
  ok = ok && std::fseek(out, 0, SEEK_SET) == 0 && std::fwrite(header.data(), 1, kHeaderBytes, out) == kHeaderBytes;
  ok = std::fclose(out) == 0 && ok;
  if (!ok) std::fprintf(stderr, "tts_chain_file: cannot write %s\n", out_path);
  return ok ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr, "usage: tts_chain_file IN.wav OUT.wav OPTIONS | --speech SECONDS OUT.wav\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  if (std::strcmp(argv[1], "--speech") == 0) {
    const long seconds = std::strtol(argv[2], nullptr, 10);
    if (seconds <= 0) return Usage();
    return WriteWav(argv[3], orv::test::SpeechLike(static_cast<size_t>(seconds) * 16000), 16000) ? 0 : 1;
  }
  // As in a product build: the chain's and SoX's chatter stays below the level.
  SetLogLevel(kLogLevelInfo);
  return RunChain(argv[1], argv[2], argv[3]);
}
