/*
 * Runs the session task of an instance and turns gateway events into UI events. The task connects
 * if it has to, readies voice and the conversation device, then reads events until the connection
 * is gone, and starts over unless the server ended the session. An event that changes the
 * community is applied under the community's lock, then the view is sent, the device follows up,
 * and a sound is played. What later steps need is copied under that lock, because it must not be
 * held across an await. The free functions below decide on sounds, close reasons and delays from
 * their arguments alone.
 */
#include "korvane/desktop/session.hpp"

#include <algorithm>
#include <span>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvane/desktop/dirs.hpp"
#include "korvane/desktop/dm.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/log.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using E = DomainEvent;

namespace {

template <class T>
const T* as(const DomainEvent& e) {
  return std::get_if<T>(&e.v);
}

// Wraps a value as {"instance": n, key: value}. The callback must write exactly one value, since
// the key is already written when it runs.
std::string instance_payload(InstanceId instance, std::string_view key, const auto& write) {
  wire::JsonWriter w;
  w.begin_object().field("instance", instance).key(key);
  write(w);
  w.end_object();
  return w.take();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The state of one session task; it lives in the task's frame.
class Session {
 public:
  Session(const Sessions& sessions, InstanceId id, sdk::ApiClient client, std::shared_ptr<CommunitySlot> community,
          std::shared_ptr<DeviceSlot> device)
      : sessions_(sessions), id_(id), client_(std::move(client)), community_(std::move(community)), device_(std::move(device)) {}

  // Given a connection, it relies on the caller having filled the community slot from that
  // connection's snapshot, as connect does. Without one, reconnect fills the slot. The first
  // attempt comes at once; after a lost connection it comes after 1 s.
  asio::awaitable<void> run(std::optional<sdk::Gateway> connection) {
    if (!connection) {
      connection = co_await reconnect(0ms);
      if (!connection) co_return;
    }
    for (;;) {
      co_await start(*connection);
      // False covers both a loss that was reported and a stream that simply ended; either leads to
      // a new connection.
      if (co_await read_events(*connection)) co_return;
      auto next = co_await reconnect(1s);
      if (!next) co_return;
      // The old connection is dropped here.
      connection = std::move(next);
    }
  }

 private:
  // Connects with a growing delay until it succeeds (the new connection) or the server
  // refuses the session (none).
  asio::awaitable<std::optional<sdk::Gateway>> reconnect(std::chrono::milliseconds delay) {
    const SessionOptions& options = sessions_.instances.options();
    for (;;) {
      if (delay > 0ms) {
        // A wait given in the options replaces the timer, so the delays can be controlled from
        // outside.
        if (options.wait) co_await options.wait(delay);
        else co_await sleep_for(delay);
      }
      // Raised before the attempt, so that the log line below can name the next wait. From 0 the
      // waits are 0, 1, 2, 4, 8, 16, 30 and then 30 s each time; from 1 s they begin at 1.
      delay = next_delay(delay);
      auto gateway = co_await sdk::Gateway::connect(client_, kIntents, options.gateway);
      if (!gateway) {
        const sdk::SdkError& error = gateway.error();
        // Only a refused session ends the attempts. Every other error, such as a server that
        // cannot be reached, is reported and tried again without a limit.
        if (error.kind == sdk::SdkError::Kind::SessionRejected) {
          log_debug(kTargetClient, "Instanz {}: Sitzung ungültig: {}", id_, error.text());
          emit_connection(sessions_, id_, {ConnectionStatus::State::disconnected, UiError::from(error)});
          co_return std::nullopt;
        }
        log_debug(kTargetClient, "Instanz {}: Neuverbindung fehlgeschlagen, nächster Versuch in {} s: {}", id_,
                  std::chrono::duration_cast<std::chrono::seconds>(delay).count(), error.text());
        emit_connection(sessions_, id_, {ConnectionStatus::State::reconnecting, UiError::from(error)});
        continue;
      }
      auto ready = gateway->take_snapshot();
      core::Community community = core::Community::from_snapshot(core::snapshot_or_empty(ready));
      const UserId me = gateway->user();
      // Built while the community is still local: it is moved into the slot next, and no lock is
      // needed yet.
      views_.build(community, me);
      {
        std::lock_guard lock(community_->mutex);
        community_->state = CommunitySlot::State{std::move(community), me};
      }
      // Sent after the lock is released, and before the connected status, so the UI already has
      // the new picture when it learns of the connection.
      emit_state(sessions_, id_, views_, payload_);
      emit_connection(sessions_, id_, {ConnectionStatus::State::connected, std::nullopt});
      log_debug(kTargetClient, "Instanz {}: wieder verbunden", id_);
      co_return std::move(*gateway);
    }
  }

  // Before the first event of a connection: its sender to the voice rooms, the conversation
  // device readied and in step.
  asio::awaitable<void> start(sdk::Gateway& connection) {
    // run awaits this whole function before it reads the first event, so voice events find the new
    // sender in place.
    co_await sessions_.voice.set_gateway(id_, connection.sender());
    const UserId me = connection.user();
    std::optional<core::Community> copy;
    {
      std::lock_guard lock(community_->mutex);
      // The copy is only for the device; without a way to one there is nothing to copy for.
      if (community_->state && (sessions_.dm_devices != nullptr || device_->device)) copy = community_->state->community.clone();
    }
    if (copy) {
      // Unlike the community's lock, this one is awaited and may be held across the requests
      // below. Others that need the device wait until it is ready and in step.
      auto guard = co_await device_->mutex.lock();
      // The device outlives a connection: after a reconnect, or a restart of the task with the
      // same slot, it is found here and only brought into step.
      if (!device_->device && sessions_.dm_devices != nullptr) {
        const DmLocation location = dm_location(sessions_.dirs.data_dir(), client_.base_url, me);
        auto device = co_await sessions_.dm_devices->ready(location, client_, me);
        // A failure does not stop the session. It runs on without a device, and the next
        // connection tries again.
        if (device) device_->device = std::move(*device);
        else log_warn(kTargetClient, "Gerät für Unterhaltungen nicht bereit: {}", device.error().text);
      }
      if (device_->device) co_await device_->device->sync_all(client_, *copy);
    }
    // A kick seen on an earlier connection must not explain the closing of this one.
    kick_reason_.reset();
  }

  // Handles the connection's events in order. True when the session has ended for good.
  asio::awaitable<bool> read_events(sdk::Gateway& connection) {
    // Each event is finished, including its requests, before the next is read; this keeps the
    // order. After a loss that does not end the session, the loop goes on until no event is left.
    while (auto event = co_await connection.next_event()) {
      if (auto* e = std::get_if<sdk::GatewayEvent::Event>(&event->v)) {
        const DomainEvent& de = e->event;
        // The reason is only remembered here, for the close that may follow. The event itself
        // still goes on to state_road like any other.
        if (const auto* kicked = as<E::MemberKicked>(de); kicked && kicked->user == connection.user()) {
          kick_reason_ = kicked->reason;
        }
        // Reactions and new messages go straight to the UI. They do not touch the community, so no
        // view is built for them.
        if (const auto* added = as<E::ReactionAdded>(de)) {
          emit_reaction(added->channel, added->message, added->user, added->emoji, true);
        } else if (const auto* removed = as<E::ReactionRemoved>(de)) {
          emit_reaction(removed->channel, removed->message, removed->user, removed->emoji, false);
        } else if (const auto* m = as<E::MessageCreated>(de)) {
          co_await message_road(*m);
        } else {
          co_await state_road(&de, nullptr);
        }
      } else if (auto* r = std::get_if<sdk::GatewayEvent::Resync>(&event->v)) {
        co_await state_road(nullptr, &r->snapshot);
      } else if (auto* v = std::get_if<sdk::GatewayEvent::Voice>(&event->v)) {
        co_await sessions_.voice.voice_event(id_, v->event);
      } else if (auto* closed = std::get_if<sdk::GatewayEvent::Closed>(&event->v)) {
        if (co_await connection_lost(*closed)) co_return true;
      }
    }
    co_return false;
  }

  // True when the session ends with it.
  asio::awaitable<bool> connection_lost(const sdk::GatewayEvent::Closed& closed) {
    log_debug(kTargetClient, "Instanz {}: Gateway getrennt (Code {}): {}", id_,
              closed.code ? "Some(" + std::to_string(*closed.code) + ")" : std::string("None"), closed.reason);
    // The voice rooms learn of the loss before the UI does.
    co_await sessions_.voice.gateway_lost(id_);
    // Must be read before the reset on the next line, which clears the kick reason.
    UiError reason = close_reason(closed.code, closed.reason, kick_reason_);
    kick_reason_.reset();
    const bool ends = ends_session(closed.code);
    emit_connection(sessions_, id_,
                    {ends ? ConnectionStatus::State::disconnected : ConnectionStatus::State::reconnecting, std::move(reason)});
    co_return ends;
  }

  void emit_reaction(ChannelId channel, MessageId message, UserId user, const ReactionEmoji& emoji, bool added) {
    wire::JsonWriter w;
    w.begin_object().field("instance", id_).field("channel", channel.value).field("message", message.value);
    w.field("user", user.value).field("emoji", emoji.text()).field("added", added).end_object();
    sessions_.events.emit(kEventReaction, w.str());
  }

  // The message is not kept in the community. With a device it is decrypted in place before it is
  // sent; without one it goes to the UI as it came.
  asio::awaitable<void> message_road(const E::MessageCreated& m) {
    core::Message message{m.message, m.channel,   m.author,           m.body,
                          m.attachments, m.timestamp_ms, m.mentions, m.mention_everyone, {}};
    {
      // Held only for decrypting. A sync that is still using the device is waited for, and with it
      // the message.
      auto guard = co_await device_->mutex.lock();
      if (device_->device) device_->device->decrypt_messages(std::span(&message, 1));
    }
    sessions_.events.emit(kEventMessage,
                     instance_payload(id_, "message", [&](wire::JsonWriter& w) { message.serialize(w); }));
  }

  // Every other domain event, and a new snapshot: applied to the community, then the view.
  asio::awaitable<void> state_road(const DomainEvent* event, const Snapshot* snapshot) {
    // Exactly one of the two arguments is set. An event is applied to the present community; a
    // snapshot replaces it whole and gives neither a sound nor a follow-up.
    std::optional<SoundEvent> cue;
    std::optional<FollowUp> follow_up;
    UserId me;
    {
      std::lock_guard lock(community_->mutex);
      auto& state = community_->state;
      if (!state) co_return;
      me = state->me;
      if (event) {
        // Must come before apply: the sound depends on what changes, such as the room a user was
        // in until now.
        cue = sound_cue(state->community, me, *event);
        state->community.apply(*event);
        // Must come after apply: the device needs the members as they are after the event.
        follow_up = follow_up_of(state->community, *event);
        // The session is the community's only writer and builds after every change.
        views_.build(state->community, me, *event);
      } else {
        state->community = core::Community::from_snapshot(*snapshot);
        views_.build(state->community, me);
      }
    }
    // Sent before the follow-up, so the UI does not wait for the device's requests. The sound
    // comes after them.
    emit_state(sessions_, id_, views_, payload_);
    if (follow_up) co_await conversation_follow_up(*event, *follow_up, me);
    if (cue) {
      sessions_.events.emit(kEventSound, instance_payload(id_, "event", [&](wire::JsonWriter& w) { w.value(wire::enum_name(*cue)); }));
    }
  }

  // What the conversation device needs after an event, copied from the community while it is
  // locked: the whole community after a member left, else only the conversation concerned.
  struct FollowUp {
    std::optional<core::Community> community;
    std::optional<Conversation> conversation;
  };

  static std::optional<FollowUp> follow_up_of(const core::Community& c, const DomainEvent& event) {
    // A conversation that is not in the community gives a follow-up without one, as can happen
    // after the own user has left it.
    auto conversation = [&](ChannelId id) {
      auto it = c.conversations.find(id);
      return FollowUp{std::nullopt, it == c.conversations.end() ? std::nullopt : std::optional(it->second)};
    };
    // A member who is gone may have been in several conversations, so the device gets the whole
    // community to check.
    if (as<E::MemberLeft>(event) || as<E::MemberBanned>(event)) return FollowUp{c.clone(), std::nullopt};
    if (const auto* created = as<E::ConversationCreated>(event)) return conversation(created->conversation.id);
    if (const auto* left = as<E::ConversationLeft>(event)) return conversation(left->conversation);
    if (const auto* committed = as<E::ConversationCommitted>(event)) {
      // A conversation the community does not have gives no members: only a group the device
      // holds already moves on.
      FollowUp follow = conversation(committed->conversation);
      // Filled with the bare id so that a commit always has a conversation here;
      // conversation_follow_up reads it without checking.
      if (!follow.conversation) {
        follow.conversation.emplace();
        follow.conversation->id = committed->conversation;
      }
      return follow;
    }
    return std::nullopt;
  }

  // Brings the device's groups into step with an event already applied. A failure is logged and
  // the session goes on.
  asio::awaitable<void> conversation_follow_up(const DomainEvent& event, const FollowUp& follow_up, UserId me) {
    auto guard = co_await device_->mutex.lock();
    if (!device_->device) co_return;
    DmDevice& device = *device_->device;
    // Starts as a success, so a path that does nothing logs nothing.
    std::expected<void, DmError> done;
    // No conversation means nothing to sync and counts as a success. The lambda refers to this
    // function's locals, so it must be awaited in here and not handed on.
    auto sync_one = [&]() -> asio::awaitable<std::expected<void, DmError>> {
      if (!follow_up.conversation) co_return std::expected<void, DmError>();
      co_return co_await device.sync_conversation(client_, *follow_up.conversation);
    };
    if (follow_up.community) {
      co_await device.sync_all(client_, *follow_up.community);
    } else if (as<E::ConversationCreated>(event)) {
      done = co_await sync_one();
    } else if (const auto* left = as<E::ConversationLeft>(event)) {
      // When someone else left, the group is synced with the remaining members. When the own user
      // left, the group is removed from the device, and saved only if there was one to remove.
      if (left->user != me) done = co_await sync_one();
      else if (device.remove_group(left->conversation)) done = device.save();
    } else if (const auto* committed = as<E::ConversationCommitted>(event)) {
      // Commits made by this device are skipped; only those of other devices have to be caught up
      // with.
      if (committed->device != device.device_id()) {
        done = co_await device.catch_up(client_, *follow_up.conversation);
        // A commit that brought in a device of a non-member: it is removed at once.
        if (done && device.holds_outsiders(follow_up.conversation->id)) done = co_await sync_one();
      }
    }
    if (!done) log_warn(kTargetClient, "Unterhaltungen: {}", done.error().text);
  }

  // A copy of the struct of references, so the session does not depend on the caller's struct. The
  // device pointer is itself a reference, so a later change of it is seen.
  Sessions sessions_;
  InstanceId id_;
  sdk::ApiClient client_;
  std::shared_ptr<CommunitySlot> community_;
  std::shared_ptr<DeviceSlot> device_;
  // The reason of the last kick of the own user on this connection (an empty one is kept).
  std::optional<std::string> kick_reason_;
  // The view and the text of korvane://state, rebuilt after every change in the same memory.
  ViewBuilder views_;
  // send_state moves this text into its writer and back, so its memory serves the next state.
  std::string payload_;
};

// The Sessions reference is read when the task first runs, so the caller's struct must live until
// then; from there the session uses its own copy.
asio::awaitable<void> session_task(const Sessions& sessions, InstanceId id, sdk::ApiClient client,
                                   std::shared_ptr<CommunitySlot> community, std::shared_ptr<DeviceSlot> device,
                                   std::optional<sdk::Gateway> connection) {
  Session session(sessions, id, std::move(client), std::move(community), std::move(device));
  co_await session.run(std::move(connection));
}

}  // namespace

std::string ConnectionStatus::payload(InstanceId instance) const {
  // Indexed by the value of State, so the order here must match the enum.
  static constexpr std::string_view kStates[] = {"connected", "reconnecting", "disconnected"};
  return instance_payload(instance, "status", [&](wire::JsonWriter& w) {
    w.begin_object().field("state", kStates[static_cast<std::size_t>(state)]);
    if (reason) reason->serialize(w.key("reason"));
    w.end_object();
  });
}

TaskHandle spawn_session(const Sessions& sessions, InstanceId instance, sdk::ApiClient client, std::shared_ptr<CommunitySlot> community,
                         std::shared_ptr<DeviceSlot> device, std::optional<sdk::Gateway> connection) {
  return spawn_task(sessions.instances.executor(), session_task(sessions, instance, std::move(client), std::move(community),
                                                            std::move(device), std::move(connection)));
}

namespace {

// Must be called without the registry lock and without the community's: update_name takes the
// first, and sending needs neither. The name is stored after the event is sent.
void send_state(const Sessions& sessions, InstanceId instance, const std::string& name, std::string& buffer, const auto& write) {
  wire::JsonWriter w(std::move(buffer));
  w.begin_object().field("instance", instance).key("view");
  write(w);
  w.end_object();
  sessions.events.emit(kEventState, w.str());
  // Only after the emit, which still reads the text from the writer. Without this line the buffer
  // would stay moved from and its memory would be lost.
  buffer = w.take();
  sessions.instances.update_name(instance, name);
}

}  // namespace

// For a single state, where no buffer is worth keeping.
void emit_state(const Sessions& sessions, InstanceId instance, const View& view) {
  std::string buffer;
  send_state(sessions, instance, view.name, buffer, [&](wire::JsonWriter& w) { view.serialize(w); });
}

void emit_state(const Sessions& sessions, InstanceId instance, const ViewBuilder& views, std::string& buffer) {
  send_state(sessions, instance, views.view().name, buffer, [&](wire::JsonWriter& w) { views.serialize(w); });
}

void emit_connection(const Sessions& sessions, InstanceId instance, const ConnectionStatus& status) {
  sessions.events.emit(kEventConnection, status.payload(instance));
}

std::optional<SoundEvent> sound_cue(const core::Community& c, UserId me, const DomainEvent& event) {
  if (const auto* joined = as<E::MemberJoined>(event)) {
    // A join of someone who is already a member is silent, which works only because the event is
    // not applied yet.
    if (joined->user != me && !c.members.contains(joined->user)) return SoundEvent::member_join;
    return std::nullopt;
  }
  // Kicks and bans sound whoever is concerned, the own user included.
  if (as<E::MemberKicked>(event)) return SoundEvent::kick;
  if (as<E::MemberBanned>(event)) return SoundEvent::ban;
  const auto* voice = as<E::VoiceStateChanged>(event);
  if (voice == nullptr) return std::nullopt;
  const auto mine = c.voice_states.find(me);
  if (voice->user == me) {
    // The own user was in no room: entering one sounds as connected, and an event without a
    // channel changes nothing.
    if (mine == c.voice_states.end()) return voice->channel ? std::optional(SoundEvent::connected) : std::nullopt;
    const VoiceState& before = mine->second;
    if (!voice->channel) return SoundEvent::disconnected;
    // Moving to another room sounds like a new connection, and hides any mute change in the same
    // event.
    if (*voice->channel != before.channel) return SoundEvent::connected;
    // Checked before mute, so one event that changes both gives one sound: going deaf and mute
    // together plays only deafen.
    if (voice->self_deafened != before.self_deafened)
      return voice->self_deafened ? SoundEvent::deafen : SoundEvent::undeafen;
    if (voice->self_muted != before.self_muted) return voice->self_muted ? SoundEvent::mute : SoundEvent::unmute;
    return std::nullopt;
  }
  // Other users are heard only while the own user is in a room.
  if (mine == c.voice_states.end()) return std::nullopt;
  const ChannelId room = mine->second.channel;
  const auto theirs = c.voice_states.find(voice->user);
  // With the own user in room 5, someone moving from 5 to 7 was here and is not now: voice_leave.
  // From 7 to 5 gives voice_join. A mute change within 5 is here both times and stays silent.
  const bool was_here = theirs != c.voice_states.end() && theirs->second.channel == room;
  // An event without a channel has an empty optional, which never equals a room, so leaving voice
  // counts as not here.
  const bool is_here = voice->channel == room;
  if (!was_here && is_here) return SoundEvent::voice_join;
  if (was_here && !is_here) return SoundEvent::voice_leave;
  return std::nullopt;
}

UiError close_reason(std::optional<std::uint16_t> code, const std::string& reason,
                     const std::optional<std::string>& kick_reason) {
  // A connection that closed without a code counts as 0 and so falls to connection_lost, like any
  // code not listed.
  switch (code.value_or(0)) {
    case 4001: return UiError(ErrorCode::session_rejected, reason);
    case 4002: return UiError(ErrorCode::unsupported_version, reason);
    case 4003:
    case 4004: return UiError(ErrorCode::timeout, reason);
    case 4005: return UiError(ErrorCode::resync_required, reason);
    case 4006: return UiError(ErrorCode::protocol, reason);
    // Uses the reason from the kick event instead of the close text; without such an event it is
    // empty.
    case 4007: return UiError(ErrorCode::kicked, kick_reason.value_or(""));
    case 4008: return UiError(ErrorCode::banned, reason);
    default: return UiError(ErrorCode::connection_lost, reason);
  }
}

// An empty code equals none of the three, so a connection that broke without a code is tried
// again.
bool ends_session(std::optional<std::uint16_t> code) { return code == 4001 || code == 4007 || code == 4008; }

// For example 0 gives 1 s, 1 s gives 2 s, and 16 s gives 30 s because 32 is over the limit.
std::chrono::milliseconds next_delay(std::chrono::milliseconds delay) { return std::clamp<std::chrono::milliseconds>(delay * 2, 1s, 30s); }

}  // namespace korvane::desktop
