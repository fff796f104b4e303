// The comparison for the program's start-up: the least a WebKitGTK program
// does to show the same page. One window, one web view, the page's files
// read from the folder they are built into (through a bare custom scheme,
// since the page names its files by absolute paths, which a file: URL
// cannot serve); once the page has loaded, one script round trip, then
// "ready" on standard output. A second argument names a script file that
// runs in the page after each load (the playing benchmark's tone).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_root;

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* ext) { return path.size() >= std::strlen(ext) && path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".webp")) return "image/webp";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

bool read(const std::string& path, std::string& out) {
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((g_root + path).c_str(), &data, &size, nullptr)) return false;
  out.assign(data, size);
  g_free(data);
  return true;
}

void on_request(WebKitURISchemeRequest* request, gpointer /*data*/) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::string body;
  if (!read(path, body) && !read(path + ".html", body)) {
    path = "/200.html";
    read(path, body);
  }
  auto* copy = new std::string(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_data(copy->data(), static_cast<gssize>(copy->size()),
                                                             [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "body", copy, [](gpointer p) { delete static_cast<std::string*>(p); });
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(copy->size()), mime_of(path));
  g_object_unref(stream);
}

void on_script(GObject* view, GAsyncResult* result, gpointer /*data*/) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value != nullptr) g_object_unref(value);
  std::puts("ready");
  std::fflush(stdout);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer /*data*/) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(view, "1", -1, nullptr, nullptr, nullptr, on_script, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fputs("usage: baseline_window FOLDER [SCRIPT]\n", stderr);
    return 2;
  }
  g_root = argv[1];
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "qn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qn");
  webkit_web_context_register_uri_scheme(context, "qn", on_request, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  GtkWidget* view = webkit_web_view_new();
  if (argc > 2) {
    gchar* source = nullptr;
    if (g_file_get_contents(argv[2], &source, nullptr, nullptr)) {
      WebKitUserScript* script =
          webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
                                 nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), script);
      webkit_user_script_unref(script);
      g_free(source);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qn://localhost/");
  gtk_main();
  return 0;
}
