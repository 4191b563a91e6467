// Dialogs and events for the back end, carried out on the main thread.
#include "base/json_wire.h"
#include "base/log.h"
#include "shell/file_filters.h"
#include "shell/notifications.h"
#include "shell/shell_state.h"

namespace vidmora::shell {

// The first answer wins and later ones are dropped. The person's response and the closing window
// can both try to answer, and a second set_value on the promise would throw.
void DialogAnswer::give(DialogResult answer) {
    if (!given_.test_and_set()) promise_.set_value(std::move(answer));
}

namespace {

struct DialogRequest {
    GtkFileChooserAction action;
    std::string title;
    std::vector<FileFilter> filters;
    bool multiple = false;
};

// One filter may hold several globs, so "*.mp4;*.mkv" stays a single entry in the dialog's list
// and matches both kinds.
void addFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const FileFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.displayName.c_str());
        for (const std::string& glob : filterGlobs(f.pattern)) gtk_file_filter_add_pattern(filter, glob.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// Cancelling or closing the dialog gives an empty list, which counts as success. Accepting without
// a usable local path is an error, so callers can tell the two apart. GTK hands over both the list
// and its strings, hence the two kinds of free.
DialogResult chosenPaths(GtkFileChooser* chooser, gint response) {
    std::vector<std::string> paths;
    if (response != GTK_RESPONSE_ACCEPT) return paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) {
        paths.emplace_back(static_cast<const gchar*>(n->data));
        g_free(n->data);
    }
    g_slist_free(names);
    if (paths.empty()) return fail("the chosen item is not a local file");
    return paths;
}

// An empty string tells the caller that the person cancelled; errors pass through unchanged.
Result<std::string> firstPath(DialogResult paths) {
    if (!paths) return std::unexpected(paths.error());
    return paths->empty() ? std::string() : paths->front();
}

// Must run on the main thread. The caller owns the returned reference and drops it once the dialog
// has been answered.
GtkFileChooserNative* newDialog(ShellState& state, const DialogRequest& request) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.c_str(), GTK_WINDOW(state.window), request.action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_show_hidden(chooser, FALSE);
    gtk_file_chooser_set_create_folders(chooser, FALSE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
    addFilters(chooser, request.filters);
    return dialog;
}

// Keeps the shared answer alive for the signal handler, which receives just a raw pointer.
struct PendingDialog {
    std::shared_ptr<DialogAnswer> answer;
};

// Reads the paths before the dialog is released, wakes the thread waiting in ask, then frees the
// record and the dialog's reference. Both belong to this one response, so the handler must not run
// twice for a dialog.
void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    pending->answer->give(chosenPaths(GTK_FILE_CHOOSER(dialog), response));
    delete pending;
    g_object_unref(dialog);
}

class GtkRuntime final : public Runtime {
public:
    explicit GtkRuntime(StatePtr state) : state_(std::move(state)) {}

    Result<std::string> openFile(const OpenFileOptions& options) override {
        return firstPath(ask({GTK_FILE_CHOOSER_ACTION_OPEN, options.title, options.filters}));
    }

    Result<std::string> openFolder(const std::string& title) override {
        return firstPath(ask({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}}));
    }

    Result<std::vector<std::string>> openFiles(const OpenFileOptions& options) override {
        // The trailing true allows several files; the single-choice calls leave it at its default
        // of false.
        return ask({GTK_FILE_CHOOSER_ACTION_OPEN, options.title, options.filters, true});
    }

    // Reads an atomic that the main thread updates, so a worker thread can ask without posting and
    // waiting.
    bool windowFocused() override { return state_->focused.load(); }

    void notify(const Notice& notice) override {
        // A weak reference, so a notification that stays on screen does not keep the finished
        // run's state alive.
        std::weak_ptr<ShellState> weak = state_;
        postToWindow(state_, [notice, weak](ShellState& s) {
            NotificationRequest request{s.title, s.iconName, s.desktopEntry, notice.title, notice.body};
            showNotification(request, [weak] {
                // Posted, so a click after the window closed finds it gone and does nothing.
                if (auto state = weak.lock())
                    postToWindow(state, [](ShellState& st) {
                        // The state can outlive its window, so having locked it is not enough.
                        if (!st.window) return;
                        logLine("[shell] notification clicked, bringing the window forward");
                        gtk_window_present(GTK_WINDOW(st.window));
                    });
            });
        });
    }

    void emit(std::string_view name, const boost::json::value& value) override {
        // Wire JSON escapes <, >, & and the JS line separators, so it is a safe JS literal.
        std::string script = "window.__vidmoraShell&&window.__vidmoraShell.emit(" +
                             toWireJson(boost::json::string_view(name.data(), name.size())) + "," + toWireJson(value) +
                             ")";
        // The script is built on the calling thread and evaluated on the main one; emit returns
        // without waiting. An event "progress" with value 5 becomes a call of emit("progress",5),
        // skipped when the page has no shell object yet.
        postToWindow(state_, [script = std::move(script)](ShellState& s) { evaluateInPage(s, script); });
    }

private:
    // Shows a dialog and blocks until it is answered. On the main thread it runs the dialog
    // directly, because waiting there for a posted task would block the very loop that has to run
    // it. Other threads post the dialog and wait on a shared answer.
    DialogResult ask(DialogRequest request) {
        if (state_->closed) return fail("dialog: the window is closed");
        if (g_main_context_is_owner(g_main_context_default())) {
            // Already on the main thread: a nested loop keeps the window alive meanwhile.
            GtkFileChooserNative* dialog = newDialog(*state_, request);
            gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
            DialogResult paths = chosenPaths(GTK_FILE_CHOOSER(dialog), response);
            g_object_unref(dialog);
            return paths;
        }
        auto answer = std::make_shared<DialogAnswer>();
        {
            // Registered before the second look at closed below. If the window closes before this
            // push, that look finds the flag set; if it closes after, the destroy handler finds
            // the answer in the list. Either way the wait ends.
            std::lock_guard lock(state_->dialogsMutex);
            state_->openDialogs.push_back(answer);
        }
        postToWindow(state_, [answer, request = std::move(request)](ShellState& s) {
            GtkFileChooserNative* dialog = newDialog(s, request);
            g_signal_connect(dialog, "response", G_CALLBACK(onResponse), new PendingDialog{answer});
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        });
        // The window closing answers every open dialog, so this wait ends.
        if (state_->closed) answer->give(fail("dialog: the window is closed"));
        DialogResult result = answer->wait();
        // Locked only after the wait: the destroy handler needs this mutex to give the answer, so
        // holding it while waiting would deadlock.
        std::lock_guard lock(state_->dialogsMutex);
        std::erase(state_->openDialogs, answer);
        return result;
    }

    StatePtr state_;
};

}  // namespace

std::shared_ptr<Runtime> makeRuntime(const StatePtr& state) { return std::make_shared<GtkRuntime>(state); }

}  // namespace vidmora::shell
