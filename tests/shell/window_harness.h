#pragma once
// Runs the real window on the test's main thread while a driver thread scripts it. The
// test page reports back through a bound `report(name, value)` method.
#include "shell/shell.h"
#include "xvfb.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vidmora::shell {
std::span<const Asset> testPageAssets();
}

namespace vidmora::shell::testsupport {

using namespace std::chrono_literals;

class Reports {
public:
    void put(const std::string& name, boost::json::value value);
    // The value reported under `name`, waiting for it up to `limit`.
    std::optional<boost::json::value> waitFor(const std::string& name, std::chrono::milliseconds limit = 20s);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, boost::json::value> values_;
};

// A suite whose windows open on the program's private X server, started before its first test.
class OnXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Result<const Xvfb*> x = sharedXvfb();
        ASSERT_TRUE(x) << x.error().message();
        xvfb = *x;
    }
    static inline const Xvfb* xvfb = nullptr;
};

struct WindowRun {
    Result<void> result;
    bool pageReady = false;
    std::optional<Context> context;  // as handed to the start-up hook
};

// Options for the test page with `report` and `ready` bound in addition to `options.methods`;
// `options.onStartup`, if set, runs first in the start-up hook.
// `drive` runs once the page's script is running; the window is closed when it returns.
WindowRun runWindow(Options options, Reports& reports, const std::function<void()>& drive);

// Runs `script` in the page and waits for the report it makes under `name`.
std::optional<boost::json::value> evalAndWait(Reports& reports, const std::string& name, const std::string& script);

}  // namespace vidmora::shell::testsupport
