#include "platform/sim/sim_speech_engine.h"

#include "base/durable_file.h"

namespace quibex {

void SimSpeechEngine::transcribe(SampleBuffer samples, DecodingOptions options, CancelFlag cancel,
                                 TranscriptionDone done) {
  Request r;
  r.samples = std::move(samples);
  r.options = std::move(options);
  r.cancel = std::move(cancel);
  r.done = std::move(done);
  record(std::move(r));
}

void SimSpeechEngine::transcribeFile(std::filesystem::path path, DecodingOptions options,
                                     TranscriptionDone done) {
  Request r;
  r.fileBytes = readFile(path);
  r.file = std::move(path);
  r.options = std::move(options);
  r.done = std::move(done);
  record(std::move(r));
}

void SimSpeechEngine::record(Request request) {
  requests.push_back(std::move(request));
  if (responder) finish(requests.size() - 1, responder(requests.back()));
}

void SimSpeechEngine::finish(std::size_t index, TranscriptionOutcome outcome) {
  Request& r = requests.at(index);
  if (r.answered) return;
  r.answered = true;
  loop_.post([done = r.done, outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

bool SimSpeechEngine::finishNext(TranscriptionOutcome outcome) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!requests[i].answered) {
      finish(i, std::move(outcome));
      return true;
    }
  }
  return false;
}

std::size_t SimSpeechEngine::pendingCount() const {
  std::size_t n = 0;
  for (const auto& r : requests) n += r.answered ? 0 : 1;
  return n;
}

void SimSpeechEngineFactory::createEngine(std::string variant, std::filesystem::path modelFolder,
                                          Done done) {
  requests.push_back({std::move(variant), std::move(modelFolder), std::move(done)});
  if (autoSucceed) finish(requests.size() - 1);
}

void SimSpeechEngineFactory::finish(std::size_t index, std::optional<std::string> error) {
  Request& r = requests.at(index);
  if (r.answered) return;
  r.answered = true;
  if (error) {
    loop_.post([done = r.done, e = *error] { done(tl::unexpected(e)); });
    return;
  }
  auto engine = std::make_shared<SimSpeechEngine>(loop_);
  engine->responder = engineResponder;
  engines.push_back(engine);
  loop_.post([done = r.done, engine] { done(std::shared_ptr<SpeechEngine>(engine)); });
}

}  // namespace quibex
