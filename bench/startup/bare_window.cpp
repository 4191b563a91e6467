// The platform's floor for the window: a GTK window with a WebKitGTK view showing an empty
// page, set up with the same web engine flags as the app's window (shell/web_engine.h).
//
//   build/bench/startup/bare_window
//
// Logs "[shell] first paint after N ms" like the app once the empty page has painted;
// closes on SIGTERM or SIGINT.
#include "shell/web_engine.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

namespace {

void onPainted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    static bool painted = false;
    if (painted) return;
    painted = true;
    std::fprintf(stderr, "[shell] first paint after %lld ms\n", vidmora::shell::millisecondsSinceProcessStart());
}

gboolean quit(gpointer window) {
    gtk_window_close(GTK_WINDOW(window));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    vidmora::shell::prepareWebEngine();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Error: cannot open the display\n");
        return 1;
    }
    WebKitWebContext* context = vidmora::shell::newWebEngineContext();
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Painted means two animation frames after load, as the app's bridge script tells it.
    WebKitUserScript* script = webkit_user_script_new(
        "addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => "
        "window.webkit.messageHandlers.painted.postMessage(0))), {once: true});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(manager, "painted");
    g_signal_connect(manager, "script-message-received::painted", G_CALLBACK(onPainted), nullptr);

    WebKitWebView* view = vidmora::shell::newWebEngineView(context, manager);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGINT, quit, window);
    g_unix_signal_add(SIGTERM, quit, window);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, "<!DOCTYPE html><html><body></body></html>", "about:blank");
    gtk_main();
    g_object_unref(manager);
    g_object_unref(context);
    return 0;
}
