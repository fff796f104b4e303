/*
 * Shows a tray icon and its menu by exporting two D-Bus objects, one for the item and one for the
 * menu, and registering the item with the desktop's watcher. create() exports the objects, claims
 * a bus name and watches for the watcher; registration goes out once both the name is owned and
 * the watcher is present, in whichever order that happens. The host then reads everything from
 * spec_ through the property and method callbacks. Setters change spec_ first and emit a signal
 * after, which makes the host read again. Clicks come back as method calls and end in the on_icon
 * and on_menu handlers of spec_.
 */
#include "platform/gtk/sni_tray.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "common/paths.h"

namespace qn {

namespace {

// create() exports the objects under these two paths. The host learns kMenuPath from the item's
// Menu property, so both uses must stay the same.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
// Serves twice in register_with_watcher(): as the bus name to call and as the interface of the
// call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this description before the callbacks
// run. A new member therefore needs an entry here and a branch in on_item_call() or
// on_item_property(), and the type given here must match the value returned there.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The argument types here fix the format strings in on_menu_call(): "iias" for GetLayout is read
// there as "(ii@as)". Changing one without the other breaks the unpacking.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

// Whether a name has an owner on the bus; false when the bus does not say
// within a second.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  // The call blocks its thread for at most 1000 ms. A timeout or a bus error gives a null reply,
  // which leaves `owned` at FALSE.
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
  return owned != FALSE;
}

// `error` may be null; the text then ends in "unknown error".
Error gerror_text(const char* what, const GError* error) {
  return make_error(std::string(what) + ": " + (error ? error->message : "unknown error"));
}

// The icon as the item's pixmap: ARGB32 in network byte order.
GVariant* pixmap_variant(const RgbaImage& icon) {
  // The result is an array of images that holds one entry, or none when the icon has no pixels or
  // its buffer is too short. A 2 by 1 icon needs 8 bytes; with 7 the array stays empty and nothing
  // is read past the end.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  const std::size_t pixels = std::size_t{icon.width} * icon.height;
  if (pixels > 0 && icon.rgba.size() >= pixels * 4) {
    auto* argb = static_cast<guchar*>(g_malloc(pixels * 4));
    for (std::size_t i = 0; i < pixels; ++i) {
      // Alpha moves from last to first: the RGBA bytes 10 20 30 FF become FF 10 20 30. Writing
      // single bytes makes the order independent of the machine's own.
      argb[i * 4 + 0] = icon.rgba[i * 4 + 3];
      argb[i * 4 + 1] = icon.rgba[i * 4 + 0];
      argb[i * 4 + 2] = icon.rgba[i * 4 + 1];
      argb[i * 4 + 3] = icon.rgba[i * 4 + 2];
    }
    // The variant takes over `argb` without copying it and calls g_free on it when the last
    // reference goes, so it must not be freed here.
    GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, pixels * 4, TRUE, g_free, argb);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height), bytes);
  }
  return g_variant_builder_end(&list);
}

// dbusmenu labels take "_" as the mnemonic mark; a literal one is doubled.
std::string menu_label(const std::string& text) {
  // "save_as" becomes "save__as", which the host shows with a single underscore and no mnemonic.
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Item ids: 0 is the root, entry i of the menu is i + 1.
bool known_item(const TrayMenu& menu, int id) { return id >= 0 && static_cast<std::size_t>(id) <= menu.size(); }

// The menu entry of an item id; null for the root and unknown ids.
const TrayMenuEntry* menu_entry(const TrayMenu& menu, int id) {
  // In a menu of three entries, id 3 gives menu[2], while 0 and 4 give null. The test for id > 0
  // comes first because known_item() accepts the root, for which id - 1 would be out of range.
  return id > 0 && known_item(menu, id) ? &menu[static_cast<std::size_t>(id - 1)] : nullptr;
}

bool wanted(GVariant* names, const char* name) {
  // A missing or empty list of names means no filter, so each property is wanted.
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  // Only the array is allocated; the strings still belong to `names`. Freeing the array alone is
  // therefore right, and `names` must outlive the loop.
  g_autofree const gchar** list = g_variant_get_strv(names, nullptr);
  for (const gchar** n = list; *n != nullptr; ++n) {
    if (std::strcmp(*n, name) == 0) return true;
  }
  return false;
}

}  // namespace

SniTray::SniTray(GDBusConnection* bus) : bus_(new_ref(bus)) {
  // Process 1234 gets "org.kde.StatusNotifierItem-1234-1". The process id keeps the names of
  // several running programs apart on one bus.
  name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
}

SniTray::~SniTray() {
  // The bus callbacks hold a bare pointer to this object, so each registration has to be withdrawn
  // before it goes. An id of 0 means that the step was never reached or was undone.
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (own_id_ != 0) g_bus_unown_name(own_id_);
  if (item_reg_ != 0) g_dbus_connection_unregister_object(bus_.get(), item_reg_);
  if (menu_reg_ != 0) g_dbus_connection_unregister_object(bus_.get(), menu_reg_);
}

Status SniTray::create(TrayIconSpec spec) {
  // One object carries one icon. After a failed create() this flag is still false, so the call can
  // be repeated.
  if (created_) return make_error("the tray icon exists already");
  spec_ = std::move(spec);
  // The empty third slot is the property setter: both descriptions declare their properties as
  // read-only.
  static const GDBusInterfaceVTable item_vtable = {&SniTray::on_item_call, &SniTray::on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {&SniTray::on_menu_call, &SniTray::on_menu_property, nullptr, {}};
  // The parsed descriptions are released when create() returns; each registration keeps its own
  // reference to its interface.
  g_autoptr(GDBusNodeInfo) item_node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  g_autoptr(GDBusNodeInfo) menu_node = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  GDBusInterfaceInfo* item_info = g_dbus_node_info_lookup_interface(item_node, kItemIface);
  GDBusInterfaceInfo* menu_info = g_dbus_node_info_lookup_interface(menu_node, kMenuIface);
  g_autoptr(GError) error = nullptr;
  item_reg_ = g_dbus_connection_register_object(bus_.get(), kItemPath, item_info, &item_vtable, this, nullptr, &error);
  if (item_reg_ == 0) return gerror_text("tray icon", error);
  menu_reg_ = g_dbus_connection_register_object(bus_.get(), kMenuPath, menu_info, &menu_vtable, this, nullptr, &error);
  if (menu_reg_ == 0) {
    // Without taking the item back, a second create() would fail because its path is already in
    // use.
    g_dbus_connection_unregister_object(bus_.get(), item_reg_);
    item_reg_ = 0;
    return gerror_text("tray menu", error);
  }
  created_ = true;
  // Asked once here, so that the answer holds from the start (the window's
  // first visibility depends on it); the watch below follows later changes.
  watcher_present_ = name_has_owner(bus_.get(), kWatcherName);
  // The name is claimed after both objects are exported, so a host that reacts to the name finds
  // them in place.
  own_id_ = g_bus_own_name_on_connection(bus_.get(), name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, &SniTray::on_name_acquired,
                                         nullptr, this, nullptr);
  // The watch also reports the state it finds at the start, not just later changes.
  // on_watcher_appeared() and on_watcher_vanished() compare with watcher_present_ for that reason.
  watch_id_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &SniTray::on_watcher_appeared, &SniTray::on_watcher_vanished, this,
                                             nullptr);
  return {};
}

// created_ is needed because create() stores the spec before it registers anything: after a
// failure the id would still match.
bool SniTray::exists(std::string_view id) const { return created_ && spec_.id == id; }

Status SniTray::set_tooltip(std::string_view id, std::string_view text) {
  if (!exists(id)) return make_error("no tray icon " + std::string(id));
  // Each signal makes the desktop's tray host read the item again.
  if (spec_.tooltip == text) return {};
  // Stored before the signal, since the host answers NewToolTip by reading the ToolTip property,
  // which comes from spec_.
  spec_.tooltip = text;
  emit(kItemPath, kItemIface, "NewToolTip", nullptr);
  return {};
}

Status SniTray::set_menu(std::string_view id, TrayMenu menu) {
  if (!exists(id)) return make_error("no tray icon " + std::string(id));
  // Only the model changes here; a choice reaches on_menu solely through an
  // Event call, so new check marks never act.
  if (spec_.menu == menu) return {};
  // The menu and its revision change before the signal goes out, so the GetLayout call that
  // follows returns the new entries with the revision announced. Parent 0 in the signal is the
  // root, which tells the host that the whole menu is to be read again.
  spec_.menu = std::move(menu);
  ++revision_;
  emit(kMenuPath, kMenuIface, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
  return {};
}

void SniTray::emit(const char* path, const char* iface, const char* signal, GVariant* params) {
  // The null destination broadcasts the signal to those who listen. A floating `params` is
  // consumed by the call, so callers don't release it; null stands for a signal without arguments.
  g_dbus_connection_emit_signal(bus_.get(), nullptr, path, iface, signal, params, nullptr);
}

void SniTray::on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
  auto* tray = static_cast<SniTray*>(self);
  // This flag is never cleared when the watcher goes, so a watcher that comes back can be
  // registered with straight away.
  tray->name_owned_ = true;
  tray->register_with_watcher();
}

void SniTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* tray = static_cast<SniTray*>(self);
  // create() may have found the watcher already, in which case the first report is no change and
  // host_changed_ stays silent. Registration is still attempted, because a watcher that restarts
  // knows nothing of earlier items.
  const bool changed = !tray->watcher_present_;
  tray->watcher_present_ = true;
  tray->register_with_watcher();
  if (changed && tray->host_changed_) tray->host_changed_();
}

void SniTray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* tray = static_cast<SniTray*>(self);
  // When no watcher runs at the start, the first report finds the flag already false and
  // host_changed_ is not called.
  const bool changed = tray->watcher_present_;
  tray->watcher_present_ = false;
  if (changed && tray->host_changed_) tray->host_changed_();
}

void SniTray::register_with_watcher() {
  // Both conditions are needed: the call hands the watcher name_, which must be ours by then, and
  // there must be a watcher to receive it. Whichever callback comes second gets past this line.
  if (!name_owned_ || !watcher_present_) return;
  // The answer does not matter: a watcher that refuses leaves no icon, and
  // a watcher that appears later is registered with again.
  g_dbus_connection_call(bus_.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

// Builds each value on request from spec_ or a constant, so there is no cached copy to keep up to
// date. The returned variants are floating and GDBus takes them over.
GVariant* SniTray::on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer self) {
  auto* tray = static_cast<SniTray*>(self);
  std::string_view p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  // The item's id for the desktop is the program's (its desktop entry's
  // name); the shell's own identifier of the icon stays inside the program.
  if (p == "Id") return g_variant_new_string(std::string(kIdentifier).c_str());
  if (p == "Title") return g_variant_new_string("QN VARNOLT");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "IconPixmap") return pixmap_variant(tray->spec_.icon);
  if (p == "ToolTip") {
    // The four fields are icon name, icon pixmaps, title and text. The tooltip goes into the
    // title, and the pixmap array is given an explicit type because an empty one has no element to
    // take it from.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         tray->spec_.tooltip.c_str(), "");
  }
  // True tells the host to open the menu on a left click rather than call Activate.
  if (p == "ItemIsMenu") return g_variant_new_boolean(tray->spec_.menu_on_left_click);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void SniTray::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  auto* tray = static_cast<SniTray*>(self);
  std::string_view m = method;
  // Reply first: the handler may run a while (it can show the window).
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The reply has already gone out, so a missing handler still leaves the caller answered. Scroll
  // is answered as well but matches no branch below and produces no event.
  if (!tray->spec_.on_icon) return;
  if (m == "Activate") {
    // The host reports a click as a single call, so it is passed on as one event in the `up`
    // state, with no `down` before it. The screen position in the arguments is not used.
    tray->spec_.on_icon({TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::State::up});
  } else if (m == "SecondaryActivate") {
    tray->spec_.on_icon({TrayIconEvent::Kind::click, TrayIconEvent::Button::middle, TrayIconEvent::State::up});
  } else if (m == "ContextMenu") {
    tray->spec_.on_icon({TrayIconEvent::Kind::click, TrayIconEvent::Button::right, TrayIconEvent::State::up});
  }
}

GVariant* SniTray::on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer) {
  // These answers don't depend on the menu, so the instance pointer is left unnamed.
  std::string_view p = property;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// Builds the property dictionary of one item, limited to `names` when that list has entries. An
// unknown id gives an empty dictionary rather than an error; callers that must tell the difference
// check known_item() first.
GVariant* SniTray::item_properties(int id, GVariant* names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    // Taking a full reference here means that a value the filter rejects is freed at the end of
    // the call. The builder adds its own reference to those it accepts.
    g_autoptr(GVariant) held = g_variant_ref_sink(value);
    if (wanted(names, name)) g_variant_builder_add(&props, "{sv}", name, held);
  };
  if (id == 0) {
    // Marks the root as having children, which layout_item() supplies. No other item has any, so
    // the menu is one level deep.
    add("children-display", g_variant_new_string("submenu"));
  } else if (const TrayMenuEntry* e = menu_entry(spec_.menu, id)) {
    if (e->kind == TrayMenuEntry::Kind::separator) {
      // A separator carries its type alone: no label, no enabled state.
      add("type", g_variant_new_string("separator"));
    } else {
      // A checked entry "Mute_all" yields the label "Mute__all", the toggle type "checkmark" and
      // the toggle state 1; a plain entry has neither toggle property.
      add("label", g_variant_new_string(menu_label(e->text).c_str()));
      add("enabled", g_variant_new_boolean(e->enabled));
      add("visible", g_variant_new_boolean(TRUE));
      if (e->kind == TrayMenuEntry::Kind::check) {
        add("toggle-type", g_variant_new_string("checkmark"));
        add("toggle-state", g_variant_new_int32(e->checked ? 1 : 0));
      }
    }
  }
  return g_variant_builder_end(&props);
}

// Returns id, properties and children as one tuple. With three entries, the root 0 holds children
// 1, 2 and 3, each wrapped in a variant. The recursion stops there, as ids above 0 add no
// children.
GVariant* SniTray::layout_item(int id, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0) {
    for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
      g_variant_builder_add(&children, "v", layout_item(static_cast<int>(i + 1), names));
    }
  }
  return g_variant_new("(i@a{sv}@av)", id, item_properties(id, names), g_variant_builder_end(&children));
}

void SniTray::menu_event(int id, const char* event) {
  // Hosts also send events such as "opened" and "hovered"; only a click may trigger an entry.
  if (std::strcmp(event, "clicked") != 0) return;
  const TrayMenuEntry* e = menu_entry(spec_.menu, id);
  // Checked here too, so that a click sent for the root, an unknown id, a separator or a disabled
  // entry never reaches the handler.
  if (e == nullptr || e->kind == TrayMenuEntry::Kind::separator || !e->enabled) return;
  // The handler may replace the menu; keep the identifier apart.
  std::string entry_id = e->id;
  if (spec_.on_menu) spec_.on_menu(entry_id);
}

void SniTray::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* tray = static_cast<SniTray*>(self);
  std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    g_autoptr(GVariant) names = nullptr;
    // "@as" hands out a new reference to the list, which `names` releases at the end of the
    // branch. The integers are plain copies.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    // The root counts as known, so parent 0 works even with an empty menu.
    if (!known_item(tray->spec_.menu, parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.InvalidId", "no such item");
      return;
    }
    // The revision travels with the layout, which lets the host match it to the number in
    // LayoutUpdated.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", tray->revision_, tray->layout_item(parent, names)));
  } else if (m == "GetGroupProperties") {
    g_autoptr(GVariant) ids = nullptr;
    g_autoptr(GVariant) names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // `list` points into the data of `ids`, which must stay alive during the loop; `n` counts
    // elements, not bytes.
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i) {
      // Unknown ids are left out and the rest still answered: in a menu of two entries, a request
      // for 0, 2 and 5 returns 0 and 2.
      if (!known_item(tray->spec_.menu, list[i])) continue;
      g_variant_builder_add(&out, "(i@a{sv})", list[i], tray->item_properties(list[i], names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // Builds the full dictionary and picks one value from it, so a single read and a group read
    // can't disagree. The reference is sunk because the automatic release needs one it owns.
    g_autoptr(GVariant) props = g_variant_ref_sink(tray->item_properties(id, nullptr));
    g_autoptr(GVariant) value = g_variant_lookup_value(props, name, nullptr);
    // Reached for an unknown id, whose dictionary is empty, and for a property the item lacks,
    // such as the label of a separator.
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.InvalidProperty",
                                                 "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // "&s" only borrows the text from the call's parameters. The copy keeps it valid after the
    // call is answered, which happens before the handler runs.
    std::string ev = event;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    tray->menu_event(id, ev.c_str());
  } else if (m == "EventGroup") {
    // This reference keeps the events readable after the reply below has ended the call.
    g_autoptr(GVariant) events = nullptr;
    g_variant_get(params, "(@a(isvu))", &events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    GVariantIter iter;
    g_variant_iter_init(&iter, events);
    gint32 id = 0;
    const gchar* event = nullptr;
    // Everything is copied out first, then acted on in the order received, so the handlers run
    // with no borrowed text or iterator in use.
    std::vector<std::pair<int, std::string>> todo;
    while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) todo.emplace_back(id, event);
    for (const auto& [item, ev] : todo) tray->menu_event(item, ev.c_str());
  } else if (m == "AboutToShow") {
    // No update is needed before opening, because set_menu() announces each change when it is
    // made.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

}  // namespace qn
