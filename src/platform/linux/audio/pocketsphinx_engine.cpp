#include "platform/linux/audio/pocketsphinx_engine.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "base/durable_file.h"
#include "platform/wav_audio.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1600;  // 100 ms per call, so a cancellation is seen quickly
// A file's utterance ends at the first pause after 20 s, and after 60 s even without one.
constexpr std::uint64_t kSplitAfterSamples = 20 * kSpeechSampleRate;
constexpr std::uint64_t kMaxUtteranceSamples = 60 * kSpeechSampleRate;
// Audio is always given in live mode (full_utt FALSE): this library version asserts in
// its acoustic model when a live utterance follows a whole-utterance one.

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The word as a transcript shows it: "word(2)" (an alternative pronunciation) is "word";
// silences, sentence marks and noises are not words.
std::optional<std::string> spokenWord(const char* raw) {
  if (!raw) return std::nullopt;
  std::string w(raw);
  if (w.empty() || w[0] == '<' || w[0] == '[' || w == "(NULL)" || w.starts_with("++"))
    return std::nullopt;
  if (auto paren = w.find('('); paren != std::string::npos && paren > 0 && w.back() == ')')
    w.erase(paren);
  return w;
}

void toPcm16(const float* in, std::size_t n, std::vector<int16>& out) {
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16>(std::lround(std::clamp(in[i], -1.0f, 1.0f) * 32767.0f));
}

}  // namespace

tl::expected<PocketSphinxModelFiles, std::string> findPocketSphinxModel(const fs::path& folder) {
  PocketSphinxModelFiles files;
  std::error_code ec;
  std::vector<fs::path> all;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() > 2) {
      it.disable_recursion_pending();
      continue;
    }
    all.push_back(it->path());
  }
  if (ec)
    return tl::unexpected("Cannot read the model folder " + folder.string() + ": " + ec.message());
  std::sort(all.begin(), all.end());
  for (const auto& p : all) {
    std::string name = p.filename().string();
    if (files.acousticModel.empty() && fs::is_directory(p, ec) && fs::exists(p / "mdef", ec) &&
        fs::exists(p / "means", ec))
      files.acousticModel = p;
    if (files.dictionary.empty() && fs::is_regular_file(p, ec) &&
        (endsWith(name, ".dict") || endsWith(name, ".dic")))
      files.dictionary = p;
  }
  // The word language model; a phone model ("-phone") is for phoneme decoding only.
  for (std::string_view suffix : {".lm.bin", ".lm", ".DMP", ".lm.DMP"}) {
    for (const auto& p : all) {
      std::string name = p.filename().string();
      if (files.languageModel.empty() && fs::is_regular_file(p, ec) && endsWith(name, suffix) &&
          name.find("-phone") == std::string::npos)
        files.languageModel = p;
    }
  }
  std::string missing;
  if (files.acousticModel.empty())
    missing = "acoustic model (a folder with mdef and means)";
  else if (files.dictionary.empty())
    missing = "pronunciation dictionary (*.dict)";
  if (!missing.empty())
    return tl::unexpected("The folder " + folder.string() +
                          " is not a PocketSphinx model: it has no " + missing);
  return files;
}

// One decoder and the utterance it is in; used on the worker thread only, except `closing`.
struct PocketSphinxEngineFactory::Core {
  ps_decoder_t* ps = nullptr;
  cmd_ln_t* config = nullptr;
  int frameRate = 100;
  /// Set when the engine goes away; shared by the engine's decoders.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);

  bool inUtterance = false;
  SampleBuffer fedFrom;  // the buffer the open utterance was fed from
  std::size_t fed = 0;   // how many of its samples

  ~Core() {
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }

  // Each utterance is a stream of its own: segment times count from its start (the decoder
  // counts them across a stream), and what one recording taught the decoder about the
  // channel does not carry over to the next.
  bool startUtterance() { return ps_start_stream(ps) >= 0 && ps_start_utt(ps) >= 0; }

  void endUtterance() {
    if (inUtterance) ps_end_utt(ps);
    inUtterance = false;
    fedFrom.reset();
    fed = 0;
  }

  std::vector<TranscriptionSegment> segments(float clip) {
    std::vector<TranscriptionSegment> out;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
      auto word = spokenWord(ps_seg_word(seg));
      if (!word) continue;
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      float start = static_cast<float>(sf) / static_cast<float>(frameRate);
      float end = static_cast<float>(ef + 1) / static_cast<float>(frameRate);
      // A word that lies mostly before the clip time was transcribed before.
      if ((start + end) / 2 < clip) continue;
      out.push_back({*word, start, end});
    }
    return out;
  }

  // Continues the open utterance when `samples` extends what it was fed, else starts anew.
  TranscriptionOutcome decode(const SampleBuffer& samples, const DecodingOptions& options,
                              const CancelFlag& cancel) {
    const std::vector<float>& s = *samples;
    bool continues = inUtterance && fedFrom && s.size() >= fed &&
                     std::memcmp(s.data(), fedFrom->data(), fed * sizeof(float)) == 0;
    if (!continues) {
      endUtterance();
      if (!startUtterance())
        return tl::unexpected(SpeechEngineError{false, "the decoder could not start"});
      inUtterance = true;
    }
    fedFrom = samples;
    std::vector<int16> pcm;
    while (fed < s.size()) {
      if ((cancel && cancel->load()) || closing->load())
        return tl::unexpected(SpeechEngineError{true, "cancelled"});
      std::size_t n = std::min(kChunk, s.size() - fed);
      toPcm16(s.data() + fed, n, pcm);
      if (ps_process_raw(ps, pcm.data(), n, FALSE, FALSE) < 0) {
        endUtterance();
        return tl::unexpected(SpeechEngineError{false, "the decoder failed"});
      }
      fed += n;
    }
    if (!options.clipTimestamps.empty()) {
      return std::vector<TranscriptionResult>{{segments(options.clipTimestamps.front())}};
    }
    ps_end_utt(ps);
    inUtterance = false;
    auto result = segments(0);
    endUtterance();
    return std::vector<TranscriptionResult>{{std::move(result)}};
  }

  // Decodes a WAV file a second of audio at a time, so that neither the audio nor the
  // decoder's state grows with the file's length: a long file is decoded as a run of
  // utterances, each ended at a pause once it is long enough, or cut at the latest after
  // kMaxUtteranceSamples.
  TranscriptionOutcome decodeFile(const fs::path& path) {
    endUtterance();
    auto reader = WavStreamReader::open(path);
    if (!reader)
      return tl::unexpected(SpeechEngineError{false, "unsupported audio (" + reader.error() + ")"});
    std::vector<TranscriptionSegment> all;
    std::vector<int16> pcm;
    std::uint64_t done = 0;            // samples decoded so far
    std::uint64_t utteranceStart = 0;  // where the open utterance began
    bool open = false;
    auto closeUtterance = [&] {
      ps_end_utt(ps);
      open = false;
      float offset = static_cast<float>(utteranceStart) / kSpeechSampleRate;
      for (auto& seg : segments(0)) {
        seg.start += offset;
        seg.end += offset;
        all.push_back(std::move(seg));
      }
    };
    while (true) {
      if (closing->load()) {
        if (open) ps_end_utt(ps);
        return tl::unexpected(SpeechEngineError{true, "cancelled"});
      }
      auto piece = reader->read(kSpeechSampleRate);
      if (!piece) {
        if (open) ps_end_utt(ps);
        return tl::unexpected(SpeechEngineError{false, "unreadable audio (" + piece.error() + ")"});
      }
      if (piece->empty()) break;
      if (!open) {
        if (!startUtterance())
          return tl::unexpected(SpeechEngineError{false, "the decoder could not start"});
        open = true;
        utteranceStart = done;
      }
      toPcm16(piece->data(), piece->size(), pcm);
      if (ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, FALSE) < 0) {
        ps_end_utt(ps);
        return tl::unexpected(SpeechEngineError{false, "the decoder failed"});
      }
      done += piece->size();
      std::uint64_t length = done - utteranceStart;
      if ((length >= kSplitAfterSamples && !ps_get_in_speech(ps)) || length >= kMaxUtteranceSamples)
        closeUtterance();
    }
    if (open) closeUtterance();
    return std::vector<TranscriptionResult>{{std::move(all)}};
  }
};

namespace {

tl::expected<std::shared_ptr<PocketSphinxEngineFactory::Core>, std::string> makeCore(
    const fs::path& folder, const PocketSphinxOptions& options);

// What an engine's two lanes share: the live decoder, made with the engine, and the file
// decoder, made on the file lane at the first file request.
struct EngineState {
  std::shared_ptr<std::atomic<bool>> closing;
  std::shared_ptr<PocketSphinxEngineFactory::Core> live;
  fs::path modelFolder;
  PocketSphinxOptions options;
  std::shared_ptr<PocketSphinxEngineFactory::Core> file;  // file lane only
};

// Runs `work` and turns anything it throws (a file too large to decode, say) into an error
// result, so that a bad request can never take the process down.
template <class Work>
TranscriptionOutcome guarded(Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return tl::unexpected(SpeechEngineError{false, "not enough memory to decode the audio"});
  } catch (const std::exception& e) {
    return tl::unexpected(SpeechEngineError{false, e.what()});
  }
}

class PocketSphinxEngine final : public SpeechEngine {
 public:
  // The queues belong to the factory; tasks never hold them, so a queue is never destroyed
  // by its own thread.
  PocketSphinxEngine(MainLoop& loop, std::weak_ptr<SerialQueue> liveWorker,
                     std::weak_ptr<SerialQueue> fileWorker, std::shared_ptr<EngineState> state)
      : loop_(loop),
        liveWorker_(std::move(liveWorker)),
        fileWorker_(std::move(fileWorker)),
        state_(std::move(state)) {}
  ~PocketSphinxEngine() override { state_->closing->store(true); }

  void transcribe(SampleBuffer samples, DecodingOptions options, CancelFlag cancel,
                  TranscriptionDone done) override {
    auto worker = liveWorker_.lock();
    if (!worker) return gone(std::move(done));
    worker->async([&loop = loop_, state = state_, samples = std::move(samples),
                   options = std::move(options), cancel = std::move(cancel),
                   done = std::move(done)]() mutable {
      TranscriptionOutcome outcome =
          state->closing->load()
              ? TranscriptionOutcome(tl::unexpected(SpeechEngineError{true, "cancelled"}))
              : guarded([&] { return state->live->decode(samples, options, cancel); });
      loop.post([done = std::move(done), outcome = std::move(outcome)]() mutable {
        done(std::move(outcome));
      });
    });
  }

  // Files go to a lane and a decoder of their own: a long file never holds up dictation,
  // and dictation never breaks into a file's utterance.
  void transcribeFile(fs::path path, DecodingOptions, TranscriptionDone done) override {
    auto worker = fileWorker_.lock();
    if (!worker) return gone(std::move(done));
    worker->async(
        [&loop = loop_, state = state_, path = std::move(path), done = std::move(done)]() mutable {
          TranscriptionOutcome outcome = guarded([&]() -> TranscriptionOutcome {
            if (state->closing->load()) return tl::unexpected(SpeechEngineError{true, "cancelled"});
            if (!state->file) {
              auto core = makeCore(state->modelFolder, state->options);
              if (!core) return tl::unexpected(SpeechEngineError{false, core.error()});
              (*core)->closing = state->closing;
              state->file = *core;
            }
            return state->file->decodeFile(path);
          });
          loop.post([done = std::move(done), outcome = std::move(outcome)]() mutable {
            done(std::move(outcome));
          });
        });
  }

 private:
  void gone(TranscriptionDone done) {
    loop_.post([done = std::move(done)] {
      done(tl::unexpected(SpeechEngineError{false, "the speech engine has shut down"}));
    });
  }

  MainLoop& loop_;
  std::weak_ptr<SerialQueue> liveWorker_;
  std::weak_ptr<SerialQueue> fileWorker_;
  std::shared_ptr<EngineState> state_;
};

tl::expected<std::shared_ptr<PocketSphinxEngineFactory::Core>, std::string> makeCore(
    const fs::path& folder, const PocketSphinxOptions& options) {
  auto files = findPocketSphinxModel(folder);
  if (!files) return tl::unexpected(files.error());
  // One search pass: the decoder's result at the end of a recording is then ready as soon as
  // the last audio is in, however long the recording. The second passes (a flat lexicon
  // search and a lattice search over the whole utterance) cost time in proportion to its
  // length at that moment and, measured on synthetic speech, found no better words.
  std::vector<std::string> args = {"-hmm",      files->acousticModel.string(),
                                   "-dict",     files->dictionary.string(),
                                   "-logfn",    "/dev/null",
                                   "-fwdflat",  "no",
                                   "-bestpath", "no"};
  if (options.grammarFile) {
    std::error_code ec;
    if (!fs::is_regular_file(*options.grammarFile, ec))
      return tl::unexpected("The grammar file " + options.grammarFile->string() +
                            " does not exist");
    args.insert(args.end(), {"-jsgf", options.grammarFile->string()});
  } else if (!files->languageModel.empty()) {
    args.insert(args.end(), {"-lm", files->languageModel.string()});
  } else {
    return tl::unexpected("The folder " + folder.string() +
                          " is not a PocketSphinx model: it has no language model (*.lm.bin)");
  }
  args.insert(args.end(), options.extraArguments.begin(), options.extraArguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  auto core = std::make_shared<PocketSphinxEngineFactory::Core>();
  core->config =
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (!core->config) return tl::unexpected(std::string("Invalid PocketSphinx settings"));
  core->ps = ps_init(core->config);
  if (!core->ps)
    return tl::unexpected("PocketSphinx could not load the model in " + folder.string());
  core->frameRate = std::max(1, static_cast<int>(cmd_ln_int32_r(core->config, "-frate")));
  // Prewarm: one short decode touches the model's pages before the first real one.
  std::vector<int16> silence(kSpeechSampleRate / 4, 0);
  if (core->startUtterance()) {
    ps_process_raw(core->ps, silence.data(), silence.size(), FALSE, FALSE);
    ps_end_utt(core->ps);
  }
  return core;
}

}  // namespace

PocketSphinxEngineFactory::PocketSphinxEngineFactory(MainLoop& loop, PocketSphinxOptions options)
    : loop_(loop),
      options_(std::move(options)),
      worker_(std::make_shared<SerialQueue>("ai.quibex.speech")),
      fileWorker_(std::make_shared<SerialQueue>("ai.quibex.speech.files")) {}

PocketSphinxEngineFactory::~PocketSphinxEngineFactory() = default;

void PocketSphinxEngineFactory::createEngine(std::string, fs::path modelFolder, Done done) {
  worker_->async([&loop = loop_, worker = std::weak_ptr<SerialQueue>(worker_),
                  fileWorker = std::weak_ptr<SerialQueue>(fileWorker_), options = options_,
                  modelFolder = std::move(modelFolder), done = std::move(done)]() mutable {
    auto core = makeCore(modelFolder, options);
    loop.post([&loop, worker, fileWorker, core = std::move(core), options = std::move(options),
               modelFolder = std::move(modelFolder), done = std::move(done)]() mutable {
      if (!core) return done(tl::unexpected(core.error()));
      auto state = std::make_shared<EngineState>();
      state->live = *core;
      state->closing = state->live->closing;
      state->modelFolder = std::move(modelFolder);
      state->options = std::move(options);
      done(std::shared_ptr<SpeechEngine>(
          std::make_shared<PocketSphinxEngine>(loop, worker, fileWorker, std::move(state))));
    });
  });
}

}  // namespace quibex
