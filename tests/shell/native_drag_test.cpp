// A real drag and drop through X: a GTK drag source in a second window, the pointer moved
// by XTest (xdotool), the paths read from the drag data by the shell.
#include "window_harness.h"

#include "base/process.h"
#include "shell/testing.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>

namespace vidmora::shell {
namespace {

namespace json = boost::json;
using namespace testsupport;

class NativeDrag : public OnXvfb {};

// `info` is the last number of the GtkTargetEntry the source was set up with: 0 for files, 1 for
// text. The first URI has an encoded space, so the test also shows that the shell decodes it to
// "/tmp/real drag.mkv".
void giveData(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
    if (info == 0) {
        const gchar* uris[] = {"file:///tmp/real%20drag.mkv", "file:///tmp/second.mp4", nullptr};
        gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
    } else {
        gtk_selection_data_set_text(data, "dragged text", -1);
    }
}

// Two 100x100 drag sources side by side at (700, 0): files on the left, plain text on the
// right. Made on the main thread; the window is destroyed with the test.
GtkWidget* makeDragSources() {
    // The callback below must be a plain function pointer and so can't capture; the promise
    // travels through its data argument and brings the window back to the calling thread. The
    // result is null when the main loop doesn't get to it within 10 s.
    std::promise<GtkWidget*> made;
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            // A popup window is left alone by window managers, so it stays where it is moved. x =
            // 700 keeps it clear of the 640 pixel wide test window.
            GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
            gtk_window_move(GTK_WINDOW(window), 700, 0);
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
            gtk_container_add(GTK_CONTAINER(window), row);
            GtkTargetEntry files{const_cast<gchar*>("text/uri-list"), 0, 0};
            GtkTargetEntry text{const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1};
            for (GtkTargetEntry* target : {&files, &text}) {
                // A GtkBox has no X window of its own to receive button presses; an event box
                // does.
                GtkWidget* box = gtk_event_box_new();
                gtk_widget_set_size_request(box, 100, 100);
                gtk_box_pack_start(GTK_BOX(row), box, FALSE, FALSE, 0);
                gtk_drag_source_set(box, GDK_BUTTON1_MASK, target, 1, GDK_ACTION_COPY);
                g_signal_connect(box, "drag-data-get", G_CALLBACK(giveData), nullptr);
            }
            gtk_widget_show_all(window);
            static_cast<std::promise<GtkWidget*>*>(data)->set_value(window);
            return G_SOURCE_REMOVE;
        },
        &made);
    auto future = made.get_future();
    return future.wait_for(10s) == std::future_status::ready ? future.get() : nullptr;
}

// Presses at (fromX, 50), moves in steps to (toX, toY) and releases there.
Result<void> dragWithPointer(int fromX, int toX, int toY) {
    // For (750, 150, 150) the pointer presses at (750, 50), then goes to (740, 60), (600, 100),
    // (150, 140) and (150, 150). The first move exceeds GTK's default drag threshold of 8 pixels,
    // without which no drag starts. The pauses let both windows handle each step before the
    // release. Call it off the main thread, which has to process these events while xdotool runs.
    auto at = [](int x, int y) { return std::vector<std::string>{"mousemove", std::to_string(x), std::to_string(y)}; };
    std::vector<std::string> args = at(fromX, 50);
    for (auto step : {std::vector<std::string>{"sleep", "0.3", "mousedown", "1"},
                      at(fromX - 10, 60),
                      {"sleep", "0.1"},
                      at(600, 100),
                      {"sleep", "0.2"},
                      at(toX, toY - 10),
                      {"sleep", "0.2"},
                      at(toX, toY),
                      {"sleep", "0.3", "mouseup", "1", "sleep", "0.2"}})
        args.insert(args.end(), step.begin(), step.end());
    ChildRun run = runChild({.program = "xdotool", .args = args, .stderrMode = ErrorOutputMode::Capture});
    if (!run.status) return fail(Error::wrap("xdotool: ", run.status.error()).message() + ": " + run.stderrText);
    return ok();
}

// Called from another thread, this queues the work and returns at once, so the widget must not be
// used afterwards.
void destroyOnMainThread(GtkWidget* widget) {
    g_main_context_invoke(
        nullptr,
        [](gpointer w) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(w));
            return G_SOURCE_REMOVE;
        },
        widget);
}

// The window must stay narrower than 700 pixels, where the drag sources begin, and still contain
// the drop points (150, 150) and (400, 300).
Options dragTestOptions(bool fileDrop) {
    Options options;
    options.title = "drag test";
    options.width = 640;
    options.height = 480;
    options.fileDrop = fileDrop;
    return options;
}

TEST_F(NativeDrag, FilesDraggedFromAnotherWindowReachTheDropCallback) {
    Reports reports;
    WindowRun run = runWindow(dragTestOptions(true), reports, [&] {
        // The observer notes the hover class when it appears, since it may be gone by the time of
        // the drop. 'registered' is reported last, so the drag can't begin before the callback is
        // in place.
        ASSERT_TRUE(evalAndWait(reports, "registered", R"JS(
            window.sawHover = false;
            new MutationObserver(() => {
              if (document.getElementById('target').classList.contains('drop-target-active')) sawHover = true;
            }).observe(document.getElementById('target'), { attributes: true });
            vidmora.onFileDrop((x, y, paths) => report('dropped', { x, y, paths, sawHover }));
            report('registered', true);)JS"));
        GtkWidget* sources = makeDragSources();
        ASSERT_NE(sources, nullptr);
        Result<void> fileDrag = dragWithPointer(750, 150, 150);
        auto dropped = reports.waitFor("dropped", 10s);
        // Drags without files stay with the web view: text dropped into a text area lands there.
        Result<void> textDrag = dragWithPointer(850, 400, 300);
        auto text = evalAndWait(reports, "text", "report('text', document.getElementById('text').value)");
        // Done before the assertions, because a failing ASSERT leaves the lambda and would skip
        // it.
        destroyOnMainThread(sources);

        ASSERT_TRUE(fileDrag) << fileDrag.error().message();
        ASSERT_TRUE(dropped) << "no drop reached the page";
        EXPECT_EQ(dropped->at("paths"), json::array({"/tmp/real drag.mkv", "/tmp/second.mp4"}));
        // Equal to the pointer's screen position, so the page has to start at the screen's origin,
        // unscaled.
        EXPECT_EQ(dropped->at("x"), 150);
        EXPECT_EQ(dropped->at("y"), 150);
        EXPECT_EQ(dropped->at("sawHover"), true);
        ASSERT_TRUE(textDrag) << textDrag.error().message();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "dragged text");
    });
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_TRUE(run.pageReady);
}

TEST_F(NativeDrag, WithFileDropOffTheCallbackHearsNothing) {
    Reports reports;
    WindowRun run = runWindow(dragTestOptions(false), reports, [&] {
        ASSERT_TRUE(evalAndWait(reports, "registered", R"JS(
            vidmora.onFileDrop((x, y, paths) => report('dropped', paths));
            report('registered', true);)JS"));
        GtkWidget* sources = makeDragSources();
        ASSERT_NE(sources, nullptr);
        Result<void> fileDrag = dragWithPointer(750, 150, 150);
        // Nothing should arrive, so a passing run waits out the full 1.5 s.
        auto dropped = reports.waitFor("dropped", 1500ms);
        // The page is still the app's own: WebKit's handling of the drop led nowhere else.
        auto location = evalAndWait(reports, "location", "report('location', location.href)");
        destroyOnMainThread(sources);
        // Without a drag that really took place, the silence checked next would prove nothing.
        ASSERT_TRUE(fileDrag) << fileDrag.error().message();
        EXPECT_FALSE(dropped);
        ASSERT_TRUE(location);
        EXPECT_EQ(*location, "vidmora://app/");
    });
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_TRUE(run.pageReady);
}

}  // namespace
}  // namespace vidmora::shell
