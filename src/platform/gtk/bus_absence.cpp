/*
 * Writes a line to standard error for a piece that is missing, either at the call or later from a
 * handler on the connection's "closed" signal.
 */
#include "platform/gtk/bus_absence.h"

#include <cstdio>

namespace qn {

void say_piece_absent(std::string_view piece, std::string_view why) {
  // A string_view need not end in a null, so each text goes with its length as the precision.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(piece.size()), piece.data(), static_cast<int>(why.size()),
               why.data());
}

void say_when_bus_closes(GDBusConnection* bus, const char* piece) {
  // A connection closes once; the handler stays for the process's life.
  g_signal_connect(bus, "closed",
                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                     std::fprintf(stderr, "%s from now on: the session bus went away\n",
                                  static_cast<const char*>(data));
                   }),
                   const_cast<char*>(piece));
}

}  // namespace qn
