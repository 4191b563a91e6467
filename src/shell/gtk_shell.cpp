// The window: GTK on the main thread, WebKit showing the carried page, and the message
// channels that carry the page's calls.
#include "base/assets.h"
#include "base/json_wire.h"
#include "base/log.h"
#include "base/quote.h"
#include "shell/bridge_script.h"
#include "shell/calls.h"
#include "shell/shell_state.h"
#include "shell/testing.h"
#include "shell/uri_list.h"
#include "shell/web_engine.h"

#include <glib-unix.h>

#include <boost/json.hpp>

#include <csignal>
#include <thread>

namespace vidmora::shell {

namespace {

// Both constants are literals with a terminating null, which is why their data() can go straight
// to C functions below.
constexpr std::string_view scheme = "vidmora";
constexpr std::string_view origin = "vidmora://app/";

// Guards the pointer to the running window's state. The pointer is weak, so it does not prolong a
// run; Run uses it to refuse a second window and the testing functions use it to find the first.
std::mutex currentMutex;
std::weak_ptr<ShellState> currentShell;

// Gives a strong reference, or null when no run is going on, so the state cannot vanish while the
// caller uses it.
StatePtr runningShell() {
    std::lock_guard lock(currentMutex);
    return currentShell.lock();
}

void serveAsset(WebKitURISchemeRequest* request, gpointer data) {
    const ShellState& state = **static_cast<StatePtr*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = nullptr;
    if (uri && std::string_view(uri).starts_with(origin))
        asset = findAsset(state.assets, state.assetPrefix, path ? path : "/");
    // Static because the stream below reads the bytes in place, without a copy, and may do so
    // after this function has returned. The asset data must stay in memory for the same reason.
    static constexpr std::string_view notFound = "Not Found";
    const void* body = asset ? static_cast<const void*>(asset->data.data()) : notFound.data();
    const auto length = static_cast<gssize>(asset ? asset->data.size() : notFound.size());
    GInputStream* stream = g_memory_input_stream_new_from_data(body, length, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    std::string type(asset ? assetContentType(asset->path) : "text/plain");
    if (asset) {
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
    } else {
        logf("[shell] no page file for {}", quote(uri ? uri : ""));
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The page's own fetches see headers only when they are given as headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response holds its own reference to the stream, so both local references can go here.
    g_object_unref(response);
    g_object_unref(stream);
}

// The reply and its context are WebKit's: released on the main thread, answered only while
// the page is still there.
void replyOnMainThread(const StatePtr& state, WebKitScriptMessageReply* reply, JSCContext* js, std::string answer) {
    // Uses postToMainThread and not postToWindow, which drops its task once the window is closed;
    // the two references would then leak.
    postToMainThread(state, [reply, js, answer = std::move(answer)](ShellState& s) {
        if (!s.closed) {
            JSCValue* value = jsc_value_new_string(js, answer.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    });
}

// Each call runs on a thread of its own and answers from the main thread when done.
gboolean onCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    const StatePtr& state = *static_cast<StatePtr*>(data);
    // The script value is turned into plain text here on the main thread, so the worker deals with
    // a string and leaves the JavaScript objects alone.
    gchar* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    // WebKit's own hold on the reply ends with this handler. The references taken here and on the
    // context are given back in replyOnMainThread, on both the normal and the failure path.
    webkit_script_message_reply_ref(reply);
    auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    try {
        // The RunningTask is made before the thread starts and dies with the lambda, after the
        // answer has been posted. So waitForTasks cannot see a count of zero while an answer is
        // still to be queued.
        std::thread([state, reply, js, message = std::move(message), running = RunningTask(state)] {
            replyOnMainThread(state, reply, js, answerCall(state->methods, message));
        }).detach();
    } catch (const std::system_error&) {
        replyOnMainThread(state, reply, js, R"({"ok":false,"error":"cannot start the call's thread"})");
    }
    // Tells WebKit that the reply is handled and may come later.
    return TRUE;
}

void onPainted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    ShellState& state = **static_cast<StatePtr*>(data);
    // A reloaded page posts its paint message again; only the first one says something about
    // start-up time.
    if (state.painted) return;
    state.painted = true;
    logf("[shell] first paint after {} ms", millisecondsSinceProcessStart());
}

// The bridge is open to whatever the view shows, so it shows nothing but the app's page.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those on responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new window is refused even for the app's own address; only navigation within the existing
    // view can pass.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (uri.starts_with(origin) || uri == "about:blank"))
        return FALSE;
    logf("[shell] navigation to {} blocked", quote(uri));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    logf("[shell] web process ended ({}); reloading the page",
         reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or terminated");
    // The view survives the loss of its web process, so loading the start address again is enough.
    // Page state such as registered listeners starts afresh.
    webkit_web_view_load_uri(view, origin.data());
}

// GLib calls this from the main loop, not inside the signal handler, so GTK calls and logging are
// allowed here.
gboolean closeOnSignal(gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    logLine("[shell] signal received, closing the window");
    // Set before the close request, so onDeleteEvent lets the window go without asking.
    state->closeConfirmed = true;
    if (state->window) gtk_window_close(GTK_WINDOW(state->window));
    // Keeps the source installed, so the ids that Run removes at the end are still valid.
    return G_SOURCE_CONTINUE;
}

void onQuitAnswered(GtkDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    // Destroying the dialog also resets quitDialog through its destroy handler, so a later close
    // request can ask again.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    logf("[shell] quit question answered: {}", response == GTK_RESPONSE_ACCEPT ? "quit" : "stay");
    // Escape or closing the dialog arrives as a response other than accept and therefore means
    // stay.
    if (response != GTK_RESPONSE_ACCEPT || !state->window) return;
    state->closeConfirmed = true;
    gtk_window_close(GTK_WINDOW(state->window));
}

// The person closes the window: ask first when the back end has something running.
gboolean onDeleteEvent(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    // Returning FALSE lets GTK destroy the window, which leads to onWindowDestroyed; TRUE keeps it
    // open.
    if (state->closeConfirmed || !state->quitQuestion) return FALSE;
    // A repeated close request while the question is up brings that dialog forward and does not
    // stack a second one.
    if (state->quitDialog) {
        gtk_window_present(GTK_WINDOW(state->quitDialog));
        return TRUE;
    }
    std::optional<QuitQuestion> question = state->quitQuestion();
    // No question means nothing needs confirming, so the window closes at once.
    if (!question) return FALSE;
    // The text goes through "%s", so a percent sign in it, as in "50% done", is not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question->text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), question->title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), question->stay.c_str(), GTK_RESPONSE_CANCEL, question->quit.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    // Enter or Escape keeps the work going; quitting takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    state->quitDialog = dialog;
    g_signal_connect(dialog, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<ShellState*>(d)->quitDialog = nullptr; }),
                     state);
    g_signal_connect(dialog, "response", G_CALLBACK(onQuitAnswered), state);
    logLine("[shell] asking before quitting");
    gtk_widget_show_all(dialog);
    return TRUE;
}

// Stores the focus in the state for windowFocused, which may be asked from another thread.
void onActiveChanged(GObject* window, GParamSpec*, gpointer data) {
    static_cast<ShellState*>(data)->focused = gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
}

// Two forms of the same deleter: the scheme registration wants a one-argument destroy function,
// signal closures one with two arguments.
void deleteStatePtr(gpointer data) { delete static_cast<StatePtr*>(data); }
void deleteStatePtrClosure(gpointer data, GClosure*) { delete static_cast<StatePtr*>(data); }

void setWindowBackground(GtkWidget* window, Colour c) {
    // Opaque behind the view, so a translucent view colour never shows as black.
    GtkCssProvider* css = gtk_css_provider_new();
    // Alpha is left out on purpose here; the view gets it separately in newWebView.
    std::string rule = fmt::format("window {{ background-color: rgb({},{},{}); }}", c.r, c.g, c.b);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// The caller owns the returned manager. The two signal connections hold their own heap-allocated
// StatePtr, freed when the manager goes.
WebKitUserContentManager* newContentManager(const StatePtr& state) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The script is injected only at addresses matching this pattern, and below only in the top
    // frame, so embedded frames get no bridge object from it.
    const char* const allow[] = {"vidmora://app/*", nullptr};
    std::string source(bridgeScript());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    webkit_user_content_manager_register_script_message_handler_with_reply(manager, callChannel, nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, paintedChannel);
    // The part after "::" is the signal's detail and must equal the registered channel name,
    // otherwise the handler is not called.
    g_signal_connect_data(manager, (std::string("script-message-with-reply-received::") + callChannel).c_str(),
                          G_CALLBACK(onCall), new StatePtr(state), deleteStatePtrClosure, GConnectFlags(0));
    g_signal_connect_data(manager, (std::string("script-message-received::") + paintedChannel).c_str(),
                          G_CALLBACK(onPainted), new StatePtr(state), deleteStatePtrClosure, GConnectFlags(0));
    return manager;
}

// The scheme has to be registered before the view loads its first address. Marking it secure and
// CORS-enabled lets the page use features tied to secure origins and fetch its own files.
WebKitWebContext* newWebContext(const StatePtr& state) {
    WebKitWebContext* context = newWebEngineContext();
    webkit_web_context_register_uri_scheme(context, scheme.data(), serveAsset, new StatePtr(state), deleteStatePtr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.data());
    return context;
}

WebKitWebView* newWebView(WebKitWebContext* context, WebKitUserContentManager* manager, Colour background) {
    WebKitWebView* view = newWebEngineView(context, manager);
    // The page's "[React] ..." diagnostics end up beside the log.
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
    // Maps 0..255 to 0..1, so 51 becomes 0.2. The divisor is a double because integer division
    // would turn any value below 255 into 0.
    GdkRGBA rgba{background.r / 255.0, background.g / 255.0, background.b / 255.0, background.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
    return view;
}

// Ends a run: stop bound work, release waiting dialogs, let posted work find the window gone.
void onWindowDestroyed(GtkWidget*, gpointer data) {
    auto& state = *static_cast<ShellState*>(data);
    // Set before the dialog list is locked; ask depends on this order when it registers an answer
    // just as the window closes.
    state.closed = true;
    // GTK is destroying both widgets, so the pointers are cleared for work that is already queued
    // and tests them.
    state.window = nullptr;
    state.view = nullptr;
    state.stop.request_stop();
    std::lock_guard lock(state.dialogsMutex);
    for (auto& answer : state.openDialogs) answer->give(fail("dialog: the window was closed"));
    // Makes gtk_main return, and Run goes on to its clean-up.
    gtk_main_quit();
}

// Blocks until no page call or hook runs any more, then runs what they posted. Each was told
// to stop when the window closed; a slow one is named in the log, since quitting waits for it.
void waitForTasks(ShellState& state) {
    {
        // The first second passes silently, then the count is logged and the wait goes on without
        // a limit. The lock is released while waiting, so ending tasks can lower the count.
        std::unique_lock lock(state.tasksMutex);
        if (!state.tasksEnded.wait_for(lock, std::chrono::seconds(1), [&] { return state.tasksRunning == 0; })) {
            logf("[shell] waiting for {} page call(s) still running", state.tasksRunning);
            state.tasksEnded.wait(lock, [&] { return state.tasksRunning == 0; });
        }
    }
    while (state.postsPending > 0) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

// Counts from construction, on the thread that starts the work, so there is no gap before the new
// thread runs.
RunningTask::RunningTask(StatePtr state) : state_(std::move(state)) {
    std::lock_guard lock(state_->tasksMutex);
    ++state_->tasksRunning;
}

RunningTask::~RunningTask() {
    // A task moved into a thread's lambda leaves an empty pointer behind; without this test one
    // piece of work would be counted down twice.
    if (!state_) return;
    std::lock_guard lock(state_->tasksMutex);
    --state_->tasksRunning;
    // The state is still held here: state_ is released after the lock, so the mutex outlives its
    // own unlocking.
    state_->tasksEnded.notify_all();
}

void postToMainThread(const StatePtr& state, std::function<void(ShellState&)> task) {
    struct Posted {
        StatePtr state;
        std::function<void(ShellState&)> task;
    };
    // Raised before queueing and lowered in the destroy function, after the task has run. While it
    // is above zero, waitForTasks keeps turning the loop.
    ++state->postsPending;
    // Run owns the main context for the window's whole life, so this always queues the work for
    // the main thread rather than running it here.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* posted = static_cast<Posted*>(data);
            posted->task(*posted->state);
            return G_SOURCE_REMOVE;
        },
        new Posted{state, std::move(task)},
        [](gpointer data) {
            auto* posted = static_cast<Posted*>(data);
            --posted->state->postsPending;
            delete posted;
        });
}

void postToWindow(const StatePtr& state, std::function<void(ShellState&)> task) {
    // Saves queueing work that is bound to be dropped. The test is repeated inside the task, since
    // the window may close between posting and running.
    if (state->closed) return;
    postToMainThread(state, [task = std::move(task)](ShellState& s) {
        if (!s.closed) task(s);
    });
}

// Main thread only. The script's result and errors are not collected, as no callback is given; -1
// means the text ends at its null.
void evaluateInPage(ShellState& state, const std::string& script) {
    if (!state.view) return;
    webkit_web_view_evaluate_javascript(state.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A drag at 120, 40 calls dragOver(120,40) in the page. The test in front makes it a no-op until
// the bridge script has run.
void deliverDragOver(ShellState& state, int x, int y) {
    evaluateInPage(state, fmt::format("window.__vidmoraShell&&window.__vidmoraShell.dragOver({},{})", x, y));
}

void deliverDragLeave(ShellState& state) {
    evaluateInPage(state, "window.__vidmoraShell&&window.__vidmoraShell.dragLeave()");
}

void deliverDrop(ShellState& state, int x, int y, std::string_view uriList) {
    boost::json::array paths;
    // Entries that yield no local path are missing from the list. Even an empty list is delivered,
    // because the page's drop also clears the hover marks.
    for (std::string& p : pathsFromUriList(uriList)) paths.emplace_back(p);
    logf("[shell] file drop at ({}, {}) with {} local path(s)", x, y, paths.size());
    evaluateInPage(state,
                   fmt::format("window.__vidmoraShell&&window.__vidmoraShell.drop({},{},{})", x, y, toWireJson(paths)));
}

// Runs one window from start to end on the calling thread and returns after it has closed and its
// background work has finished.
Result<void> Run(const Options& options) {
    prepareWebEngine();
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    auto state = std::make_shared<ShellState>();
    {
        std::lock_guard lock(currentMutex);
        // Checked and claimed under one lock, so two simultaneous calls cannot both go on.
        if (!currentShell.expired()) return fail("a window is already open");
        currentShell = state;
    }
    // Held from before the hook starts until everything posted has run: work posted from another
    // thread is then always queued for this one, never run on the poster's thread by GLib
    // (which it would while nobody owns the context, before gtk_main and after it).
    const bool owner = g_main_context_acquire(nullptr);
    if (!owner) logLine("[shell] another thread owns the main context");
    // The options are copied into the state before handlers or threads that read them exist.
    state->methods = options.methods;
    state->assets = options.assets;
    state->assetPrefix = options.assetPrefix;
    state->quitQuestion = options.quitQuestion;
    state->desktopEntry = options.desktopEntry;
    state->iconName = options.iconName;
    state->title = options.title;

    WebKitWebContext* context = newWebContext(state);
    WebKitUserContentManager* manager = newContentManager(state);
    // The view starts with a floating reference, which the window takes when the view is added to
    // it below.
    state->view = newWebView(context, manager, options.background);

    state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(state->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(state->window), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(state->window), TRUE);
    setWindowBackground(state->window, options.background);
    gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
    if (!options.iconName.empty()) gtk_window_set_icon_name(GTK_WINDOW(state->window), options.iconName.c_str());
    // These handlers get a raw pointer, which is enough because the local shared pointer outlives
    // the window and the main loop.
    g_signal_connect(state->window, "destroy", G_CALLBACK(onWindowDestroyed), state.get());
    g_signal_connect(state->window, "delete-event", G_CALLBACK(onDeleteEvent), state.get());
    g_signal_connect(state->window, "notify::is-active", G_CALLBACK(onActiveChanged), state.get());
    if (options.fileDrop) installFileDropTarget(state);
    guint sigint = g_unix_signal_add(SIGINT, closeOnSignal, state.get());
    guint sigterm = g_unix_signal_add(SIGTERM, closeOnSignal, state.get());

    gtk_widget_show_all(state->window);
    webkit_web_view_load_uri(state->view, origin.data());

    if (options.onStartup) {
        // The hook gets the same runtime interface as other back-end work, plus a stop token that
        // is triggered when the window is destroyed. It must heed that token, since Run waits for
        // it to return.
        Context ctx{makeRuntime(state), state->stop.get_token()};
        try {
            std::thread([hook = options.onStartup, ctx = std::move(ctx), running = RunningTask(state)] {
                hook(ctx);
            }).detach();
        } catch (const std::system_error& e) {
            // Without its hook the window still opens and works; the failure is only logged.
            logf("[shell] start-up hook not run: {}", e.what());
        }
    }

    gtk_main();

    // The sources hold a raw state pointer, so they go before the state can.
    g_source_remove(sigint);
    g_source_remove(sigterm);
    waitForTasks(*state);
    // Released only after waitForTasks, which itself has to iterate the context.
    if (owner) g_main_context_release(nullptr);
    // Dropping these two lets go of the StatePtr copies held by the message handlers and the
    // scheme handler.
    g_object_unref(manager);
    g_object_unref(context);
    {
        std::lock_guard lock(currentMutex);
        // From here on another Run can start in the same process.
        currentShell.reset();
    }
    return ok();
}

namespace testing {

namespace {

// Success means the task was queued, not that it has run; a window closing in between drops it
// silently.
Result<void> onRunningShell(std::function<void(ShellState&)> task) {
    StatePtr state = runningShell();
    if (!state || state->closed) return fail("no window is open");
    postToWindow(state, std::move(task));
    return ok();
}

}  // namespace

Result<void> evaluateScript(std::string script) {
    return onRunningShell([script = std::move(script)](ShellState& s) { evaluateInPage(s, script); });
}

Result<void> dragOver(int x, int y) {
    return onRunningShell([=](ShellState& s) { deliverDragOver(s, x, y); });
}

Result<void> dragLeave() {
    return onRunningShell([](ShellState& s) { deliverDragLeave(s); });
}

Result<void> dropUriList(int x, int y, std::string uriList) {
    // Enters after GTK's part of a drop, so the list is parsed and delivered just like one read
    // from a real drag.
    return onRunningShell([=, uriList = std::move(uriList)](ShellState& s) { deliverDrop(s, x, y, uriList); });
}

Result<void> closeWindow() {
    return onRunningShell([](ShellState& s) {
        // Goes through the delete-event like a click on the close button, so the quit question may
        // still appear, unlike with closeOnSignal.
        if (s.window) gtk_window_close(GTK_WINDOW(s.window));
    });
}

}  // namespace testing

}  // namespace vidmora::shell
