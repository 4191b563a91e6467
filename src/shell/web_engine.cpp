#include "shell/web_engine.h"

#include <time.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace vidmora::shell {

void prepareWebEngine() {
    // The view paints on the CPU, so the DMA-BUF renderer has nothing to carry; left on, the
    // UI process still sets it up (about 5 MiB).
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // The page's script is a small form: the interpreter runs it fast enough, and without the
    // JIT the web process keeps no compiled code or JIT compiler pages (about 5 MiB).
    g_setenv("JSC_useJIT", "0", FALSE);
}

WebKitWebContext* newWebEngineContext() {
    // Ephemeral: the page keeps nothing on disk, and start-up skips opening any store.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // One local document that is never navigated away from: no memory cache for resources
    // of other pages.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

WebKitWebView* newWebEngineView(WebKitWebContext* context, WebKitUserContentManager* manager) {
    auto* view = manager ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                        "user-content-manager", manager, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // The page is a plain form with one small animation: painting it on the CPU starts sooner
    // and saves the GPU compositor's memory (about a third of the window's footprint).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Nothing to go back to.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    return view;
}

long long millisecondsSinceProcessStart() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Field 22 (start time in clock ticks since boot) follows the command name's ')'.
    std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    for (int i = 3; i < 22 && fields >> field; ++i) {}
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return -1;
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    long long nowMs = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    return nowMs - static_cast<long long>(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

}  // namespace vidmora::shell
