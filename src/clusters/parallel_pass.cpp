// See parallel_pass.h. A text's rows are blocks of whole lines, read by the
// claims and routed by the workers.
#include "clusters/parallel_pass.h"

#include <vector>

#include "input/line_blocks.h"

namespace {

class TextRows {
 public:
  using Part = LineBlock;
  using Worker = RowRouter;

  TextRows(LineReader& reader, const RowRoutes& routes, const std::vector<ClusterOutput>& outputs,
           size_t blockBytes)
      : reader_(reader), routes_(routes), outputs_(outputs), blockBytes_(blockBytes) {}

  Worker makeWorker() { return makeRowRouter(routes_); }

  size_t claim(LineBlock& block) {
    block.size = readLineBlock(reader_, block.text, blockBytes_);
    return block.size;
  }

  RoutedLines route(LineBlock& block, RowRouter& router, OutputShare* const* shares) {
    return routeLines(router, shares, outputs_, {block.text.data(), block.size});
  }

  // A block that grew for lines far longer than a block gives its memory
  // back once routed.
  void release(LineBlock& block) {
    if (block.text.size() > 4 * (usualBlockBytes(blockBytes_) + kLineReadSlack)) {
      std::vector<char>().swap(block.text);
    }
  }

 private:
  LineReader& reader_;
  const RowRoutes& routes_;
  const std::vector<ClusterOutput>& outputs_;
  const size_t blockBytes_;
};

}  // namespace

void routeRowsInParallel(LineReader& reader, const RowRoutes& routes,
                         std::vector<ClusterOutput>& outputs, LineTally& shortRows,
                         const PassTuning& tuning) {
  TextRows rows(reader, routes, outputs, tuning.blockBytes);
  routeInOrder(rows, outputs, shortRows, tuning);
}
