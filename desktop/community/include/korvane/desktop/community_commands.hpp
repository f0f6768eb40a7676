#pragma once

namespace korvane::desktop {

class Dispatcher;
class Instances;

// The commands with which the web UI reads and writes the community of an instance: message
// history and sending, reactions, role assignment, the own profile, channels and categories,
// permission overrides and roles. Each reads its arguments, finds the instance and makes one
// request; what changes comes back through the instance's session.
void register_community_commands(Dispatcher& dispatcher, Instances& instances);

}  // namespace korvane::desktop
