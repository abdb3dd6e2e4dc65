/* libvterm's side of the throughput comparison: a 120x40 screen with UTF-8 on, and the rows
 * that scroll off copied into a 1000-line ring as an embedder keeping scrollback would.
 *
 *   compare_vterm_feed <corpus file> <timed passes>
 *
 * Each pass starts from a fresh terminal and feeds the whole file in 64 KiB chunks; one warm-up
 * pass comes first. One line per timed pass: the CPU seconds the process spent on it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vterm.h>

enum { kChunk = 64 * 1024, kCols = 120, kRows = 40, kScrollback = 1000 };

struct Scrollback {
  VTermScreenCell cells[kScrollback][kCols];
  int next;
  int count;
};

static int push_line(int cols, const VTermScreenCell* cells, void* user) {
  struct Scrollback* sb = user;
  const int n = cols < kCols ? cols : kCols;
  memcpy(sb->cells[sb->next], cells, (size_t)n * sizeof *cells);
  sb->next = (sb->next + 1) % kScrollback;
  if (sb->count < kScrollback) ++sb->count;
  return 1;
}

static const VTermScreenCallbacks kCallbacks = {.sb_pushline = push_line};

static double cpu_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double feed_pass(const char* data, size_t size, struct Scrollback* sb, long* sink) {
  const double start = cpu_seconds();
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  sb->next = sb->count = 0;
  vterm_screen_set_callbacks(screen, &kCallbacks, sb);
  vterm_screen_reset(screen, 1);
  for (size_t pos = 0; pos < size; pos += kChunk) {
    const size_t len = size - pos < kChunk ? size - pos : kChunk;
    vterm_input_write(vt, data + pos, len);
  }
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
  *sink += cursor.col + sb->count;
  vterm_free(vt);
  return cpu_seconds() - start;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: compare_vterm_feed <corpus> <passes>\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    fprintf(stderr, "compare_vterm_feed: cannot read %s\n", argv[1]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* data = malloc((size_t)size + 1);
  if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) {
    fprintf(stderr, "compare_vterm_feed: cannot read %s\n", argv[1]);
    return 1;
  }
  fclose(f);
  struct Scrollback* sb = calloc(1, sizeof *sb);
  if (!sb) return 1;
  long sink = 0;
  feed_pass(data, (size_t)size, sb, &sink); /* warm-up */
  const int passes = atoi(argv[2]);
  for (int i = 0; i < passes; ++i) printf("%.6f\n", feed_pass(data, (size_t)size, sb, &sink));
  free(sb);
  free(data);
  return sink == -1 ? 1 : 0;
}
