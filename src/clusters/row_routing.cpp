// See row_routing.h.
#include "clusters/row_routing.h"

RowRoutes makeRowRoutes(const std::vector<ClusterOutput>& outputs, size_t fieldsNeeded,
                        bool rowsEndInTab) {
  RowRoutes routes;
  routes.fieldsNeeded = fieldsNeeded;
  routes.rowsEndInTab = rowsEndInTab;
  routes.sink = static_cast<uint32_t>(outputs.size());
  routes.outputOf.assign(fieldsNeeded, routes.sink);
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (!outputs[k].outputfile.isOpen()) continue;
    for (size_t pos : outputs[k].selectedFields) routes.outputOf[pos] = static_cast<uint32_t>(k);
  }
  size_t taken = 0;
  for (size_t pos = 1; pos < fieldsNeeded; ++pos) taken += routes.outputOf[pos] != routes.sink;
  // Counting tabs pays once fewer than about one field in twelve is taken
  // (bench/micro: 3x as fast at one in thirty-four, slower at one in eight).
  if (12 * taken >= fieldsNeeded) return routes;
  routes.skipTabs = fastestSkipTabs();
  for (size_t pos = 1; pos < fieldsNeeded; ++pos) {
    if (routes.outputOf[pos] != routes.sink) routes.takenFields.push_back(pos);
  }
  return routes;
}

RowRouter makeRowRouter(const RowRoutes& routes) {
  RowRouter router;
  router.routes = &routes;
  router.cursors.assign(routes.sink + size_t{1}, nullptr);
  router.sink.resize(routes.fieldsNeeded + kOutputSlack);  // room for the padding of a short row
  return router;
}
