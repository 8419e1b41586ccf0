// `--serve [--port N] [--config FILE]`: the bridge (constructed like the shell does, without
// loading the cached state) behind a loopback HTTP server, so the page runs in any browser and
// tests drive the bridge as a real client would. It listens on 127.0.0.1 only, prints exactly one
// line on standard output once ready — http://127.0.0.1:{port}/?token={token} — and ends with
// status 0 on SIGINT or SIGTERM after the running operation has finished. The token is the
// environment's KELMAR_SORTER_SERVE_TOKEN when set (else random); it is removed from the
// environment, so no child process sees it, and an installed update restarts the server on the
// same port with the same token. The background style
// image service runs as in the desktop. Called on the main thread, once per process.
//
//   POST /api/{operation}   header X-Kelmar-Token, body a JSON array of arguments (may be empty)
//   GET  /...               the page's static files (no token needed)
#pragma once

#include <signal.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace kelmar_sorter {

// `args` are the arguments after "--serve". Usage errors: message on `err`, status 2; a bridge
// that cannot be built (missing configuration): message on `err`, status 1.
int run_serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so that
// only serve mode's wait takes them. A caller that starts threads of its own before `run_serve`
// calls this first. Returns the blocked set.
sigset_t block_stop_signals();

}  // namespace kelmar_sorter
