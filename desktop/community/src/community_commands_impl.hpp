#pragma once

// What the community commands' sources share: the argument readers and the one-request
// commands of an instance, and the registration of the message and conversation commands.

#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/instance_request.hpp"
#include "korvane/desktop/instances.hpp"

namespace korvane::desktop::community {

using request::add_one_request;
using request::answer;
using request::kInstance;
using request::one_request;
using request::opt;
using request::read_args;
using request::req;

// fetch_messages and send_message, which also use the instance's conversation device.
void register_message_commands(Dispatcher& dispatcher, Instances& instances);
// conversation_create and conversation_leave.
void register_conversation_commands(Dispatcher& dispatcher, Instances& instances);

}  // namespace korvane::desktop::community
