#pragma once

// The commands before an account exists on an instance: join_take hands over the waiting
// invite links, join_resolve turns a link into a server and a preview, join_preview shows
// what a typed address (and code) leads to, join_check_setup checks a setup token. None of
// them touches the signed-in instances; each talks to the server without a token.

namespace korvane::desktop {

struct App;
class Dispatcher;

void register_join_commands(Dispatcher& dispatcher, App& app);

}  // namespace korvane::desktop
