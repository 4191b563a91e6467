// GTK, fontconfig and WebKit keep allocations until the process exits, which LeakSanitizer
// would report after every window test. Read by LeakSanitizer at start-up in sanitizer builds;
// unused otherwise. Stacks that pass through WebKit's signal emissions are hidden with them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libX11.so\n"
           "leak:libcairo.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libatk-1.0.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libepoxy.so\n"
           // GLib's allocator itself, for blocks whose callers could not be unwound: Debian
           // builds GLib and GTK without frame pointers, so the fast unwinder often stops at
           // the allocator and the GTK frames that the lines above would match are missing.
           "leak:g_malloc\n"
           "leak:g_realloc\n"
           "leak:g_try_malloc\n"
           "leak:g_try_realloc\n";
}
