/*
 * Runs the window on the calling thread, where Run blocks, while a second thread waits for the
 * page, performs the test's steps and closes the window. The page answers through bound methods
 * that store values in Reports, whose mutex and condition variable carry them over to the waiting
 * thread.
 */
#include "window_harness.h"

#include "shell/bind.h"
#include "shell/testing.h"

#include <future>
#include <thread>

namespace vidmora::shell::testsupport {

void Reports::put(const std::string& name, boost::json::value value) {
    std::lock_guard lock(mutex_);
    values_[name] = std::move(value);
    changed_.notify_all();
}

std::optional<boost::json::value> Reports::waitFor(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested under the lock before sleeping, so a value stored earlier is found
    // at once. Values stay in the map, so a name used twice returns the old report immediately.
    if (!changed_.wait_for(lock, limit, [&] { return values_.contains(name); })) return std::nullopt;
    return values_.at(name);
}

WindowRun runWindow(Options options, Reports& reports, const std::function<void()>& drive) {
    WindowRun run;
    std::promise<Context> started;
    auto startedFuture = started.get_future();
    options.assets = testPageAssets();
    options.assetPrefix = "page";
    // The caller's hook is copied into the capture before this assignment replaces it.
    options.onStartup = [&started, hook = options.onStartup](Context ctx) {
        if (hook) hook(ctx);
        started.set_value(std::move(ctx));
    };
    options.methods.push_back(bindMethod(
        "report", [&reports](std::string name, boost::json::value value) { reports.put(name, std::move(value)); }));
    options.methods.push_back(
        bindMethod("ready", [&reports](bool bridgeBeforePage) { reports.put("ready", bridgeBeforePage); }));
    std::thread driver([&] {
        run.pageReady = reports.waitFor("ready", 30s).has_value();
        if (startedFuture.wait_for(10s) == std::future_status::ready) run.context = startedFuture.get();
        if (run.pageReady) drive();
        // Run may not have opened the window yet if it failed early; then there is none to close.
        for (int i = 0; i < 50 && !testing::closeWindow(); ++i) std::this_thread::sleep_for(100ms);
    });
    run.result = Run(options);
    // The driver refers to this function's locals, so it has to end before they do.
    driver.join();
    return run;
}

std::optional<boost::json::value> evalAndWait(Reports& reports, const std::string& name, const std::string& script) {
    if (!testing::evaluateScript(script)) return std::nullopt;
    return reports.waitFor(name);
}

}  // namespace vidmora::shell::testsupport
