#pragma once
// Terminal output corpora shared by the screen and terminal-core benchmarks: colour `ls` output,
// a full-screen truecolour redraw and CJK text, each made once per process.
#include <cstdio>
#include <random>
#include <string>

namespace quillmox::bench {

inline unsigned next(std::mt19937& rng, unsigned bound) {
  return static_cast<unsigned>(rng() % bound);
}

inline constexpr std::size_t kCorpusSize = 16 * 1024 * 1024;

// `ls -lR --color=always /usr`, made once when the benchmark starts (repeated up to 16 MiB).
inline const std::string& ls_corpus() {
  static const std::string corpus = [] {
    std::string out;
    if (FILE* pipe = ::popen("ls -lR --color=always /usr 2>/dev/null", "r")) {
      char buf[65536];
      std::size_t n = 0;
      while (out.size() < kCorpusSize && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
      ::pclose(pipe);
    }
    if (out.empty()) out = "ls produced nothing\r\n";
    const std::string once = out;
    while (out.size() < kCorpusSize) out += once;
    out.resize(kCorpusSize);
    return out;
  }();
  return corpus;
}

// A full-screen program redrawing 200x50: every row addressed, truecolour SGR, box drawing,
// text, EL.
inline const std::string& tui_corpus() {
  static const std::string corpus = [] {
    std::string out;
    std::mt19937 rng(1);
    char buf[64];
    for (int frame = 0; out.size() < kCorpusSize / 2; ++frame) {
      out += "\x1b[?25l\x1b[H";
      for (int row = 1; row <= 50; ++row) {
        std::snprintf(buf, sizeof buf, "\x1b[%d;1H\x1b[38;2;%u;%u;%um\x1b[48;2;%u;%u;%um", row,
                      next(rng, 256), next(rng, 256), next(rng, 256), next(rng, 64), next(rng, 64),
                      next(rng, 64));
        out += buf;
        out += "\xe2\x94\x82";  // │
        for (int col = 0; col < 8; ++col) {
          std::snprintf(buf, sizeof buf, " cell %03d-%02d \x1b[1m%5u\x1b[22m ", frame % 1000, col,
                        next(rng, 100000));
          out += buf;
          out += "\xe2\x94\x80\xe2\x94\x80";  // ──
        }
        out += "\x1b[K\x1b[m";
      }
      out += "\x1b[50;1H\x1b[7m status \x1b[m\x1b[?25h";
    }
    return out;
  }();
  return corpus;
}

// Mostly CJK ideographs with some ASCII, punctuation and line breaks.
inline const std::string& cjk_corpus() {
  static const std::string corpus = [] {
    std::string out;
    std::mt19937 rng(2);
    while (out.size() < kCorpusSize / 2) {
      for (int i = 0; i < 60; ++i) {
        const char32_t c = 0x4E00 + next(rng, 0x5000);
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
        if (i % 17 == 16) out += "\xe3\x80\x82 ok ";  // 。
      }
      out += "\r\n";
    }
    return out;
  }();
  return corpus;
}

}  // namespace quillmox::bench
