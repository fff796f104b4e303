#include "platform/gtk/gio_opener.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace qn {
namespace {

bool is_web_or_mail(const std::string& url) {
  gchar* raw = g_uri_parse_scheme(url.c_str());
  if (raw == nullptr) return false;
  gchar* scheme = g_ascii_strdown(raw, -1);
  g_free(raw);
  const std::string_view s(scheme);
  bool ok = s == "http" || s == "https" || s == "mailto";
  g_free(scheme);
  return ok;
}

}  // namespace

Status GioOpener::open_url(std::string_view url) {
  const std::string text(url);
  if (!is_web_or_mail(text)) return make_error("Only web and mail addresses are opened outside");
  GAppLaunchContext* context = nullptr;
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
    context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  }
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(text.c_str(), context, &error);
  if (context != nullptr) g_object_unref(context);
  if (launched) return {};
  std::string message = error != nullptr ? error->message : "No program opens this address";
  if (error != nullptr) g_error_free(error);
  return make_error(std::move(message));
}

}  // namespace qn
