// The community commands that make one request and keep nothing: the own profile, reactions,
// role assignment, channels and categories, permission overrides and roles. None of them
// checks a permission or touches the community state: the server decides, and every change
// comes back through the session's gateway events.

#include "korvane/desktop/community_commands.hpp"

#include "community_commands_impl.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;
using sdk::ApiClient;

using namespace community;

namespace {

// The emoji is checked before the instance is looked up, so a bad one is refused even for an
// unknown instance.
asio::awaitable<Reply> react(Instances& instances, Args args) {
  auto in = read_args(args, kInstance, req<ChannelId>("channel"), req<MessageId>("message"), req<std::string>("emoji"),
                      req<bool>("add"));
  if (!in) co_return reject_text(std::move(in.error()));
  auto& [instance, channel, message, text, add] = *in;
  auto emoji = ReactionEmoji::parse(text);
  if (!emoji) co_return reject(UiError(ErrorCode::invalid_input, "kein gültiges Emoji"));
  auto client = instances.client_for(instance);
  if (!client) co_return reject(client.error());
  auto request = add ? client->add_reaction(channel, message, std::move(*emoji))
                     : client->remove_reaction(channel, message, std::move(*emoji));
  co_return answer(co_await std::move(request));
}

// A list with no place to put it is refused rather than answered as done; when both places
// are given, the channel's list is the one replaced.
asio::awaitable<Reply> set_overrides(Instances& instances, Args args) {
  auto in = read_args(args, kInstance, opt<ChannelId>("channel"), opt<CategoryId>("category"),
                      req<std::vector<Override>>("overrides"));
  if (!in) co_return reject_text(std::move(in.error()));
  auto& [instance, channel, category, overrides] = *in;
  auto client = instances.client_for(instance);
  if (!client) co_return reject(client.error());
  sdk::OverrideSubject place;
  if (channel) place = *channel;
  else if (category) place = *category;
  else co_return reject(UiError(ErrorCode::invalid_input, "channel oder category erwartet"));
  co_return answer(co_await client->put_overrides(place, std::move(overrides)));
}

void register_places(Dispatcher& d, Instances& instances) {
  add_one_request(
      d, instances, "create_channel",
      [](const ApiClient& c, std::string name, ChannelKind kind, std::optional<CategoryId> category,
         std::optional<std::vector<Override>> overrides) {
        sdk::NewChannel channel{std::move(name), kind, category, std::move(overrides).value_or(std::vector<Override>{})};
        return c.create_channel(std::move(channel));
      },
      req<std::string>("name"), req<ChannelKind>("kind"), opt<CategoryId>("category"),
      opt<std::vector<Override>>("overrides"));
  add_one_request(
      d, instances, "rename_channel",
      [](const ApiClient& c, ChannelId channel, std::string name) { return c.rename_channel(channel, std::move(name)); },
      req<ChannelId>("channel"), req<std::string>("name"));
  add_one_request(
      d, instances, "delete_channel", [](const ApiClient& c, ChannelId channel) { return c.delete_channel(channel); },
      req<ChannelId>("channel"));
  add_one_request(
      d, instances, "move_channel",
      [](const ApiClient& c, ChannelId channel, std::optional<CategoryId> category, std::optional<ChannelId> before) {
        return c.move_channel(channel, category, before);
      },
      req<ChannelId>("channel"), opt<CategoryId>("category"), opt<ChannelId>("before"));
  add_one_request(
      d, instances, "create_category", [](const ApiClient& c, std::string name) { return c.create_category(std::move(name)); },
      req<std::string>("name"));
  add_one_request(
      d, instances, "rename_category",
      [](const ApiClient& c, CategoryId category, std::string name) {
        return c.rename_category(category, std::move(name));
      },
      req<CategoryId>("category"), req<std::string>("name"));
  add_one_request(
      d, instances, "delete_category", [](const ApiClient& c, CategoryId category) { return c.delete_category(category); },
      req<CategoryId>("category"));
  add_one_request(
      d, instances, "move_category",
      [](const ApiClient& c, CategoryId category, std::optional<CategoryId> before) {
        return c.move_category(category, before);
      },
      req<CategoryId>("category"), opt<CategoryId>("before"));
  d.add_async("set_overrides", [&instances](Args a) { return set_overrides(instances, std::move(a)); });
}

// Colours are read as "#rrggbb" and sent in lower case; permission sets keep only the defined
// bits. An update sends name, colour and permissions in full and never a position: a role
// changes its rank only by a move.
void register_roles(Dispatcher& d, Instances& instances) {
  add_one_request(
      d, instances, "create_role",
      [](const ApiClient& c, std::string name, std::optional<Color> color, std::uint32_t position,
         Permissions permissions) {
        sdk::NewRole role{std::move(name), color, position, permissions};
        return c.create_role(std::move(role));
      },
      req<std::string>("name"), opt<Color>("color"), req<std::uint32_t>("position"), req<Permissions>("permissions"));
  add_one_request(
      d, instances, "update_role",
      [](const ApiClient& c, RoleId role, std::string name, std::optional<Color> color, Permissions permissions) {
        sdk::RoleUpdate update{std::move(name), std::optional<std::optional<Color>>(color), permissions};
        return c.update_role(role, std::move(update));
      },
      req<RoleId>("role"), req<std::string>("name"), opt<Color>("color"), req<Permissions>("permissions"));
  add_one_request(
      d, instances, "move_role",
      [](const ApiClient& c, RoleId role, std::optional<RoleId> before) { return c.move_role(role, before); },
      req<RoleId>("role"), opt<RoleId>("before"));
  add_one_request(
      d, instances, "delete_role", [](const ApiClient& c, RoleId role) { return c.delete_role(role); }, req<RoleId>("role"));
}

}  // namespace

void register_community_commands(Dispatcher& d, Instances& instances) {
  register_message_commands(d, instances);
  register_conversation_commands(d, instances);
  d.add_async("react", [&instances](Args a) { return react(instances, std::move(a)); });
  // Both texts are sent as given, empty ones included; the avatar is never part of it.
  add_one_request(
      d, instances, "update_profile",
      [](const ApiClient& c, std::string display_name, std::string about) {
        sdk::UpdateProfile update{std::move(display_name), std::move(about)};
        return c.update_profile(std::move(update));
      },
      req<std::string>("displayName"), req<std::string>("about"));
  // A missing scope is the whole server.
  add_one_request(
      d, instances, "set_member_role",
      [](const ApiClient& c, UserId user, RoleId role, bool assigned, std::optional<Scope> scope) {
        RoleAssignment assignment{role, std::move(scope).value_or(Scope{Scope::Server{}})};
        return c.set_member_role(user, std::move(assignment), assigned);
      },
      req<UserId>("user"), req<RoleId>("role"), req<bool>("assigned"), opt<Scope>("scope"));
  register_places(d, instances);
  register_roles(d, instances);
}

}  // namespace korvane::desktop
