// Compiled against one layer with a header of a layer above it or beside it:
// the build must fail, which the layering tests check.
#include LAYERING_HEADER
