// The tray item and the notifier against a desktop played by this test on a
// private session bus: a StatusNotifierWatcher, a dbusmenu client and a
// notification service, all on a second connection.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/gtk/dbus_notifier.h"
#include "platform/gtk/sni_tray.h"
#include "test_support/main_context.h"

namespace qn {
namespace {

using qn::test::spin_until;

// Holds a private bus with two connections: app_ for the code under test and desk_ for the
// desktop's side. Messages between them really cross the bus, but both sides are served by the
// test thread's main context, so nothing arrives until a test iterates it.
class DesktopBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    GError* error = nullptr;
    // Starting the test bus points the session address of this process at it, so the shared
    // session connection opened here reaches the private bus and not the user's own.
    app_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(app_, nullptr);
    desk_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(desk_, nullptr);
  }
  void TearDown() override {
    // Names and objects belong to desk_, so they are withdrawn before its reference is dropped.
    for (guint id : owned_) g_bus_unown_name(id);
    for (guint id : objects_) g_dbus_connection_unregister_object(desk_, id);
    if (desk_) g_object_unref(desk_);
    if (app_) {
      // The shared session connection ends the process by default when the bus vanishes under it.
      // Closing it from this side before the bus goes down avoids that.
      g_dbus_connection_close_sync(app_, nullptr, nullptr);
      g_object_unref(app_);
    }
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // Serves `iface` at `path` under `name` on the desktop's connection; every
  // call is recorded and answered with `reply` (may be null).
  struct Service {
    // Each recorded parameter tuple carries a reference of its own, released in the destructor, so
    // strings borrowed from it stay valid as long as the service object.
    std::vector<std::pair<std::string, GVariant*>> calls;
    GVariant* reply = nullptr;
    ~Service() {
      for (auto& c : calls) g_variant_unref(c.second);
    }
  };
  // The object is registered before the name is requested, so a client that reacts to the name's
  // appearance finds the object already there. The service pointer is handed to the handler
  // uncopied and must stay valid while calls can still be dispatched.
  void serve(const char* name, const char* path, const char* xml, const char* iface, Service* service) {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* s = static_cast<Service*>(data);
          // The invocation owns the parameters and is gone after the reply, hence the extra
          // reference for the record.
          s->calls.emplace_back(method, g_variant_ref(params));
          // A null reply is sent as an empty tuple, which suits methods without out arguments.
          g_dbus_method_invocation_return_value(invocation, s->reply ? g_variant_ref(s->reply) : nullptr);
        },
        nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    objects_.push_back(g_dbus_connection_register_object(desk_, path, g_dbus_node_info_lookup_interface(node, iface),
                                                         &vtable, service, nullptr, nullptr));
    // Registration keeps its own reference to the interface description, so the parsed node can
    // go.
    g_dbus_node_info_unref(node);
    bool acquired = false;
    owned_.push_back(g_bus_own_name_on_connection_with_closures(
        desk_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
        g_cclosure_new(G_CALLBACK(+[](GDBusConnection*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                       &acquired, nullptr),
        nullptr));
    ASSERT_TRUE(spin_until([&] { return acquired; }));
  }

  // A call from the desktop's side, answered while the main context runs.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* params) {
    struct Out {
      GVariant* value = nullptr;
      bool done = false;
    } out;
    // The call is asynchronous because the object it reaches is served by this same thread. A
    // blocking call would stop the main context that has to produce the answer, and would run into
    // the 5000 ms limit.
    g_dbus_connection_call(
        desk_, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          // An error reply or a time-out gives null here. Otherwise the caller of this helper owns
          // the returned value and must release it.
          o->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          o->done = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.done; }));
    return out.value;
  }

  // Reads one property through the standard Properties interface and removes the variant wrapper
  // around it. The value has its own reference, so it outlives the reply; the result is null when
  // the call failed.
  GVariant* property(const std::string& dest, const char* path, const char* iface, const char* name) {
    GVariant* reply = call(dest.c_str(), path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  GTestDBus* bus_ = nullptr;
  GDBusConnection* app_ = nullptr;
  GDBusConnection* desk_ = nullptr;
  std::vector<guint> owned_;
  std::vector<guint> objects_;
};

constexpr const char* kWatcherXml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)xml";

// GDBus checks incoming arguments against this description and refuses a mismatch before the
// handler runs, so a recorded Notify call already has the declared types.
constexpr const char* kNotificationsXml = R"xml(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
</interface></node>)xml";

// Turns a GetLayout reply into one comparable string and hands back its revision. A property
// missing from an entry shows as an empty text or as -1, so a separator without a label reads
// "|separator|-1".
std::string layout_summary(GVariant* reply, guint32* revision) {
  // "label|type|toggle-state" per child, joined by ";".
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", revision, &layout);
  // A layout node is an id, its properties and its children, so index 2 holds the children. Each
  // child is boxed in a variant and has to be unwrapped before its properties can be read.
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::string out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = "";
    const gchar* type = "";
    gint32 toggle = -1;
    // The "&s" format borrows the text from the properties, so it is copied into the summary
    // before they are released.
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "toggle-state", "i", &toggle);
    if (!out.empty()) out += ";";
    out += std::string(label) + "|" + type + "|" + std::to_string(toggle);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  return out;
}

TEST_F(DesktopBus, TrayItemShowsTooltipIconAndMenuAndReportsClicks) {
  Service watcher;
  serve("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml, "org.kde.StatusNotifierWatcher",
        &watcher);

  std::vector<std::string> chosen;
  std::vector<TrayIconEvent> clicks;
  using Kind = TrayMenuEntry::Kind;
  TrayIconSpec spec;
  spec.id = "qn";
  // Two pixels in one row, given as red, green, blue, alpha. The values all differ, so a wrong
  // byte order would show in the pixmap check below.
  spec.icon = RgbaImage{{10, 20, 30, 255, 1, 2, 3, 4}, 2, 1};
  spec.tooltip = "QN VARNOLT";
  spec.menu = {{Kind::item, "show", "Open", true, false},
               {Kind::separator, "", "", true, false},
               {Kind::check, "close_to_tray", "Keep_playing", true, false}};
  spec.on_menu = [&](std::string_view id) { chosen.emplace_back(id); };
  spec.on_icon = [&](const TrayIconEvent& e) { clicks.push_back(e); };

  SniTray tray(app_);
  ASSERT_TRUE(tray.create(spec));
  EXPECT_TRUE(tray.exists("qn"));
  EXPECT_FALSE(tray.exists("other"));
  // Creating the tray does not wait for the watcher, so its registration call shows up only after
  // spinning.
  ASSERT_TRUE(spin_until([&] { return !watcher.calls.empty(); }));
  EXPECT_EQ(watcher.calls[0].first, "RegisterStatusNotifierItem");
  const gchar* registered = nullptr;
  g_variant_get(watcher.calls[0].second, "(&s)", &registered);
  EXPECT_EQ(std::string(registered), tray.bus_name());
  const std::string item = tray.bus_name();

  GVariant* tooltip = property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* tip_title = nullptr;
  // The tooltip is a tuple of icon name, icon pixmaps, title and text, so index 2 is the title.
  g_variant_get_child(tooltip, 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "QN VARNOLT");
  g_variant_unref(tooltip);

  // The desktop knows the item by the program's id (the name of its desktop
  // entry), not by the shell's own identifier of the icon.
  GVariant* id = property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id");
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "com.varnolt.qn.desktop");
  g_variant_unref(id);

  GVariant* pixmap = property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmap, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmap), 1u);
  gint32 w = 0;
  gint32 h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmap, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  // The item sends alpha first: the pixel 10, 20, 30, 255 arrives as 255, 10, 20, 30, and 1, 2, 3,
  // 4 as 4, 1, 2, 3.
  EXPECT_EQ(std::vector<int>(argb, argb + n), (std::vector<int>{255, 10, 20, 30, 4, 1, 2, 3}));
  g_variant_unref(bytes);
  g_variant_unref(pixmap);

  GVariant* menu_path = property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
  ASSERT_NE(menu_path, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
  g_variant_unref(menu_path);

  auto layout = [&](guint32* revision) {
    // Parent 0 is the root of the menu, depth -1 asks for all levels, and an empty name list asks
    // for all properties.
    GVariant* reply = call(item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_NE(reply, nullptr);
    std::string summary = reply ? layout_summary(reply, revision) : "";
    if (reply) g_variant_unref(reply);
    return summary;
  };
  guint32 first_revision = 0;
  // In a dbusmenu label a single underscore marks the access key, so the one in "Keep_playing"
  // must be doubled to appear as text. The unchecked entry has state 0, while the plain item and
  // the separator have no state at all and read -1.
  EXPECT_EQ(layout(&first_revision), "Open||-1;|separator|-1;Keep__playing||0");

  int layout_updates = 0;
  int tooltip_updates = 0;
  // A null sender matches any connection. The handler runs from the main context, so the plain int
  // needs no lock.
  guint sub1 = g_dbus_connection_signal_subscribe(
      desk_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer n) {
        ++*static_cast<int*>(n);
      },
      &layout_updates, nullptr);
  guint sub2 = g_dbus_connection_signal_subscribe(
      desk_, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer n) {
        ++*static_cast<int*>(n);
      },
      &tooltip_updates, nullptr);

  // Clicks on items act; a separator, other events and unknown ids do not.
  for (auto [id, event] : std::vector<std::pair<int, const char*>>{
           {3, "clicked"}, {2, "clicked"}, {1, "hovered"}, {9, "clicked"}, {1, "clicked"}}) {
    // The ids are the entries' places counted from 1: 3 is the check entry, 2 the separator, 1 the
    // first item, and 9 does not exist. The reply may be null, so it is released only when there
    // is one.
    GVariant* r = call(item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0U));
    if (r) g_variant_unref(r);
  }
  // Of the five events only the clicks on 3 and 1 get through, in the order they were sent.
  EXPECT_EQ(chosen, (std::vector<std::string>{"close_to_tray", "show"}));

  // A new check mark: the layout changes, no action runs.
  spec.menu[2].checked = true;
  ASSERT_TRUE(tray.set_menu("qn", spec.menu));
  ASSERT_TRUE(spin_until([&] { return layout_updates == 1; }));
  guint32 second_revision = 0;
  EXPECT_EQ(layout(&second_revision), "Open||-1;|separator|-1;Keep__playing||1");
  // A menu client tells a newer layout from the one it holds by the revision, so a change has to
  // raise it.
  EXPECT_GT(second_revision, first_revision);
  EXPECT_EQ(chosen.size(), 2u);

  ASSERT_TRUE(tray.set_tooltip("qn", "Song \u2014 Band"));
  ASSERT_TRUE(spin_until([&] { return tooltip_updates == 1; }));
  tooltip = property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
  g_variant_get_child(tooltip, 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "Song \u2014 Band");
  g_variant_unref(tooltip);

  // The same tooltip and menu again send nothing: each signal has the
  // desktop's tray host read the item anew. Signals sent before the reply to
  // a call are queued here once the reply is in.
  ASSERT_TRUE(tray.set_tooltip("qn", "Song \u2014 Band"));
  ASSERT_TRUE(tray.set_menu("qn", spec.menu));
  g_variant_unref(property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip"));
  // Handles whatever is already queued and stops as soon as nothing is pending, so a surplus
  // signal would be counted before the checks below.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(tooltip_updates, 1);
  EXPECT_EQ(layout_updates, 1);

  for (const char* method : {"Activate", "SecondaryActivate"}) {
    GVariant* r = call(item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                       g_variant_new("(ii)", 5, 5));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }
  // Activate is told as a left click and SecondaryActivate as a middle click, each exactly once.
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].button, TrayIconEvent::Button::left);
  EXPECT_EQ(clicks[0].state, TrayIconEvent::State::up);
  EXPECT_EQ(clicks[0].kind, TrayIconEvent::Kind::click);
  EXPECT_EQ(clicks[1].button, TrayIconEvent::Button::middle);

  EXPECT_FALSE(tray.set_tooltip("other", "x"));
  // The handlers hold pointers to local counters, so they are removed before those go out of
  // scope.
  g_dbus_connection_signal_unsubscribe(desk_, sub1);
  g_dbus_connection_signal_unsubscribe(desk_, sub2);
}

TEST_F(DesktopBus, TrayRegistersWhenAWatcherAppearsLater) {
  SniTray tray(app_);
  TrayIconSpec spec;
  spec.id = "qn";
  int changes = 0;
  // The callback is set before the tray is created, so a change during creation would be counted
  // too.
  tray.on_tray_host_change([&] { ++changes; });
  ASSERT_TRUE(tray.create(spec));  // no watcher yet: not an error
  // A bounded number of iterations that do not block gives an early report the chance to show,
  // without waiting for something that must not happen.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(tray.has_tray_host());
  EXPECT_EQ(changes, 0);
  Service watcher;
  serve("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml, "org.kde.StatusNotifierWatcher",
        &watcher);
  EXPECT_TRUE(spin_until([&] { return !watcher.calls.empty(); }));
  // The shell is told, once, so that the page's texts follow.
  EXPECT_TRUE(tray.has_tray_host());
  EXPECT_EQ(changes, 1);
}

TEST_F(DesktopBus, NotifierSendsWithoutWaiting) {
  DbusNotifier notifier(app_, "QN VARNOLT");
  // No service on the bus: nothing to report, nothing blocks.
  ASSERT_TRUE(notifier.notify("t", "b"));
  // One round trip on the same connection: the bus has dealt with the call.
  GVariant* id = g_dbus_connection_call_sync(app_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // The bus handles one connection's messages in order, so this answer proves that the earlier
  // notice was dealt with before the service below takes the name. It cannot turn up there as an
  // extra call.
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);

  Service service;
  // A new variant is floating. Sinking it gives the test a firm reference that lasts over the
  // replies and is dropped at the end.
  service.reply = g_variant_ref_sink(g_variant_new("(u)", 7U));
  serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
        "org.freedesktop.Notifications", &service);
  ASSERT_TRUE(notifier.notify("Still playing", "body text"));
  // The service is served by this thread and the main context has not run since the notice was
  // sent, so a recorded call here would mean that notify had spun or waited.
  EXPECT_TRUE(service.calls.empty());  // returned before the service saw it
  ASSERT_TRUE(spin_until([&] { return service.calls.size() == 1; }));
  const gchar* app_name = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  const gchar* icon = nullptr;
  GVariant* hints = nullptr;
  // The fields are the program name, the replaced id, icon, summary, body, actions, hints and
  // time-out. Null skips a field, the "&s" texts are borrowed from the recorded call, and the
  // hints come with a reference to release.
  g_variant_get(service.calls[0].second, "(&su&s&s&s@as@a{sv}i)", &app_name, nullptr, &icon, &summary, &body, nullptr,
                &hints, nullptr);
  EXPECT_STREQ(app_name, "QN VARNOLT");
  // The program's icon, and its desktop entry for the notice's origin.
  EXPECT_STREQ(icon, "com.varnolt.qn.desktop");
  const gchar* entry = nullptr;
  EXPECT_TRUE(g_variant_lookup(hints, "desktop-entry", "&s", &entry));
  EXPECT_STREQ(entry, "com.varnolt.qn.desktop");
  g_variant_unref(hints);
  EXPECT_STREQ(summary, "Still playing");
  EXPECT_STREQ(body, "body text");
  g_variant_unref(service.reply);
}

}  // namespace
}  // namespace qn
