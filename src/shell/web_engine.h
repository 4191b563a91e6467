#pragma once
// How the window's web engine is set up: one small page that lives in memory for the life of
// the window, so the engine is set up for that rather than for browsing. Shared by the shell
// and by the bare-window benchmark, so both run with exactly the same flags and clock.
#include <webkit2/webkit2.h>

namespace vidmora::shell {

// Once per process, before gtk_init and before any other thread starts (it sets environment
// variables the engine's processes read; values the user has set are kept).
void prepareWebEngine();

// An ephemeral context (nothing on disk) with the document-viewer cache model. The caller
// owns the reference.
WebKitWebContext* newWebEngineContext();

// A view in `context` (and `manager`, when given): painted on the CPU, no back-forward cache.
WebKitWebView* newWebEngineView(WebKitWebContext* context, WebKitUserContentManager* manager);

// Milliseconds since the kernel started this process, so start-up is measured from exec;
// -1 when /proc does not say. The first paint is logged with it.
long long millisecondsSinceProcessStart();

}  // namespace vidmora::shell
