#include "platform/msgbox.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<message_box_fn> shown_box{nullptr};

}  // namespace

void message_box_set_impl(message_box_fn fn) { shown_box = fn; }

void message_box(const char* text, const char* caption) {
    // One line: a trailing newline in the text must not split it.
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    std::fprintf(stderr, "%s: %.*s\n", caption, int(n), text);
    std::fflush(stderr);
    if (message_box_fn show = shown_box) show(text, caption);
}
