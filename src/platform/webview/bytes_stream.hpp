#pragma once
// Internal to platform/webview: the input stream a custom-scheme response is read from, in pieces of
// a chosen size, each answered at the default priority.
#include <gio/gio.h>

namespace tovik::webview {
// Reads of at most `piece` bytes over `bytes` (a reference is taken).
GInputStream* bytes_stream_new(GBytes* bytes, gsize piece);
}
