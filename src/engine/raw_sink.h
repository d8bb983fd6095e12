// A raw copy's bytes straight into the content's verified file: a large content's pieces are
// written on a strand of each range's own, then hashed in order on the content's strand; a
// small content's are written and hashed there in one job (a hand-over would cost more than
// the hashing). A server that sends the whole of a resumed download has its bytes hashed
// afresh over the kept ones.
#pragma once

#include <memory>
#include <vector>

#include "engine/copy_feed.h"
#include "engine/verified_file.h"
#include "threadpool/strand.h"

namespace engine {

class RawSink : public CopySink {
 public:
  // `owner` keeps the file and the strands alive while jobs of theirs run; `writes`, when not
  // empty, holds a strand for each range.
  RawSink(std::shared_ptr<void> owner, VerifiedFile& file, threadpool::Strand& hashes,
          const std::vector<threadpool::Strand*>& writes);

  void piece(std::size_t range, std::shared_ptr<Piece> piece) override;
  void after(std::size_t range, std::function<void()> then) override;
  void startOver() override;

 private:
  const std::shared_ptr<void> owner_;
  VerifiedFile& file_;
  threadpool::Strand& hashes_;
  const std::vector<threadpool::Strand*> writes_;  // per range, or none
};

}  // namespace engine
