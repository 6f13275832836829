#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/audio_energy.h"
#include "platform/wav_audio.h"
#include "voice/model_cache.h"
#include "voice/model_downloader.h"
#include "voice/voice_hotkey_service.h"
#include "voice/voice_settings.h"

namespace quibex {
namespace {

std::vector<float> tone(double seconds, float amplitude) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = amplitude *
           static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  return s;
}

TEST(AudioEnergy, OneValuePerHundredMillisecondsRelativeToTheNoiseFloor) {
  EnergyMeter meter;
  std::vector<float> history;
  meter.add(tone(0.05, 0.5f), history);
  EXPECT_TRUE(history.empty()) << "half a block is not a block";
  meter.add(tone(0.05, 0.5f), history);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_GT(history[0], 0.5f) << "loud speech at the start counts as voice";

  meter.add(tone(0.3, 0.0f), history);    // digital silence lowers the floor
  meter.add(tone(0.1, 0.001f), history);  // -63 dBFS: quiet room noise
  meter.add(tone(0.1, 0.1f), history);    // -23 dBFS: speaking
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[1], 0.0f);
  EXPECT_LT(history[4], 0.3f);
  EXPECT_GT(history[5], 0.3f);
  for (float v : history) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

TEST(AudioEnergy, VoiceDetectionLooksAtTheNewestSecondsOnly) {
  const std::vector<float> history = {0.9f, 0.1f, 0.1f, 0.2f, 0.31f, 0.0f};
  struct Case {
    double seconds;
    float threshold;
    bool expected;
  };
  const Case cases[] = {
      {0.1, 0.3f, false},  {0.2, 0.3f, true},  {0.15, 0.3f, true},  // a part block counts whole
      {0.2, 0.31f, false}, {0.5, 0.3f, true},  {0.5, 0.4f, false},  {0.6, 0.4f, true},
      {10.0, 0.4f, true},  {0.0, 0.0f, false}, {-1.0, 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s over " + std::to_string(c.threshold));
    EXPECT_EQ(isVoiceDetected(history, c.seconds, c.threshold), c.expected);
  }
  EXPECT_FALSE(isVoiceDetected({}, 1.0, 0.0f));
}

std::string le16(int v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
std::string le32(std::uint32_t v) {
  return le16(static_cast<int>(v & 0xFFFF)) + le16(static_cast<int>(v >> 16));
}

std::string wav(int format, int channels, int rate, int bits, const std::string& data,
                const std::string& extraChunk = "") {
  std::string fmt = le16(format) + le16(channels) + le32(static_cast<std::uint32_t>(rate)) +
                    le32(static_cast<std::uint32_t>(rate * channels * bits / 8)) +
                    le16(channels * bits / 8) + le16(bits);
  std::string body = "WAVEfmt " + le32(16) + fmt + extraChunk + "data" +
                     le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(WavAudio, DecodesCommonLayoutsTo16kMono) {
  float f = 0.5f;
  std::string float32(reinterpret_cast<const char*>(&f), 4);
  struct Case {
    const char* name;
    std::string file;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"16-bit mono", wav(1, 1, 16000, 16, le16(16384) + le16(-16384)), {0.5f, -0.5f}},
      {"16-bit stereo averaged", wav(1, 2, 16000, 16, le16(16384) + le16(0)), {0.25f}},
      {"8-bit", wav(1, 1, 16000, 8, std::string{char(192), char(64)}), {0.5f, -0.5f}},
      {"24-bit", wav(1, 1, 16000, 24, std::string("\x00\x00\x40", 3)), {0.5f}},
      {"float", wav(3, 1, 16000, 32, float32 + float32), {0.5f, 0.5f}},
      {"32 kHz halved",
       wav(1, 1, 32000, 16, le16(16384) + le16(16384) + le16(0) + le16(0)),
       {0.5f, 0.0f}},
      {"a LIST chunk before the data",
       wav(1, 1, 16000, 16, le16(16384), "LIST" + le32(3) + std::string("abc\0", 4)),
       {0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWavTo16kMono(c.file);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_NEAR((*decoded)[i], c.expected[i], 1e-4);
  }
  auto round = decodeWavTo16kMono(encodeWav16({0.25f, -1.0f, 1.5f}, 16000));
  ASSERT_TRUE(round);
  EXPECT_NEAR((*round)[0], 0.25f, 1e-4);
  EXPECT_NEAR((*round)[1], -1.0f, 1e-4);
  EXPECT_NEAR((*round)[2], 1.0f, 1e-4) << "clipped";
}

TEST(WavAudio, RefusesWhatIsNotAWavItCanRead) {
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "not a WAV file"},
      {"an Ogg stream", "OggS\0\0\0\0\0\0\0\0\0\0", "not a WAV file"},
      {"no format chunk", "RIFF" + le32(12) + "WAVEdata" + le32(0), "no format chunk"},
      {"a-law", wav(6, 1, 8000, 8, "abc"), "unsupported sample format 6/8 bits"},
      {"no channels", wav(1, 0, 16000, 16, "ab"), "invalid channel count or sample rate"},
      // Converting these would make thousands of samples per byte, or next to none.
      {"1 Hz", wav(1, 1, 1, 16, std::string(2000, '\x10')),
       "unsupported sample rate 1 Hz (4000 to 384000 Hz)"},
      {"3999 Hz", wav(1, 1, 3999, 16, "ab"), "unsupported sample rate 3999 Hz (4000 to 384000 Hz)"},
      {"a million Hz", wav(1, 1, 1000000, 16, "ab"),
       "unsupported sample rate 1000000 Hz (4000 to 384000 Hz)"},
      {"truncated format", "RIFF" + le32(20) + "WAVEfmt " + le32(16) + "ab",
       "truncated format chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWavTo16kMono(c.file);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// Read piece by piece from a file, a WAV gives the very samples it gives read whole, in
// pieces no larger than asked for; the pieces of a long file are what bounds the memory
// of decoding it.
TEST(WavAudio, AFileReadPieceByPieceGivesTheSameSamples) {
  std::string ramp16, ramp8, floats;
  for (int i = 0; i < 44100; ++i) {
    int v = (i * 37) % 65536 - 32768;
    ramp16 += le16(v) + le16(-v / 2);  // stereo
  }
  for (int i = 0; i < 8000; ++i) ramp8 += static_cast<char>((i * 7) % 256);
  for (int i = 0; i < 24000; ++i) {
    float f = static_cast<float>(std::sin(i * 0.01));
    floats.append(reinterpret_cast<const char*>(&f), 4);
  }
  struct Case {
    const char* name;
    std::string file;
    std::size_t piece;
    std::size_t expectedSamples;
  };
  const Case cases[] = {
      {"44.1 kHz stereo, in 1000s", wav(1, 2, 44100, 16, ramp16), 1000, 16000},
      {"8 kHz 8-bit, in 333s", wav(1, 1, 8000, 8, ramp8), 333, 16000},
      {"16 kHz float, in 1600s", wav(3, 1, 16000, 32, floats), 1600, 24000},
      {"16 kHz float, in 1s", wav(3, 1, 16000, 32, floats.substr(0, 400)), 1, 100},
  };
  char dirTemplate[] = "/tmp/quibex-wav-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dirTemplate));
  std::filesystem::path dir = dirTemplate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = decodeWavTo16kMono(c.file);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->size(), c.expectedSamples);
    auto path = dir / "audio.wav";
    {
      std::ofstream out(path, std::ios::binary);
      out << c.file;
    }
    auto reader = WavStreamReader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->totalSamples(), c.expectedSamples);
    std::vector<float> pieced;
    while (true) {
      auto piece = reader->read(c.piece);
      ASSERT_TRUE(piece) << piece.error();
      if (piece->empty()) break;
      ASSERT_LE(piece->size(), c.piece);
      pieced.insert(pieced.end(), piece->begin(), piece->end());
    }
    EXPECT_EQ(pieced, *whole);
  }
  std::filesystem::remove_all(dir);

  auto missing = WavStreamReader::open(dir / "gone.wav");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot open ")) << missing.error();
}

TEST(ModelManifest, PathsMustStayInsideTheVariantFolder) {
  struct Case {
    const char* path;
    bool safe;
  };
  const Case cases[] = {
      {"en-us/mdef", true}, {"mdef", true},         {"a/b/c.bin", true}, {"..hidden", true},
      {"", false},          {"/etc/passwd", false}, {"../x", false},     {"a/../../x", false},
      {"a//b", false},      {"./a", false},         {"a/.", false},      {"a\\..\\b", false},
      {"a/", false},        {"new\nline", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isSafeRelativePath(c.path), c.safe);
  }
}

TEST(ModelManifest, ParsingChecksEveryEntry) {
  const std::string sha(64, 'a');
  auto ok = parseModelManifest(R"({"files":[{"path":"en-us/mdef","size":3,"sha256":")" +
                               std::string(64, 'A') + R"("},{"path":"x.dict"}]})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].path, "en-us/mdef");
  EXPECT_EQ((*ok)[0].size, 3u);
  EXPECT_EQ((*ok)[0].sha256, sha) << "lower-cased";
  EXPECT_FALSE((*ok)[1].size);
  EXPECT_FALSE((*ok)[1].sha256);

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"nope", ""},
      {R"({"files":{}})", "no \"files\" list"},
      {R"({"files":[]})", "no files"},
      {R"({"files":[{"size":1}]})", "an entry has no \"path\""},
      {R"({"files":[{"path":"../../.bashrc"}]})", "unsafe path \"../../.bashrc\""},
      {R"({"files":[{"path":"a","size":-1}]})", "invalid size for \"a\""},
      {R"({"files":[{"path":"a","size":"3"}]})", "invalid size for \"a\""},
      {R"({"files":[{"path":"a","sha256":"xyz"}]})", "invalid sha256 for \"a\""},
      {R"({"files":[{"path":"a"},{"path":"a"}]})", "\"a\" is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseModelManifest(c.text);
    ASSERT_FALSE(parsed);
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(ModelManifest, AddressesLoseTheirCredentialsInMessages) {
  EXPECT_EQ(redactUrl("https://user:secret@models.example/repo"), "https://models.example/repo");
  EXPECT_EQ(redactUrl("https://models.example/a@b"), "https://models.example/a@b");
  EXPECT_EQ(redactUrl("file:///usr/share/x"), "file:///usr/share/x");
  EXPECT_EQ(redactUrl("not a url"), "not a url");
}

TEST(ModelCache, LocationsFollowTheXdgFoldersAndDropDuplicates) {
  XdgPaths xdg;
  xdg.dataHome = "/home/u/.local/share";
  xdg.cacheHome = "/home/u/.cache";
  auto layout = ModelCacheLayout::forXdg(xdg);
  EXPECT_EQ(
      layout.downloadFolder(),
      "/home/u/.local/share/quibex/whisperkit-models/HuggingFace/models/quibex/speech-models");
  EXPECT_EQ(
      layout.cacheLocations(),
      (std::vector<std::filesystem::path>{
          layout.downloadFolder(), "/home/u/.cache/quibex/model-hub/models/quibex/speech-models"}));
  layout.hubCacheBase = layout.downloadBase / "." / "";
  EXPECT_EQ(layout.cacheLocations().size(), 1u);
  EXPECT_EQ(modelFolderName("base.en"), "openai_whisper-base.en");
}

TEST(VoiceSettings, ReadFromTheEnvironmentWithSaneDefaults) {
  auto defaults = VoiceSettings::fromEnvironment(fixedEnvironment({}));
  EXPECT_EQ(defaults.modelRepository, "file:///usr/share/pocketsphinx/model");
  EXPECT_EQ(defaults.defaultVariant, "en-us");
  EXPECT_EQ(defaults.holdKey, "Control_R");
  EXPECT_FALSE(defaults.grammarFile);
  EXPECT_EQ(defaults.pasteShortcutLabel(), "Ctrl+V");

  auto set = VoiceSettings::fromEnvironment(fixedEnvironment({
      {"QUIBEX_STT_MODEL_REPOSITORY", "https://models.example/speech"},
      {"QUIBEX_STT_DEFAULT_VARIANT", "en-in"},
      {"QUIBEX_STT_GRAMMAR", "/tmp/commands.jsgf"},
      {"QUIBEX_HOLD_TO_TALK_KEY", "Alt_R"},
      {"QUIBEX_PASTE_SHORTCUT", "Ctrl+Shift+V"},
  }));
  EXPECT_EQ(set.modelRepository, "https://models.example/speech");
  EXPECT_EQ(set.defaultVariant, "en-in");
  EXPECT_EQ(set.grammarFile, "/tmp/commands.jsgf");
  EXPECT_EQ(set.holdKey, "Alt_R");
  EXPECT_EQ(set.pasteShortcutLabel(), "Ctrl+Shift+V");
  EXPECT_EQ(holdKeyLabel("Alt_R"), "Right Alt");
  EXPECT_EQ(holdKeyLabel("F13"), "F13");

  auto empty =
      VoiceSettings::fromEnvironment(fixedEnvironment({{"QUIBEX_STT_DEFAULT_VARIANT", ""}}));
  EXPECT_EQ(empty.defaultVariant, "en-us") << "an empty value is no value";
}

}  // namespace
}  // namespace quibex
