// See row_routing.h.
#include "clusters/row_routing.h"

void startRowRouter(RowRouter& router, const std::vector<ClusterOutput>& outputs,
                    size_t fieldsNeeded) {
  router.fieldsNeeded = fieldsNeeded;
  router.cursors.assign(outputs.size(), nullptr);
  router.slots.assign(fieldsNeeded, &router.sinkCursor);
  router.sink.resize(fieldsNeeded + kOutputSlack);  // room for the padding of a short row
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (!outputs[k].outputfile.isOpen()) continue;
    for (size_t pos : outputs[k].outputindex) router.slots[pos] = &router.cursors[k];
  }
  size_t taken = 0;
  for (size_t pos = 1; pos < fieldsNeeded; ++pos) taken += router.slots[pos] != &router.sinkCursor;
  // Counting tabs pays once fewer than about one field in twelve is taken
  // (bench/micro: 3x as fast at one in thirty-four, slower at one in eight).
  router.skipTabs = 12 * taken < fieldsNeeded ? fastestSkipTabs() : nullptr;
  router.takenFields.clear();
  if (router.skipTabs == nullptr) return;
  for (size_t pos = 1; pos < fieldsNeeded; ++pos) {
    if (router.slots[pos] != &router.sinkCursor) router.takenFields.push_back(pos);
  }
}
