#pragma once

// The commands before an account exists on an instance: join_take hands over the waiting
// invite links, join_resolve turns a link into a server and a preview, join_preview shows
// what a typed address (and code) leads to, join_check_setup checks a setup token. None of
// them touches the signed-in instances; each talks to the server without a token.

namespace korvane::desktop {

class Dispatcher;
class PendingLinks;
struct SessionOptions;

// The servers are reached as the sessions reach them (`options`); join_take empties `pending`.
void register_join_commands(Dispatcher& dispatcher, const SessionOptions& options, PendingLinks& pending);

}  // namespace korvane::desktop
