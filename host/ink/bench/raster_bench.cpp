// Rasteriser figure alone (a benchmark, not a test): 64 strokes of 800 points on a 3840×2160
// overlay, painted 15 times; prints the median, best and worst time. Links only the rasteriser and
// Cairo, so an optimised build takes seconds (see BENCHMARKS.md).
#include "ink/bench/raster_figures.h"

int main() {
    kelvra::printRasteriserFigures();
    return 0;
}
