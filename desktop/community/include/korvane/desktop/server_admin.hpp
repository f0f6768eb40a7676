#pragma once

// The administration commands of an instance: invites, bots, custom emoji, member moderation,
// bans and the moderation log, the server settings and the server password. Each sends one
// request with the instance's client and changes nothing locally: the server decides every
// permission, and its gateway events bring the changes into the community state.

#include "korvane/sdk/api_records.hpp"
#include "korvane/wire/json_value.hpp"
#include "korvane/wire/read_error.hpp"

namespace korvane::desktop {

class Instances;
class Dispatcher;

void register_admin_commands(Dispatcher& dispatcher, Instances& instances);

// The patch of server_update: an object (unknown keys ignored, a repeated key refused) or an
// array of the values in key order. "description", "icon" and "default_channel" given as
// null clear the setting; a null elsewhere counts as absent. The error is the JSON reader's
// description of the first fault.
wire::Read<sdk::UpdateServer> read_server_patch(const wire::Value& patch);

}  // namespace korvane::desktop
