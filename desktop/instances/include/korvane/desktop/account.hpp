#pragma once

namespace korvane::desktop {

class Dispatcher;
class Instances;

// account_change_password, account_sessions, account_end_session and account_delete: one
// request each with the instance's client. None of them touches the instance itself.
void register_account_commands(Dispatcher& dispatcher, Instances& instances);

}  // namespace korvane::desktop
