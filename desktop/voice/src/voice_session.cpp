/*
 * Runs one voice session as a single coroutine loop that does one piece of work per round.
 * Captured audio is gated, encoded, sealed with the group's keys and sent over UDP;
 * udp_receive_task sorts incoming datagrams into two queues, from which the loop feeds the audio
 * and video receivers. Page commands and gateway events share one command queue: a Ready event
 * brings the ticket for the transport, later ones build and change the encryption group. Audio
 * flows only while both socket and group exist. voice_session_task puts the loop on a strand and
 * reports its end.
 */
#include "korvane/desktop/voice_session.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "korvane/desktop/events.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/e2ee/crypto.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/e2ee/voice_group.hpp"
#include "korvane/media/audio_receiver.hpp"
#include "korvane/media/audio_sender.hpp"
#include "korvane/media/level.hpp"
#include "korvane/media/packet.hpp"
#include "korvane/media/video_sender.hpp"
#include "korvane/sdk/voice_transport.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto kPlayoutPeriod = 5ms;
constexpr auto kVideoPeriod = 5ms;
constexpr auto kPingPeriod = 2s;
constexpr auto kStatsPeriod = 1s;
// Playout tops the output buffer up to this level, so it is the cushion against a late tick.
constexpr auto kPlayoutFill = 40ms;
// Bounds the catch-up work of one tick, so that a drained buffer does not hold up the rest of the
// loop.
constexpr int kFramesPerPlayoutTick = 5;
constexpr int kInitialExpectedLoss = 5;
// Room for one datagram; whatever a longer one carries beyond this is lost.
constexpr std::size_t kReceiveBuffer = 1500;

// JSON has no form for NaN or infinity, so these become null like a missing value.
wire::Value optional_number(const std::optional<double> &n) {
  if (!n || !std::isfinite(*n)) return wire::Value(nullptr);
  return wire::Value(*n);
}

// The page's view of the status; keys and the phase and mode strings are a contract with it.
// Values not yet measured appear as null.
wire::Value status_value(const VoiceStatus &s) {
  wire::Array speaking;
  for (std::uint64_t u : s.speaking) speaking.emplace_back(u);
  return wire::Value(wire::Object{
      {"instance", std::uint64_t{s.instance}},
      {"channel", s.channel},
      {"phase", s.connected ? "connected" : "connecting"},
      {"mode", s.mode == VoiceMode::push_to_talk ? "push_to_talk" : "voice_activity"},
      {"muted", s.muted},
      {"deafened", s.deafened},
      {"speaking", wire::Value(std::move(speaking))},
      {"transmitting", s.transmitting},
      {"group_code", s.group_code ? wire::Value(*s.group_code) : wire::Value(nullptr)},
      {"rtt_ms", optional_number(s.rtt_ms)},
      {"network", wire::Value(wire::Object{{"loss_percent", optional_number(s.network.loss_percent)},
                                           {"jitter_ms", optional_number(s.network.jitter_ms)},
                                           {"send_kbps", optional_number(s.network.send_kbps)},
                                           {"receive_kbps", optional_number(s.network.receive_kbps)}})},
  });
}

// Whether a receive error is one the receive loop goes on after: an ICMP report of a closed port or
// a reset (the media server restarting), an interruption, a full system buffer.
bool transient(const error_code &ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::no_buffer_space || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::message_size;
}

// Chooses the queue for a datagram. Pongs travel with the audio because the loop drains that queue
// ahead of video, which would otherwise inflate the measured round trip. Unparsable data counts as
// other and is dropped in handle_datagram.
bool is_audio_or_pong(const Datagram &d) {
  auto parsed = media::VoicePacket::parse(d);
  return parsed && (std::holds_alternative<media::VoicePacket::Audio>(parsed->v) ||
                    std::holds_alternative<media::VoicePacket::Pong>(parsed->v));
}

UiError gateway_error(ErrorCode code, const sdk::SdkError &e) { return UiError(code, e.text()); }

// No value means that the gate has no level threshold, as in push to talk, where the key decides.
std::optional<float> gate_threshold(VoiceMode mode, float threshold) {
  if (mode == VoiceMode::push_to_talk) return std::nullopt;
  return media::limit_threshold(threshold);
}

// The next tick of a timer that skips missed ticks: the first period boundary after now.
Instant next_boundary(Instant due, Clock::duration period, Instant now) {
  // Expects now to be at or after due. With due = 100, period = 5 and now = 102 the result is 105.
  // With now = 117, three whole periods have passed and the result is 100 + 4 * 5 = 120, so the
  // ticks at 105, 110 and 115 are skipped.
  if (now < due + period) return due + period;
  const auto behind = (now - due) / period;
  return due + (behind + 1) * period;
}

}  // namespace

// Members in the same epoch of the group hold the same authenticator and so get the same code,
// which people can compare. A new epoch gives a new code.
std::string group_code(std::span<const std::uint8_t> epoch_authenticator) {
  const auto digest = e2ee::crypto::sha256(epoch_authenticator);
  return format_group_code(std::span(digest).first<8>());
}

// Each byte pair is read as a big-endian number from 0 to 65535 and padded to five digits: 0x01
// 0x02 gives 258 and prints as 00258. The padding keeps the code at four equal blocks.
std::string format_group_code(std::span<const std::uint8_t, 8> digest) {
  return fmt::format("{:05} {:05} {:05} {:05}", digest[0] << 8 | digest[1], digest[2] << 8 | digest[3],
                     digest[4] << 8 | digest[5], digest[6] << 8 | digest[7]);
}

// A running session sends a status and a null error. The end of a session sends a null status,
// with an error unless it ended by choice.
std::string voice_event_payload(std::uint32_t instance, const VoiceStatus *status, const UiError *error) {
  return wire::to_json(wire::Value(wire::Object{
      {"instance", std::uint64_t{instance}},
      {"status", status ? status_value(*status) : wire::Value(nullptr)},
      {"error", error ? error->to_value() : wire::Value(nullptr)},
  }));
}

// The error code tells the page what happened; the text is carried along just for the kinds that
// have a useful one. An unexpected reply leaves the switch and gets a fixed message.
UiError VoiceSessionError::to_ui_error() const {
  switch (kind) {
    case Kind::rejected: return UiError(ErrorCode::voice_rejected, text);
    case Kind::removed: return UiError(ErrorCode::voice_removed);
    case Kind::crypto: return UiError(ErrorCode::voice_failed, "Verschlüsselung: " + text);
    case Kind::transport: return UiError(ErrorCode::voice_failed, "SFU: " + text);
    case Kind::unexpected_reply: break;
  }
  return UiError(ErrorCode::voice_failed, "unerwartete Antwort der SFU");
}

// Reads one socket until it is closed, fails or the session's queue is gone. It shares ownership
// of the socket and the state, so both stay valid if the session drops them during a receive.
asio::awaitable<void> udp_receive_task(std::shared_ptr<udp::socket> socket, DatagramSender audio, DatagramSender other,
                                       std::shared_ptr<ReceiveState> state) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    auto [ec, n] = co_await socket->async_receive(asio::buffer(buffer), tuple_awaitable);
    if (ec) {
      if (transient(ec)) {
        // Counted, not reported: the socket remains usable and the server may come back.
        ++state->transient_errors;
        continue;
      }
      // The session cancelled or closed the socket itself, as on a move, so no failure is
      // recorded.
      if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
      {
        // Recorded before the wake-up below, so that the session finds the text when the empty
        // datagram arrives.
        std::lock_guard lock(state->mutex);
        state->failure = ec.message();
      }
      // An empty datagram wakes the session, which finds the failure.
      (void)other.push(Datagram{});
      co_return;
    }
    // Copies just the n received bytes, because the buffer is reused for the next datagram.
    Datagram datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    const bool to_audio = is_audio_or_pong(datagram);
    // The queues differ in how they take a datagram when full: audio goes through push_evicting,
    // the rest through a plain push. Either way a full result is counted and reading goes on.
    const auto pushed = to_audio ? audio.push_evicting(std::move(datagram)) : other.push(std::move(datagram));
    if (pushed == media::PushResult::closed) co_return;
    if (pushed == media::PushResult::full) ++(to_audio ? state->audio_dropped : state->other_dropped);
  }
}

namespace {

// What the server's Ready event gave for reaching the media server. It is kept after registration,
// since the participant number is needed again when a video stream is switched on.
struct ReadyInfo {
  std::string sfu;
  ChannelId channel;
  std::array<std::uint8_t, media::kTicketSize> ticket{};
  std::uint32_t participant = 0;
};

// The flags as last put into a message to the server. An UpdateVoiceState carries all four, so a
// change of one needs the others from here.
struct Announced {
  bool self_muted = false;
  bool self_deafened = false;
  bool self_stream = false;
  bool self_video = false;
};

using MaybeEnd = std::optional<SessionEnd>;

// The loop and the receive task run on the session's executor, a strand when started by
// voice_session_task. The members therefore have no locks, apart from the failure text in
// receive_state_.
class VoiceSession {
 public:
  // Being deafened implies being muted. Starting with muted = false and deafened = true gives
  // muted_ = true and muted_before_deafen_ = false, so undeafening later opens the microphone
  // again.
  explicit VoiceSession(VoiceSessionStart start)
      : s_(std::move(start)),
        threshold_(media::limit_threshold(s_.threshold)),
        muted_(s_.muted || s_.deafened),
        deafened_(s_.deafened),
        muted_before_deafen_(s_.muted),
        video_receiver_(s_.video_sink) {
    slots_.own_user = s_.user;
    // An empty sink is replaced by one that does nothing, so the many callers need no check.
    if (!s_.keyframe_sink) s_.keyframe_sink = [](VideoSource) {};
    // Made once per session, not per socket: each receive task gets copies of the senders, and the
    // loop keeps reading from the same receivers after a move.
    auto [audio_tx, audio_rx] = media::make_queue<Datagram>({.items = kAudioQueueItems});
    auto [other_tx, other_rx] = media::make_queue<Datagram>({.items = kOtherQueueItems});
    audio_tx_ = std::move(audio_tx);
    audio_rx_ = std::move(audio_rx);
    other_tx_ = std::move(other_tx);
    other_rx_ = std::move(other_rx);
  }

  asio::awaitable<SessionEnd> run();

 private:
  // The loop and its sources.
  asio::awaitable<void> wait_for_work(Instant deadline);
  asio::awaitable<void> playout();
  asio::awaitable<void> send_audio(media::CaptureFrame frame);
  asio::awaitable<MaybeEnd> handle_command(VoiceCommand command);
  asio::awaitable<void> video_tick(Instant now);
  asio::awaitable<void> ping(Instant now);
  void stats_tick(Instant now);
  void handle_datagram(const Datagram &d, Instant now);
  MaybeEnd receive_failure();

  // Voice events and the transport.
  asio::awaitable<MaybeEnd> handle_event(VoiceEvent event);
  // Works on the group without suspending: replies are collected in out and a session end in end,
  // and handle_event acts on both afterwards.
  std::expected<void, VoiceSessionError> act_on(VoiceEvent::Variant &event, std::vector<sdk::ClientMessage> &out,
                                                MaybeEnd &end);
  asio::awaitable<MaybeEnd> register_transport();
  void sync_video_streams(std::uint32_t participant);
  void move_to_channel(ChannelId to);
  void drop_transport();

  // Sends.
  asio::awaitable<MaybeEnd> send_gateway(sdk::ClientMessage message, ErrorCode code = ErrorCode::voice_failed);
  asio::awaitable<MaybeEnd> send_voice_state();
  asio::awaitable<void> send_udp(std::span<const std::uint8_t> bytes);

  asio::awaitable<SessionEnd> finish(SessionEnd end);
  void refresh_status();
  void reset_media();

  // Has to stay the first member: the constructor moves start into it, and the members after it
  // are initialised from s_.
  VoiceSessionStart s_;
  // The limited value in use; s_.threshold stays as it was given at the start. It is kept in push
  // to talk too, ready for a change back to voice activity.
  float threshold_;
  bool muted_;
  bool deafened_;
  bool muted_before_deafen_;
  bool ptt_pressed_ = false;
  bool transmitting_ = false;
  bool screen_ = false;
  bool camera_ = false;

  // The channel whose events are accepted. Without one, channel events are ignored.
  std::optional<ChannelId> room_;
  std::optional<ReadyInfo> ready_;
  Announced announced_;
  e2ee::VoiceGroupSlots slots_;

  // Null until register_transport succeeds and again after drop_transport, so it also answers
  // whether a transport exists.
  std::shared_ptr<udp::socket> socket_;
  std::shared_ptr<ReceiveState> receive_state_ = std::make_shared<ReceiveState>();
  DatagramSender audio_tx_, other_tx_;
  DatagramReceiver audio_rx_, other_rx_;
  std::optional<media::AudioSender> sender_;
  // Zero point of ping times and audio arrival times; both are measured from here with the steady
  // clock.
  Instant time_origin_ = Clock::now();
  std::uint32_t ping_counter_ = 0;

  media::AudioReceiver receiver_;
  std::map<UserId, float> volumes_;
  std::vector<std::uint64_t> speaking_;
  // Holds an entry for a source just while it is switched on and a participant number is known.
  std::map<VideoSource, media::VideoSendStream> video_send_;
  // What the page wants to watch, whether or not a transport exists. It survives a move, and
  // register_transport announces it again.
  std::set<std::pair<UserId, VideoSource>> watched_;
  media::VideoReceiver video_receiver_;
  media::PacingQueue pacing_;
  media::LinkCounters counters_;
  media::StatsWindow stats_;
  media::NetworkStats network_;
  media::RttSamples rtt_;
  // The status last shown to the sink, so that unchanged ones are not repeated.
  std::optional<VoiceStatus> last_status_;

  std::vector<float> mix_ = std::vector<float>(media::kFrameSamples);
  std::vector<media::GatedFrame> gated_;
  std::vector<Datagram> outgoing_;
};

// The join request goes out before the loop; its answer arrives later as a Ready or Rejected event
// in the command queue. Until then the loop already runs, so commands and playout work while the
// session is still connecting.
asio::awaitable<SessionEnd> VoiceSession::run() {
  // The four timers; each one's first tick is due at once.
  const Instant start = Clock::now();
  Instant next_playout = start, next_video = start, next_ping = start, next_stats = start;

  room_ = s_.channel;
  ready_.reset();
  slots_.pending_identity.reset();
  slots_.group.reset();
  announced_.self_muted = muted_;
  announced_.self_deafened = deafened_;
  sdk::ClientMessage join{sdk::ClientMessage::JoinVoice{s_.channel, announced_.self_muted, announced_.self_deafened}};
  // A failure here is reported as a lost connection, not as a voice failure, because nothing
  // beyond the gateway has been used yet.
  if (auto end = co_await send_gateway(std::move(join), ErrorCode::connection_lost)) co_return co_await finish(*end);
  refresh_status();

  for (;;) {
    const Instant now = Clock::now();
    MaybeEnd end;
    // The order of the branches is the priority, and each round takes the first that applies.
    // Playout leads because a late one is heard as a gap; video pacing, other datagrams, pings and
    // statistics wait behind audio and commands. A new source needs a branch here and a wait in
    // wait_for_work.
    if (now >= next_playout) {
      next_playout = next_boundary(next_playout, kPlayoutPeriod, now);
      co_await playout();
    } else if (auto frame = s_.capture.try_receive()) {
      co_await send_audio(std::move(*frame));
    } else if (auto datagram = audio_rx_.try_receive()) {
      handle_datagram(*datagram, now);
    } else if (auto command = s_.commands.try_receive()) {
      end = co_await handle_command(std::move(*command));
    } else if (s_.commands.ended()) {
      // Reached after try_receive found nothing, so commands still queued are handled before the
      // closed queue ends the session.
      end = SessionEnd::left();
    } else if (now >= next_video) {
      // Moved on even without a socket. Otherwise this due time would stay in the past, and the
      // loop would take this branch again and again without resting.
      next_video = next_boundary(next_video, kVideoPeriod, now);
      if (socket_) co_await video_tick(now);
    } else if (auto other = other_rx_.try_receive()) {
      // An empty datagram is the wake-up from udp_receive_task, but a peer can send an empty one
      // as well. Without a recorded failure the result is no end, and the session goes on.
      if (other->empty()) end = receive_failure();
      handle_datagram(*other, now);
    } else if (now >= next_ping) {
      // Adds one period and skips nothing, unlike the playout timer: if 2 s was due and it is now
      // 7 s, the ticks for 2, 4 and 6 s run in successive rounds of this branch.
      next_ping += kPingPeriod;
      if (socket_) co_await ping(now);
    } else if (now >= next_stats) {
      next_stats += kStatsPeriod;
      if (socket_) stats_tick(now);
    } else {
      const Instant deadline = std::min(std::min(next_playout, next_video), std::min(next_ping, next_stats));
      co_await wait_for_work(deadline);
      // Waiting changed nothing, so the status is not rebuilt; the next round looks at the queues.
      continue;
    }
    // Ends found in the loop pass through finish, which leaves the room and closes the transport.
    if (end) co_return co_await finish(*end);
    refresh_status();
  }
}

// Until the deadline passes or one of the queues may hold something. The group's handlers have
// no executor of their own: the queues' wake-ups complete on the session's.
asio::awaitable<void> VoiceSession::wait_for_work(Instant deadline) {
  // Which wait completed is not kept. The first one cancels the others, and run then polls the
  // sources in its own order, so a wake-up without any work merely costs a round.
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  constexpr auto wake = asio::deferred;
  (void)co_await asio::experimental::make_parallel_group(
      timer.async_wait(wake), s_.capture.async_wait(ex, wake), audio_rx_.async_wait(ex, wake),
      s_.commands.async_wait(ex, wake), other_rx_.async_wait(ex, wake))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// A tick that catches up mixes several frames: whoever was heard in any of them is speaking, not
// only who was heard in the last one.
asio::awaitable<void> VoiceSession::playout() {
  for (int i = 0; i < kFramesPerPlayoutTick; ++i) {
    // Stops once 40 ms are buffered, so a normal tick adds little and one after a stall adds up to
    // five frames.
    if (s_.playback->buffered() >= kPlayoutFill) break;
    const media::MixedFrame mixed = receiver_.mix(volumes_, mix_);
    counters_.frames_decoded += mixed.decoded;
    counters_.frames_concealed += mixed.concealed;
    // Cleared with the first mixed frame, not at the top of the tick. A tick that finds the buffer
    // full mixes nothing and keeps the previous speakers, which would otherwise flicker.
    if (i == 0) speaking_.clear();
    speaking_.insert(speaking_.end(), mixed.speaking.begin(), mixed.speaking.end());
    // Silence is written after mixing, so the receiver keeps consuming packets and the speaker
    // list stays current while deafened.
    if (deafened_) std::fill(mix_.begin(), mix_.end(), 0.0f);
    s_.playback->push(mix_);
  }
  // unique removes just adjacent duplicates and so needs the sort. The fixed order also keeps
  // equal speaker sets equal when refresh_status compares them.
  std::sort(speaking_.begin(), speaking_.end());
  speaking_.erase(std::unique(speaking_.begin(), speaking_.end()), speaking_.end());
  co_return;
}

// Turns one captured frame into zero or more datagrams. Frames are dropped without a word until
// socket, group and sender all exist.
asio::awaitable<void> VoiceSession::send_audio(media::CaptureFrame frame) {
  if (!socket_ || !slots_.group || !sender_) co_return;
  media::AudioSender &sender = *sender_;
  if (frame.size() != media::kFrameSamples) {
    log_warn(kVoiceSessionTarget, "Voice senden: {}", media::MediaError::frame_size(frame.size()).text());
    co_return;
  }
  const std::uint32_t timestamp = sender.timestamp;
  // Advanced before the steps that can fail, so a frame lost to the denoiser or the encoder leaves
  // a gap in the timeline and does not shift the audio after it.
  sender.timestamp += static_cast<std::uint32_t>(media::kFrameSamples);
  if (sender.denoiser) {
    if (auto denoised = sender.denoiser->process(frame); !denoised) {
      log_warn(kVoiceSessionTarget, "Voice senden: {}", denoised.error().text());
      co_return;
    }
  }
  gated_.clear();
  // The gate may hand back no frame, or several with timestamps of their own, so the loop below
  // uses each entry's timestamp and not the one taken above.
  sender.gate.process(std::move(frame), timestamp, ptt_pressed_, muted_, gated_,
                      sender.denoiser ? sender.denoiser->ungated() : std::span<const float>());
  outgoing_.clear();
  media::GroupSealer sealer(*slots_.group);
  for (auto &g : gated_) {
    auto datagram = media::encode_audio_packet(sender, g.samples, g.timestamp, g.flags, sealer);
    if (!datagram) {
      log_warn(kVoiceSessionTarget, "Voice senden: {}", datagram.error().text());
      // Nothing of this batch is sent, including datagrams already encoded, and transmitting_
      // keeps its former value.
      co_return;
    }
    outgoing_.push_back(std::move(*datagram));
  }
  // Follows what passed the gate, not the mute flag or the key, so the page shows actual sending.
  transmitting_ = !outgoing_.empty();
  for (const auto &d : outgoing_) co_await send_udp(d);
}

asio::awaitable<void> VoiceSession::send_udp(std::span<const std::uint8_t> bytes) {
  if (!socket_) co_return;
  // A copy of the pointer keeps the socket alive while the send is suspended. A failed send does
  // not end the session and leaves the byte count as it was; lasting failures surface in the
  // receive task.
  auto socket = socket_;
  auto [ec, n] = co_await socket->async_send(asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  if (!ec) counters_.bytes_sent += n;
}

// No value means carry on; a value ends the session. The same convention holds for the other
// methods that return MaybeEnd.
asio::awaitable<MaybeEnd> VoiceSession::send_gateway(sdk::ClientMessage message, ErrorCode code) {
  auto sent = co_await s_.gateway.send(std::move(message));
  if (!sent) co_return SessionEnd::failed(gateway_error(code, sent.error()));
  co_return std::nullopt;
}

// Copies the two microphone flags into announced_ first, so that later messages built from it
// agree with this one.
asio::awaitable<MaybeEnd> VoiceSession::send_voice_state() {
  announced_.self_muted = muted_;
  announced_.self_deafened = deafened_;
  co_return co_await send_gateway(sdk::ClientMessage{sdk::ClientMessage::UpdateVoiceState{
      announced_.self_muted, announced_.self_deafened, announced_.self_stream, announced_.self_video}});
}

// Applies one command and returns an end if the session must stop. Settings are stored even before
// there is a sender, and register_transport builds the sender from the stored values.
asio::awaitable<MaybeEnd> VoiceSession::handle_command(VoiceCommand command) {
  using C = VoiceCommand;
  auto &v = command.v;
  if (auto *e = std::get_if<C::Event>(&v)) co_return co_await handle_event(std::move(e->event));
  if (auto *p = std::get_if<C::PushToTalk>(&v)) {
    ptt_pressed_ = p->pressed;
  } else if (auto *m = std::get_if<C::SetMuted>(&v)) {
    // Unmuting lifts deafening too, because a deafened session counts as muted.
    if (!m->muted && deafened_) deafened_ = false;
    muted_ = m->muted;
    co_return co_await send_voice_state();
  } else if (auto *d = std::get_if<C::SetDeafened>(&v)) {
    // Just the change into deafened saves the mute state. With muted_ = false, deafen saves false
    // and mutes; a second deafen is skipped here, since it would save true; undeafen then restores
    // false.
    if (d->deafened && !deafened_) {
      muted_before_deafen_ = muted_;
      muted_ = true;
    } else if (!d->deafened && deafened_) {
      muted_ = muted_before_deafen_;
    }
    deafened_ = d->deafened;
    co_return co_await send_voice_state();
  } else if (auto *mode = std::get_if<C::SetMode>(&v)) {
    s_.mode = mode->mode;
    // Resets the gate with the threshold for the new mode, or with none for push to talk.
    if (sender_) sender_->gate.gate().reset(gate_threshold(s_.mode, threshold_));
  } else if (auto *volumes = std::get_if<C::SetVolumes>(&v)) {
    volumes_ = std::move(volumes->gains);
  } else if (auto *t = std::get_if<C::SetThreshold>(&v)) {
    threshold_ = media::limit_threshold(t->threshold);
    // A gate without a threshold is in push to talk and must not gain one here; the new value
    // waits in threshold_ for the next mode change.
    if (sender_ && sender_->gate.gate().threshold()) sender_->gate.gate().set_threshold(threshold_);
  } else if (auto *ns = std::get_if<C::SetNoiseSuppression>(&v)) {
    s_.noise_suppression = ns->enabled;
    // Created just when missing, so enabling it twice does not throw away the running denoiser's
    // state.
    if (sender_ && ns->enabled && !sender_->denoiser) sender_->denoiser = std::make_unique<media::Denoiser>();
    if (sender_ && !ns->enabled) sender_->denoiser.reset();
  } else if (auto *ag = std::get_if<C::SetAutoGain>(&v)) {
    s_.auto_gain = ag->enabled;
    if (sender_ && ag->enabled && !sender_->auto_gain) sender_->auto_gain.emplace();
    if (sender_ && !ag->enabled) sender_->auto_gain.reset();
  } else if (auto *video = std::get_if<C::SetVideo>(&v)) {
    screen_ = video->screen;
    camera_ = video->camera;
    // Streams need the participant number. Before Ready the flags are merely stored, and
    // register_transport creates the streams.
    if (ready_) sync_video_streams(ready_->participant);
    announced_.self_stream = screen_;
    announced_.self_video = camera_;
    co_return co_await send_gateway(sdk::ClientMessage{sdk::ClientMessage::UpdateVoiceState{
        announced_.self_muted, announced_.self_deafened, announced_.self_stream, announced_.self_video}});
  } else if (auto *frame = std::get_if<C::VideoFrame>(&v)) {
    auto stream = video_send_.find(frame->source);
    // A frame can still arrive after its source was switched off or while there is no group to
    // seal it; it is dropped without ending anything.
    if (stream == video_send_.end() || !slots_.group) co_return std::nullopt;
    media::GroupSealer sealer(*slots_.group);
    auto datagrams = media::packetize_video(stream->second, frame->frame, sealer);
    if (!datagrams) {
      log_debug(kVoiceSessionTarget, "Video senden: {}", datagrams.error().text());
    } else if (!pacing_.push(frame->source, std::move(*datagrams))) {
      // The pacing queue refused the frame, and later frames may depend on it, so a new keyframe
      // is needed for viewers to continue.
      s_.keyframe_sink(frame->source);
    }
  } else if (auto *w = std::get_if<C::WatchVideo>(&v)) {
    const std::pair key{w->user, w->source};
    // True for a real change only: repeating a watch, or ending one that was not set, sends
    // nothing. Without a socket the set alone is updated, for register_transport to send.
    const bool changed = w->watching ? watched_.insert(key).second : watched_.erase(key) > 0;
    if (changed && socket_) {
      co_return co_await send_gateway(
          sdk::ClientMessage{sdk::ClientMessage::WatchVideo{w->user, w->source, w->watching}});
    }
  } else if (std::holds_alternative<C::Leave>(v)) {
    co_return SessionEnd::left();
  } else if (auto *replaced = std::get_if<C::Replaced>(&v)) {
    // The leave message is sent here because finish skips it for replaced sessions. With leave =
    // false the newer session uses the same connection, and a leave would take that one out of its
    // room.
    if (replaced->leave) {
      sdk::ClientMessage leave{sdk::ClientMessage::LeaveVoice{}};
      (void)co_await s_.gateway.send(std::move(leave));
    }
    co_return SessionEnd::replaced();
  } else if (std::holds_alternative<C::GatewayLost>(v)) {
    co_return SessionEnd::failed(UiError(ErrorCode::connection_lost));
  } else if (std::holds_alternative<C::Overflow>(v)) {
    // Sent by VoiceManager::forward in place of the whole queue; the commands it displaced are
    // gone, so the session cannot continue from its old state.
    co_return SessionEnd::failed(UiError(
        ErrorCode::voice_failed, fmt::format("Befehlswarteschlange voll: {} Befehle warten", kCommandQueueLimits.items)));
  }
  co_return std::nullopt;
}

asio::awaitable<void> VoiceSession::video_tick(Instant now) {
  // Takes the video datagrams the pacing allows by now and adds the requests of the video
  // receiver, so both leave in one pass.
  outgoing_ = pacing_.take(now);
  for (const auto &r : video_receiver_.tick(now)) outgoing_.push_back(media::VoicePacket{r}.encode());
  const auto sending = std::move(outgoing_);
  for (const auto &d : sending) co_await send_udp(d);
}

asio::awaitable<void> VoiceSession::ping(Instant now) {
  ++ping_counter_;
  const auto age = std::chrono::duration_cast<std::chrono::microseconds>(now - time_origin_);
  // The time is in microseconds since time_origin_ and is compared with the same clock when the
  // pong arrives. A negative age is raised to 0, as the cast to unsigned would turn it into a huge
  // number.
  const media::VoicePacket packet{
      media::VoicePacket::Ping{ping_counter_, static_cast<std::uint64_t>(std::max<std::int64_t>(age.count(), 0))}};
  co_await send_udp(packet.encode());
}

void VoiceSession::stats_tick(Instant now) {
  const auto tick = stats_.tick(now, counters_, receiver_.max_jitter(), sender_.has_value());
  network_ = tick.stats;
  // Feeds measured loss back into the encoder; a tick without a value leaves the earlier setting
  // in place.
  if (tick.expected_loss && sender_) sender_->encoder.set_expected_loss(*tick.expected_loss);
}

void VoiceSession::handle_datagram(const Datagram &d, Instant now) {
  // Counted before parsing, so the receive rate includes packets that are then discarded.
  counters_.bytes_received += d.size();
  auto parsed = media::VoicePacket::parse(d);
  if (!parsed) return;
  if (auto *pong = std::get_if<media::VoicePacket::Pong>(&parsed->v)) {
    const auto age = std::chrono::duration_cast<std::chrono::microseconds>(now - time_origin_);
    if (auto rtt = media::pong_rtt(pong->time_us, age)) rtt_.add(*rtt);
  } else if (auto *request = std::get_if<media::VoicePacket::KeyframeRequest>(&parsed->v)) {
    // On the wire 1 means the screen and 2 the camera; other numbers are ignored.
    if (request->source == 1) s_.keyframe_sink(VideoSource::screen);
    if (request->source == 2) s_.keyframe_sink(VideoSource::camera);
  } else if (auto *audio = std::get_if<media::VoicePacket::Audio>(&parsed->v)) {
    // Without a group there are no keys to open the payload, so audio is dropped, and video below
    // likewise.
    if (!slots_.group) return;
    const double arrival = std::max(std::chrono::duration<double>(now - time_origin_).count(), 0.0);
    (void)receiver_.receive(*audio, *slots_.group, arrival);
  } else if (auto *fragment = std::get_if<media::VoicePacket::VideoFragment>(&parsed->v)) {
    if (!slots_.group) return;
    (void)video_receiver_.handle_fragment(*fragment, *slots_.group, now);
  }
}

MaybeEnd VoiceSession::receive_failure() {
  std::lock_guard lock(receive_state_->mutex);
  // No failure recorded means that the empty datagram really came from the network.
  if (!receive_state_->failure) return std::nullopt;
  return SessionEnd::failed(
      VoiceSessionError{VoiceSessionError::Kind::transport, *receive_state_->failure}.to_ui_error());
}

asio::awaitable<MaybeEnd> VoiceSession::handle_event(VoiceEvent event) {
  auto &v = event.v;
  if (auto *request = std::get_if<VoiceEvent::KeyframeRequest>(&v)) {
    // Whatever the channel.
    s_.keyframe_sink(request->source);
  } else {
    // visit compiles this for each alternative, KeyframeRequest included, so a new event type
    // needs a channel member too.
    const ChannelId channel = std::visit([](const auto &e) { return e.channel; }, v);
    // Events for another channel are ignored, for instance late ones from the room before a move,
    // which would otherwise alter the new room's group.
    if (!room_ || *room_ != channel) co_return std::nullopt;
    std::vector<sdk::ClientMessage> messages;
    MaybeEnd end;
    // On an error or an end the collected messages are not sent. Otherwise they go out in the
    // order act_on added them.
    if (auto acted = act_on(v, messages, end); !acted) co_return SessionEnd::failed(acted.error().to_ui_error());
    if (end) co_return end;
    for (auto &m : messages) {
      if (auto failed = co_await send_gateway(std::move(m))) co_return failed;
    }
  }
  // Runs after the replies to Ready have been sent. The check for a missing socket keeps later
  // events from registering a second time.
  if (!socket_ && ready_) co_return co_await register_transport();
  co_return std::nullopt;
}

std::expected<void, VoiceSessionError> VoiceSession::act_on(VoiceEvent::Variant &v,
                                                            std::vector<sdk::ClientMessage> &out, MaybeEnd &end) {
  using Error = VoiceSessionError;
  const auto crypto = [](const e2ee::E2eeError &e) { return std::unexpected(Error::crypto(e)); };
  auto &group = slots_.group;
  if (auto *r = std::get_if<VoiceEvent::Ready>(&v)) {
    // The ticket is copied into a fixed-size array just below, so any other length has to be
    // refused first.
    if (r->ticket.bytes.size() != media::kTicketSize) return std::unexpected(Error{Error::Kind::unexpected_reply, {}});
    ReadyInfo info{r->sfu, r->channel, {}, r->participant};
    std::copy(r->ticket.bytes.begin(), r->ticket.bytes.end(), info.ticket.begin());
    ready_ = std::move(info);
    std::optional<sdk::ClientMessage> update;
    // JoinVoice carries just the mute and deafen flags, so a share or camera that was on before a
    // move has to be announced again.
    if (announced_.self_stream || announced_.self_video) {
      update = sdk::ClientMessage{sdk::ClientMessage::UpdateVoiceState{announced_.self_muted, announced_.self_deafened,
                                                                       announced_.self_stream, announced_.self_video}};
    }
    if (r->create_group) {
      if (auto created = e2ee::VoiceGroup::create(slots_, r->channel); !created) return crypto(created.error());
    } else {
      // Joining an existing group needs a fresh identity and key package. The identity stays
      // pending until the Welcome, which cannot be used without it.
      auto identity = e2ee::MlsIdentity::generate(std::to_string(s_.user.value));
      if (!identity) return crypto(identity.error());
      auto key_package = e2ee::create_key_package(*identity);
      if (!key_package) return crypto(key_package.error());
      slots_.pending_identity = std::move(*identity);
      out.push_back(sdk::ClientMessage{
          sdk::ClientMessage::VoiceKeyPackage{r->channel, wire::Bytes(key_package->begin(), key_package->end())}});
    }
    if (update) out.push_back(std::move(*update));
  } else if (auto *c = std::get_if<VoiceEvent::CreateGroup>(&v)) {
    if (auto created = e2ee::VoiceGroup::create(slots_, c->channel); !created) return crypto(created.error());
  } else if (auto *w = std::get_if<VoiceEvent::Welcome>(&v)) {
    // Without a pending identity no join is under way, so the Welcome is ignored and does not
    // count as an error.
    if (!slots_.pending_identity) return {};
    if (auto joined = e2ee::VoiceGroup::join(slots_, w->welcome.bytes, w->channel); !joined) {
      return crypto(joined.error());
    }
  } else if (auto *add = std::get_if<VoiceEvent::AddMember>(&v)) {
    if (!group) return {};
    auto commit = group->add_member(add->user, add->key_package.bytes);
    if (!commit) {
      // A member that cannot be admitted (a key package that does not validate or names another
      // user, a full room) is left out; the room goes on for everyone else.
      if (commit.error().kind() == e2ee::E2eeError::Kind::NotMember) return crypto(commit.error());
      log_warn(kVoiceSessionTarget, "Voice: Mitglied {} nicht aufgenommen: {}", add->user.value, commit.error().text());
      return {};
    }
    std::optional<sdk::ClientMessage::Welcome> welcome;
    // The Welcome for the new member travels in the same message as the commit that admits it.
    if (commit->welcome)
      welcome = sdk::ClientMessage::Welcome{add->user, wire::Bytes(commit->welcome->begin(), commit->welcome->end())};
    out.push_back(sdk::ClientMessage{sdk::ClientMessage::VoiceCommit{
        add->channel, wire::Bytes(commit->commit.begin(), commit->commit.end()), std::move(welcome)}});
  } else if (auto *remove = std::get_if<VoiceEvent::RemoveMember>(&v)) {
    if (!group) return {};
    const auto leaves = group->leaves_of(remove->user);
    // The user is not in the group, so there is nothing to commit.
    if (leaves.empty()) return {};
    auto commit = e2ee::remove_members(*group, leaves);
    if (!commit) return crypto(commit.error());
    out.push_back(sdk::ClientMessage{sdk::ClientMessage::VoiceCommit{
        remove->channel, wire::Bytes(commit->commit.begin(), commit->commit.end()), std::nullopt}});
  } else if (auto *commit = std::get_if<VoiceEvent::Commit>(&v)) {
    if (!group) return {};
    if (auto processed = group->process_commit(commit->commit.bytes); !processed) return crypto(processed.error());
    // A commit that removed this member leaves the session without a group.
    if (!group->keys().current()) group.reset();
  } else if (std::holds_alternative<VoiceEvent::Removed>(v) || std::holds_alternative<VoiceEvent::Rejected>(v)) {
    // Removed and Rejected share the cleanup and differ in the error handed to the page.
    room_.reset();
    ready_.reset();
    slots_.pending_identity.reset();
    group.reset();
    if (auto *rejected = std::get_if<VoiceEvent::Rejected>(&v)) {
      end = SessionEnd::failed(Error{Error::Kind::rejected, rejected->reason}.to_ui_error());
    } else {
      end = SessionEnd::failed(Error{Error::Kind::removed, {}}.to_ui_error());
    }
  } else if (auto *moved = std::get_if<VoiceEvent::Moved>(&v)) {
    move_to_channel(moved->to);
    // The old ticket must go: handle_event registers whenever there is no socket but a ready_, and
    // it would do so right after this event with the data of the former room.
    ready_.reset();
    slots_.pending_identity.reset();
    group.reset();
    // Set before the join request goes out, so the answer for the new channel passes the channel
    // check in handle_event.
    room_ = moved->to;
    out.push_back(
        sdk::ClientMessage{sdk::ClientMessage::JoinVoice{moved->to, announced_.self_muted, announced_.self_deafened}});
  }
  return {};
}

// Opens the transport from the stored Ready data. socket_ and sender_ are set after the steps that
// can fail, so an error in the registration or the encoder leaves both empty.
asio::awaitable<MaybeEnd> VoiceSession::register_transport() {
  const ReadyInfo ready = *ready_;
  auto socket = co_await sdk::register_voice(ready.sfu, ready.ticket, ready.participant);
  if (!socket) {
    const auto kind = socket.error().kind == sdk::VoiceTransportError::Kind::transport
                          ? VoiceSessionError::Kind::transport
                          : VoiceSessionError::Kind::unexpected_reply;
    co_return SessionEnd::failed(VoiceSessionError{kind, socket.error().text}.to_ui_error());
  }
  auto shared = std::make_shared<udp::socket>(std::move(*socket));
  auto sender = media::AudioSender::create(ready.participant, gate_threshold(s_.mode, threshold_), s_.noise_suppression,
                                           s_.auto_gain);
  if (!sender) co_return SessionEnd::failed(UiError(ErrorCode::voice_failed, sender.error().text()));
  sender->encoder.set_expected_loss(kInitialExpectedLoss);
  // Started on the session's own executor with copies of the queue senders, so no lock is needed
  // between the task and the loop's members.
  asio::co_spawn(co_await asio::this_coro::executor, udp_receive_task(shared, audio_tx_, other_tx_, receive_state_),
                 asio::detached);
  sender_ = std::move(*sender);
  socket_ = std::move(shared);
  sync_video_streams(ready.participant);
  // Watches made before there was a socket, or in the room before a move, have not been announced
  // on this transport yet.
  for (const auto &[user, source] : watched_) {
    if (auto end = co_await send_gateway(sdk::ClientMessage{sdk::ClientMessage::WatchVideo{user, source, true}})) {
      co_return end;
    }
  }
  co_return std::nullopt;
}

// Brings the streams in line with the two flags. A stream that already exists is left untouched,
// so its numbering continues; a new one asks for a keyframe, because viewers cannot start in the
// middle.
void VoiceSession::sync_video_streams(std::uint32_t participant) {
  for (const auto &[source, on] : {std::pair{VideoSource::screen, screen_}, std::pair{VideoSource::camera, camera_}}) {
    if (!on) {
      video_send_.erase(source);
    } else if (!video_send_.contains(source)) {
      video_send_.emplace(source, media::VideoSendStream{participant, 0, source});
      s_.keyframe_sink(source);
    }
  }
}

// The receive task ends with its socket's cancelled receive.
void VoiceSession::drop_transport() {
  if (socket_) {
    error_code ignored;
    socket_->cancel(ignored);
    socket_->close(ignored);
  }
  socket_.reset();
  sender_.reset();
}

// Forgets everything tied to the old transport. The time origin, ping counter and round-trip
// samples belong together, as do the counters and the window computed from them. Volumes and
// watched videos are the user's choice and stay.
void VoiceSession::reset_media() {
  receiver_.reset();
  speaking_.clear();
  video_send_.clear();
  video_receiver_.reset();
  pacing_.reset();
  transmitting_ = false;
  rtt_.clear();
  time_origin_ = Clock::now();
  ping_counter_ = 0;
  counters_ = {};
  stats_.reset();
  network_ = {};
}

// Changes the channel shown in the status and clears transport and media. The caller resets the
// group and sets room_.
void VoiceSession::move_to_channel(ChannelId to) {
  log_debug(kVoiceSessionTarget, "Voice: nach Kanal {} verschoben", to.value);
  s_.channel = to;
  drop_transport();
  reset_media();
}

// Runs after each piece of work in the loop, so code that changes state need not announce it. The
// sink is called just when the new status differs from the last one.
void VoiceSession::refresh_status() {
  VoiceStatus status;
  status.instance = s_.instance;
  status.channel = s_.channel.value;
  // Both are needed: a socket without keys carries no audio, and keys without a socket reach
  // nobody.
  status.connected = slots_.group.has_value() && socket_ != nullptr;
  status.mode = s_.mode;
  status.muted = muted_;
  status.deafened = deafened_;
  status.speaking = speaking_;
  status.transmitting = transmitting_;
  if (slots_.group) status.group_code = group_code(slots_.group->group().epoch_authenticator());
  status.rtt_ms = rtt_.median_ms();
  status.network = network_;
  if (last_status_ && *last_status_ == status) return;
  if (s_.status_sink) s_.status_sink(status);
  last_status_ = std::move(status);
}

asio::awaitable<SessionEnd> VoiceSession::finish(SessionEnd end) {
  // For a replaced session the Replaced command has already decided about leaving. A LeaveVoice
  // from here could remove the newer session from the room it has joined on the same connection.
  if (end.kind != SessionEnd::Kind::replaced) {
    room_.reset();
    ready_.reset();
    slots_.pending_identity.reset();
    slots_.group.reset();
    announced_.self_stream = false;
    announced_.self_video = false;
    (void)co_await s_.gateway.send(sdk::ClientMessage{sdk::ClientMessage::LeaveVoice{}});
  }
  drop_transport();
  co_return end;
}

}  // namespace

// The session lives in this coroutine's frame, so its state and sinks are destroyed when the loop
// ends.
asio::awaitable<SessionEnd> run_voice_session(VoiceSessionStart start) {
  VoiceSession session(std::move(start));
  co_return co_await session.run();
}

// Owns the session from start to end, including the audio engine's stop handle. It keeps the
// manager alive, so the slot can still be cleared afterwards.
asio::awaitable<void> voice_session_task(VoiceSessionStart start, std::shared_ptr<VoiceManager> voice, Events &events,
                                         std::uint64_t generation, media::EngineStop engine) {
  // Read before start is moved into the session, because the final event needs it.
  const std::uint32_t instance = start.instance;
  // The strand keeps the loop and the receive task it spawns from running at the same time on a
  // multi-threaded executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const SessionEnd end = co_await asio::co_spawn(strand, run_voice_session(std::move(start)), asio::use_awaitable);
  // Comes before the check for replacement, because a replaced session has an engine of its own to
  // stop as well.
  engine.stop();
  // The slot already belongs to the newer join, and an event with a null status would tell the
  // page that voice had ended.
  if (end.kind == SessionEnd::Kind::replaced) co_return;
  (void)co_await voice->end_session(generation);
  if (end.error) log_warn(kVoiceTarget, "Voice-Sitzung beendet: {}", end.error->debug());
  // Sent after the slot was cleared, so a page that reacts by joining again does not find this
  // session there. The error is null when the user simply left.
  events.emit(kEventVoice, voice_event_payload(instance, nullptr, end.error ? &*end.error : nullptr));
}

}  // namespace korvane::desktop
