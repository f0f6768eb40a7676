// conversation_create and conversation_leave: a new direct conversation made by the instance's
// conversation device, and leaving one. Both hold the device's lock for their whole run, server
// requests included; the community state changes only through the server's events.

#include "community_commands_impl.hpp"
#include "korvane/desktop/replies.hpp"

namespace korvane::desktop::community {

namespace asio = boost::asio;

namespace {

// The member list goes to the server as given, empty or with repeats; a title that is empty
// after trimming counts as none. The answer is the new id as a bare number.
asio::awaitable<Reply> conversation_create(Instances& instances, Args args) {
  auto in = read_args(args, kInstance, req<std::vector<UserId>>("members"), opt<std::string>("title"));
  if (!in) co_return reject_text(std::move(in.error()));
  auto& [instance, members, title] = *in;
  auto session = instances.session_for(instance);
  if (!session) co_return reject(session.error());
  auto& [client, slot] = *session;
  auto guard = co_await slot->mutex.lock();
  if (!slot->device) co_return reject(UiError(ErrorCode::conversation_not_ready));
  auto id = co_await slot->device->create_conversation(client, std::move(members), std::move(title));
  if (!id) co_return reject(UiError::from_dm(id.error()));
  co_return wire::Value(id->value);
}

// The server is told first; only after it agreed is the local group dropped and the device
// saved. Without a device only the request is sent.
asio::awaitable<Reply> conversation_leave(Instances& instances, Args args) {
  auto in = read_args(args, kInstance, req<ChannelId>("conversation"));
  if (!in) co_return reject_text(std::move(in.error()));
  auto& [instance, conversation] = *in;
  auto session = instances.session_for(instance);
  if (!session) co_return reject(session.error());
  auto& [client, slot] = *session;
  auto guard = co_await slot->mutex.lock();
  auto left = co_await client.leave_conversation(conversation);
  if (!slot->device) co_return null_or_failure(left);
  if (!left) co_return reject(UiError::from_dm(DmError::failed_request(std::move(left.error()))));
  if (slot->device->remove_group(conversation)) {
    if (auto saved = slot->device->save(); !saved) co_return reject(UiError::from_dm(saved.error()));
  }
  co_return wire::Value(nullptr);
}

}  // namespace

void register_conversation_commands(Dispatcher& d, Instances& instances) {
  d.add_async("conversation_create", [&instances](Args a) { return conversation_create(instances, std::move(a)); });
  d.add_async("conversation_leave", [&instances](Args a) { return conversation_leave(instances, std::move(a)); });
}

}  // namespace korvane::desktop::community
