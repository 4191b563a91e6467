// The real window under a private Xvfb: page serving, the bridge, events and file drops.
#include "window_harness.h"

#include "base/process.h"
#include "shell/bind.h"
#include "shell/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>

namespace vidmora::shell {
namespace {

namespace json = boost::json;
using namespace testsupport;

// Inherits the suite set-up, so the X server is running and DISPLAY is set before the first window
// opens.
class Window : public OnXvfb {};

Options testOptions() {
    Options o;
    o.title = "shell test";
    o.width = 640;
    o.height = 480;
    o.background = {250, 250, 252, 1};
    o.fileDrop = true;
    return o;
}

TEST_F(Window, ServesThePageWithTheBridgeInPlaceBeforeItsScript) {
    Reports reports;
    // The lambda runs on the driver thread. A failed ASSERT inside it returns from the lambda
    // alone, after which the harness still closes the window and Run can end.
    WindowRun run = runWindow(testOptions(), reports, [&] {
        // Wrapped in an async function because the script awaits its fetches; the single report at
        // the end carries all results, so one wait covers the four requests.
        auto served = evalAndWait(reports, "served", R"JS((async () => {
            const get = async (path) => {
              const r = await fetch(path);
              return { status: r.status, type: r.headers.get('content-type'), text: await r.text() };
            };
            const root = await get('/');
            const js = await get('/assets/main.js');
            const txt = await get('/assets/notes.txt');
            const missing = await get('/assets/missing.js');
            report('served', {
              rootHasTitle: root.text.includes('shell test page'), rootType: root.type,
              jsType: js.type, txt: txt.text.trim(), missing: missing.status,
              marker: getComputedStyle(document.getElementById('inner')).getPropertyValue('--drop-target').trim(),
            });
          })())JS");
        ASSERT_TRUE(served);
        json::object& s = served->as_object();
        EXPECT_EQ(s["rootHasTitle"], true);
        EXPECT_EQ(s["rootType"], "text/html");
        EXPECT_EQ(s["jsType"], "text/javascript");
        EXPECT_EQ(s["txt"], "plain text asset");
        EXPECT_EQ(s["missing"], 404);
        // The stylesheet was served as CSS and applied; the marker is inherited.
        EXPECT_EQ(s["marker"], "drop");

        // Leaving the app's page is refused, so the bridge never reaches other content.
        auto stayed = evalAndWait(reports, "stayed", R"JS(
            location.href = 'http://127.0.0.1:9/';
            setTimeout(() => report('stayed', location.href), 300);)JS");
        // The address is read 300 ms after the navigation attempt, which gives a wrongly permitted
        // load time to begin. The report itself also shows that the page and its bridge are still
        // alive.
        ASSERT_TRUE(stayed);
        EXPECT_EQ(*stayed, "vidmora://app/");

        const char* artifacts = std::getenv("VIDMORA_ARTIFACTS");
        // The screenshot has to be taken inside the lambda, while the window is still open. Its
        // outcome is not checked, so it has no say in the test's verdict.
        if (artifacts) {
            runChild({.program = "import",
                      .args = {"-display", xvfb->display(), "-window", "root",
                               std::string(artifacts) + "/shell-test-page.png"}});
        }
    });
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_TRUE(run.pageReady) << "the page's module script never called in";
    // A zero limit just reads what is stored. pageReady was asserted above, so the value exists
    // and can be dereferenced.
    EXPECT_EQ(*reports.waitFor("ready", 0ms), true) << "window.vidmora was not there before the page's script";
}

TEST_F(Window, CallsResolveRejectWithPlainTextAndRunSideBySide) {
    Reports reports;
    // Starts at one, so the single release call brings it to zero. A second count_down would break
    // the latch's precondition.
    std::latch released(1);
    Options options = testOptions();
    options.methods.push_back(bindMethod("add", [](std::int64_t a, std::int64_t b) { return a + b; }));
    options.methods.push_back(bindMethod("failing", []() -> Result<std::string> { return fail("disk full"); }));
    options.methods.push_back(bindMethod("nothing", []() -> Result<void> { return ok(); }));
    // Answers only once another call has come in while it is still running.
    options.methods.push_back(bindMethod("waitForRelease", [&released]() -> std::string {
        // At most 100 waits of 50 ms, about 5 s. If calls were handled one after another, release
        // could not run during this loop, and the test would fail with "timed out" instead of
        // hanging.
        for (int i = 0; i < 100; ++i) {
            if (released.try_wait()) return "released";
            std::this_thread::sleep_for(50ms);
        }
        return "timed out";
    }));
    options.methods.push_back(bindMethod("release", [&released] { released.count_down(); }));
    WindowRun run = runWindow(options, reports, [&] {
        // The caught helper returns the rejection value itself, or 'resolved' if the call
        // succeeded, so an unexpected success shows up as a mismatch. The held promise is
        // deliberately not awaited until release has been called; awaiting it first would leave
        // nobody to release it.
        auto calls = evalAndWait(reports, "calls", R"JS((async () => {
            const r = {};
            const caught = async (p) => { try { await p; return 'resolved'; } catch (e) { return e; } };
            r.add = await vidmora.call('add', 2, 40);
            r.failed = await caught(vidmora.call('failing'));
            r.nothing = String(await vidmora.call('nothing'));
            r.unknown = await caught(vidmora.call('startup'));
            r.badArgument = await caught(vidmora.call('add', '2', 40));
            r.missingArgument = await caught(vidmora.call('add', 2));
            const held = vidmora.call('waitForRelease');
            await vidmora.call('release');
            r.held = await held;
            report('calls', r);
          })())JS");
        ASSERT_TRUE(calls);
        json::object& r = calls->as_object();
        EXPECT_EQ(r["add"], 42);
        // Rejections are the message itself, a string, not an Error object.
        EXPECT_EQ(r["failed"], "disk full");
        // A void result resolves to undefined, which JSON cannot carry, hence the String() in the
        // script.
        EXPECT_EQ(r["nothing"], "undefined");
        EXPECT_EQ(r["unknown"], "no bound method named \"startup\"");
        // Arguments are numbered from 1 and not coerced: the string '2' is refused although it
        // looks like an integer.
        EXPECT_EQ(r["badArgument"], "add: argument 1 must be an integer, got a string");
        EXPECT_EQ(r["missingArgument"], "add takes 2 arguments, got 1");
        EXPECT_EQ(r["held"], "released");
    });
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_TRUE(run.pageReady);
}

TEST_F(Window, EventsFromAnyThreadReachEverySubscriberUntilUnsubscribed) {
    Reports reports;
    WindowRun run = runWindow(testOptions(), reports, [&] {
        // The subscriptions must be in place before the first event is sent, so the test waits for
        // 'subscribed'. The second tick handler reports on its first event alone, and the shared
        // got object shows what both handlers received.
        ASSERT_TRUE(evalAndWait(reports, "subscribed", R"JS(
            window.got = { a: [], b: [], other: 0 };
            vidmora.on('tick', (v) => got.a.push(v));
            vidmora.on('tick', (v) => { got.b.push(v); if (got.b.length === 1) report('first', got); });
            vidmora.on('other', () => { got.other++; report('after-off', got); });
            report('subscribed', true);)JS"));
        // The driver stores the context before it calls this lambda, so reading it here needs no
        // lock.
        ASSERT_TRUE(run.context);
        const Context ctx = *run.context;
        // The text holds characters that end or break a script when pasted in raw: a closing
        // script tag, the U+2028 line separator, both quotes and a backslash. It has to arrive
        // unchanged.
        json::value tricky = {{"n", 1}, {"text", "</script><b>&\u2028\"'\\"}};
        // Joining shows that the emit has returned, not that the page has seen the event; the wait
        // for 'first' covers delivery.
        std::thread([&] { EventsEmit(ctx, "tick", tricky); }).join();
        auto first = reports.waitFor("first");
        ASSERT_TRUE(first);
        EXPECT_EQ(first->at("a"), json::array({tricky}));
        EXPECT_EQ(first->at("b"), json::array({tricky}));

        ASSERT_TRUE(evalAndWait(reports, "off", "vidmora.off('tick'); report('off', true);"));
        // The unwanted tick is sent ahead of 'other' from the same thread. The report made by
        // 'other' therefore serves as an end marker, and the test needs no fixed delay to show
        // that the tick went nowhere.
        std::thread([&] {
            EventsEmit(ctx, "tick", 2);
            EventsEmit(ctx, "other", nullptr);
        }).join();
        auto after = reports.waitFor("after-off");
        ASSERT_TRUE(after);
        // Still the one entry from before off('tick'), which was called without a handler and has
        // to remove both subscriptions.
        EXPECT_EQ(after->at("a").as_array().size(), 1u);
        EXPECT_EQ(after->at("other"), 1);
    });
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_TRUE(run.context);
    // Closing the window cancels the context, which kills processes bound to it.
    EXPECT_TRUE(run.context->stop.stop_requested());
    // Afterwards the services refuse quietly instead of waiting on a window that is gone.
    EventsEmit(*run.context, "tick", 3);
    EXPECT_FALSE(OpenFileDialog(*run.context, {}));
}

// Closing the window while page calls run and events are being posted, from before the page
// has loaded to well into its calls: when Run returns, no bound method or hook is still
// running (their captures may be gone), and nothing is left for sanitizers to find.
TEST_F(Window, ClosingWhileCallsAndEventsAreInFlightLeavesNothingRunning) {
    // Rounds 0, 3, 6 and 9 close early; the other eight close under load, each after a different
    // number of calls.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Reports reports;
        // running counts the bodies being executed at this moment, calls the slow calls ever
        // started. Both are atomic because bound methods may overlap.
        std::atomic<int> running{0}, calls{0};
        // Held by value in the bound method and read after its sleep, so a closure destroyed too
        // soon would show up as a use of freed memory under a sanitizer.
        auto captured = std::make_shared<std::string>("still here");
        Options options = testOptions();
        // This test calls Run itself instead of going through runWindow, so it has to supply the
        // page and a ready method of its own.
        options.assets = testPageAssets();
        options.assetPrefix = "page";
        options.methods.push_back(bindMethod("slow", [&running, &calls, captured](std::int64_t ms) {
            ++running;
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            --running;
            return *captured;
        }));
        // The 30 ms sleep keeps this call in flight for a while, so an early close can land in the
        // middle of it.
        options.methods.push_back(bindMethod("ready", [&reports, &running](bool) {
            ++running;
            std::this_thread::sleep_for(30ms);
            reports.put("ready", true);
            --running;
        }));
        // Declared outside the hook because the thread goes on after the hook returns and has to
        // be joined after Run.
        std::jthread emitter;
        options.onStartup = [&emitter, &running](Context ctx) {
            ++running;
            // Some of these are posted before the main loop runs.
            for (int i = 0; i < 50; ++i) EventsEmit(ctx, "tick", i);
            // Takes its own copy of the context, since the hook's parameter is gone once the hook
            // returns.
            emitter = std::jthread([ctx] {
                while (!ctx.stop.stop_requested()) {
                    EventsEmit(ctx, "tick", 1);
                    std::this_thread::sleep_for(1ms);
                }
                // Sent after the stop request, so that events are also posted to a window that is
                // closing or already gone.
                for (int i = 0; i < 50; ++i) EventsEmit(ctx, "tick", i);
            });
            --running;
        };
        // Every third round closes at once, before the page is there; the others once a
        // few calls are under way.
        const bool early = round % 3 == 0;
        std::thread driver([&] {
            // The page starts four calls every 5 ms, lasting 20, 60, 100 and 140 ms, so many
            // overlap when the close comes. Rejections are swallowed because calls cut off by the
            // close may fail.
            if (!early && reports.waitFor("ready", 30s)) {
                (void)testing::evaluateScript(R"JS(
                    vidmora.on('tick', () => {});
                    setInterval(() => { for (let i = 0; i < 4; i++) vidmora.call('slow', 20 + 40 * i).catch(() => {}); }, 5);)JS");
                // Waits until 4 + round calls have started, for example 15 in round 11, and gives
                // up after about 10 s.
                for (int i = 0; i < 500 && calls < 4 + round; ++i) std::this_thread::sleep_for(20ms);
            }
            // Retried because an early round may get here before Run has opened its window; 500
            // tries of 5 ms allow about 2.5 s.
            for (int i = 0; i < 500 && !testing::closeWindow(); ++i) std::this_thread::sleep_for(5ms);
        });
        Result<void> ran = shell::Run(options);
        // Read before anything else, since the joins below take time in which a leftover method
        // could finish and go unnoticed.
        const int stillRunning = running;
        driver.join();
        // Assigning an empty jthread joins the old one, whose loop ends when the context is
        // cancelled. Both threads are finished before the ASSERT below, because returning with a
        // joinable std::thread would terminate the program.
        emitter = {};
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(stillRunning, 0) << "a bound method or the hook outlived Run";
    }
}

TEST_F(Window, FileDropsReachTheCallbackOnlyOnMarkedTargets) {
    Reports reports;
    WindowRun run = runWindow(testOptions(), reports, [&] {
        // A JavaScript expression, not a value: each script it is pasted into evaluates it afresh,
        // giving the states of target, inner and plain in that order.
        const std::string classes = R"JS(['target','inner','plain'].map(
            (id) => document.getElementById(id).classList.contains('drop-target-active')))JS";
        ASSERT_TRUE(evalAndWait(reports, "registered",
                                "vidmora.onFileDrop((x, y, paths) => drops.push({x, y, paths}));"
                                "report('registered', true);"));

        // Hovering the inner element marks it and its marked ancestor, nothing else.
        ASSERT_TRUE(testing::dragOver(150, 150));
        auto hover = evalAndWait(reports, "hover", "report('hover', " + classes + ")");
        ASSERT_TRUE(hover);
        EXPECT_EQ(*hover, json::array({true, true, false}));

        // The marks stay for a moment after the drag leaves, then go.
        ASSERT_TRUE(testing::dragLeave());
        // Samples the marks at once and again after 250 ms. The braces give the constant block
        // scope; without them the later script that declares the same name in this page would
        // fail.
        auto left = evalAndWait(
            reports, "left",
            "{ const now = " + classes + "; setTimeout(() => report('left', [now, " + classes + "]), 250); }");
        ASSERT_TRUE(left);
        EXPECT_EQ(left->at(0), json::array({true, true, false}));
        EXPECT_EQ(left->at(1), json::array({false, false, false}));

        // Moving off the inner element onto its marked ancestor is a leave for the inner one only.
        ASSERT_TRUE(testing::dragOver(150, 150));
        ASSERT_TRUE(testing::dragOver(50, 50));
        auto moved = evalAndWait(
            reports, "moved",
            "{ const now = " + classes + "; setTimeout(() => report('moved', [now, " + classes + "]), 250); }");
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->at(0), json::array({true, true, false}));
        // The outer target keeps its mark because the drag is still over it at (50, 50); the inner
        // one has lost its own by the second sample.
        EXPECT_EQ(moved->at(1), json::array({true, false, false}));

        // Dropped outside the marked elements, so the callback must not see this path.
        ASSERT_TRUE(testing::dropUriList(350, 50, "file:///tmp/unmarked.mkv\r\n"));
        ASSERT_TRUE(testing::dropUriList(
            150, 150,
            "# comment\r\nfile:///tmp/My%20Movie.mkv\r\nhttps://example.com/x.mp4\r\nfile://localhost/tmp/b.mp4\r\n"));
        ASSERT_TRUE(testing::evaluateScript("vidmora.offFileDrop();"));
        // No callback is registered any more, so this drop must add nothing to the list.
        ASSERT_TRUE(testing::dropUriList(20, 20, "file:///tmp/after-off.mp4\r\n"));
        auto drops = evalAndWait(reports, "drops", "report('drops', {drops, classes: " + classes + "})");
        ASSERT_TRUE(drops);
        json::object expected = {{"x", 150}, {"y", 150}, {"paths", {"/tmp/My Movie.mkv", "/tmp/b.mp4"}}};
        // Exactly one entry shows that the first and third drops were ignored. In the second, the
        // comment and the https line were filtered out and %20 was decoded.
        EXPECT_EQ(drops->at("drops"), json::array({expected}));
        // The drop itself clears the hover marks at once.
        EXPECT_EQ(drops->at("classes"), json::array({false, false, false}));
    });
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_TRUE(run.pageReady);
}

}  // namespace
}  // namespace vidmora::shell
