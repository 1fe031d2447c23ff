// See parallel_pass.h. A text's rows are blocks of whole lines, read by the
// claims, or by the workers from their own ranges of a plain file, and
// routed by the workers.
#include "clusters/parallel_pass.h"

#include <vector>

#include "input/line_blocks.h"

namespace {

class TextRows {
 public:
  using Part = LineBlock;
  using Worker = RowRouter;

  TextRows(const LineBlockSource& source, const RowRoutes& routes,
           const std::vector<ClusterOutput>& outputs, size_t blockBytes)
      : source_(source), routes_(routes), outputs_(outputs), blockBytes_(blockBytes) {}

  Worker makeWorker() { return makeRowRouter(routes_); }

  void prepare(LineBlock& block) {
    if (source_.prepare) source_.prepare(block);
  }

  size_t claim(LineBlock& block) { return source_.claim(block); }

  RoutedLines route(LineBlock& block, RowRouter& router, OutputShare* const* shares) {
    source_.make(block);
    return routeLines(router, shares, outputs_, block.lines());
  }

  bool inInput(const LineBlock& block) { return isInInput(source_, block); }

  // A block that grew for lines far longer than a block gives its memory
  // back once routed.
  void release(LineBlock& block) {
    if (block.text.size() > 4 * (usualBlockBytes(blockBytes_) + kLineReadSlack)) {
      std::vector<char>().swap(block.text);
    }
  }

 private:
  const LineBlockSource& source_;
  const RowRoutes& routes_;
  const std::vector<ClusterOutput>& outputs_;
  const size_t blockBytes_;
};

}  // namespace

void routeRowsInParallel(const LineBlockSource& rows, const RowRoutes& routes,
                         std::vector<ClusterOutput>& outputs, LineTally& shortRows,
                         const PassTuning& tuning) {
  TextRows text(rows, routes, outputs, tuning.blockBytes);
  routeInOrder(text, outputs, shortRows, tuning);
}
