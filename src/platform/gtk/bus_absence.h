#pragma once
// What the program does without a session bus: it runs without the pieces
// that live on it (the tray icon, desktop notices, the media session), and
// each absent piece says so once on standard error, at the start when there
// is no bus, or when the bus goes away later.

#include <gio/gio.h>

#include <string_view>

namespace qn {

// "<piece>: <why>", e.g. "no tray icon: session bus: Could not connect: ...".
void say_piece_absent(std::string_view piece, std::string_view why);

// Once `bus` closes: "<piece> from now on: the session bus went away".
// `piece` is a string literal (it is kept).
void say_when_bus_closes(GDBusConnection* bus, const char* piece);

}  // namespace qn
