// The one place that includes ALSA's headers.

#include "korvane/media/alsa_host.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace korvane::media {

namespace {

// Lists ALSA devices, picks a configuration for one, and opens it as a stream whose own thread
// carries audio between the device and a callback. A caller normally takes a configuration from
// default_config, passes it to build_stream and then calls start on the result. The thread sleeps
// in poll on the device's descriptors plus an eventfd, moves whole periods when woken, and repairs
// xruns and suspends itself. The destructor signals that eventfd, which ends both the poll loop
// and the wait for a resume.
constexpr unsigned kPreferredRate = 48000;
// Requested period and buffer: 4 periods of 10 ms make 40 ms, at 48 kHz 480 and 1920 frames. ALSA
// may settle on nearby values.
constexpr unsigned kPeriodMicros = 10000;
constexpr unsigned kPeriods = 4;

// ALSA writes its own complaints to standard error; the program reports failures itself.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

// Closes the handle on every early return of the functions that open a device; setting pcm to null
// hands the handle on instead.
struct Pcm {
  snd_pcm_t* pcm = nullptr;
  Pcm() = default;
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;
  ~Pcm() {
    if (pcm != nullptr) snd_pcm_close(pcm);
  }
};

struct HwParams {
  snd_pcm_hw_params_t* params = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&params); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  ~HwParams() { snd_pcm_hw_params_free(params); }
};

std::string alsa_error(int code) { return snd_strerror(code); }

snd_pcm_stream_t stream_of(Direction d) { return d == Direction::input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK; }

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::f32: return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::i32: return SND_PCM_FORMAT_S32;
    case SampleFormat::i16: return SND_PCM_FORMAT_S16;
    case SampleFormat::u16: return SND_PCM_FORMAT_U16;
    case SampleFormat::other: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

std::size_t sample_bytes(SampleFormat f) {
  return f == SampleFormat::f32 || f == SampleFormat::i32 ? 4 : 2;
}

// ALSA allocates the hint text with malloc, so it is copied and freed here. A hint that is absent
// comes back as an empty string.
std::string take_hint(void* hint, const char* id) {
  char* text = snd_device_name_get_hint(hint, id);
  if (text == nullptr) return {};
  std::string out(text);
  std::free(text);
  return out;
}

// One open PCM and the thread that moves its periods.
class AlsaStream final : public AudioStream {
 public:
  AlsaStream(snd_pcm_t* pcm, Direction direction, SampleFormat format, unsigned channels, snd_pcm_uframes_t period,
             DataCallback data, ErrorCallback error)
      : pcm_(pcm),
        direction_(direction),
        format_(format),
        channels_(channels),
        period_(period),
        data_(std::move(data)),
        error_(std::move(error)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        buffer_(period * channels * sample_bytes(format)) {}

  // The thread uses the PCM, the buffer and the eventfd, so it is woken and joined before any of
  // them is released. This must not run on the stream's own thread, that is from a callback, since
  // a thread cannot join itself.
  ~AlsaStream() override {
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    if (wake_ >= 0) ::close(wake_);
  }

  // To be called once per stream: assigning a new thread over one that is still joinable
  // terminates the program.
  std::expected<void, std::string> start() override {
    if (wake_ < 0) return std::unexpected(alsa_error(-errno));
    if (direction_ == Direction::input) {
      // Capture needs an explicit start, because transfer reads nothing until a full period has
      // arrived. Playback starts by itself once the first period is written, through the start
      // threshold set in build_stream.
      if (int r = snd_pcm_start(pcm_); r < 0) return std::unexpected(alsa_error(r));
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(e.code().message());
    }
    return {};
  }

 private:
  // Calls the error callback on the stream's thread.
  void report(StreamErrorKind kind, int code) { error_(StreamError{kind, alsa_error(code)}); }

  // Recovers from an xrun or a suspend; false for any other error, which ends the stream.
  bool recover(int code) {
    if (code == -EPIPE) {
      report(StreamErrorKind::xrun, code);
      // After an xrun the PCM has to be prepared before it can run again. Capture is then
      // restarted by hand; playback restarts when transfer writes its next period.
      if (snd_pcm_prepare(pcm_) < 0) return false;
      if (direction_ == Direction::input) snd_pcm_start(pcm_);
      return true;
    }
    if (code == -ESTRPIPE) {
      const auto r = resume_until_stopped([this] { return snd_pcm_resume(pcm_); }, wake_);
      // No value means the stream is being destroyed, so the thread ends without reporting an
      // error.
      if (!r) return false;
      // Any resume error other than -EAGAIN arrives here, such as a driver that cannot resume;
      // preparing the PCM afresh is the fallback.
      if (*r < 0 && snd_pcm_prepare(pcm_) < 0) return false;
      if (direction_ == Direction::input) snd_pcm_start(pcm_);
      return true;
    }
    report(StreamErrorKind::other, code);
    return false;
  }

  // Moves every period that is ready; false once the stream failed.
  bool transfer() {
    SampleBuffer b{format_, buffer_.data(), period_ * channels_};
    for (;;) {
      const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (avail < 0) return recover(static_cast<int>(avail));
      // Less than a whole period is left for the next wakeup. This is the loop's normal way out,
      // and it also makes a wakeup without enough audio harmless.
      if (static_cast<snd_pcm_uframes_t>(avail) < period_) return true;
      if (direction_ == Direction::input) {
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, buffer_.data(), period_);
        if (n == -EAGAIN) return true;
        if (n < 0) return recover(static_cast<int>(n));
        // A read may return fewer frames than asked, and the callback must see only those: 300
        // stereo frames give 600 samples.
        b.samples = static_cast<std::size_t>(n) * channels_;
        data_(b);
      } else {
        data_(b);
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, buffer_.data(), period_);
        if (n == -EAGAIN) return true;
        if (n < 0) return recover(static_cast<int>(n));
      }
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), direction_ == Direction::input ? "korvane-mic" : "korvane-out");
    const int count = snd_pcm_poll_descriptors_count(pcm_);
    if (count <= 0) {
      report(StreamErrorKind::other, count < 0 ? count : -EINVAL);
      return;
    }
    // Slot 0 is the eventfd; ALSA's own descriptors follow from slot 1.
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    fds[0] = pollfd{wake_, POLLIN, 0};
    if (int r = snd_pcm_poll_descriptors(pcm_, fds.data() + 1, static_cast<unsigned>(count)); r < 0) {
      report(StreamErrorKind::other, r);
      return;
    }
    // Runs before the first poll so that playback has audio queued and starts at once.
    if (!transfer()) return;
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        report(StreamErrorKind::other, -errno);
        return;
      }
      if (fds[0].revents != 0) return;
      unsigned short revents = 0;
      // ALSA has to translate the raw poll results, since a plugin's descriptors may signal
      // something other than what their flags say.
      snd_pcm_poll_descriptors_revents(pcm_, fds.data() + 1, static_cast<unsigned>(count), &revents);
      if ((revents & POLLERR) != 0) {
        const int state = snd_pcm_state(pcm_);
        // POLLERR does not tell the cause, so the PCM's state is turned into the error code
        // recover expects. A state that is neither xrun nor suspended ends the stream.
        const int code = state == SND_PCM_STATE_XRUN ? -EPIPE : state == SND_PCM_STATE_SUSPENDED ? -ESTRPIPE : -EBADFD;
        if (!recover(code)) return;
      }
      if (!transfer()) return;
    }
  }

  snd_pcm_t* pcm_;
  Direction direction_;
  SampleFormat format_;
  unsigned channels_;
  snd_pcm_uframes_t period_;
  DataCallback data_;
  ErrorCallback error_;
  // Written once by the destructor and not read back, so it stays readable and stops whichever
  // poll comes next. Negative when eventfd failed, which start reports.
  int wake_;
  std::vector<unsigned char> buffer_;
  std::thread thread_;
};

class AlsaHost final : public AudioHost {
 public:
  AlsaHost() {
    static std::once_flag once;
    // The handler is global to the process, so one installation serves all hosts.
    std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa_errors); });
  }

  std::expected<std::vector<DeviceInfo>, std::string> devices() override {
    void** hints = nullptr;
    if (int r = snd_device_name_hint(-1, "pcm", &hints); r < 0) return std::unexpected(alsa_error(r));
    std::vector<DeviceInfo> out;
    for (void** h = hints; *h != nullptr; ++h) {
      std::string name = take_hint(*h, "NAME");
      if (name.empty()) continue;
      const std::string io = take_hint(*h, "IOID");
      // A hint without IOID serves both directions, so both flags become true; "Input" gives true
      // and false, "Output" false and true.
      out.push_back(DeviceInfo{std::move(name), take_hint(*h, "DESC"), io != "Output", io != "Input"});
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  std::expected<StreamConfig, std::string> default_config(const std::string& name, Direction direction) override {
    Pcm pcm;
    if (int r = snd_pcm_open(&pcm.pcm, name.c_str(), stream_of(direction), SND_PCM_NONBLOCK); r < 0) {
      return std::unexpected(alsa_error(r));
    }
    HwParams hw;
    if (int r = snd_pcm_hw_params_any(pcm.pcm, hw.params); r < 0) return std::unexpected(alsa_error(r));
    StreamConfig config;
    unsigned min_channels = 0;
    snd_pcm_hw_params_get_channels_min(hw.params, &min_channels);
    // The tests leave the parameter set unchanged, so channels, rate and format are each checked
    // against all the device offers, not in combination.
    config.channels = snd_pcm_hw_params_test_channels(pcm.pcm, hw.params, 2) == 0 ? 2 : std::max(min_channels, 1u);
    unsigned low = 0;
    unsigned high = 0;
    int dir = 0;
    snd_pcm_hw_params_get_rate_min(hw.params, &low, &dir);
    snd_pcm_hw_params_get_rate_max(hw.params, &high, &dir);
    // Without 48000 the nearest end of the device's range is taken: 8000 to 44100 gives 44100. The
    // inner max keeps the upper bound from falling below the lower, which clamp requires.
    config.rate = snd_pcm_hw_params_test_rate(pcm.pcm, hw.params, kPreferredRate, 0) == 0
                      ? kPreferredRate
                      : std::clamp(kPreferredRate, low, std::max(low, high));
    // In order of preference; the first format the device accepts wins.
    for (SampleFormat f : {SampleFormat::f32, SampleFormat::i16, SampleFormat::i32, SampleFormat::u16}) {
      if (snd_pcm_hw_params_test_format(pcm.pcm, hw.params, alsa_format(f)) == 0) {
        config.format = f;
        config.format_name = snd_pcm_format_name(alsa_format(f));
        return config;
      }
    }
    // None of the four: named by the first format the device offers.
    snd_pcm_format_mask_t* mask = nullptr;
    snd_pcm_format_mask_alloca(&mask);
    snd_pcm_hw_params_get_format_mask(hw.params, mask);
    // Chosen first and assigned once: g++ 12 at -O3 sees a false overlap in a second assignment (-Wrestrict).
    const char* first = "?";
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
      if (snd_pcm_format_mask_test(mask, static_cast<snd_pcm_format_t>(f)) != 0) {
        if (const char* n = snd_pcm_format_name(static_cast<snd_pcm_format_t>(f))) first = n;
        break;
      }
    }
    config.format_name = first;
    return config;
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_stream(const std::string& name, Direction direction,
                                                                        const StreamConfig& config, DataCallback data,
                                                                        ErrorCallback error) override {
    Pcm pcm;
    // Non-blocking mode also applies to later reads and writes, which return -EAGAIN instead of
    // stalling the thread.
    if (int r = snd_pcm_open(&pcm.pcm, name.c_str(), stream_of(direction), SND_PCM_NONBLOCK); r < 0) {
      return std::unexpected(alsa_error(r));
    }
    HwParams hw;
    unsigned rate = config.rate;
    unsigned period_time = kPeriodMicros;
    unsigned buffer_time = kPeriodMicros * kPeriods;
    int dir = 0;
    // Each setter narrows what the following ones can choose from, so the order matters. r keeps
    // the first failure and skips the remaining steps.
    int r = snd_pcm_hw_params_any(pcm.pcm, hw.params);
    if (r >= 0) r = snd_pcm_hw_params_set_access(pcm.pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (r >= 0) r = snd_pcm_hw_params_set_format(pcm.pcm, hw.params, alsa_format(config.format));
    if (r >= 0) r = snd_pcm_hw_params_set_channels(pcm.pcm, hw.params, config.channels);
    if (r >= 0) r = snd_pcm_hw_params_set_rate_near(pcm.pcm, hw.params, &rate, &dir);
    if (r >= 0) r = snd_pcm_hw_params_set_period_time_near(pcm.pcm, hw.params, &period_time, &dir);
    if (r >= 0) r = snd_pcm_hw_params_set_buffer_time_near(pcm.pcm, hw.params, &buffer_time, &dir);
    if (r >= 0) r = snd_pcm_hw_params(pcm.pcm, hw.params);
    if (r < 0) return std::unexpected(alsa_error(r));
    // The returned stream does not tell its rate, so a device that settles on another one is
    // refused rather than run at the wrong speed.
    if (rate != config.rate) return std::unexpected(fmt::format("Abtastrate {} statt {}", rate, config.rate));
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_hw_params_get_period_size(hw.params, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw.params, &buffer);
    // With a period of 0 the test in transfer could never end its loop.
    if (period == 0) return std::unexpected(alsa_error(-EINVAL));

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    r = snd_pcm_sw_params_current(pcm.pcm, sw);
    // Poll wakes the thread only when a whole period can be moved, the same amount transfer asks
    // for.
    if (r >= 0) r = snd_pcm_sw_params_set_avail_min(pcm.pcm, sw, period);
    if (r >= 0 && direction == Direction::output) r = snd_pcm_sw_params_set_start_threshold(pcm.pcm, sw, period);
    if (r >= 0) r = snd_pcm_sw_params(pcm.pcm, sw);
    if (r < 0) return std::unexpected(alsa_error(r));

    // The stream owns the handle from here; the null left behind keeps Pcm from closing it as
    // well.
    snd_pcm_t* open = std::exchange(pcm.pcm, nullptr);
    return std::make_unique<AlsaStream>(open, direction, config.format, config.channels, period, std::move(data),
                                        std::move(error));
  }
};

}  // namespace

std::shared_ptr<AudioHost> make_alsa_host() { return std::make_shared<AlsaHost>(); }

// Tries resume at least once, even if the stop descriptor is already readable. Returns its first
// result other than -EAGAIN, or no value when stopped.
std::optional<int> resume_until_stopped(const std::function<int()>& resume, int stop_fd) {
  for (;;) {
    const int r = resume();
    if (r != -EAGAIN) return r;
    pollfd stop{stop_fd, POLLIN, 0};
    // The 1 ms timeout doubles as the pause between attempts.
    if (::poll(&stop, 1, 1) > 0 && stop.revents != 0) return std::nullopt;
  }
}

}  // namespace korvane::media
