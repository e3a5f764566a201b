// Test audio and stream readers shared by the recognizer and engine tests.
#ifndef ORV_TESTS_SUPPORT_SPEECH_FIXTURE_H_
#define ORV_TESTS_SUPPORT_SPEECH_FIXTURE_H_

#include <ogg/ogg.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_command.h"

namespace orv::test {

// A voiced, speech-like signal: a gliding fundamental with formant-like
// harmonics under a syllable envelope, mono 16-bit at `rate`.
inline std::vector<int16_t> SyntheticSpeech(int rate, int milliseconds) {
  // The product is an int: at 16000 Hz, 20 ms gives 320 samples, and lengths must stay below about
  // 134 s.
  const int count = rate * milliseconds / 1000;
  std::vector<int16_t> out(static_cast<size_t>(count));
  double phase = 0;
  for (int i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = 120 + 40 * std::sin(2 * M_PI * 1.3 * t);
    // Summing the phase step by step keeps the wave continuous while the pitch glides between 80
    // and 160 Hz.
    phase += 2 * M_PI * f0 / rate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0;
    for (int h = 1; h <= 12; ++h) {
      const double f = h * f0;
      // Stays 200 Hz under half the rate to prevent aliasing. At 16000 Hz the limit is 7800, so
      // the highest harmonic, 12 * 160 = 1920 Hz, is kept.
      if (f > rate / 2.0 - 200) break;
      const double formant = std::exp(-std::pow((f - 700) / 300, 2)) + 0.6 * std::exp(-std::pow((f - 1500) / 400, 2));
      v += (0.2 + formant) / h * std::sin(h * phase);
    }
    out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(9000 * envelope * v));
  }
  return out;
}

struct OggPageInfo {
  bool bos = false;
  bool eos = false;
  int64_t granule = 0;
  long serial = 0;
  long sequence = 0;
  int packets = 0;
};

struct OggStreamInfo {
  bool ok = true;  // every page parsed and passed its checksum
  std::vector<OggPageInfo> pages;
  std::vector<std::string> packets;
  size_t trailing_bytes = 0;
};

// Splits an Ogg byte stream into pages and packets with libogg.
inline OggStreamInfo ParseOgg(const std::string& bytes) {
  OggStreamInfo info;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buffer);
  // The whole input goes in at once, so a later pageout result of 0 means the end, not a wait for
  // more.
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_stream_state stream;
  bool stream_ready = false;
  ogg_page page;
  int r;
  while ((r = ogg_sync_pageout(&sync, &page)) != 0) {
    // Negative means libogg skipped bytes to find a page; later pages are still read, but ok stays
    // false.
    if (r < 0) {
      info.ok = false;
      continue;
    }
    OggPageInfo p;
    p.bos = ogg_page_bos(&page) != 0;
    p.eos = ogg_page_eos(&page) != 0;
    p.granule = ogg_page_granulepos(&page);
    p.serial = ogg_page_serialno(&page);
    p.sequence = ogg_page_pageno(&page);
    p.packets = ogg_page_packets(&page);
    if (!stream_ready) {
      // The first page's serial fixes the stream, so a page with another serial fails in pagein
      // and clears ok.
      ogg_stream_init(&stream, p.serial);
      stream_ready = true;
    }
    if (ogg_stream_pagein(&stream, &page) != 0) info.ok = false;
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) > 0) {
      // Copied because the packet's bytes belong to libogg. A packet continued on the next page
      // comes out only after that page is fed in.
      info.packets.emplace_back(reinterpret_cast<const char*>(packet.packet), static_cast<size_t>(packet.bytes));
    }
    info.pages.push_back(p);
  }
  // Bytes left after the last page handed out, read before ogg_sync_clear resets the counters.
  info.trailing_bytes = static_cast<size_t>(sync.fill - sync.returned);
  if (stream_ready) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return info;
}

// Reads a little-endian number from its highest byte down: 80 3E at `at` gives 0x3E80 = 16000. The
// caller keeps `at + bytes` within the string and `bytes` at 4 or less.
inline uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_SPEECH_FIXTURE_H_
