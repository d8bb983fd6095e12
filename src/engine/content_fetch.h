// One content on its way into its file: its forms tried in order, each attempt of one a feed
// (copy_feed.h, chunk_feed.h) that fills the content's verified file, through an LZMA stage
// for an LZMA stream. After each attempt, on the content's strand: the file's verdict, then
// the next step as the retry policy says: done, the same form again after its wait (bytes
// that did not match, a failure of the moment), the next form (a chunked rebuild that failed,
// an LZMA copy that is damaged, missing or longer than stated), or the end. Every decision
// is logged with what the server answered, and a mismatch with the SHA-1s expected and
// received.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/chunk_feed.h"
#include "engine/copy_feed.h"
#include "engine/lzma_stage.h"
#include "engine/patch_stage.h"
#include "engine/raw_sink.h"
#include "engine/transfer_engine.h"
#include "engine/verified_file.h"
#include "threadpool/strand.h"

namespace engine {

class ContentFetch : public std::enable_shared_from_this<ContentFetch> {
 public:
  ContentFetch(TransferEngine& engine, ContentToFetch content, TransferEngine::Progress progress,
               TransferEngine::Done done);
  ~ContentFetch();

  // Starts the first form, on the engine's strand that makes files.
  void begin();
  // Any thread: the transfers stop, and the fetch ends as cancelled.
  void cancel();

 private:
  const Form& form() const { return content_.forms[form_]; }
  // On a strand of the fetch's: an attempt of the current form.
  void startAttempt();
  void startCopy();
  void startChunks();
  // A decoder's memory (an LZMA stream's, a patch's) is set aside before anything is asked
  // for; `ready` then runs on the decoding strand.
  void reserveDecoder(threadpool::ByteBudget& budget, std::uint64_t need, void (ContentFetch::*ready)());
  // On the decoding strand: the attempt's file made, or the fetch ended (cancelled, or the
  // file could not be made) and false.
  bool decoderFileMade();
  void streamReady();
  void patchReady();
  void attemptEnded(const AttemptEnd& end);
  // After a failed attempt, for `why`: the same form again, the next, or the end.
  void afterFailure(AttemptEnd end, const std::string& why, bool damaged);
  void nextForm(const std::string& why);
  void again(const brelin::net::TransferOutcome& last, const std::string& why);
  void progress(std::uint64_t received);
  void end(bool verified);
  void stopFeeds();

  // First: it goes last, once nothing of the fetch touches the engine any more.
  struct Alive {
    explicit Alive(TransferEngine& e) : engine(e) { engine.born(); }
    ~Alive() { engine.gone(); }
    TransferEngine& engine;
  } alive_;
  TransferEngine& engine_;
  const ContentToFetch content_;
  const TransferEngine::Progress progress_;
  const TransferEngine::Done done_;
  threadpool::Strand strand_;    // hashing and every change of the attempt
  threadpool::Strand decoding_;  // an LZMA stream's decoding (long jobs)
  std::size_t form_ = 0;
  int attempt_ = 0;                                 // of the form, from 1
  std::chrono::steady_clock::time_point nextAt_{};  // when the next attempt may ask
  // Kept for the whole fetch: jobs of an attempt may still be leaving them as it ends.
  std::vector<std::unique_ptr<VerifiedFile>> files_;
  std::vector<std::unique_ptr<CopySink>> sinks_;
  std::vector<std::unique_ptr<threadpool::Strand>> writes_;
  VerifiedFile* file_ = nullptr;  // the attempt's
  LzmaStage* stage_ = nullptr;    // the attempt's sink, for an LZMA stream
  PatchStage* patch_ = nullptr;   // the attempt's sink, for a patch
  std::mutex feedsMutex_;
  std::shared_ptr<CopyFeed> copy_;
  std::shared_ptr<ChunkFeed> chunks_;
  std::atomic<bool> cancelled_{false};
  // Of a decoders' budget, for the stage to take over.
  threadpool::ByteBudget* reservedFrom_ = nullptr;
  std::uint64_t reserved_ = 0;
  std::uint64_t streamKept_ = 0;  // bytes of an LZMA stream decoded from its kept part
  FetchResult result_;
};

}  // namespace engine
