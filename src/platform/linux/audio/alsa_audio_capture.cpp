#include "platform/linux/audio/alsa_audio_capture.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quibex {

namespace {

constexpr snd_pcm_uframes_t kPeriod = 1600;  // 100 ms
// A recording nobody stops must not take all memory: 15 minutes at most.
constexpr std::size_t kMaxSamples = static_cast<std::size_t>(kSpeechSampleRate) * 60 * 15;

struct HintList {
  void** hints = nullptr;
  ~HintList() {
    if (hints) snd_device_name_free_hint(hints);
  }
};

std::string takeHint(void* hint, const char* id) {
  char* value = snd_device_name_get_hint(hint, id);
  if (!value) return {};
  std::string s(value);
  std::free(value);
  return s;
}

// Opens `name` for 16 kHz mono float capture; through the plug layer when the device
// itself cannot deliver that.
tl::expected<snd_pcm_t*, AudioCaptureError> openCapture(const std::string& name) {
  auto open = [](const std::string& n) -> tl::expected<snd_pcm_t*, int> {
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, n.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (rc < 0) return tl::unexpected(rc);
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                            kSpeechSampleRate, 1, 100000);
    if (rc < 0) {
      snd_pcm_close(pcm);
      return tl::unexpected(rc);
    }
    return pcm;
  };
  auto pcm = open(name);
  if (!pcm && pcm.error() != -EACCES && pcm.error() != -EPERM && pcm.error() != -EBUSY &&
      !name.starts_with("plug:")) {
    if (auto plugged = open("plug:\"" + name + "\"")) return *plugged;
  }
  if (!pcm) {
    int rc = pcm.error();
    AudioCaptureError e;
    e.permissionDenied = rc == -EACCES || rc == -EPERM;
    e.description = "Cannot open audio input " + name + ": " + snd_strerror(rc);
    return tl::unexpected(e);
  }
  return *pcm;
}

}  // namespace

std::uint32_t alsaDeviceId(std::string_view alsaName) {
  std::uint32_t h = 2166136261u;
  for (char c : alsaName) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

AlsaAudioCapture::AlsaAudioCapture() = default;

AlsaAudioCapture::~AlsaAudioCapture() {
  stop();
  join();
}

void AlsaAudioCapture::join() {
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

tl::expected<std::vector<AlsaAudioCapture::Hint>, std::string> AlsaAudioCapture::captureHints() {
  HintList list;
  int rc = snd_device_name_hint(-1, "pcm", &list.hints);
  if (rc < 0) return tl::unexpected("device list query failed (" + std::to_string(rc) + ")");
  std::vector<Hint> out;
  for (void** h = list.hints; *h; ++h) {
    std::string name = takeHint(*h, "NAME");
    std::string io = takeHint(*h, "IOID");
    if (name.empty() || name == "null" || io == "Output") continue;
    // Descriptions come in lines ("card, device" then "what it is"): one line here.
    std::string desc;
    for (char c : takeHint(*h, "DESC")) desc += c == '\n' ? std::string(", ") : std::string(1, c);
    out.push_back({name, desc});
  }
  return out;
}

tl::expected<std::vector<AudioInputDevice>, std::string> AlsaAudioCapture::inputDevices() {
  auto hints = captureHints();
  if (!hints) return tl::unexpected(hints.error());
  std::vector<AudioInputDevice> out;
  for (const auto& h : *hints) {
    std::uint32_t id = alsaDeviceId(h.name);
    bool seen = false;
    for (const auto& d : out) seen = seen || d.id == id;
    if (seen) continue;
    out.push_back({id, h.description.empty() ? h.name : h.description});
  }
  return out;
}

std::optional<std::string> AlsaAudioCapture::deviceName(std::uint32_t id) {
  auto hints = captureHints();
  if (!hints) return std::nullopt;
  for (const auto& h : *hints)
    if (alsaDeviceId(h.name) == id) return h.name;
  return std::nullopt;
}

tl::expected<void, AudioCaptureError> AlsaAudioCapture::start(std::optional<std::uint32_t> device) {
  stop();
  join();
  std::string name = "default";
  if (device) {
    auto found = deviceName(*device);
    if (!found)
      return tl::unexpected(AudioCaptureError{
          false, "Audio input device " + std::to_string(*device) + " is not available"});
    name = *found;
  }
  auto opened = openCapture(name);
  if (!opened) return tl::unexpected(opened.error());
  snd_pcm_t* pcm = *opened;
  if (int rc = snd_pcm_start(pcm); rc < 0 && rc != -EBADFD) {
    snd_pcm_close(pcm);
    return tl::unexpected(
        AudioCaptureError{false, "Cannot start audio input " + name + ": " + snd_strerror(rc)});
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(mutex_);
    buffer_.clear();
    energy_.clear();
    meter_.reset();
  }
  auto stopFlag = std::make_shared<std::atomic<bool>>(false);
  stopFlag_ = stopFlag;
  thread_ = std::thread([this, pcm, stopFlag, wake = wakeFd_] {
    int count = snd_pcm_poll_descriptors_count(pcm);
    std::vector<pollfd> fds(static_cast<std::size_t>(std::max(count, 0)) + 1);
    std::vector<float> chunk(kPeriod);
    while (!stopFlag->load()) {
      int n = snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
      fds[static_cast<std::size_t>(n)] = pollfd{wake, POLLIN, 0};
      int ready = ::poll(fds.data(), static_cast<nfds_t>(n + 1), 500);
      if (ready < 0 && errno != EINTR) break;
      if (stopFlag->load() || (fds[static_cast<std::size_t>(n)].revents & POLLIN)) break;
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(n), &revents);
      if (revents & (POLLERR | POLLNVAL)) {
        if (snd_pcm_recover(pcm, -EPIPE, 1) < 0) break;
      }
      if (!(revents & POLLIN)) continue;
      while (!stopFlag->load()) {
        snd_pcm_sframes_t got = snd_pcm_readi(pcm, chunk.data(), kPeriod);
        if (got == -EAGAIN) break;
        if (got < 0) {
          if (snd_pcm_recover(pcm, static_cast<int>(got), 1) < 0) {
            stopFlag->store(true);
            break;
          }
          continue;
        }
        std::lock_guard lock(mutex_);
        if (buffer_.size() >= kMaxSamples) continue;
        std::span<const float> fresh(chunk.data(), static_cast<std::size_t>(got));
        buffer_.insert(buffer_.end(), fresh.begin(), fresh.end());
        meter_.add(fresh, energy_);
      }
    }
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
  });
  return {};
}

void AlsaAudioCapture::stop() {
  if (!stopFlag_) return;
  stopFlag_->store(true);
  std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  stopFlag_.reset();
}

SampleBuffer AlsaAudioCapture::samples() const {
  std::lock_guard lock(mutex_);
  return std::make_shared<const std::vector<float>>(buffer_);
}

std::size_t AlsaAudioCapture::sampleCount() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

std::vector<float> AlsaAudioCapture::relativeEnergy() const {
  std::lock_guard lock(mutex_);
  return energy_;
}

}  // namespace quibex
