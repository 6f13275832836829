// Dictation speed and accuracy with the real parts: espeak-ng speech played in real time
// through an ALSA file device into the capture, PocketSphinx with the installed en-us model
// (free dictation, the product's default). Measures, for about 2 s and 5 s of speech:
//   key-up to text   the stop of the recording until its final transcript is there (what
//                    the page receives; pasting into another program adds its fixed 50 ms
//                    wait and the clipboard round trip)
//   final-pass RTF   that time divided by the length of the recording
// and, as the floor it is compared with, the same audio decoded from scratch as a file.
// Then the free-dictation word error rate over a few sentences.
//   voice_bench [--runs N] [--ps-arg NAME VALUE]...
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/logger.h"
#include "base/uuid.h"
#include "base/virtual_main_loop.h"
#include "platform/linux/audio/alsa_audio_capture.h"
#include "platform/linux/audio/pocketsphinx_engine.h"
#include "platform/linux/curl_http_client.h"
#include "platform/wav_audio.h"
#include "speech_fixture.h"
#include "voice/whisper_kit_service.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool pumpUntil(VirtualMainLoop& loop, const std::function<bool()>& done,
               std::chrono::milliseconds limit = 120s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    loop.runUntilIdle();
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
    loop.advance(1ms);
  }
  return done();
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    std::string clean;
    for (char c : w)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'')
        clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!clean.empty()) out.push_back(clean);
  }
  return out;
}

// Word-level edit distance.
std::size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

struct Stack {
  explicit Stack(PocketSphinxOptions options)
      : temp(fs::temp_directory_path() / ("quibex-voice-bench-" + newUuidString())),
        engines(loop, std::move(options)),
        defaults(temp / "defaults.json"),
        service(WhisperKitServiceDeps{loop, logger, downloader, engines, capture, defaults,
                                      layout(), temp}) {}
  ~Stack() {
    std::error_code ec;
    fs::remove_all(temp, ec);
  }
  ModelCacheLayout layout() const {
    XdgPaths xdg;
    xdg.dataHome = temp / "data";
    xdg.cacheHome = temp / "cache";
    return ModelCacheLayout::forXdg(xdg);
  }

  fs::path temp;
  VirtualMainLoop loop;
  RecordingLogger logger;
  CurlHttpClient http;
  RepositoryModelDownloader downloader{loop, http, "file:///usr/share/pocketsphinx/model"};
  PocketSphinxEngineFactory engines;
  AlsaAudioCapture capture;
  UserDefaults defaults;
  WhisperKitService service;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process (all threads), for runs on a busy machine.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace
}  // namespace quibex

int main(int argc, char** argv) {
  using namespace quibex;
  int runs = 3;
  PocketSphinxOptions options;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--ps-arg") && i + 2 < argc) {
      options.extraArguments.push_back(argv[++i]);
      options.extraArguments.push_back(argv[++i]);
    }
  }
  testing::SpeechDevice device;  // before anything opens ALSA
  Stack stack(options);
  std::optional<tl::expected<void, WhisperKitServiceError>> loaded;
  stack.service.loadModel("en-us", nullptr, [&](auto r) { loaded = r; });
  if (!pumpUntil(stack.loop, [&] { return loaded.has_value(); }) || !*loaded) {
    std::cerr << "cannot load the model\n";
    return 1;
  }

  struct Speech {
    const char* label;
    std::string text;
  };
  const Speech speeches[] = {
      {"2 s", "please open my calendar for today"},
      {"5 s",
       "please open the calendar and show me every meeting I have tomorrow morning "
       "before lunch"},
  };
  std::printf("%-6s %8s %17s %15s %15s %11s %12s %12s\n", "speech", "audio_s", "keyup_to_text_ms",
              "keyup_cpu_ms", "final_pass_rtf", "scratch_ms", "scratch_cpu", "scratch_rtf");
  for (const Speech& s : speeches) {
    auto phrase = testing::speak(s.text);
    double audioSeconds = static_cast<double>(phrase.size()) / kSpeechSampleRate;
    std::vector<double> keyUp, keyUpCpu, scratch, scratchCpu;
    for (int run = 0; run < runs; ++run) {
      std::optional<tl::expected<void, WhisperKitServiceError>> started;
      stack.service.startRecordingInternal(std::nullopt, {}, std::nullopt,
                                           [&](auto r) { started = r; });
      pumpUntil(stack.loop, [&] { return started.has_value(); });
      if (!*started) {
        std::cerr << "cannot record: " << started->error().errorDescription() << "\n";
        return 1;
      }
      device.play(phrase);
      pumpUntil(stack.loop, [&] { return device.finishedPlaying(); });
      pumpUntil(
          stack.loop, [] { return false; }, 300ms);  // the key comes up after the speech
      std::optional<tl::expected<Transcript, WhisperKitServiceError>> text;
      auto t0 = Clock::now();
      double c0 = cpuSeconds();
      stack.service.stopRecording(std::nullopt, [&](auto r) { text = r; });
      pumpUntil(stack.loop, [&] { return text.has_value(); });
      keyUp.push_back(seconds(Clock::now() - t0));
      keyUpCpu.push_back(cpuSeconds() - c0);
      if (run == 0)
        std::fprintf(stderr, "[%s] heard: \"%s\"\n", s.label,
                     *text ? (*text)->text.c_str() : "<error>");

      // The floor: the same recording decoded from scratch, as a file.
      auto recorded = stack.capture.samples();
      std::optional<tl::expected<Transcript, WhisperKitServiceError>> fromFile;
      auto f0 = Clock::now();
      double fc0 = cpuSeconds();
      stack.service.transcribe(base64Encode(encodeWav16(*recorded, kSpeechSampleRate)),
                               std::nullopt, [&](auto r) { fromFile = r; });
      pumpUntil(stack.loop, [&] { return fromFile.has_value(); });
      scratch.push_back(seconds(Clock::now() - f0));
      scratchCpu.push_back(cpuSeconds() - fc0);
      audioSeconds = static_cast<double>(recorded->size()) / kSpeechSampleRate;
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double medianKeyUp = median(keyUp), medianScratch = median(scratch);
    std::printf("%-6s %8.2f %17.0f %15.0f %15.3f %11.0f %12.0f %12.3f\n", s.label, audioSeconds,
                medianKeyUp * 1000, median(keyUpCpu) * 1000, medianKeyUp / audioSeconds,
                medianScratch * 1000, median(scratchCpu) * 1000, medianScratch / audioSeconds);
  }

  // Free-dictation accuracy on synthetic speech.
  const char* sentences[] = {
      "open the window please",
      "what is the weather like today",
      "send an email to my team about the meeting",
      "remind me to call my mother tomorrow",
      "the quick brown fox jumps over the lazy dog",
      "schedule a meeting with john at three o'clock",
      "play some music",
      "how long does it take to drive to the airport",
  };
  std::size_t errors = 0, total = 0;
  for (const char* sentence : sentences) {
    auto audio = testing::speak(sentence);
    std::optional<tl::expected<Transcript, WhisperKitServiceError>> heard;
    stack.service.transcribe(base64Encode(encodeWav16(audio, kSpeechSampleRate)), std::nullopt,
                             [&](auto r) { heard = r; });
    pumpUntil(stack.loop, [&] { return heard.has_value(); });
    std::string text = *heard ? (*heard)->text : "";
    auto ref = words(sentence), hyp = words(text);
    errors += editDistance(ref, hyp);
    total += ref.size();
    std::fprintf(stderr, "  said \"%s\"\n  heard \"%s\"\n", sentence, text.c_str());
  }
  std::printf("free dictation word error rate: %.1f%% (%zu errors in %zu words, espeak-ng voice)\n",
              100.0 * static_cast<double>(errors) / static_cast<double>(total), errors, total);
  return 0;
}
