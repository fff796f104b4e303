/*
 * Hands a web or mail address to the desktop's default program; an address with another scheme, or
 * with none, is turned away before GIO sees it.
 */
#include "platform/gtk/gio_opener.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace qn {
namespace {

bool is_web_or_mail(const std::string& url) {
  g_autofree gchar* raw = g_uri_parse_scheme(url.c_str());
  if (raw == nullptr) return false;
  g_autofree gchar* scheme = g_ascii_strdown(raw, -1);
  const std::string_view s(scheme);
  return s == "http" || s == "https" || s == "mailto";
}

}  // namespace

Status GioOpener::open_url(std::string_view url) {
  const std::string text(url);
  if (!is_web_or_mail(text)) return make_error("Only web and mail addresses are opened outside");
  g_autoptr(GAppLaunchContext) context = nullptr;
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
    // Without a display the context stays null and the launch goes ahead without one.
    context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  }
  g_autoptr(GError) error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), context, &error)) return {};
  return make_error(error != nullptr ? error->message : "No program opens this address");
}

}  // namespace qn
