#pragma once
// Desktop notifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications), via GIO.
#include <functional>
#include <string>

namespace vidmora::shell {

struct NotificationRequest {
    std::string appName;
    std::string iconName;      // from the icon theme, as the desktop entry names it
    std::string desktopEntry;  // the desktop entry's id, without ".desktop"
    std::string title;
    std::string body;
};

// Sends one notification without waiting for the service; `onActivated` runs on the main
// loop's thread when the person clicks it. Call on the thread that runs the default main
// context. Without a session bus or service nothing is shown and a line is logged.
void showNotification(const NotificationRequest& request, std::function<void()> onActivated);

}  // namespace vidmora::shell
