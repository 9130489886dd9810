/*
 * Serves a GBytes buffer as a GInputStream whose reads each hand back at most a fixed number of
 * bytes. bytes_stream_new takes a reference to the buffer and sets the piece size. Every
 * synchronous or asynchronous read goes through take, which copies from the current offset and
 * advances it. Asynchronous reads are answered through a task at the default priority, whatever
 * priority the caller passes, and finalize drops the buffer reference.
 */
#include "platform/webview/bytes_stream.hpp"

#include <algorithm>
#include <cstring>

namespace tovik::webview {
namespace {

// Instance state: the buffer (a reference the stream owns), the read position, and the largest
// count one read returns.
struct PieceStream {
  GInputStream parent;
  GBytes* bytes;
  gsize offset;
  gsize piece;
};
struct PieceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)

gssize take(PieceStream* s, void* buffer, gsize count) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(s->bytes, &size));
  // The count is the smallest of what the caller asked, the piece and what remains. For example,
  // 20000 bytes with piece 8192 read with count 65536 give 8192, 8192, 3616 and then 0, which ends
  // the stream.
  const gsize n = std::min({count, s->piece, size - s->offset});
  if (n > 0) std::memcpy(buffer, data + s->offset, n);
  s->offset += n;
  return static_cast<gssize>(n);
}

gssize piece_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  return take(reinterpret_cast<PieceStream*>(stream), buffer, count);
}

// Answered on the next turn of the loop at the default priority (a memory stream answers at the
// lower priority the caller asks for, and waits behind the web view's own traffic).
void piece_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_priority(task, G_PRIORITY_DEFAULT);
  g_task_return_int(task, take(reinterpret_cast<PieceStream*>(stream), buffer, count));
  g_object_unref(task);
}
gssize piece_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void piece_stream_finalize(GObject* object) {
  // Releases the reference bytes_stream_new took, then chains to the parent finalize.
  g_bytes_unref(reinterpret_cast<PieceStream*>(object)->bytes);
  G_OBJECT_CLASS(piece_stream_parent_class)->finalize(object);
}
void piece_stream_class_init(PieceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = piece_stream_finalize;
  GInputStreamClass* in = G_INPUT_STREAM_CLASS(klass);
  in->read_fn = piece_read;
  in->read_async = piece_read_async;
  in->read_finish = piece_read_finish;
}
void piece_stream_init(PieceStream* s) {
  s->bytes = nullptr;
  s->offset = 0;
  // Default piece when the stream is made by g_object_new alone; bytes_stream_new overwrites it.
  s->piece = 8192;
}

}  // namespace

GInputStream* bytes_stream_new(GBytes* bytes, gsize piece) {
  auto* s = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
  s->bytes = g_bytes_ref(bytes);
  s->piece = piece;
  return G_INPUT_STREAM(s);
}

}  // namespace tovik::webview
