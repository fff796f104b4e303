#pragma once
// A GObject reference kept by a member or a heap record: the reference goes
// with its holder on every way out. References that live in one scope are
// held by GLib's g_autoptr / g_autofree instead.

#include <glib-object.h>

#include <memory>

namespace qn {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference to `object` (which may be null).
template <typename T>
GObjectRef<T> new_ref(T* object) {
  return GObjectRef<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

}  // namespace qn
