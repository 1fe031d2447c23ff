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
}
