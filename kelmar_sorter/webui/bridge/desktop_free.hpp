// Forced into every bridge source by the build: the bridge is the desktop's core and must build
// without any window toolkit, web engine or HTTP server. Naming one of their identifiers (for
// example by including their headers) is then a compile error, not a silent new dependency.
#pragma once
#pragma GCC poison httplib GtkWidget GtkWindow gtk_init WebKitWebView webkit_web_view_new SoupServer soup_server_new
