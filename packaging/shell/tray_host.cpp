/*
 * Acts as the desktop's tray host for tests: it serves a StatusNotifierWatcher on the session bus
 * and inspects registered icons over D-Bus. Start runs the watcher on its own thread with its own
 * main context, and returns once the name is owned or refused. OnMethodCall records each
 * registering item in items_ under mu_ and wakes AwaitItem through cv_. Call, ItemProperty, Menu,
 * IconName, Click and SecondaryActivate then talk to an item synchronously from the caller's
 * thread over the shared connection. AwaitIndicator does without the watcher and finds a process's
 * indicator by its object on the bus.
 */
#include "packaging/shell/tray_host.h"

#include <map>
#include <thread>
#include <utility>

#include "packaging/shell/gobject.h"

namespace orvel::shell::testing {
namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Where an AppIndicator puts its item object, one node below per indicator.
constexpr const char* kIndicatorItems = "/org/ayatana/NotificationItem";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// Run registers interfaces[0] of this description, so the watcher interface has to stay the first
// one.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Lets VariantPtr release its reference with g_variant_unref.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes ownership of raw and frees it; with no error given, the message ends in "failed".
Error FromGError(const std::string& what, GError* raw) {
  GErrorPtr error(raw);
  return Error::New("tray host: " + what + ": " + (error ? error->message : "failed"));
}

// Reads one dbusmenu layout tuple (id, properties, children) into an entry. The children are taken
// only to be released, so nested entries are not read.
MenuEntry ReadEntry(GVariant* layout) {
  MenuEntry entry;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  // The @ formats return references that must be released. The &s lookups below borrow strings
  // from props, which stay valid only while props_owner lives.
  VariantPtr props_owner(props), children_owner(children);
  entry.id = id;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
  if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
  // A property missing from the dictionary leaves the entry's default in place.
  gboolean flag = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
  if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
  // Only the first key combination is used; [["Control", "q"]] reads "Control+q".
  if (VariantPtr shortcut{g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))}) {
    // One key combination: its modifiers and key joined by "+".
    if (g_variant_n_children(shortcut.get()) > 0) {
      VariantPtr keys(g_variant_get_child_value(shortcut.get(), 0));
      for (gsize i = 0; i < g_variant_n_children(keys.get()); ++i) {
        VariantPtr key(g_variant_get_child_value(keys.get(), i));
        if (!entry.shortcut.empty()) entry.shortcut += "+";
        entry.shortcut += g_variant_get_string(key.get(), nullptr);
      }
    }
  }
  return entry;
}

// The names of the nodes right below an introspected object.
std::vector<std::string> ChildNodes(const VariantPtr& answer) {
  std::vector<std::string> nodes;
  if (!answer) return nodes;
  const gchar* xml = nullptr;
  g_variant_get(answer.get(), "(&s)", &xml);
  // XML that does not parse gives no nodes instead of an error. The node paths are relative names,
  // which the caller joins to the parent path.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (info == nullptr) return nodes;
  for (GDBusNodeInfo** node = info->nodes; node != nullptr && *node != nullptr; ++node) {
    if ((*node)->path != nullptr) nodes.emplace_back((*node)->path);
  }
  g_dbus_node_info_unref(info);
  return nodes;
}

}  // namespace

Result<std::unique_ptr<TrayHost>> TrayHost::Start() {
  std::unique_ptr<TrayHost> host(new TrayHost());
  GError* raw = nullptr;
  // The watcher's connection, used by its thread and by Call.
  host->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (host->bus_ == nullptr) return FromGError("connect to the session bus (run under dbus-run-session)", raw);
  // A private context keeps the watcher's callbacks off the caller's default main context.
  host->context_ = g_main_context_new();
  host->loop_ = g_main_loop_new(host->context_, FALSE);
  host->thread_ = std::thread([h = host.get()] { h->Run(); });
  std::unique_lock lock(host->mu_);
  // ready_ is set by either name callback or by a failed registration, so this wait ends on every
  // path Run takes.
  host->cv_.wait(lock, [&] { return host->ready_; });
  // Returning the error destroys host, whose destructor joins the thread.
  if (!host->start_error_.empty()) return Error::New(host->start_error_);
  return host;
}

Status TrayHost::AwaitIndicator(pid_t pid, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  GError* raw = nullptr;
  // Uses its own connection and none of the watcher's state.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!bus) return FromGError("connect to the session bus (run under dbus-run-session)", raw);
  // Any failed call, including one that hits the 2 s timeout, gives a null VariantPtr.
  // NO_AUTO_START keeps these calls from starting services.
  auto call = [&](const char* name, const char* path, const char* interface, const char* method, GVariant* params,
                  const char* reply) {
    return VariantPtr(g_dbus_connection_call_sync(bus.get(), name, path, interface, method, params,
                                                  G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                                                  nullptr));
  };
  // emplace keeps the first sighting, so a connection is inspected only after it has been seen for
  // 500 ms.
  std::map<std::string, Clock::time_point> seen;  // the program's connections, when first seen
  for (auto until = Clock::now() + timeout;;) {
    VariantPtr names = call(kBus, kBusPath, kBus, "ListNames", nullptr, "(as)");
    GVariantIter* iter = nullptr;
    if (names) g_variant_get(names.get(), "(as)", &iter);
    const gchar* name = nullptr;
    bool found = false;
    // found is part of the condition, so the scan stops after the first match.
    while (iter != nullptr && !found && g_variant_iter_loop(iter, "&s", &name)) {
      // Only unique names are checked. Every connection has one, so skipping well-known names
      // misses no connection.
      if (name[0] != ':') continue;
      VariantPtr owner = call(kBus, kBusPath, kBus, "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      guint32 owner_pid = 0;
      if (owner) g_variant_get(owner.get(), "(u)", &owner_pid);
      // A failed pid lookup leaves owner_pid at 0, and the name is skipped.
      if (owner_pid != static_cast<guint32>(pid)) continue;
      if (Clock::now() - seen.emplace(name, Clock::now()).first->second < std::chrono::milliseconds(500)) continue;
      // The item object is the one of the nodes below with the item's
      // interface (its menu's object lives below it, and may come first).
      for (const std::string& node :
           ChildNodes(call(name, kIndicatorItems, kIntrospectable, "Introspect", nullptr, "(s)"))) {
        std::string path = std::string(kIndicatorItems) + "/" + node;
        VariantPtr xml = call(name, path.c_str(), kIntrospectable, "Introspect", nullptr, "(s)");
        const gchar* text = nullptr;
        if (xml) g_variant_get(xml.get(), "(&s)", &text);
        // The quoted interface name in the introspection XML marks the item object.
        if (text != nullptr && g_strstr_len(text, -1, "\"org.kde.StatusNotifierItem\"") != nullptr) found = true;
      }
    }
    if (iter != nullptr) g_variant_iter_free(iter);
    if (found) return {};
    // Checked after the search, so a match on the last poll still succeeds.
    if (Clock::now() >= until) {
      return Error::New("tray host: no indicator on the bus within " + std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TrayHost::~TrayHost() {
  // The loop is quit from this thread, and the join comes before the unrefs because Run still uses
  // the loop, the context and the connection.
  if (thread_.joinable()) {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

void TrayHost::Run() {
  // Made thread-default before anything is registered, so GDBus delivers method calls and name
  // callbacks to this thread's context.
  g_main_context_push_thread_default(context_);
  GError* raw = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &raw);
  // There is no set-property handler because the watcher's properties are read-only.
  static const GDBusInterfaceVTable kVTable = {&TrayHost::OnMethodCall, &TrayHost::OnGetProperty, nullptr, {}};
  // A failed parse leaves object at 0 with raw set, which leads to the error branch below.
  guint object = info == nullptr ? 0
                                 : g_dbus_connection_register_object(bus_, kWatcherPath, info->interfaces[0], &kVTable,
                                                                     this, nullptr, &raw);
  guint owner = 0;
  if (object != 0) {
    // Asked and answered on this thread's loop; the loop runs once the
    // name is ours (or lost).
    auto acquired = [](GDBusConnection*, const gchar*, gpointer self) {
      auto* host = static_cast<TrayHost*>(self);
      std::lock_guard lock(host->mu_);
      host->ready_ = true;
      host->cv_.notify_all();
    };
    // A loss after the name was acquired is ignored and the loop keeps running; only a refusal at
    // start is an error. With DO_NOT_QUEUE, a name that is already owned is refused at once
    // instead of waiting in line.
    auto lost = [](GDBusConnection*, const gchar*, gpointer self) {
      auto* host = static_cast<TrayHost*>(self);
      std::lock_guard lock(host->mu_);
      if (host->ready_) return;
      host->start_error_ = "tray host: the name org.kde.StatusNotifierWatcher is taken";
      host->ready_ = true;
      host->cv_.notify_all();
      g_main_loop_quit(host->loop_);
    };
    owner = g_bus_own_name_on_connection(bus_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, acquired, lost, this,
                                         nullptr);
    // Runs until the destructor, or a refusal in lost, quits the loop.
    g_main_loop_run(loop_);
  } else {
    std::lock_guard lock(mu_);
    start_error_ = FromGError("serve the watcher", raw).message();
    ready_ = true;
    cv_.notify_all();
  }
  // Released in the reverse order of setup.
  if (owner != 0) g_bus_unown_name(owner);
  if (object != 0) g_dbus_connection_unregister_object(bus_, object);
  if (info != nullptr) g_dbus_node_info_unref(info);
  // Let the unregistrations' own work finish before the context goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

void TrayHost::OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                            GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  // Only item registrations are recorded; every method, host registration included, gets an empty
  // reply.
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // The item names itself by its object path (on the caller's
    // connection) or by a bus name (at the usual path).
    TrayItem item = service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
    {
      std::lock_guard lock(host->mu_);
      // Duplicates are kept, and AwaitItem returns only the first item.
      host->items_.push_back(item);
    }
    host->cv_.notify_all();
    // The signal carries the bus name and path joined together, the same form the items property
    // lists.
    g_dbus_connection_emit_signal(host->bus_, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item.bus_name + item.path).c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError**, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  // Every property other than these two is answered as the list of registered items.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  std::lock_guard lock(host->mu_);
  for (const auto& item : host->items_) g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
  return g_variant_builder_end(&names);
}

Result<TrayItem> TrayHost::AwaitItem(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Returns at once when an item is already registered.
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) {
    return Error::New("tray host: no icon registered within " + std::to_string(timeout.count()) + " ms");
  }
  return items_.front();
}

Result<GVariant*> TrayHost::Call(const TrayItem& item, const std::string& path, const char* interface,
                                 const char* method, GVariant* params, const GVariantType* reply) {
  GError* raw = nullptr;
  // The reply is checked against reply, and a null reply type accepts any reply. The caller owns
  // the returned variant and must unref it.
  GVariant* answer = g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), path.c_str(), interface, method, params,
                                                 reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
  if (answer == nullptr) return FromGError(std::string(interface) + "." + method, raw);
  return answer;
}

Result<std::string> TrayHost::ItemProperty(const TrayItem& item, const char* name, const GVariantType* type) {
  auto answer = Call(item, item.path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
  if (!answer.ok()) return answer.error();
  VariantPtr owner(*answer);
  GVariant* v = nullptr;
  g_variant_get(*answer, "(v)", &v);
  VariantPtr value(v);
  // The type is checked before the value is read, so a missing or mistyped property becomes an
  // error.
  if (!g_variant_is_of_type(value.get(), type)) return Error::New(std::string("tray host: the icon has no ") + name);
  // g_variant_get_string reads object paths as well as strings.
  return std::string(g_variant_get_string(value.get(), nullptr));
}

Result<std::vector<MenuEntry>> TrayHost::Menu(const TrayItem& item) {
  auto path = ItemProperty(item, "Menu", G_VARIANT_TYPE_OBJECT_PATH);
  if (!path.ok()) return path.error();
  auto answer = Call(item, *path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (!answer.ok()) return answer.error();
  VariantPtr owner(*answer);
  // Child 1 of the reply is the root layout, and child 2 of that holds its children, each boxed in
  // a variant.
  VariantPtr root(g_variant_get_child_value(*answer, 1));
  VariantPtr children(g_variant_get_child_value(root.get(), 2));
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    VariantPtr boxed(g_variant_get_child_value(children.get(), i));
    VariantPtr layout(g_variant_get_variant(boxed.get()));
    entries.push_back(ReadEntry(layout.get()));
  }
  return entries;
}

Result<std::string> TrayHost::IconName(const TrayItem& item) {
  return ItemProperty(item, "IconName", G_VARIANT_TYPE_STRING);
}

Status TrayHost::Click(const TrayItem& item, int entry_id) {
  auto path = ItemProperty(item, "Menu", G_VARIANT_TYPE_OBJECT_PATH);
  if (!path.ok()) return path.error();
  auto answer = Call(item, *path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!answer.ok()) return answer.error();
  g_variant_unref(*answer);
  return {};
}

Status TrayHost::SecondaryActivate(const TrayItem& item) {
  auto answer =
      Call(item, item.path, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  if (!answer.ok()) return answer.error();
  g_variant_unref(*answer);
  return {};
}

}  // namespace orvel::shell::testing
