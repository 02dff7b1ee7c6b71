// Rasteriser figure alone (a benchmark, not a test): 64 strokes of 800 points on a 3840×2160
// overlay, painted 15 times (or as often as the first argument says: `1` or `2` under callgrind); prints the median, best and worst time. Links only the rasteriser and
// Cairo, so an optimised build takes seconds (see BENCHMARKS.md).
#include "ink/bench/raster_figures.h"

#include <cstdlib>

int main(int argc, char** argv) {
    kelvra::printRasteriserFigures(argc > 1 ? std::atoi(argv[1]) : 15);
    return 0;
}
