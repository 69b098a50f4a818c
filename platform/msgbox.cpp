#include "platform/msgbox.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/append.h"

namespace {

std::atomic<message_box_fn> shown_box{nullptr};

}  // namespace

void message_box_set_impl(message_box_fn fn) { shown_box = fn; }

void message_box(const char* text, const char* caption) {
    // One line: a trailing newline in the text must not split it.
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    // Standard error is shared with whoever started the process: a reader
    // that stopped reading must not hold the box, or the road after it.
    char line[2048];
    const int len = std::snprintf(line, sizeof line, "%s: %.*s\n", caption, int(n), text);
    if (len > 0) (void)write_at_once(STDERR_FILENO, line, std::min(size_t(len), sizeof line - 1), nullptr);
    if (message_box_fn show = shown_box) show(text, caption);
}
