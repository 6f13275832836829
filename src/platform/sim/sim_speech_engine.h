// In-memory speech engine and engine factory for tests. Every request is recorded in a
// public vector and stays pending until the test answers it (`finish`), or is answered by
// `responder` when one is set; answers are posted to the main loop, as a real engine's are.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "base/main_loop.h"
#include "platform/speech_engine.h"

namespace quibex {

class SimSpeechEngine final : public SpeechEngine {
 public:
  explicit SimSpeechEngine(MainLoop& loop) : loop_(loop) {}

  struct Request {
    SampleBuffer samples;                       ///< sample requests
    std::optional<std::filesystem::path> file;  ///< file requests
    std::optional<std::string> fileBytes;       ///< the file's content when it was asked
    DecodingOptions options;
    CancelFlag cancel;
    TranscriptionDone done;
    bool answered = false;
  };

  void transcribe(SampleBuffer samples, DecodingOptions options, CancelFlag cancel,
                  TranscriptionDone done) override;
  void transcribeFile(std::filesystem::path path, DecodingOptions options,
                      TranscriptionDone done) override;

  /// Answers request `index` (posted to the loop).
  void finish(std::size_t index, TranscriptionOutcome outcome);
  /// Answers the oldest request not answered yet; false when there is none.
  bool finishNext(TranscriptionOutcome outcome);
  std::size_t pendingCount() const;

  /// When set, answers every new request at once (posted to the loop).
  std::function<TranscriptionOutcome(const Request&)> responder;
  std::vector<Request> requests;

 private:
  void record(Request request);
  MainLoop& loop_;
};

class SimSpeechEngineFactory final : public SpeechEngineFactory {
 public:
  explicit SimSpeechEngineFactory(MainLoop& loop) : loop_(loop) {}

  struct Request {
    std::string variant;
    std::filesystem::path folder;
    Done done;
    bool answered = false;
  };
  void createEngine(std::string variant, std::filesystem::path modelFolder, Done done) override;
  std::string engineName() const override { return "Sim"; }

  /// Answers request `index` with a new SimSpeechEngine (kept in `engines`) or `error`.
  void finish(std::size_t index, std::optional<std::string> error = std::nullopt);
  /// When true every request is answered at once with a new engine.
  bool autoSucceed = false;
  std::vector<Request> requests;
  std::vector<std::shared_ptr<SimSpeechEngine>> engines;
  /// Given to every engine made from now on.
  std::function<TranscriptionOutcome(const SimSpeechEngine::Request&)> engineResponder;

 private:
  MainLoop& loop_;
};

}  // namespace quibex
