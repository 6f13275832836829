#include "speech_fixture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "base/durable_file.h"
#include "base/uuid.h"
#include "platform/wav_audio.h"

namespace quibex::testing {

namespace fs = std::filesystem;

std::vector<float> speak(const std::string& text, int wordsPerMinute) {
  fs::path wav = fs::temp_directory_path() / ("quibex-speak-" + newUuidString() + ".wav");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string speed = std::to_string(wordsPerMinute);
    ::execlp("espeak-ng", "espeak-ng", "-v", "en-us", "-s", speed.c_str(), "-w", wav.c_str(),
             text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto bytes = readFile(wav);
  std::error_code ec;
  fs::remove(wav, ec);
  if (!bytes) return {};
  auto samples = decodeWavTo16kMono(*bytes);
  return samples ? *samples : std::vector<float>{};
}

SpeechDevice::SpeechDevice() {
  home_ = fs::temp_directory_path() / ("quibex-speech-home-" + newUuidString());
  fs::create_directories(home_ / ".config");
  fifo_ = home_ / "speech.fifo";
  ::mkfifo(fifo_.c_str(), 0600);
  // Read and write, so that neither this open nor ALSA's blocks waiting for the other side.
  fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  std::ofstream(home_ / ".asoundrc")
      << "pcm." << kName << " {\n"
      << "  type plug\n"
      << "  slave { pcm \"quibex_speech_file\"; format S16_LE; "
         "rate 16000; channels 1 }\n"
      << "  hint { show on description \"" << kDescription << "\" }\n"
      << "}\n"
      << "pcm.!default " << kName << "\n"
      << "pcm.quibex_speech_file {\n"
      << "  type file\n"
      << "  slave.pcm null\n"
      << "  file \"/dev/null\"\n"
      << "  infile \"" << fifo_.string() << "\"\n"
      << "  format \"raw\"\n"
      << "}\n";
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  thread_ = std::thread([this] { run(); });
}

SpeechDevice::~SpeechDevice() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
  std::error_code ec;
  fs::remove_all(home_, ec);
}

void SpeechDevice::play(std::vector<float> samples) {
  std::lock_guard lock(mutex_);
  queued_ += samples.size();
  pending_.insert(pending_.end(), samples.begin(), samples.end());
}

// Writes 100 ms at a time on a real-time schedule: silence while there is nothing to play.
// ALSA's file device fills whatever a read of the FIFO does not deliver with silence, so
// every write is one whole block of the size the capture reads (and under PIPE_BUF, so it
// lands at once). A block is only written while the FIFO holds less than one, so nothing
// piles up while nobody reads, and a phrase starts when it is played.
void SpeechDevice::run() {
  constexpr std::size_t kBlock = 1600;
  constexpr int kBlockBytes = static_cast<int>(kBlock * sizeof(std::int16_t));
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  auto next = std::chrono::steady_clock::now();
  std::vector<std::int16_t> pcm(kBlock);
  while (!stop_) {
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting < kBlockBytes) {
      std::size_t taken = 0;
      {
        std::lock_guard lock(mutex_);
        taken = std::min(kBlock, pending_.size());
        for (std::size_t i = 0; i < kBlock; ++i) {
          float v = i < taken ? pending_[i] : 0.0f;
          pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        }
      }
      ssize_t written = ::write(fd_, pcm.data(), pcm.size() * sizeof(std::int16_t));
      if (written == kBlockBytes && taken > 0) {
        std::lock_guard lock(mutex_);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
        queued_ -= taken;
      }
    }
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace quibex::testing
