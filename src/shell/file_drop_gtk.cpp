// File drags on the web view. WebKit keeps its own drag handling (page drag events, text
// drags into fields); these handlers sit beside it and act only on drags that carry files:
// they mark the hovered drop targets and, at the drop, read the file list from the drag
// data, since the page's own drop event carries no paths.
#include "shell/shell_state.h"

namespace vidmora::shell {

namespace {

struct DropTarget {
    std::weak_ptr<ShellState> state;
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

StatePtr openState(const DropTarget& target) {
    StatePtr state = target.state.lock();
    return state && !state->closed ? state : nullptr;
}

gboolean onMotion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& target = *static_cast<DropTarget*>(data);
    if (!carriesFiles(context)) return FALSE;
    GdkDragAction actions = gdk_drag_context_get_actions(context);
    gdk_drag_status(
        context, (actions & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context), time);
    if (StatePtr state = openState(target)) deliverDragOver(*state, x, y);
    return TRUE;
}

void onLeave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    auto& target = *static_cast<DropTarget*>(data);
    if (!carriesFiles(context)) return;
    if (StatePtr state = openState(target)) deliverDragLeave(*state);
}

gboolean onDrop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& target = *static_cast<DropTarget*>(data);
    if (!carriesFiles(context)) return FALSE;
    if (target.pendingDrop) g_object_unref(target.pendingDrop);
    target.pendingDrop = GDK_DRAG_CONTEXT(g_object_ref(context));
    target.dropX = x;
    target.dropY = y;
    gtk_drag_get_data(widget, context, uriListAtom(), time);
    return TRUE;
}

void onDataReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                    gpointer user) {
    auto& target = *static_cast<DropTarget*>(user);
    if (!target.pendingDrop || context != target.pendingDrop || gtk_selection_data_get_target(data) != uriListAtom())
        return;
    g_object_unref(target.pendingDrop);
    target.pendingDrop = nullptr;
    std::string uriList;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) uriList.append(*u).append("\r\n");
        g_strfreev(uris);
    }
    gtk_drag_finish(context, !uriList.empty(), FALSE, time);
    if (StatePtr state = openState(target)) deliverDrop(*state, target.dropX, target.dropY, uriList);
}

void freeTarget(gpointer data, GClosure*) {
    auto* target = static_cast<DropTarget*>(data);
    if (target->pendingDrop) g_object_unref(target->pendingDrop);
    delete target;
}

}  // namespace

void installFileDropTarget(const StatePtr& state) {
    auto* target = new DropTarget{state, nullptr, 0, 0};
    GtkWidget* view = GTK_WIDGET(state->view);
    // The motion handler owns the record; the others go with it when the view is destroyed.
    g_signal_connect_data(view, "drag-motion", G_CALLBACK(onMotion), target, freeTarget, GConnectFlags(0));
    g_signal_connect(view, "drag-leave", G_CALLBACK(onLeave), target);
    g_signal_connect(view, "drag-drop", G_CALLBACK(onDrop), target);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(onDataReceived), target);
}

}  // namespace vidmora::shell
