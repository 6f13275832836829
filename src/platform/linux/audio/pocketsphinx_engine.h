// The speech engine on Linux: PocketSphinx (the Debian 5prealpha library) with a model
// folder that holds an acoustic model (a folder with "mdef"), a dictionary ("*.dict") and
// a language model ("*.lm.bin", "*.lm" or "*.DMP"), the layout of the installed en-us
// model. With a JSGF grammar the decoder matches speech against the grammar instead of the
// language model. Each transcribed word is one segment.
// Live recordings are decoded as they grow: a request whose samples begin with everything
// the decoder has already consumed continues the same utterance, so the final pass at the
// end of a recording only decodes what arrived after the last live pass. Streaming passes
// (requests with clip timestamps) answer with the partial result from the clip time on.
// Decoding runs on two worker threads of the factory, each one request at a time: live
// sample requests and model loads on one, file requests (with a decoder of their own, made
// at the first one) on the other, so a long file never delays dictation. Results are
// posted to the main loop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "base/serial_queue.h"
#include "platform/speech_engine.h"

namespace quibex {

struct PocketSphinxOptions {
  /// Decode against this JSGF grammar instead of the model's language model.
  std::optional<std::filesystem::path> grammarFile;
  /// Extra decoder arguments ("-name", "value", ...), for tuning.
  std::vector<std::string> extraArguments;
};

/// The files of a PocketSphinx model inside `folder`, or why it is not one.
struct PocketSphinxModelFiles {
  std::filesystem::path acousticModel;
  std::filesystem::path dictionary;
  std::filesystem::path languageModel;
};
tl::expected<PocketSphinxModelFiles, std::string> findPocketSphinxModel(
    const std::filesystem::path& folder);

class PocketSphinxEngineFactory final : public SpeechEngineFactory {
 public:
  PocketSphinxEngineFactory(MainLoop& loop, PocketSphinxOptions options = {});
  ~PocketSphinxEngineFactory() override;

  void createEngine(std::string variant, std::filesystem::path modelFolder, Done done) override;
  std::string engineName() const override { return "PocketSphinx"; }

  struct Core;

 private:
  MainLoop& loop_;
  PocketSphinxOptions options_;
  std::shared_ptr<SerialQueue> worker_;
  std::shared_ptr<SerialQueue> fileWorker_;
};

}  // namespace quibex
