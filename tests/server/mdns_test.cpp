/*
 * Exercises starting, replacing and stopping the mDNS announcement, and checks the log lines and
 * the state it reports. Most tests swap the registrar for a fake or a lambda that plays back
 * events, so they need no daemon; the last one uses the default registrar with a bus address where
 * nothing listens. The announcement is shared by the whole process, so each test has to stop what
 * it started before the next one runs.
 */
#include "server/mdns.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vidmora::server {
namespace {

class Announcement : public ::testing::Test {
protected:
    void SetUp() override { registrar.install(); }
    // Stopping comes first, so that a registration made through the fake is withdrawn while the
    // fake is still installed.
    void TearDown() override {
        mdnsStop();
        test::FakeRegistrar::uninstall();
    }
    test::FakeRegistrar registrar;
};

TEST_F(Announcement, ASecondStartReplacesTheFirstRegistration) {
    test::LogCapture log;
    mdnsStart(8765);
    mdnsStart(9000);
    ASSERT_EQ(registrar.entries->size(), 2u);
    EXPECT_FALSE((*registrar.entries)[0].alive);
    EXPECT_TRUE((*registrar.entries)[1].alive);
    EXPECT_EQ((*registrar.entries)[1].port, 9000);
    mdnsStop();
    mdnsStop();  // nothing active: silent
    const std::string advertised = "[server] mDNS advertised as brenvik-mac._http._tcp.local. (path=/api/files)";
    // Two announcements but one "stopped": replacing a registration withdraws the old one without
    // a line of its own.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{advertised, advertised, "[server] mDNS stopped"}));
    EXPECT_EQ(registrar.aliveCount(), 0u);
}

TEST_F(Announcement, PortsThatCannotBeAnnouncedAreRefused) {
    mdnsStart(8765);
    // Capturing begins after the first start, so its "advertised" line is not among the expected
    // ones.
    test::LogCapture log;
    mdnsStart(0);
    mdnsStart(70000);
    // Still one entry: a port outside 1 to 65535 is turned away before the registrar is asked.
    EXPECT_EQ(registrar.entries->size(), 1u);
    EXPECT_EQ(registrar.aliveCount(), 0u);  // the earlier one is withdrawn all the same
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[server] mDNS registration failed: invalid port 0",
                                                     "[server] mDNS registration failed: invalid port 70000"}));
}

TEST_F(Announcement, LogLinesFollowWhatTheRegistrarReports) {
    using Kind = RegistrationEvent::Kind;
    struct Case {
        const char* label;
        std::vector<RegistrationEvent> events;  // reported during the registration
        std::vector<std::string> lines;         // logged by start and stop
        AnnounceState state;                    // what people are told while it runs
    };
    const std::string renamed = "[server] mDNS advertised as brenvik-mac #2._http._tcp.local. (path=/api/files)";
    // "mDNS stopped" is expected only where something was published. The second case also shows
    // that publishing clears the error an earlier Waiting left in the state.
    const Case cases[] = {
        {"waiting, never published: nothing to withdraw",
         {{Kind::Waiting, "Daemon not running"}},
         {"[server] mDNS registration failed: Daemon not running"},
         {.error = "Daemon not running"}},
        {"published late, under the alternative name",
         {{Kind::Waiting, "Daemon not running"}, {Kind::Published, "brenvik-mac #2"}},
         {"[server] mDNS registration failed: Daemon not running", renamed, "[server] mDNS stopped"},
         {.publishedAs = "brenvik-mac #2"}},
        {"entry group failure with Avahi's text",
         {{Kind::Failed, "Local name collision"}},
         {"[server] mDNS registration failed: Local name collision"},
         {.error = "Local name collision"}},
        {"nothing reported yet", {}, {}, {}},
    };
    for (const auto& c : cases) {
        setRegistrar([&](const ServiceSpec&, RegistrationListener listener) -> Result<std::unique_ptr<Registration>> {
            // The events arrive before the registration has been returned, so mdnsStart must cope
            // with reports during its own call.
            for (const auto& event : c.events) listener(event);
            return std::make_unique<Registration>();
        });
        test::LogCapture log;
        mdnsStart(8765);
        const AnnounceState state = mdnsAnnounceState();
        EXPECT_EQ(state.publishedAs, c.state.publishedAs) << c.label;
        EXPECT_EQ(state.error, c.state.error) << c.label;
        mdnsStop();
        EXPECT_EQ(log.lines(), c.lines) << c.label;
        EXPECT_EQ(mdnsAnnounceState().publishedAs + mdnsAnnounceState().error, "") << c.label;
    }
}

// A replaced registration may still report while it is being torn down; what it says must not
// stand for the one that replaced it.
TEST_F(Announcement, StateFollowsOnlyTheCurrentRegistration) {
    // Kept in order of registration: index 0 belongs to port 8765, index 1 to port 9000. The late
    // failure through index 0 must change nothing.
    std::vector<RegistrationListener> listeners;
    setRegistrar([&](const ServiceSpec&, RegistrationListener listener) -> Result<std::unique_ptr<Registration>> {
        listeners.push_back(listener);
        return std::make_unique<Registration>();
    });
    mdnsStart(8765);
    mdnsStart(9000);
    listeners[1]({RegistrationEvent::Kind::Published, "brenvik-mac"});
    listeners[0]({RegistrationEvent::Kind::Failed, "Daemon not running"});
    EXPECT_EQ(mdnsAnnounceState().publishedAs, "brenvik-mac");
    EXPECT_EQ(mdnsAnnounceState().error, "");

    // A refused port replaces the current state too: the published name goes and the error
    // appears, though no new registration exists.
    mdnsStart(0);
    EXPECT_EQ(mdnsAnnounceState().publishedAs, "");
    EXPECT_EQ(mdnsAnnounceState().error, "invalid port 0");
}

TEST(AvahiRegistrar, WithoutADaemonFailsWithTheClientsErrorText) {
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because setenv may invalidate the pointer getenv returned. Afterwards old only tells
    // whether the variable was set at all, so an unset one is not restored as empty.
    std::string saved = old ? old : "";
    test::TempDir dir;
    const std::string bus = "unix:path=" + (dir.path() / "no-bus").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    test::LogCapture log;
    mdnsStart(8765);
    mdnsStop();
    if (old)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[server] mDNS registration failed: Daemon not running"});
}

}  // namespace
}  // namespace vidmora::server
