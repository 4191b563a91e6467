// File drags on the web view. WebKit connects its own drag handlers when the view is built,
// so ours would always run after them and could not keep a file drop from WebKit (which
// would not give the page the paths, or would navigate to the file). Instead WebKit's
// handlers are blocked, and every drag that carries no files is passed back to them by
// re-emitting the signal with them unblocked.
#include "base/log.h"
#include "shell/shell_state.h"

#include <array>

namespace vidmora::shell {

namespace {

constexpr std::array signalNames = {"drag-motion", "drag-leave", "drag-drop", "drag-data-received"};
enum SignalIndex { Motion, Leave, Drop, DataReceived };

struct DropTarget {
    std::weak_ptr<ShellState> state;
    GtkWidget* view = nullptr;
    std::array<std::vector<gulong>, signalNames.size()> webkitHandlers;
    bool forwarding = false;
    // The drop whose file list has been asked for.
    GdkDragContext* pendingDrop = nullptr;
    int dropX = 0, dropY = 0;
};

GdkAtom uriListAtom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carriesFiles(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uriListAtom()) return true;
    return false;
}

guint signalId(SignalIndex which) { return g_signal_lookup(signalNames[which], GTK_TYPE_WIDGET); }

void collectWebKitHandlers(DropTarget& target) {
    for (std::size_t i = 0; i < signalNames.size(); ++i) {
        auto mask = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
        while (gulong id = g_signal_handler_find(target.view, mask, signalId(SignalIndex(i)), 0, nullptr, nullptr, nullptr)) {
            g_signal_handler_block(target.view, id);
            target.webkitHandlers[i].push_back(id);
        }
    }
}

// Runs WebKit's own handlers for a drag that is not ours.
template <class Emit>
void forward(DropTarget& target, SignalIndex which, Emit emit) {
    for (gulong id : target.webkitHandlers[which]) g_signal_handler_unblock(target.view, id);
    target.forwarding = true;
    emit();
    target.forwarding = false;
    for (gulong id : target.webkitHandlers[which]) g_signal_handler_block(target.view, id);
}

gboolean onMotion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& target = *static_cast<DropTarget*>(data);
    if (target.forwarding) return FALSE;
    if (!carriesFiles(context)) {
        gboolean handled = FALSE;
        forward(target, Motion, [&] { g_signal_emit_by_name(widget, "drag-motion", context, x, y, time, &handled); });
        return handled;
    }
    GdkDragAction actions = gdk_drag_context_get_actions(context);
    gdk_drag_status(context, (actions & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context), time);
    if (auto state = target.state.lock(); state && !state->closed) deliverDragOver(*state, x, y);
    return TRUE;
}

void onLeave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data) {
    auto& target = *static_cast<DropTarget*>(data);
    if (target.forwarding) return;
    if (!carriesFiles(context)) {
        forward(target, Leave, [&] { g_signal_emit_by_name(widget, "drag-leave", context, time); });
        return;
    }
    if (auto state = target.state.lock(); state && !state->closed) deliverDragLeave(*state);
}

gboolean onDrop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& target = *static_cast<DropTarget*>(data);
    if (target.forwarding) return FALSE;
    if (!carriesFiles(context)) {
        gboolean handled = FALSE;
        forward(target, Drop, [&] { g_signal_emit_by_name(widget, "drag-drop", context, x, y, time, &handled); });
        return handled;
    }
    if (target.pendingDrop) g_object_unref(target.pendingDrop);
    target.pendingDrop = GDK_DRAG_CONTEXT(g_object_ref(context));
    target.dropX = x;
    target.dropY = y;
    gtk_drag_get_data(widget, context, uriListAtom(), time);
    return TRUE;
}

void onDataReceived(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                    guint info, guint time, gpointer user) {
    auto& target = *static_cast<DropTarget*>(user);
    if (target.forwarding) return;
    if (context != target.pendingDrop) {
        forward(target, DataReceived, [&] {
            g_signal_emit_by_name(widget, "drag-data-received", context, x, y, data, info, time);
        });
        return;
    }
    g_object_unref(target.pendingDrop);
    target.pendingDrop = nullptr;
    std::string uriList;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) uriList.append(*u).append("\r\n");
        g_strfreev(uris);
    }
    gtk_drag_finish(context, !uriList.empty(), FALSE, time);
    if (auto state = target.state.lock(); state && !state->closed) deliverDrop(*state, target.dropX, target.dropY, uriList);
}

void freeTarget(gpointer data, GClosure*) {
    auto* target = static_cast<DropTarget*>(data);
    if (target->pendingDrop) g_object_unref(target->pendingDrop);
    delete target;
}

}  // namespace

void installFileDropTarget(const StatePtr& state) {
    auto* target = new DropTarget{state, GTK_WIDGET(state->view), {}, false, nullptr, 0, 0};
    collectWebKitHandlers(*target);
    g_signal_connect_data(target->view, "drag-motion", G_CALLBACK(onMotion), target, freeTarget, GConnectFlags(0));
    g_signal_connect(target->view, "drag-leave", G_CALLBACK(onLeave), target);
    g_signal_connect(target->view, "drag-drop", G_CALLBACK(onDrop), target);
    g_signal_connect(target->view, "drag-data-received", G_CALLBACK(onDataReceived), target);
}

}  // namespace vidmora::shell
