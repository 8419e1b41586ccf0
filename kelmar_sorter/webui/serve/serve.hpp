// `--serve [--port N] [--config FILE]`: the bridge (constructed like the shell does, without
// loading the cached state) behind a loopback HTTP server, so the page runs in any browser and
// tests drive the bridge as a real client would. It listens on 127.0.0.1 only, prints exactly one
// line on standard output once ready — http://127.0.0.1:{port}/?token={token} — and ends with
// status 0 on SIGINT or SIGTERM after the running operation has finished. The token is the
// environment's KELMAR_SORTER_SERVE_TOKEN when set (else random); it is removed from the
// environment, so no child process sees it, and an installed update restarts the server on the
// same port with the same token. The background style image service runs as in the desktop.
// Called on the main thread, once per process; a caller that starts threads of its own before
// `run_serve` calls `hold_stop_requests` first.
//
//   POST /api/{operation}   header X-Kelmar-Token, body a JSON array of arguments (may be empty)
//   GET  /...               the page's static files (no token needed)
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kelmar_sorter {

// `args` are the arguments after "--serve". Usage errors: message on `err`, status 2; a bridge
// that cannot be built (missing configuration): message on `err`, status 1.
int run_serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kelmar_sorter
