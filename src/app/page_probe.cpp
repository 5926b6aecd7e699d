/*
 * Runs JavaScript sent line by line over a Unix socket and answers with lines of JSON.
 * start_page_probe binds the socket, and on_incoming makes one ProbeClient per connection. The
 * callbacks then form a loop, read_next to on_line to on_evaluated and back, so a client has at
 * most one read or evaluation outstanding. A failed or finished read ends the loop, and release
 * frees the client.
 */
#include "app/page_probe.h"

#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

namespace skiff::app {

namespace {

// One client: reads lines, runs them one at a time, writes the answers in the same order.
struct ProbeClient {
  WebKitWebView* view = nullptr;
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
  // Borrowed from `connection`, which owns it, so release does not unref it.
  GOutputStream* output = nullptr;
  bool closed = false;
  // Async operations whose callback still holds this pointer; each is counted before it starts and
  // uncounted in its callback.
  int running = 0;
};

// Frees the client only when the input has ended and no callback is outstanding. Callers must not
// touch `client` afterwards.
void release(ProbeClient* client) {
  if (client->running > 0 || !client->closed) return;
  g_object_unref(client->input);
  g_object_unref(client->connection);
  g_object_unref(client->view);
  delete client;
}

void read_next(ProbeClient* client);

void write_line(ProbeClient* client, const std::string& line) {
  std::string text = line + "\n";
  gsize written = 0;
  // Answers are small and the client reads them: a blocking write on the GTK thread is short.
  g_output_stream_write_all(client->output, text.data(), text.size(), &written, nullptr, nullptr);
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* client = static_cast<ProbeClient*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  nlohmann::json answer;
  if (value == nullptr) {
    answer = {{"ok", false}, {"error", error != nullptr ? error->message : "no value"}};
    if (error != nullptr) g_error_free(error);
  } else {
    gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    // Undefined becomes JSON null. Parsing with exceptions off yields a discarded value on bad
    // text instead of throwing through a C callback.
    answer = {{"ok", true}, {"value", json == nullptr ? nlohmann::json() : nlohmann::json::parse(json, nullptr, false)}};
    g_free(json);
    g_object_unref(value);
  }
  --client->running;
  if (!client->closed) {
    write_line(client, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // The next read starts only after the answer is written, which keeps the answers in the order
    // of the lines.
    read_next(client);
  }
  release(client);
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* client = static_cast<ProbeClient*>(data);
  gsize length = 0;
  gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  --client->running;
  // Null means the end of the stream or a read error, including a line that is not UTF-8; each of
  // them ends the client.
  if (line == nullptr) {
    client->closed = true;
    release(client);
    return;
  }
  ++client->running;
  webkit_web_view_call_async_javascript_function(client->view, line, static_cast<gssize>(length), nullptr, nullptr,
                                                 nullptr, nullptr, &on_evaluated, client);
  g_free(line);
}

void read_next(ProbeClient* client) {
  ++client->running;
  g_data_input_stream_read_line_async(client->input, G_PRIORITY_DEFAULT, nullptr, &on_line, client);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer view) {
  auto* client = new ProbeClient;
  client->view = WEBKIT_WEB_VIEW(g_object_ref(view));
  client->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  client->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  client->output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  read_next(client);
  return TRUE;
}

}  // namespace

ProbeStart start_page_probe(WebKitWebView* view) {
  const char* path = std::getenv(kPageProbeVariable);
  // An empty variable counts as unset, and the default result is ok with no line to report.
  if (path == nullptr || *path == '\0') return {};
  GSocketAddress* address = g_unix_socket_address_new(path);
  GSocketService* service = g_socket_service_new();
  GError* error = nullptr;
  // The socket is made readable by this user only; bind refuses a path that exists already.
  const mode_t old_mask = ::umask(077);
  // On success the listener keeps its own reference to the address, so the local one can go in
  // either case.
  const bool bound = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                   G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  ::umask(old_mask);
  g_object_unref(address);
  if (!bound) {
    const std::string line = std::string("Page probe not started: ") + (error != nullptr ? error->message : "bind failed");
    if (error != nullptr) g_error_free(error);
    g_object_unref(service);
    return {false, line};
  }
  g_signal_connect(service, "incoming", G_CALLBACK(&on_incoming), view);
  g_socket_service_start(service);
  // The service lives as long as the program.
  return {true, std::string("Page probe listening on ") + path};
}

}  // namespace skiff::app
