#include "platform/gtk/gtk_main_thread.h"

#include <glib.h>

#include "common/fatal.h"

namespace qn {

void GtkMainThread::post(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  // An idle source of default priority: sources of equal priority run in the
  // order they were attached, and nothing runs inside post() itself.
  g_autoptr(GSource) source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        try {
          (*fn)();
        } catch (...) {
          report_escaped_exception(std::current_exception(), "main-thread work");
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
}

}  // namespace qn
