// The engine's message box. The engine has no window, so a box is one line
// on standard error: caption, then text. Where a window system can show a
// real box (the interface, while it runs), it is installed here as well.
#pragma once

// Shows the box and returns once it was answered: true. False at once when
// it cannot be shown now.
using message_box_fn = bool (*)(const char* text, const char* caption);
// nullptr: the line on standard error alone.
void message_box_set_impl(message_box_fn fn);

// The line on standard error, then the box when one can be shown (which
// waits for its OK).
void message_box(const char* text, const char* caption);
